#include "engine/engine.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fw/switch.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

class LifecycleTest : public testing::EngineFixture {};

const fw::Op* FindOp(const std::vector<fw::Op>& ops, std::string_view list, const ipx::Prefix& p) {
  for (const auto& op : ops) {
    if (op.List == list && op.Prefix == p) return &op;
  }
  return nullptr;
}

// A history kept in the one word and one that moved to its own vector
// answer alike, through copies and moves, down to the times that do not
// fit the word.
TEST(OffenseTimes, InPlaceAndMovedOutAlike) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string name;
    std::vector<int64_t> times;
    int64_t cutoff;  // for DropBefore and CountSince
    std::vector<int64_t> after_drop;
  };
  const std::vector<Row> rows = {
      {"none", {}, 5, {}},
      {"one kept", {1797328800}, 1797328800, {1797328800}},
      {"one dropped", {1797328800}, 1797328801, {}},
      {"zero", {0}, 0, {0}},
      {"negative", {-62135596800}, -62135596800, {-62135596800}},
      {"largest", {kMax}, kMax, {kMax}},
      {"smallest", {kMin}, kMin, {kMin}},
      {"half of the largest", {kMax / 2, kMax / 2 + 1}, kMax / 2 + 1, {kMax / 2 + 1}},
      {"three", {10, 20, 30}, 20, {20, 30}},
      {"all dropped", {10, 20}, 21, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OffenseTimes t(row.times);
    EXPECT_EQ(t.ToVector(), row.times);
    EXPECT_EQ(t.size(), row.times.size());
    EXPECT_EQ(t.empty(), row.times.empty());
    if (!row.times.empty()) {
      EXPECT_EQ(t.back(), row.times.back());
    }
    EXPECT_EQ(t.CountSince(row.cutoff), static_cast<int64_t>(row.after_drop.size()));
    OffenseTimes copy = t;
    OffenseTimes moved = std::move(copy);
    EXPECT_EQ(moved.ToVector(), row.times);
    EXPECT_TRUE(copy.empty()) << "a moved-from history is empty";
    moved.DropBefore(row.cutoff);
    EXPECT_EQ(moved.ToVector(), row.after_drop);
    EXPECT_EQ(t.ToVector(), row.times) << "the copy shares nothing";
    t = moved;
    EXPECT_EQ(t.ToVector(), row.after_drop);
    t.Add(kMax);
    EXPECT_EQ(t.back(), kMax);
    EXPECT_EQ(t.size(), row.after_drop.size() + 1);
  }
}

TEST_F(LifecycleTest, StartWritesWholeTableAndLogs) {
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/24"};
  cfg = testing::Validated(cfg);
  SetLocal({P("192.0.2.1"), P("2001:db8:1::1")});
  Engine& e = Make(cfg);
  ASSERT_TRUE(e.SetOpenPorts({443, 22, 443}).has_value());
  EXPECT_TRUE(fw_.ports_calls().empty());  // before Start: carried by the table write
  ASSERT_TRUE(e.Start().has_value());
  EXPECT_EQ(fw_.inits(), 1);
  fw::Spec s = fw_.last_spec();
  EXPECT_TRUE(s.Enforce);
  EXPECT_EQ(s.Static["allow"], (std::vector<ipx::Prefix>{P("192.0.2.1"), P("203.0.113.0/24"), P("2001:db8:1::1")}));
  EXPECT_TRUE(s.Static.contains("proxy") && s.Static.contains("feedblock") && s.Static.contains("feedgrey"));
  EXPECT_EQ(s.GreyPorts, (std::vector<int>{80, 443}));
  ASSERT_TRUE(s.Challenge.has_value());
  EXPECT_EQ(s.Challenge->HTTPPort, 8541);
  EXPECT_EQ(s.Challenge->HTTPSPort, 8542);
  ASSERT_TRUE(s.Net.has_value());
  EXPECT_EQ(s.Net->OpenPorts, (std::vector<int>{22, 443}));
  EXPECT_EQ(s.Net->SynRate, "150/second");
  EXPECT_EQ(s.Net->V6Prefix, 64);
  EXPECT_FALSE(s.Net->NoScanDedupe);
  EXPECT_TRUE(Logged("level=INFO msg=\"engine pokrenut\" mode=enforce vraćeno=0 allow=3 proxy=0"));
  EXPECT_TRUE(Logged("level=WARN msg=firewall napomena=\"bez tproxy\""));
  EXPECT_EQ(e.Status().warnings, (std::vector<std::string>{"bez tproxy"}));
  EXPECT_EQ(e.Status().uptime, "0s");
}

