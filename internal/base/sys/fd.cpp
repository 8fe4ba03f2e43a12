/*
 * Closes owned descriptors and raises the eventfd that wakes a poll.
 */
#include "sys/fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelbo::sys {

void Fd::Reset(int fd) {
  // Given the number already held, closing it would leave fd_ naming a closed descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<EventFd> EventFd::Make() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return Fail(errs::Errorf("eventfd: {}", errs::SysText(errno)));
  return EventFd(std::move(fd));
}

void EventFd::Signal() const {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace kelbo::sys
