// Feed lists, captcha passes, open ports and the server's own addresses.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testkit/engine.h"
#include "testkit/testkit.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

class FeedsTest : public testing::EngineFixture {
 protected:
  template <typename T>
  std::string Err(const Result<T>& r) { return r ? "" : r.error().message(); }
  size_t StaticCalls(std::string_view name) {
    size_t n = 0;
    for (const auto& [list, prefixes] : fw_.statics()) n += list == name;
    return n;
  }
};

TEST_F(FeedsTest, SetFeedsWritesOnlyChangedLists) {
  Engine& e = Started();
  fw_.ClearRecord();
  ASSERT_TRUE(e.SetFeeds({P("10.1.0.0/16"), P("10.0.0.0/8"), ipx::Prefix()}, {P("198.51.100.0/24")},
                         {{.name = "a", .action = "block", .entries = 2}})
                  .has_value());
  EXPECT_EQ(fw_.dry.StaticList("feedblock"), (std::vector<ipx::Prefix>{P("10.0.0.0/8")}));
  EXPECT_EQ(fw_.dry.StaticList("feedgrey"), (std::vector<ipx::Prefix>{P("198.51.100.0/24")}));
  // The same prefixes in another order: unchanged, no call.
  ASSERT_TRUE(e.SetFeeds({P("10.0.0.0/8"), P("10.1.0.0/16")}, {P("198.51.100.0/24")}, {}).has_value());
  EXPECT_EQ(StaticCalls("feedblock"), 1u);
  EXPECT_EQ(StaticCalls("feedgrey"), 1u);
  // Only the grey list changed.
  ASSERT_TRUE(e.SetFeeds({P("10.0.0.0/8")}, {}, {}).has_value());
  EXPECT_EQ(StaticCalls("feedblock"), 1u);
  EXPECT_EQ(StaticCalls("feedgrey"), 2u);
  EXPECT_TRUE(e.Status().feeds.empty());

  // A failed write is retried at the next call; the descriptions are
  // replaced anyway; the grey list waits behind a failed block list.
  fw_.fail_static = true;
  EXPECT_EQ(Err(e.SetFeeds({P("172.16.0.0/12")}, {P("192.0.2.0/24")}, {{.name = "b", .action = "grey"}})),
            "lista nije upisana");
  EXPECT_EQ(e.Status().feeds.size(), 1u);
  EXPECT_EQ(StaticCalls("feedgrey"), 2u);
  fw_.fail_static = false;
  ASSERT_TRUE(e.SetFeeds({P("172.16.0.0/12")}, {P("192.0.2.0/24")}, {}).has_value());
  EXPECT_EQ(fw_.dry.StaticList("feedblock"), (std::vector<ipx::Prefix>{P("172.16.0.0/12")}));
  EXPECT_EQ(fw_.dry.StaticList("feedgrey"), (std::vector<ipx::Prefix>{P("192.0.2.0/24")}));
  // The next whole-table write carries them.
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_EQ(fw_.last_spec().Static["feedblock"], (std::vector<ipx::Prefix>{P("172.16.0.0/12")}));
}

TEST_F(FeedsTest, Protected) {
  SetLocal({P("192.0.2.1")});
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/24"};
  cfg = testing::Validated(cfg);
  cfg.ProxyPrefixes = {P("198.18.0.0/15")};
  Engine& e = Started(cfg);
  ASSERT_TRUE(e.Allow(P("100.64.0.0/10"), 0s, "").has_value());
  EXPECT_EQ(ipx::Prefixes(e.Protected()), (std::vector<ipx::Prefix>{P("100.64.0.0/10"), P("192.0.2.1"),
                                                                     P("198.18.0.0/15"), P("203.0.113.0/24")}));
}

TEST_F(FeedsTest, PassOverEnforcedGreyEntry) {
  config::Config cfg = testing::TestConfig();
  cfg.challenge.pass_ttl = 90min;
  Engine& fresh = Started(testing::Validated(cfg));
  fresh.Report(Ev("198.51.100.1", "grey", 1h));
  fw_.ClearRecord();
  setenv("TZ", "UTC", 1);
  tzset();
  auto passed = fresh.ChallengePassed(A("::ffff:198.51.100.1"));
  ASSERT_TRUE(passed.has_value());
  EXPECT_TRUE(*passed);
  // Do waited: the two changes are in, in this order.
  auto applies = fw_.applies();
  ASSERT_FALSE(applies.empty());
  EXPECT_EQ(applies.back(), (std::vector<fw::Op>{{false, "passed", P("198.51.100.1"), 90min},
                                                 {true, "grey", P("198.51.100.1")}}));
  EXPECT_FALSE(EntryAt("198.51.100.1").has_value());
  EXPECT_TRUE(fw_.dry.Has("passed", P("198.51.100.1")));
  EXPECT_FALSE(fw_.dry.Has("grey", P("198.51.100.1")));
  EXPECT_EQ(fresh.stats().ChallengePassed.load(), 1u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RawLines()[1],
            R"({"action":"passed","count":0,"ip":"198.51.100.1","reason":"greylist ne važi do 11:30",)"
            R"("rule":"captcha","source":"challenge","subject":"198.51.100.1","time":"2026-12-15T10:00:00Z"})");
  EXPECT_TRUE(Logged("msg=\"prošao proveru\" subject=198.51.100.1"));
}