TEST_F(LifecycleTest, StartWithoutOptionalParts) {
  config::Config cfg = testing::TestConfig();
  cfg.challenge.enabled = false;
  cfg.network.enabled = false;
  cfg.mode = "log";
  Started(testing::Validated(cfg));
  fw::Spec s = fw_.last_spec();
  EXPECT_FALSE(s.Enforce);
  EXPECT_FALSE(s.Challenge.has_value());
  EXPECT_FALSE(s.Net.has_value());
}

TEST_F(LifecycleTest, FailedStartNamesFirewallInit) {
  fw_.fail_init = true;
  Engine& e = Make();
  auto r = e.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "firewall init: init nije uspeo");
  // Commands after a failed start report the missing firewall, not a crash.
  auto b = e.Block(P("198.51.100.9"), "block", 0s, "x");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "firewall se gasi");
}

TEST_F(LifecycleTest, SpecTimeOutsAndWhatStaysOut) {
  config::Config cfg = testing::TestConfig();
  cfg.challenge.pass_ttl = 10s;
  Engine& e = Started(testing::Validated(cfg));
  e.Report(Ev("198.51.100.1", "block", 10s));  // 0.4 s left at the rewrite
  e.Report(Ev("198.51.100.2", "block", 0s));   // permanent
  e.Report(Ev("198.51.100.3", "block", 5s));   // over by then
  report::Event proxied = Ev("198.51.100.4", "block", 1h);
  proxied.proxied = true;
  e.Report(proxied);
  PassFed(e, "198.51.100.5");
  Advance(9600ms);
  ASSERT_TRUE(e.Reload(testing::Validated(cfg)).has_value());
  const auto ops = fw_.last_spec().Entries;
  ASSERT_EQ(ops.size(), 3u);
  const fw::Op* timed = FindOp(ops, "block", P("198.51.100.1"));
  ASSERT_NE(timed, nullptr);
  EXPECT_EQ(timed->TTL, 1s);
  const fw::Op* permanent = FindOp(ops, "block", P("198.51.100.2"));
  ASSERT_NE(permanent, nullptr);
  EXPECT_EQ(permanent->TTL, 0s);
  const fw::Op* pass = FindOp(ops, "passed", P("198.51.100.5"));
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->TTL, 400ms);
}

TEST_F(LifecycleTest, EntryEndingNowIsGone) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 10s));
  Advance(10s);
  EXPECT_TRUE(e.List("").empty());
  e.Sweep();
  EXPECT_FALSE(e.Check(A("198.51.100.1")).entry.has_value());
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_TRUE(fw_.last_spec().Entries.empty());
  // The offence history stays for the escalation window.
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 1);
}

TEST_F(LifecycleTest, ReloadToLogDemotesAutomaticEntries) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 1h));
  ASSERT_TRUE(e.Block(P("198.51.100.2"), "block", 1h, "ručno").has_value());
  config::Config log_cfg = testing::TestConfig();
  log_cfg.mode = "log";
  ASSERT_TRUE(e.Reload(testing::Validated(log_cfg)).has_value());
  auto automatic = EntryAt("198.51.100.1");
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(automatic->enforced);
  EXPECT_EQ(automatic->reason, "prebačeno u log režim");
  auto manual = EntryAt("198.51.100.2");
  ASSERT_TRUE(manual.has_value());
  EXPECT_TRUE(manual->enforced);
  const auto ops = fw_.last_spec().Entries;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Prefix, P("198.51.100.2"));
  EXPECT_FALSE(fw_.last_spec().Enforce);

  // Back to enforce: nothing changes until the attack goes on.
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_FALSE(EntryAt("198.51.100.1")->enforced);
}

