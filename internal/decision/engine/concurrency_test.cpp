// Reports, manual commands, queries and the sweep from many threads at once;
// meant for the ThreadSanitizer build, and checks that nothing is lost.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/engine.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

// Runs an engine under contention: four threads send reports, a fifth issues manual commands on
// the same subnets, and a sixth moves the clock, sweeps, queries and changes settings. The
// reporters do a fixed amount of work and the other two loop until a shared flag is set. The
// counters and log lines are checked after the engine has stopped.
class ConcurrencyTest : public testing::EngineFixture {};

TEST_F(ConcurrencyTest, ReportsCommandsAndSweep) {
  config::Config cfg = testing::TestConfig();
  cfg.safety.max_new_per_minute = 0;
  Engine& e = Started(testing::Validated(cfg));
  std::atomic<uint64_t> hooked{0};
  e.SetHooks([&](const Entry&) { hooked.fetch_add(1); }, [&](const std::vector<ipx::Prefix>&) {});

  constexpr int kReporters = 4;
  constexpr int kReports = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReporters; ++t) {
    // t is copied because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kReports; ++i) {
        // 2000 reports over 200 hosts give about ten per address, so many meet an entry that
        // already exists.
        const int host = static_cast<int>(rng() % 200);
        e.Report(Ev(fmt::format("198.51.{}.{}", t, host), rng() % 2 ? "block" : "grey",
                    std::chrono::seconds(1 + rng() % 30)));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const auto p = P(fmt::format("198.51.{}.0/24", i % kReporters));
      (void)e.Block(p, i % 2 ? "block" : "grey", 5s, "test");
      (void)e.Unblock(p);
      (void)e.Allow(P(fmt::format("203.0.113.{}", i % 50)), 2s, "");
      (void)e.Unallow(P(fmt::format("203.0.113.{}", (i + 25) % 50)));
      (void)e.ChallengePassed(A(fmt::format("198.51.0.{}", i % 200)));
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      // At 100 ms a turn, a 2 s allow runs out after about 20 turns, giving Sweep something to
      // erase.
      Advance(100ms);
      e.Sweep();
      (void)e.Status();
      (void)e.List("");
      (void)e.AllowList();
      (void)e.Check(A("198.51.1.7"));
      (void)e.Protected();
      (void)e.SetFeeds({P("100.64.0.0/10")}, {}, {{.name = "f", .action = "block"}});
      (void)e.SetOpenPorts({static_cast<int>(now_ns_.load() % 3 + 80)});
      (void)e.RefreshLocal();
      (void)e.Heal();
    }
  });
  // Reporters hold the first four slots and end by themselves; joining the others before done is
  // set would hang.
  for (int t = 0; t < kReporters; ++t) threads[t].join();
  done = true;
  for (size_t t = kReporters; t < threads.size(); ++t) threads[t].join();
  // Stop drains the event log, so the lines read below are complete.
  e.Stop();

  const Stats& s = e.stats();
  EXPECT_EQ(s.Reports.load(), static_cast<uint64_t>(kReporters * kReports));
  EXPECT_EQ(s.Reports.load(), s.Decisions.load() + s.Deduped.load() + s.Exempt.load());
  EXPECT_GT(hooked.load(), 0u);
  // Every line is whole.
  for (const auto& line : RawLines()) EXPECT_NO_THROW(boost::json::parse(line)) << line;
}

}  // namespace
}  // namespace kelbo::engine
