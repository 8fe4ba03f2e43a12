/*
 * Carries process signals from the kernel to the main loop. SignalReader's thread polls a signalfd
 * and a stop event, reads one signal at a time, calls the arrival hook and pushes into the
 * SignalQueue, where Pop hands them out oldest first. Wake shares the queue's condition variable
 * but leaves only a flag, so several wakes before a Pop count as one.
 */
#include "daemon/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kelbo::daemon {

bool SignalQueue::Push(int sig) {
  sync::MutexLock lock(mu_);
  if (sigs_.size() >= kCapacity) return false;
  sigs_.push_back(sig);
  pushed_.Signal();
  return true;
}

void SignalQueue::Wake() {
  sync::MutexLock lock(mu_);
  woken_ = true;
  pushed_.Signal();
}

std::optional<int> SignalQueue::Pop(std::chrono::steady_clock::time_point until) {
  sync::MutexLock lock(mu_);
  while (sigs_.empty()) {
    // Looked at only when the queue is empty: a waiting signal goes first and the flag stays set
    // for a later Pop.
    if (woken_) {
      woken_ = false;
      return std::nullopt;
    }
    // A push or wake that lands with the deadline still counts; the loop then goes round and takes
    // it.
    if (!pushed_.WaitUntil(mu_, until) && sigs_.empty() && !woken_) return std::nullopt;
  }
  const int sig = sigs_.front();
  sigs_.pop_front();
  return sig;
}

Result<std::unique_ptr<SignalReader>> SignalReader::Start(const sigset_t& set, SignalQueue& queue,
                                                           std::function<void(int)> arrived) {
  sys::Fd sfd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!sfd.valid()) return Fail(Errorf("signalfd: {}", errs::SysText(errno)));
  Result<sys::EventFd> stop = sys::EventFd::Make();
  if (!stop) return Fail(stop.error());
  std::unique_ptr<SignalReader> r(new SignalReader(std::move(sfd), std::move(*stop)));
  r->thread_ = std::thread([p = r.get(), &queue, arrived = std::move(arrived)] { p->Run(queue, arrived); });
  return r;
}

SignalReader::~SignalReader() {
  // Must come before the join: the thread polls with no time limit and could sleep there for good.
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
}

void SignalReader::Run(SignalQueue& queue, const std::function<void(int)>& arrived) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{.fd = sfd_.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = stop_.fd(), .events = POLLIN, .revents = 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Taken as soon as it comes: left pending, two of a kind would merge
    // and different ones would come out by number, not by arrival.
    signalfd_siginfo info;
    const ssize_t n = read(sfd_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (arrived) arrived(sig);
    queue.Push(sig);
  }
}

}  // namespace kelbo::daemon