TEST_F(LifecycleTest, FailedReloadRollsBack) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 1h));
  const std::string reason = EntryAt("198.51.100.1")->reason;
  config::Config log_cfg = testing::TestConfig();
  log_cfg.mode = "log";
  fw_.fail_init = true;
  const int before = fw_.inits();
  auto r = e.Reload(testing::Validated(log_cfg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "init nije uspeo");
  EXPECT_EQ(fw_.inits(), before + 2);  // the attempt and the rollback write
  EXPECT_EQ(e.Status().mode, "enforce");
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->enforced);
  EXPECT_EQ(entry->reason, reason);
  EXPECT_TRUE(fw_.last_spec().Enforce);
  ASSERT_EQ(fw_.last_spec().Entries.size(), 1u);
}

// A reload switches the firewall for the new configuration; a failed
// reload must write its rollback table with the old configuration's
// switch, or the table would be live while firewall.enabled stays false.
TEST_F(LifecycleTest, FailedReloadPutsBackTheSwitch) {
  auto inner = std::make_unique<testing::Recorder>();
  testing::Recorder* rec = inner.get();
  fw::Switch sw(std::move(inner));
  config::Config off = testing::TestConfig();
  off.firewall.enabled = false;
  off = testing::Validated(off);
  sw.SetOff(true);
  Engine& e = Make(off, &sw);
  ASSERT_TRUE(e.Start().has_value());
  EXPECT_EQ(rec->inits(), 0);  // off: the table is removed, not written

  config::Config on = testing::TestConfig();
  rec->fail_init = true;
  ASSERT_FALSE(e.Reload(on).has_value());
  EXPECT_TRUE(sw.Off());
  EXPECT_EQ(rec->inits(), 1);  // only the failed attempt reached the table
  EXPECT_FALSE(e.Status().firewall);

  // A successful switch-on writes the table, and switching off again
  // removes it.
  rec->fail_init = false;
  ASSERT_TRUE(e.Reload(on).has_value());
  EXPECT_FALSE(sw.Off());
  EXPECT_EQ(rec->inits(), 2);
  EXPECT_TRUE(e.Status().firewall);
  ASSERT_TRUE(e.Reload(off).has_value());
  EXPECT_TRUE(sw.Off());
  EXPECT_EQ(rec->inits(), 2);
}

TEST_F(LifecycleTest, Heal) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 1h));
  auto healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_FALSE(*healed);
  EXPECT_EQ(fw_.inits(), 1);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block"}));

  fw_.dry.Wipe();
  healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_TRUE(*healed);
  EXPECT_EQ(e.stats().Heals.load(), 1u);
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.1")));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RawLines()[1],
            R"({"action":"healed","count":0,"ip":"invalid IP","reason":"kelbo tabela je bila obrisana i vraćena",)"
            R"("rule":"firewall","source":"system","subject":"invalid Prefix","time":"2026-12-15T10:00:00Z"})");
  EXPECT_TRUE(Logged("level=WARN msg=\"nftables tabela je nestala (neko je obrisao pravila); vraćena sa svim unosima\""));

  fw_.dry.Wipe();
  fw_.fail_init = true;
  healed = e.Heal();
  ASSERT_FALSE(healed.has_value());
  EXPECT_TRUE(Logged("level=ERROR msg=\"nftables tabela je nestala i nije vraćena\" err=\"init nije uspeo\""));
  EXPECT_EQ(e.stats().Heals.load(), 1u);
}

