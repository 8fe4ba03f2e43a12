#include "fw/batcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include "ipx/addr.h"
#include "logx/log.h"
#include "testkit/testkit.h"

namespace kelbo::fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An element change numbered by id, so the order of arrival can be checked.
Op N(uint32_t id, const char* list = "block") {
  return {false, list, ipx::Prefix::Single(ipx::Addr::V4(id)), 60s};
}
uint32_t Id(const Op& op) { return op.Prefix.addr().v4(); }

std::vector<Op> Range(uint32_t from, uint32_t count, const char* list = "block") {
  std::vector<Op> ops;
  for (uint32_t i = 0; i < count; ++i) ops.push_back(N(from + i, list));
  return ops;
}

// Records every Apply with its thread and time. An Apply that holds an op of
// the list "gate" blocks until Open; one that holds an op of the list "bad"
// fails with "kvar".
class Recorder : public Backend {
 public:
  struct Call {
    std::vector<Op> ops;
    std::thread::id thread;
    Clock::time_point at;
  };

  Result<void> Apply(const std::vector<Op>& ops) override {
    std::unique_lock lock(mu_);
    calls_.push_back({ops, std::this_thread::get_id(), Clock::now()});
    ops_ += ops.size();
    cv_.notify_all();
    auto has = [&](const char* list) {
      return std::any_of(ops.begin(), ops.end(), [&](const Op& op) { return op.List == list; });
    };
    if (has("gate")) cv_.wait(lock, [this] { return open_; });
    if (has("bad")) return Fail(Error("kvar"));
    return Ok();
  }
  Result<CounterMap> Counters() override { return CounterMap{}; }
  Result<bool> Exists() override { return true; }
  Result<std::vector<std::string>> Init(const Spec&) override {
    return std::vector<std::string>{};
  }
  Result<void> Offenders(OffenderMap* out) override {
    out->clear();
    return Ok();
  }
  Result<void> Remove() override { return Ok(); }
  Result<void> SetOpenPorts(const std::vector<int>&) override { return Ok(); }
  Result<void> SetStatic(const std::string&, const std::vector<ipx::Prefix>&) override {
    return Ok();
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until at least n changes arrived; false after the timeout.
  bool WaitOps(size_t n, std::chrono::milliseconds timeout = testkit::kWaitTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ops_ >= n; });
  }
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = testkit::kWaitTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mu_);
    std::vector<size_t> s;
    for (const Call& c : calls_) s.push_back(c.ops.size());
    return s;
  }
  // Every change in order of arrival.
  std::vector<uint32_t> ids() {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> out;
    for (const Call& c : calls_)
      for (const Op& op : c.ops) out.push_back(Id(op));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  size_t ops_ = 0;
  bool open_ = false;
};

std::vector<uint32_t> Iota(uint32_t from, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(from + i);
  return v;
}

TEST(Batcher, ThousandSubmitsAtOnceArriveInOrderAndCoalesced) {
  Recorder rec;
  Batcher b(rec, nullptr);
  for (uint32_t i = 0; i < 1000; ++i) b.Submit({N(i)});
  ASSERT_TRUE(rec.WaitOps(1000));
  EXPECT_EQ(rec.ids(), Iota(0, 1000));
  auto sizes = rec.sizes();
  EXPECT_LT(sizes.size(), 1000u);
  EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 1u);
  for (const auto& call : rec.calls()) EXPECT_NE(call.thread, std::this_thread::get_id());
}

