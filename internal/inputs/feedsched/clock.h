// Clock: what the feed scheduler reads the time from and waits on, so that
// tests can run its timers on a clock of their own.
//
// Now, WaitUntil and Wake may be called from any thread; one thread waits
// at a time.
#pragma once

#include <stop_token>

#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::feedsched {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual timex::Time Now() = 0;
  // Returns once Now() reaches t, Wake was called (also before the wait
  // began: a wake is kept until a wait takes it), or stop was requested.
  virtual void WaitUntil(timex::Time t, std::stop_token stop) = 0;
  virtual void Wake() = 0;
};

// The wall clock.
class SystemClock : public Clock {
 public:
  timex::Time Now() override { return timex::Time::Now(); }
  void WaitUntil(timex::Time t, std::stop_token stop) override KELBO_EXCLUDES(mu_);
  void Wake() override KELBO_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  bool woken_ KELBO_GUARDED_BY(mu_) = false;
};

// A clock that moves only when told: waits end when Advance passes their
// time. For tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(timex::Time start) : now_(start) {}
  timex::Time Now() override KELBO_EXCLUDES(mu_);
  void WaitUntil(timex::Time t, std::stop_token stop) override KELBO_EXCLUDES(mu_);
  void Wake() override KELBO_EXCLUDES(mu_);
  void Advance(std::chrono::nanoseconds d) KELBO_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  timex::Time now_ KELBO_GUARDED_BY(mu_);
  bool woken_ KELBO_GUARDED_BY(mu_) = false;
};

}  // namespace kelbo::feedsched
