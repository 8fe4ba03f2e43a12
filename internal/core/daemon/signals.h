// The daemon's signals: SIGHUP, SIGINT and SIGTERM reach the main loop one
// at a time, in order of arrival.
//
// SignalQueue holds at most kCapacity signals; one that arrives while it is
// full is dropped. Push, Wake and Pop may be called from any threads; Wake
// tells the main loop that other work (an asked reload) waits for it.
//
// SignalReader takes the process's signals on a thread of its own, so none
// merges with another of its kind while the main loop is busy (a pending
// signal that is not taken at once would). Every thread of the process must
// block the signals it reads: the daemon blocks them before any thread
// exists. Made and ended by the main thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "errs/error.h"
#include "sync/mutex.h"
#include "sys/fd.h"

namespace kelbo::daemon {

class SignalQueue {
 public:
  static constexpr size_t kCapacity = 4;

  // Queues sig; false when kCapacity are waiting already and sig is dropped.
  bool Push(int sig) KELBO_EXCLUDES(mu_);

  // Makes the next Pop (or the one waiting now) return none at once when
  // no signal waits.
  void Wake() KELBO_EXCLUDES(mu_);

  // The oldest waiting signal; waits for one until `until` or a Wake, then
  // none.
  std::optional<int> Pop(std::chrono::steady_clock::time_point until) KELBO_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  sync::CondVar pushed_;
  std::deque<int> sigs_ KELBO_GUARDED_BY(mu_);
  bool woken_ KELBO_GUARDED_BY(mu_) = false;
};

class SignalReader {
 public:
  // Reads the signals of `set` into `queue` until the reader ends; queue
  // must outlive it. Signals already pending are read first. `arrived`, when
  // given, runs on the reader's thread for each signal as it comes, before
  // it is queued (also when the queue is full and it is dropped); it must
  // return at once. Fails with the system's text ("signalfd: ...").
  static Result<std::unique_ptr<SignalReader>> Start(const sigset_t& set, SignalQueue& queue,
                                                     std::function<void(int)> arrived = {});
  ~SignalReader();  // stops the thread and waits for it

  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

 private:
  SignalReader(sys::Fd sfd, sys::EventFd stop) : sfd_(std::move(sfd)), stop_(std::move(stop)) {}
  void Run(SignalQueue& queue, const std::function<void(int)>& arrived);

  sys::Fd sfd_;
  sys::EventFd stop_;
  std::thread thread_;
};

}  // namespace kelbo::daemon