TEST_F(FeedsTest, PassRefusedForEnforcedBlock) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 1h));
  fw_.ClearRecord();
  EXPECT_EQ(Err(e.ChallengePassed(A("198.51.100.1"))), "adresa je blokirana, ne samo na greylisti");
  EXPECT_EQ(e.Check(A("198.51.100.1")).passed, "");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block"}));
  EXPECT_TRUE(EntryAt("198.51.100.1").has_value());

  // A log-only block entry does not stop the pass of a client inside a
  // grey feed, and stays.
  config::Config log_cfg = testing::TestConfig();
  log_cfg.mode = "log";
  ASSERT_TRUE(e.Reload(testing::Validated(log_cfg)).has_value());
  e.Report(Ev("198.51.100.2", "block", 1h));
  PassFed(e, "198.51.100.2");
  EXPECT_TRUE(EntryAt("198.51.100.2").has_value());
  EXPECT_EQ(e.Check(A("198.51.100.2")).passed, "2026-12-15T16:00:00Z");  // 6 h default
}

// Only a client the table can have sent to the page gets a pass: an
// active grey entry or a grey feed. Anyone else is sent on with nothing
// recorded, whatever the kernel did or did not divert.
TEST_F(FeedsTest, PassOnlyForDivertedClients) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "grey", 10min));   // active grey entry
  e.Report(Ev("198.51.100.2", "grey", 1min));    // over before the pass
  e.Report(Ev("198.51.100.3", "block", 1h));     // log mode below: not enforced
  auto feed = ipx::NewSet({P("203.0.113.0/24")});
  ASSERT_TRUE(e.SetFeeds({}, {P("203.0.113.0/24")},
                         {{.name = "blk", .action = "block", .entries = 1, .set = ipx::NewSet({P("100.64.0.0/10")})},
                          {.name = "sivo", .action = "grey", .entries = 1, .set = feed}})
                  .has_value());
  config::Config log_cfg = testing::TestConfig();
  log_cfg.mode = "log";
  ASSERT_TRUE(e.Reload(testing::Validated(log_cfg)).has_value());
  Advance(2min);
  const size_t lines_before = Lines().size();
  struct Row {
    const char* addr;
    bool pass;
  };
  const Row rows[] = {
      {"198.51.100.1", true},        // grey entry
      {"198.51.100.2", false},       // expired grey entry
      {"198.51.100.3", false},       // log-only block, no grey
      {"198.51.100.9", false},       // unknown
      {"203.0.113.7", true},         // inside the grey feed
      {"::ffff:203.0.113.8", true},  // mapped form of a grey-feed address
      {"100.64.0.1", false},         // inside a block feed only
      {"2001:db8::1", false},
  };
  uint64_t passes = 0;
  for (const Row& row : rows) {
    fw_.ClearRecord();
    auto r = e.ChallengePassed(A(row.addr));
    ASSERT_TRUE(r.has_value()) << row.addr;
    EXPECT_EQ(*r, row.pass) << row.addr;
    if (row.pass) ++passes;
    EXPECT_EQ(e.stats().ChallengePassed.load(), passes) << row.addr;
    EXPECT_EQ(Lines().size(), lines_before + passes) << row.addr;
    EXPECT_EQ(e.Check(A(row.addr)).passed.empty(), !row.pass) << row.addr;
    EXPECT_EQ(fw_.all_ops().empty(), !row.pass) << row.addr;
  }
}

TEST_F(FeedsTest, ZeroPassLengthMeansSixHours) {
  config::Config cfg = testing::TestConfig();
  cfg.challenge.pass_ttl = 0s;
  Engine& e = Started(testing::Validated(cfg));
  PassFed(e, "198.51.100.1");
  EXPECT_EQ(e.Check(A("198.51.100.1")).passed, "2026-12-15T16:00:00Z");
  EXPECT_EQ(fw_.all_ops().back().TTL, 6h);
}

TEST_F(FeedsTest, FailedPassWriteKeepsThePass) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "grey", 1h));
  fw_.fail_apply = true;
  EXPECT_EQ(Err(e.ChallengePassed(A("198.51.100.1"))), "apply nije uspeo");
  EXPECT_NE(e.Check(A("198.51.100.1")).passed, "");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"grey", "passed"}));
}