TEST(Batcher, FullBatchGoesAtOnceSmallerWaitsForTimer) {
  {
    // What waits while a write runs goes in one call when the thread comes
    // back, however many changes that is: a backlog is not cut into writes
    // of 1000, each of which would cost the kernel the whole set.
    Recorder rec;
    Batcher b(rec, nullptr);
    auto gated = std::async(std::launch::async, [&] { return b.Do({N(0, "gate")}); });
    ASSERT_TRUE(rec.WaitCalls(1));
    b.Submit(Range(1, 1000));
    b.Submit(Range(1001, 1000));
    b.Submit({N(2001)});
    rec.Open();
    EXPECT_TRUE(gated.get().has_value());
    ASSERT_TRUE(rec.WaitOps(2002));
    EXPECT_EQ(rec.sizes(), (std::vector<size_t>{1, 2001}));
    EXPECT_EQ(rec.ids(), Iota(0, 2002));
  }
  {
    // 999 wait for the timer; one more makes 1000 and flushes them.
    Recorder rec;
    const std::vector<testkit::ThreadState> others = testkit::OtherThreads();
    Batcher b(rec, nullptr);
    std::vector<testkit::ThreadState> idle;  // the batcher's own thread
    ASSERT_TRUE(testkit::WaitFor([&] {
      idle = testkit::OtherThreads();
      std::erase_if(idle, [&](const testkit::ThreadState& t) {
        return std::any_of(others.begin(), others.end(), [&](const auto& o) { return o.tid == t.tid; });
      });
      return idle.size() == 1 && idle[0].syscall == SYS_futex;
    })) << "the batcher never waited";
    const Clock::time_point start = Clock::now();
    b.Submit(Range(0, 999));
    // Woken by the changes, it waits again: for the timer.
    ASSERT_TRUE(testkit::WaitForRewait(idle));
    EXPECT_TRUE(rec.calls().empty()) << "applied before the timer";
    b.Submit({N(999)});
    ASSERT_TRUE(rec.WaitOps(1000));
    auto calls = rec.calls();
    if (calls.size() == 1) {
      EXPECT_EQ(calls[0].ops.size(), 1000u);
    } else {
      // Only a machine stalled past the timer may split them.
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_GE(calls[0].at - start, 200ms);
    }
    EXPECT_EQ(rec.ids(), Iota(0, 1000));
  }
  {
    // A small batch goes when the timer fires, all in one call.
    Recorder rec;
    Batcher b(rec, nullptr);
    const Clock::time_point start = Clock::now();
    for (uint32_t i = 0; i < 10; ++i) b.Submit({N(i)});
    ASSERT_TRUE(rec.WaitOps(10));
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ops.size(), 10u);
    EXPECT_GE(calls[0].at - start, 200ms);
    EXPECT_LT(calls[0].at - start, 2s);
  }
}

TEST(Batcher, TimerIsNotRestartedByLaterChanges) {
  // A change at least every 20 ms until two batches have gone: a timer
  // restarted by each change would hold everything back for as long as
  // the stream goes on.
  Recorder rec;
  Batcher b(rec, nullptr);
  uint32_t sent = 0;
  EXPECT_TRUE(testkit::WaitFor([&] {
    b.Submit({N(sent++)});
    return rec.calls().size() >= 2;
  })) << "nothing applied while changes kept coming";
  ASSERT_TRUE(rec.WaitOps(sent));
  EXPECT_EQ(rec.ids(), Iota(0, sent));
}

TEST(Batcher, DoAppliesPendingFirstAndReturnsOnlyItsOwnError) {
  testkit::CapturedLog log(logx::Level::kInfo);
  Recorder rec;
  Batcher b(rec, &log.logger());
  for (uint32_t i = 0; i < 10; ++i) b.Submit({N(i, "bad")});

  EXPECT_EQ(b.Failures(), 0u);
  auto r = b.Do({N(10)});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(rec.sizes(), (std::vector<size_t>{10, 1}));
  EXPECT_EQ(rec.ids(), Iota(0, 11));
  EXPECT_EQ(b.Failures(), 1u) << "the refused batch is counted, though no caller hears of it";

  auto bad = b.Do({N(11, "bad"), N(12)});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "kvar");
  EXPECT_EQ(b.Failures(), 2u);

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=ERROR msg=firewall ops=10 err=kvar"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=firewall ops=2 err=kvar"), std::string::npos)
      << lines[1];
}

