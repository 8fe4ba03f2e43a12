// Helpers of the day-statistics tests: a time zone for one scope, a clock
// the test moves, and instants written as local or UTC texts.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daystats/store.h"
#include "timex/time.h"

namespace kelbo::daystats::testutil {

// TZ set to zone for the scope (tzset applied), the former value put back
// at its end.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// "2026-10-25T01:30:00Z" or with an offset.
inline timex::Time T(const std::string& rfc3339) {
  Result<timex::Time> t = timex::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : timex::Time();
}

// A clock the test sets; shared with the store it was given to.
class TestClock {
 public:
  explicit TestClock(timex::Time t) : ns_(std::make_shared<std::atomic<int64_t>>(t.UnixNanos())) {}
  void Set(timex::Time t) { ns_->store(t.UnixNanos()); }
  timex::Time Now() const { return timex::Time::FromUnixNanos(ns_->load()); }
  Store::Clock Fn() const {
    return [ns = ns_] { return timex::Time::FromUnixNanos(ns->load()); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

}  // namespace kelbo::daystats::testutil
