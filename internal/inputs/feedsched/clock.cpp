/*
 * Implements waits that end on time reached, wake or stop, over one mutex and condition variable
 * per clock. A wake sets a flag that the ending wait clears.
 */
#include "feedsched/clock.h"

namespace kelbo::feedsched {

void SystemClock::WaitUntil(timex::Time t, std::stop_token stop) {
  // Registered before mu_ is taken: if stop was already requested, the callback runs right here,
  // and its Wake would deadlock on a held mu_.
  std::stop_callback on_stop(stop, [this] { Wake(); });
  sync::MutexLock lock(mu_);
  while (!woken_ && !stop.stop_requested()) {
    const auto now = timex::Time::Now();
    if (now >= t) break;
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + t.Sub(now));
  }
  woken_ = false;
}

void SystemClock::Wake() {
  sync::MutexLock lock(mu_);
  woken_ = true;
  cv_.SignalAll();
}

timex::Time FakeClock::Now() {
  sync::MutexLock lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(timex::Time t, std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Wake(); });
  sync::MutexLock lock(mu_);
  while (!woken_ && !stop.stop_requested() && now_ < t) cv_.Wait(mu_);
  woken_ = false;
}

void FakeClock::Wake() {
  sync::MutexLock lock(mu_);
  woken_ = true;
  cv_.SignalAll();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  sync::MutexLock lock(mu_);
  now_ = now_.Add(d);
  cv_.SignalAll();
}

}  // namespace kelbo::feedsched
