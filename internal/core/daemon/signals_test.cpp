#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::daemon {
namespace {

using namespace std::chrono_literals;

std::vector<int> Drain(SignalQueue& q) {
  std::vector<int> out;
  while (std::optional<int> s = q.Pop(std::chrono::steady_clock::now())) out.push_back(*s);
  return out;
}

TEST(SignalQueue, OrderOfArrivalAndAtMostFourWaiting) {
  struct Row {
    const char* name;
    std::vector<int> pushed;
    std::vector<int> popped;
  };
  const std::vector<Row> rows = {
      {"none", {}, {}},
      {"two of a kind stay two", {SIGHUP, SIGHUP}, {SIGHUP, SIGHUP}},
      {"a stop before a reload comes first", {SIGTERM, SIGHUP}, {SIGTERM, SIGHUP}},
      {"mixed", {SIGHUP, SIGINT, SIGHUP, SIGTERM}, {SIGHUP, SIGINT, SIGHUP, SIGTERM}},
      {"the fifth is dropped", {SIGHUP, SIGHUP, SIGHUP, SIGHUP, SIGTERM}, {SIGHUP, SIGHUP, SIGHUP, SIGHUP}},
  };
  for (const Row& row : rows) {
    SignalQueue q;
    std::vector<bool> taken;
    for (int s : row.pushed) taken.push_back(q.Push(s));
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i < SignalQueue::kCapacity) << row.name << " #" << i;
    EXPECT_EQ(Drain(q), row.popped) << row.name;
  }
}

TEST(SignalQueue, PopWaitsForAPushOrTheDeadline) {
  SignalQueue q;
  EXPECT_EQ(q.Pop(std::chrono::steady_clock::now() + 10ms), std::nullopt);
  auto popped = std::async(std::launch::async, [&] { return q.Pop(std::chrono::steady_clock::now() + 60s); });
  q.Push(SIGINT);
  EXPECT_EQ(popped.get(), SIGINT);
  // Room again once popped.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.Push(SIGHUP));
  EXPECT_FALSE(q.Push(SIGHUP));
  EXPECT_EQ(q.Pop(std::chrono::steady_clock::now()), SIGHUP);
  EXPECT_TRUE(q.Push(SIGTERM));
  EXPECT_EQ(Drain(q), (std::vector<int>{SIGHUP, SIGHUP, SIGHUP, SIGTERM}));
}

// Signals sent to the process while nobody pops are queued one by one, in
// order, instead of merging as pending signals do. In a child: the signals
// must be blocked in every thread of the process.
TEST(SignalReader, QueuesSignalsWhileTheLoopIsBusy) {
  const int rc = testkit::InChild([] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, s);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
    // One already pending before the reader starts is read first.
    kill(getpid(), SIGINT);
    SignalQueue q;
    Result<std::unique_ptr<SignalReader>> reader = SignalReader::Start(set, q);
    if (!reader) return 2;
    auto taken = [](int sig) {
      return testkit::WaitFor([sig] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, sig) == 0;
      });
    };
    if (!taken(SIGINT)) return 3;
    for (int s : {SIGTERM, SIGHUP, SIGHUP, SIGHUP}) {
      kill(getpid(), s);
      if (!taken(s)) return 4;
    }
    const std::vector<int> want = {SIGINT, SIGTERM, SIGHUP, SIGHUP};
    if (Drain(q) != want) return 5;
    kill(getpid(), SIGHUP);
    if (q.Pop(std::chrono::steady_clock::now() + 15s) != SIGHUP) return 6;
    reader->reset();  // ends the thread
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The arrival hook sees every signal as it comes, also one the full queue
// drops: a stop after a burst of reloads is never missed.
TEST(SignalReader, ArrivalHookSeesSignalsTheFullQueueDrops) {
  const int rc = testkit::InChild([] {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, s);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
    SignalQueue q;
    std::mutex mu;
    std::vector<int> arrived;
    Result<std::unique_ptr<SignalReader>> reader = SignalReader::Start(set, q, [&](int sig) {
      std::lock_guard lock(mu);
      arrived.push_back(sig);
    });
    if (!reader) return 2;
    const std::vector<int> sent = {SIGHUP, SIGHUP, SIGHUP, SIGHUP, SIGHUP, SIGTERM};
    for (int s : sent) {
      const size_t before = [&] {
        std::lock_guard lock(mu);
        return arrived.size();
      }();
      kill(getpid(), s);
      if (!testkit::WaitFor([&] {
            std::lock_guard lock(mu);
            return arrived.size() > before;
          })) {
        return 3;
      }
    }
    {
      std::lock_guard lock(mu);
      if (arrived != sent) return 4;
    }
    if (Drain(q) != std::vector<int>(4, SIGHUP)) return 5;
    reader->reset();
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kelbo::daemon