// Do calls that queue up while the batch thread writes share one Apply; when
// that is refused, each caller still gets the answer for its own changes.
TEST(Batcher, ConcurrentDosShareOneApplyEachWithItsOwnAnswer) {
  constexpr uint32_t kCallers = 8;
  struct Case {
    const char* name;
    int refused;  // index of the caller whose change the backend refuses, -1: none
  };
  for (const Case& c : {Case{"all accepted", -1}, Case{"one refused", 3}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Batcher b(rec, nullptr);
    // Hold the batch thread inside the backend while the callers queue.
    auto gated = std::async(std::launch::async, [&] { return b.Do({N(0, "gate")}); });
    ASSERT_TRUE(rec.WaitCalls(1));
    std::vector<std::future<Result<void>>> replies;
    for (uint32_t i = 0; i < kCallers; ++i) {
      const char* list = static_cast<int>(i) == c.refused ? "bad" : "block";
      replies.push_back(std::async(std::launch::async, [&b, i, list] { return b.Do({N(100 + i, list)}); }));
    }
    // Every caller waits for its reply, the gated one too, and the batch
    // thread waits in the gate.
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ThreadsIn({SYS_futex}) >= static_cast<int>(kCallers) + 2; }));
    rec.Open();
    EXPECT_TRUE(gated.get().has_value());
    for (uint32_t i = 0; i < kCallers; ++i) {
      SCOPED_TRACE(i);
      Result<void> r = replies[i].get();
      if (static_cast<int>(i) == c.refused) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "kvar");
      } else {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    }
    auto calls = rec.calls();
    ASSERT_GE(calls.size(), 2u);
    std::vector<uint32_t> shared;
    for (const Op& op : calls[1].ops) shared.push_back(Id(op));
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, Iota(100, kCallers)) << "the queued Do calls went together";
    if (c.refused < 0) {
      EXPECT_EQ(calls.size(), 2u);
      EXPECT_EQ(b.Failures(), 0u);
    } else {
      // Refused together, then split: the refused change alone at last,
      // every other one applied after the refusal.
      EXPECT_EQ(b.Failures(), 1u);
      EXPECT_TRUE(std::any_of(calls.begin() + 2, calls.end(), [&](const Recorder::Call& call) {
        return call.ops.size() == 1 && Id(call.ops[0]) == 100u + static_cast<uint32_t>(c.refused);
      })) << "the refused change was never tried alone";
      for (uint32_t i = 0; i < kCallers; ++i) {
        if (static_cast<int>(i) == c.refused) continue;
        EXPECT_TRUE(std::any_of(calls.begin() + 2, calls.end(), [&](const Recorder::Call& call) {
          return std::none_of(call.ops.begin(), call.ops.end(), [](const Op& op) { return op.List == "bad"; }) &&
                 std::any_of(call.ops.begin(), call.ops.end(), [&](const Op& op) { return Id(op) == 100 + i; });
        })) << "change " << 100 + i << " not applied in an accepted call";
      }
    }
  }
}

TEST(Batcher, EmptyDoIsBarrierAndHidesEarlierFailure) {
  Recorder rec;
  Batcher b(rec, nullptr);
  EXPECT_TRUE(b.Do({}).has_value());  // nothing queued: returns at once
  b.Submit(Range(0, 3));
  b.Submit({N(3, "bad")});
  b.Submit(Range(4, 3));
  auto r = b.Do({});
  EXPECT_TRUE(r.has_value());
  // Applied by the time Do returns, in one call, and the barrier adds none.
  EXPECT_EQ(rec.ids(), Iota(0, 7));
  EXPECT_EQ(rec.sizes(), std::vector<size_t>{7});
  EXPECT_EQ(b.Failures(), 1u);
}

TEST(Batcher, OrderHoldsPerCallerAcrossThreads) {
  constexpr uint32_t kThreads = 4, kEach = 2000;
  Recorder rec;
  Batcher b(rec, nullptr);
  std::vector<std::thread> threads;
  std::vector<Result<void>> results(kThreads);
  std::vector<std::thread::id> callers(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      callers[t] = std::this_thread::get_id();
      for (uint32_t i = 0; i < kEach; ++i) b.Submit({N(t << 16 | i)});
      results[t] = b.Do({N(t << 16 | kEach)});
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());

  // Only the batch thread applies, even when the queue was full; each
  // caller's changes keep their order, and its Do comes after all of them.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  size_t total = 0;
  for (const auto& call : rec.calls()) {
    total += call.ops.size();
    for (auto id : callers) EXPECT_NE(call.thread, id);
    for (const Op& op : call.ops) seen[Id(op) >> 16].push_back(Id(op) & 0xffff);
  }
  EXPECT_EQ(total, kThreads * (kEach + 1));
  for (uint32_t t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
    ASSERT_FALSE(seen[t].empty());
    EXPECT_EQ(seen[t].back(), kEach);
  }
}

