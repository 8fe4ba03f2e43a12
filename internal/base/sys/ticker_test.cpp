#include "sys/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelbo::sys {
namespace {

using namespace std::chrono_literals;

// A count that a test can wait on.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ >= n; });
  }
  int get() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Ticker, TicksUntilStopped) {
  Counter count;
  Ticker t(1ms, [&] { count.Add(); });
  count.WaitFor(3);
  t.Stop();
  const int after = count.get();
  t.Stop();  // a second Stop does nothing
  EXPECT_GE(after, 3);
  EXPECT_EQ(count.get(), after);  // no call after Stop returned
}

// With a period far beyond any test run, Stop and the destructor return
// only because the stop request ends the wait.
TEST(Ticker, StopEndsTheWaitAtOnce) {
  std::atomic<int> calls{0};
  {
    Ticker t(std::chrono::hours(24), [&] { ++calls; });
    t.Stop();
  }
  { Ticker t(std::chrono::hours(24), [&] { ++calls; }); }
  EXPECT_EQ(calls, 0);
}

TEST(Ticker, StopWaitsForARunningCallback) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false, finished = false;
  Ticker t(1ms, [&] {
    std::unique_lock lock(mu);
    if (entered) return;  // only the first call blocks
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    finished = true;
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  bool finished_at_return = false;
  std::thread stopper([&] {
    t.Stop();
    std::lock_guard lock(mu);
    finished_at_return = finished;
  });
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(finished_at_return);
}

}  // namespace
}  // namespace kelbo::sys