// A decision whose element change the firewall refused stays listed as
// enforced; the next heal writes the whole table though the table exists,
// and only once.
TEST_F(LifecycleTest, HealRewritesAfterAFailedChange) {
  Engine& e = Started();
  auto healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_FALSE(*healed) << "nothing failed yet";

  fw_.fail_apply = true;
  e.Report(Ev("198.51.100.1", "block", 1h));
  ASSERT_TRUE(testkit::WaitFor([&] { return !fw_.applies().empty(); }));
  ASSERT_TRUE(testkit::WaitFor([&] { return Logged("level=ERROR msg=firewall"); }));
  fw_.fail_apply = false;
  EXPECT_FALSE(fw_.dry.Has("block", P("198.51.100.1")));
  ASSERT_TRUE(EntryAt("198.51.100.1")->enforced);

  healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_TRUE(*healed);
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.1")));
  EXPECT_EQ(fw_.inits(), 2);
  EXPECT_TRUE(Logged("level=WARN msg=\"neke promene nisu stigle do firewall-a; tabela ponovo upisana sa svim unosima\""));
  EXPECT_EQ(e.stats().Heals.load(), 0u) << "the table was not lost";
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block"}));

  healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_FALSE(*healed) << "the rewrite cleared the mark";
  EXPECT_EQ(fw_.inits(), 2);

  // A failed rewrite keeps the mark: the next heal tries again. Any
  // whole-table write (here a reload) clears it.
  fw_.fail_apply = true;
  e.Report(Ev("198.51.100.2", "block", 1h));
  // The recorder notes the apply before it looks at fail_apply; the
  // batcher's error line comes once the refusal has been counted.
  ASSERT_TRUE(testkit::WaitFor([&] {
    size_t errors = 0;
    for (const std::string& l : LogLines()) errors += l.find("level=ERROR msg=firewall") != std::string::npos;
    return errors >= 2;
  })) << ::testing::PrintToString(LogLines());
  fw_.fail_apply = false;
  fw_.fail_init = true;
  EXPECT_FALSE(e.Heal().has_value());
  fw_.fail_init = false;
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.2")));
  healed = e.Heal();
  ASSERT_TRUE(healed.has_value());
  EXPECT_FALSE(*healed);
}

// Whether the table carries the network part follows the last whole-table
// write; open ports wait for a table that can take them.
TEST_F(LifecycleTest, NetworkPartFollowsTheLastTableWrite) {
  struct NoNet : fw::Dry {
    std::atomic<bool> reduced{true};
    std::atomic<int> port_writes{0};
    Result<std::vector<std::string>> Init(const fw::Spec& spec) override {
      auto r = fw::Dry::Init(spec);
      if (!r || !reduced) return r;
      return std::vector<std::string>{std::string(fw::kNoNetWarning) + " (kernel bez podrške)"};
    }
    Result<void> SetOpenPorts(const std::vector<int>& ports) override {
      ++port_writes;
      return fw::Dry::SetOpenPorts(ports);
    }
  } backend;
  Engine& e = Make(testing::TestConfig(), &backend);
  EXPECT_FALSE(e.NetInTable());
  ASSERT_TRUE(e.Start().has_value());
  EXPECT_FALSE(e.NetInTable());
  ASSERT_TRUE(e.SetOpenPorts({22, 80}).has_value());
  EXPECT_EQ(backend.port_writes.load(), 0) << "no set to write to";

  backend.reduced = false;
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_TRUE(e.NetInTable());
  EXPECT_EQ(backend.open_ports(), (std::vector<int>{22, 80})) << "the table write carried the kept list";
  ASSERT_TRUE(e.SetOpenPorts({22, 80, 443}).has_value());
  EXPECT_EQ(backend.port_writes.load(), 1);

  config::Config off = testing::TestConfig();
  off.network.enabled = false;
  ASSERT_TRUE(e.Reload(testing::Validated(off)).has_value());
  EXPECT_FALSE(e.NetInTable());
  e.Stop();
}

