#include "daemon/reloads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/signals.h"
#include "msg/msg.h"
#include "testkit/testkit.h"

namespace kelbo::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The main loop as the daemon runs it: woken by the queue, it serves the
// asked reloads on its own thread until told to end.
class Loop {
 public:
  explicit Loop(std::function<Result<void>()> reload) : reload_(std::move(reload)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!signals_.Pop(Clock::now() + 10s)) queue_.Serve(reload_);
      }
    });
  }
  ~Loop() {
    thread_.request_stop();
    signals_.Wake();
  }
  ReloadQueue& queue() { return queue_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::function<Result<void>()> reload_;
  SignalQueue signals_;
  ReloadQueue queue_{[this] { signals_.Wake(); }};
  std::jthread thread_;
};

TEST(ReloadQueue, AskedReloadRunsOnTheMainLoopAndGivesItsResult) {
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  std::thread::id ran_on;
  Loop loop([&]() -> Result<void> {
    ran_on = std::this_thread::get_id();
    ++runs;
    if (fail) return Fail(Error("odbijeno"));
    return Ok();
  });
  ASSERT_TRUE(loop.queue().Ask()) << "first";
  EXPECT_EQ(ran_on, loop.id());
  EXPECT_EQ(runs.load(), 1);
  fail = true;
  Result<void> r = loop.queue().Ask();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odbijeno");
  EXPECT_EQ(runs.load(), 2);
}

// A caller that asks while a reload runs waits for the next one: the file
// it changed before asking may not have been read yet.
TEST(ReloadQueue, ACallerDuringAReloadGetsTheNextOne) {
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> runs{0};
  Loop loop([&]() -> Result<void> {
    if (++runs == 1) {
      entered.set_value();
      go.wait();
    }
    return Ok();
  });
  auto first = std::async(std::launch::async, [&] { return loop.queue().Ask(); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return loop.queue().Ask(); });
  ASSERT_TRUE(testkit::WaitFor([&] { return loop.queue().Asked(); }));
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(runs.load(), 2);
}

TEST(ReloadQueue, CloseAnswersWaitingAndLaterCallersAtOnce) {
  // No main loop serves: the caller waits until the queue is closed.
  ReloadQueue q([] {});
  auto waiting = std::async(std::launch::async, [&] { return q.Ask(Clock::now() + 60s); });
  ASSERT_TRUE(testkit::WaitFor([&] { return q.Asked(); }));
  const auto t0 = Clock::now();
  q.Close();
  Result<void> r = waiting.get();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), msg::kDaemonSeGasiNova);
  Result<void> later = q.Ask(Clock::now() + 60s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), msg::kDaemonSeGasiNova);
  EXPECT_FALSE(q.Asked());
}

TEST(ReloadQueue, ADeadlineWithdrawsAReloadNotBegun) {
  ReloadQueue q([] {});
  Result<void> r = q.Ask(Clock::now() + 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), msg::kPonovnoUcitavanjeNijeZavrseno);
  EXPECT_FALSE(q.Asked());
  int runs = 0;
  q.Serve([&]() -> Result<void> {
    ++runs;
    return Ok();
  });
  EXPECT_EQ(runs, 0) << "nobody waits for it";
}

}  // namespace
}  // namespace kelbo::daemon
