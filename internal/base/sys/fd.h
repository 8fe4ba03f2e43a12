// Owned descriptors: Fd closes the one it holds when it ends; EventFd is
// the wake-up a stop request signals to a thread blocked in poll.
//
// Neither is safe for concurrent changes; EventFd::Signal and fd may be
// called from any thread while the object lives.
#pragma once

#include <utility>

#include "errs/error.h"

namespace kelbo::sys {

// A descriptor owned alone: closed when the holder ends or takes another.
// Move-only; a moved-from Fd holds nothing (-1).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it; -1 when none.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd that stays readable once signalled (nobody reads it): the way
// to wake a thread blocked in poll, which closing a descriptor does not do
// reliably. Non-blocking and close-on-exec.
class EventFd {
 public:
  // Fails with "eventfd: <system text>".
  static Result<EventFd> Make();

  // Makes fd() readable for good. Cannot fail short of a counter overflow,
  // which only means it is signalled already.
  void Signal() const;
  int fd() const { return fd_.get(); }

 private:
  explicit EventFd(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kelbo::sys