// A whole-table write that fails leaves the kernel's table as it was, so
// the warnings about that table stay in the status.
TEST_F(LifecycleTest, FailedTableWriteKeepsTheWarnings) {
  struct Row {
    const char* name;
    std::function<bool(Engine&)> write;  // true when the write succeeded
  };
  const std::vector<Row> rows = {
      {"reload", [](Engine& e) { return e.Reload(testing::TestConfig()).has_value(); }},
      {"heal",
       [this](Engine& e) {
         fw_.dry.Wipe();
         return e.Heal().has_value();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fw_.fail_init = false;
    Engine& e = Started();
    ASSERT_EQ(e.Status().warnings, (std::vector<std::string>{"bez tproxy"}));
    fw_.fail_init = true;
    EXPECT_FALSE(row.write(e));
    EXPECT_EQ(e.Status().warnings, (std::vector<std::string>{"bez tproxy"}));
    engine_.reset();
  }
}

TEST_F(LifecycleTest, SweepDropsWhatEnded) {
  config::Config cfg = testing::TestConfig();
  cfg.challenge.pass_ttl = 1h;
  Engine& e = Started(testing::Validated(cfg));
  ASSERT_TRUE(e.Allow(P("203.0.113.1"), 1h, "a").has_value());
  ASSERT_TRUE(e.Allow(P("203.0.113.2"), 2h, "b").has_value());
  ASSERT_TRUE(e.Allow(P("203.0.113.3"), 0s, "trajno").has_value());
  PassFed(e, "198.51.100.5");
  e.Report(Ev("198.51.100.1", "grey", 0s));
  fw_.ClearRecord();

  Advance(90min);
  e.Sweep();  // one allow entry and the pass ended
  EXPECT_EQ(e.AllowList().runtime.size(), 2u);
  EXPECT_EQ(e.Check(A("198.51.100.5")).passed, "");
  Advance(1h);
  e.Sweep();
  Advance(1h);
  e.Sweep();  // nothing more ended: no write
  auto statics = fw_.statics();
  ASSERT_EQ(statics.size(), 2u);
  EXPECT_EQ(statics[1].second, (std::vector<ipx::Prefix>{P("203.0.113.3")}));
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("203.0.113.3")}));
  EXPECT_TRUE(EntryAt("198.51.100.1").has_value());  // permanent

  // Offence histories leave once their newest time is older than the window.
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 1);
  Advance(24h);
  e.Sweep();
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 0);
}

// The sweep finds what ended by its expiry index: an entry replaced with a
// later, earlier or no expiry ends at its last one.
TEST_F(LifecycleTest, SweepEndsEntriesAtTheirLastExpiry) {
  Engine& e = Started();
  struct Row {
    const char* subject;
    std::vector<std::chrono::nanoseconds> blocks;  // in order; 0: permanent
    bool after_90min, after_4h;                    // still there
  };
  const std::vector<Row> rows = {
      {"198.51.100.1", {1h}, false, false},
      {"198.51.100.2", {1h, 3h}, true, false},
      {"198.51.100.3", {3h, 1h}, false, false},
      {"198.51.100.4", {1h, 0s}, true, true},
      {"198.51.100.5", {0s, 1h}, false, false},
      {"198.51.100.6", {2h, 1h, 2h}, true, false},
  };
  for (const Row& row : rows) {
    for (auto d : row.blocks) ASSERT_TRUE(e.Block(P(row.subject), "block", d, "test").has_value()) << row.subject;
  }
  Advance(90min);
  e.Sweep();
  for (const Row& row : rows) EXPECT_EQ(EntryAt(row.subject).has_value(), row.after_90min) << row.subject;
  Advance(150min);
  e.Sweep();
  for (const Row& row : rows) EXPECT_EQ(EntryAt(row.subject).has_value(), row.after_4h) << row.subject;
}

TEST_F(LifecycleTest, FailedAllowRewriteInSweepIsLogged) {
  Engine& e = Started();
  ASSERT_TRUE(e.Allow(P("203.0.113.1"), 1h, "").has_value());
  fw_.fail_static = true;
  Advance(2h);
  e.Sweep();
  EXPECT_TRUE(Logged("level=ERROR msg=\"allow lista\" err=\"lista nije upisana\""));
  // The next successful write carries the current set.
  fw_.fail_static = false;
  ASSERT_TRUE(e.Allow(P("203.0.113.9"), 0s, "").has_value());
  EXPECT_EQ(fw_.dry.StaticList("allow"), (std::vector<ipx::Prefix>{P("203.0.113.9")}));
}

TEST_F(LifecycleTest, StopTwiceAndCommandsAfterStop) {
  Engine& e = Started();
  e.Report(Ev("198.51.100.1", "block", 1h));
  e.Stop();
  e.Stop();
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.1")));  // queued changes applied
  auto r = e.Block(P("198.51.100.2"), "block", 0s, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "firewall se gasi");
  EXPECT_FALSE(EntryAt("198.51.100.2").has_value());
}

}  // namespace
}  // namespace kelbo::engine