TEST_F(FeedsTest, OpenPorts) {
  Engine& e = Make();
  ASSERT_TRUE(e.SetOpenPorts({443, 80, 443}).has_value());
  EXPECT_TRUE(fw_.ports_calls().empty());
  ASSERT_TRUE(e.Start().has_value());
  EXPECT_EQ(fw_.last_spec().Net->OpenPorts, (std::vector<int>{80, 443}));
  ASSERT_TRUE(e.SetOpenPorts({80, 443}).has_value());
  EXPECT_TRUE(fw_.ports_calls().empty());
  ASSERT_TRUE(e.SetOpenPorts({22, 80, 443}).has_value());
  EXPECT_EQ(fw_.ports_calls(), (std::vector<std::vector<int>>{{22, 80, 443}}));
  EXPECT_EQ(fw_.dry.open_ports(), (std::vector<int>{22, 80, 443}));

  // A failed write keeps the old list, so the next call retries.
  fw_.fail_ports = true;
  EXPECT_EQ(Err(e.SetOpenPorts({22})), "portovi nisu upisani");
  fw_.fail_ports = false;
  ASSERT_TRUE(e.SetOpenPorts({22}).has_value());
  EXPECT_EQ(fw_.ports_calls().size(), 3u);

  // Network protection off: stored for the table, not written.
  config::Config off = testing::TestConfig();
  off.network.enabled = false;
  ASSERT_TRUE(e.Reload(testing::Validated(off)).has_value());
  ASSERT_TRUE(e.SetOpenPorts({25}).has_value());
  EXPECT_EQ(fw_.ports_calls().size(), 3u);
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_EQ(fw_.last_spec().Net->OpenPorts, (std::vector<int>{25}));
}

TEST_F(FeedsTest, RefreshLocal) {
  SetLocal({P("192.0.2.1")});
  Engine& e = Started();
  fw_.ClearRecord();
  bool changed = true;
  ASSERT_TRUE(e.RefreshLocal(&changed).has_value());
  EXPECT_FALSE(changed);
  SetLocal({});  // unreadable: nothing changes
  ASSERT_TRUE(e.RefreshLocal(&changed).has_value());
  EXPECT_FALSE(changed);
  EXPECT_TRUE(fw_.statics().empty());
  EXPECT_TRUE(e.Check(A("192.0.2.1")).local);

  SetLocal({P("2001:db8:1:2::10"), P("192.0.2.2")});
  ASSERT_TRUE(e.RefreshLocal(&changed).has_value());
  EXPECT_TRUE(changed);
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("192.0.2.2"), P("2001:db8:1:2::10")}));
  EXPECT_TRUE(Logged("msg=\"adrese servera su se promenile; allow lista osvežena\" adresa=2"));
  // Takes effect for decisions at once.
  e.Report(Ev("2001:db8:1:2::99", "block", 1h));
  EXPECT_TRUE(EntryAt("2001:db8:1:2::99/128").has_value());
  EXPECT_FALSE(e.Check(A("192.0.2.1")).local);

  // A failed write: changed, the error, and the new addresses in use.
  SetLocal({P("192.0.2.3")});
  fw_.fail_static = true;
  EXPECT_EQ(Err(e.RefreshLocal(&changed)), "lista nije upisana");
  EXPECT_TRUE(changed);
  EXPECT_TRUE(e.Check(A("192.0.2.3")).local);
}

// Two allow-set writers that overlap over a slow firewall: the later copy
// must be the one left in the kernel, whichever call started first.
TEST_F(FeedsTest, OverlappingAllowWritesLeaveNewestCopy) {
  Engine& e = Started();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  fw_.GateNextStatic([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::thread first([&] { EXPECT_TRUE(e.Allow(P("203.0.113.1"), 0s, "").has_value()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The first writer is inside the firewall with its copy [.1]. The second
  // changes the table and must not end with the older copy written last.
  std::thread second([&] { EXPECT_TRUE(e.Allow(P("203.0.113.2"), 0s, "").has_value()); });
  EXPECT_TRUE(testkit::WaitFor([&] { return e.AllowList().runtime.size() >= 2; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  const auto written = fw_.written();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().second, (std::vector<ipx::Prefix>{P("203.0.113.1"), P("203.0.113.2")}));
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("203.0.113.1"), P("203.0.113.2")}));

  // The same with Unallow against Allow and RefreshLocal.
  fw_.GateNextStatic([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  entered = false;
  release = false;
  std::thread third([&] { EXPECT_TRUE(e.Unallow(P("203.0.113.1")).has_value()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  SetLocal({P("192.0.2.9")});
  std::thread fourth([&] { EXPECT_TRUE(e.RefreshLocal().has_value()); });
  EXPECT_TRUE(testkit::WaitFor([&] { return e.Check(A("192.0.2.9")).local; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  third.join();
  fourth.join();
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("192.0.2.9"), P("203.0.113.2")}));
}

}  // namespace
}  // namespace kelbo::engine