TEST(Batcher, FullQueueWritesEverythingQueuedInOneCall) {
  testkit::CapturedLog log(logx::Level::kInfo);
  Recorder rec;
  Batcher b(rec, &log.logger());
  // Hold the batch thread inside the backend.
  auto gated = std::async(std::launch::async, [&] { return b.Do({N(0, "gate")}); });
  ASSERT_TRUE(rec.WaitCalls(1));

  for (uint32_t i = 1; i <= Batcher::kQueueSize; ++i) b.Submit({N(i)});
  EXPECT_EQ(rec.calls().size(), 1u) << "a request did not fit in the queue";

  // The queue is full: this Submit waits until the batch thread has written
  // everything queued, itself included, and a failure of that write is
  // logged with the batch size.
  const std::thread::id caller = std::this_thread::get_id();
  auto full = std::async(std::launch::async, [&] {
    b.Submit({N(5000, "bad")});
    return std::this_thread::get_id();
  });
  EXPECT_EQ(full.wait_for(100ms), std::future_status::timeout) << "returned before the write";
  // A Do waits for room meanwhile, and comes after it.
  auto waiting = std::async(std::launch::async, [&] { return b.Do({N(6000)}); });

  rec.Open();
  EXPECT_TRUE(gated.get().has_value());
  EXPECT_NE(full.get(), caller);
  EXPECT_TRUE(waiting.get().has_value());
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 3u) << "one write of the gate, one of everything queued, one of the Do";
  EXPECT_EQ(calls[1].thread, calls[0].thread);
  std::vector<uint32_t> queued = Iota(1, Batcher::kQueueSize);
  queued.push_back(5000);
  std::vector<uint32_t> got;
  for (const Op& op : calls[1].ops) got.push_back(Id(op));
  EXPECT_EQ(got, queued) << "in the order of the Submit calls";
  EXPECT_EQ(Id(calls[2].ops.at(0)), 6000u);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string want = "level=ERROR msg=firewall ops=" + std::to_string(Batcher::kQueueSize + 1) + " err=kvar";
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
}

TEST(Batcher, CloseDrainsThenRefuses) {
  testkit::CapturedLog log(logx::Level::kInfo);
  Recorder rec;
  Batcher b(rec, &log.logger());
  b.Submit(Range(0, 10));
  b.Close();
  // Applied before Close returned, without waiting for anything else.
  EXPECT_EQ(rec.ids(), Iota(0, 10));

  const Clock::time_point start = Clock::now();
  b.Close();
  EXPECT_LT(Clock::now() - start, 100ms);

  b.Submit({N(10, "bad")});
  auto r = b.Do({N(11)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "firewall se gasi");
  auto barrier = b.Do({});
  ASSERT_FALSE(barrier.has_value());
  EXPECT_EQ(barrier.error().message(), "firewall se gasi");
  EXPECT_EQ(rec.ids().size(), 10u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Batcher, DestructorClosesAndApplies) {
  Recorder rec;
  {
    auto b = NewBatcher(rec, nullptr);
    b->Submit(Range(0, 5));
  }
  EXPECT_EQ(rec.ids(), Iota(0, 5));
}

TEST(Batcher, CloseAnswersEveryWaitingDo) {
  Recorder rec;
  Batcher b(rec, nullptr);
  auto gated = std::async(std::launch::async, [&] { return b.Do({N(0, "gate")}); });
  ASSERT_TRUE(rec.WaitCalls(1));
  for (uint32_t i = 1; i <= Batcher::kQueueSize; ++i) b.Submit({N(i)});
  // One Do queued behind the submits is impossible (full), so it waits for
  // room; another caller then closes.
  auto waiting = std::async(std::launch::async, [&] { return b.Do({N(7000)}); });
  // Blocked: the gated Do, the batcher inside the gate, the Do waiting for room.
  EXPECT_TRUE(testkit::WaitFor([] { return testkit::ThreadsIn({SYS_futex}) >= 3; }));
  auto closer = std::async(std::launch::async, [&] { b.Close(); });
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout) << "Close did not drain";

  rec.Open();
  ASSERT_EQ(closer.wait_for(testkit::kWaitTimeout), std::future_status::ready);
  closer.get();
  EXPECT_TRUE(gated.get().has_value());
  ASSERT_EQ(waiting.wait_for(testkit::kWaitTimeout), std::future_status::ready);
  auto r = waiting.get();
  auto ids = rec.ids();
  const bool applied = std::find(ids.begin(), ids.end(), 7000u) != ids.end();
  // The Do got in before the close (the normal case) and was applied, or it
  // came after the close and was refused; never both, never lost.
  if (r.has_value()) {
    EXPECT_TRUE(applied);
    EXPECT_EQ(ids.back(), 7000u);
  } else {
    EXPECT_EQ(r.error().message(), "firewall se gasi");
    EXPECT_FALSE(applied);
  }
  EXPECT_EQ(ids.size(), Batcher::kQueueSize + 1 + (applied ? 1 : 0));
}

}  // namespace
}  // namespace kelbo::fw
