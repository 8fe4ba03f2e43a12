// The decision on each event: one test per path of the decision, plus the
// escalation sequences, the safety limit and covering entries.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testkit/engine.h"
#include "testkit/testkit.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::A;
using testing::P;

// Counters, offence count, entry, firewall changes, hook calls and event
// lines: what each path leaves behind.
struct Trace {
  // Expected values are written by position, so this order must match the one in Counters(). For
  // example, {3, 1, 0, 0, 0, 2, 0} means three reports, one decision and two silent repeats.
  uint64_t reports, decisions, exempt, bots, held, deduped, net;
};

class ReportTest : public testing::EngineFixture {
 protected:
  // Starts the engine with the given configuration and returns it, with the firewall changes, hook
  // calls, lines and logs kept for the checks.
  Engine& Go(config::Config cfg = testing::TestConfig()) { return StartedRecording(std::move(cfg)); }
  Trace Counters() {
    const Stats& s = engine_->stats();
    return {s.Reports.load(), s.Decisions.load(), s.Exempt.load(), s.VerifiedBots.load(),
            s.SafetyHeld.load(), s.Deduped.load(), s.NetReports.load()};
  }
  // Applies the edit to a fresh test configuration and validates the result, so a test states only
  // the setting it depends on.
  static config::Config Cfg(std::function<void(config::Config&)> f) {
    config::Config c = testing::TestConfig();
    f(c);
    return testing::Validated(c);
  }
};

// Compares field by field so that a failure names the counter that differs.
void ExpectCounters(const Trace& got, const Trace& want) {
  EXPECT_EQ(got.reports, want.reports);
  EXPECT_EQ(got.decisions, want.decisions);
  EXPECT_EQ(got.exempt, want.exempt);
  EXPECT_EQ(got.bots, want.bots);
  EXPECT_EQ(got.held, want.held);
  EXPECT_EQ(got.deduped, want.deduped);
  EXPECT_EQ(got.net, want.net);
}

// One row per kind of exemption, with IPv4, IPv6 and mapped spellings. Each must end before any
// entry, offence, firewall change or hook call is made.
TEST_F(ReportTest, Exemptions) {
  SetLocal({P("192.0.2.1"), P("2001:db8:5::1")});
  config::Config cfg = testing::TestConfig();
  cfg.allow = {"203.0.113.0/24", "2001:db8:a::/48"};
  cfg.proxy_files = {};
  cfg = testing::Validated(cfg);
  // Set directly on the validated configuration, so the test needs no proxy file on disk.
  cfg.ProxyPrefixes = {P("198.18.0.0/15")};
  Engine& e = Go(cfg);
  struct Row {
    const char* addr;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"192.0.2.1", "lokalna adresa servera"},
      {"::ffff:192.0.2.1", "lokalna adresa servera"},
      {"203.0.113.77", "allow lista"},
      {"2001:db8:a:1::9", "allow lista"},  // its /64 subject lies inside the allowed /48
      {"198.19.0.1", "adresa proxy-ja (proveri mod_remoteip)"},
      {"127.0.0.5", "loopback"},
      {"::1", "loopback"},
      {"0.0.0.0", "loopback"},
      {"::", "loopback"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    e.Report(Ev(row.addr, "block", 1h));
  }
  // Nine rows give nine reports and nine exemptions, and no decision.
  ExpectCounters(Counters(), {rows.size(), 0, rows.size(), 0, 0, 0, 0});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(lines[i].at("action").as_string(), "exempt");
    EXPECT_EQ(lines[i].at("reason").as_string(), rows[i].reason) << rows[i].addr;
    // An exempt line is written without an entry, so it has no enforced field at all, rather than
    // a false one.
    EXPECT_FALSE(lines[i].contains("enforced"));
  }
  EXPECT_EQ(lines[1].at("ip").as_string(), "192.0.2.1");  // unmapped
  EXPECT_TRUE(e.List("").empty());
  // Exemption returns before the offence history is touched, so an allowed address builds up
  // nothing towards escalation.
  EXPECT_EQ(e.Check(A("203.0.113.77")).offenses, 0);
  // Firewall changes are queued; without the flush, an empty record would prove nothing.
  Flush();
  EXPECT_TRUE(fw_.applies().empty());
  EXPECT_TRUE(decisions_.empty());
}

// The allow is wider than the blocked address and is added after the block. Report tests
// exemptions before it looks for a repeat, so the second event writes an exempt line.
TEST_F(ReportTest, ExemptionWinsOverExistingEntry) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "block", 1h));
  ASSERT_TRUE(e.Allow(P("198.51.100.0/24"), 0s, "").has_value());
  e.Report(Ev("198.51.100.1", "block", 1h));
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block", "exempt"}));
}

// The plain path, checked in each place it leaves a trace: counters, entry, hook, file line, log
// line and firewall. Other tests then check only what differs.
TEST_F(ReportTest, EnforcedDecision) {
  Engine& e = Go();
  report::Event ev = Ev("198.51.100.1", "block", 10min, "net", "syn");
  e.Report(ev);
  // The last 1 is there because the source is "net", which has a counter of its own beside the
  // decisions.
  ExpectCounters(Counters(), {1, 1, 0, 0, 0, 0, 1});
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->list, report::List::block);
  EXPECT_EQ(entry->source, "net");
  EXPECT_EQ(entry->rule, "syn");
  EXPECT_TRUE(entry->enforced);
  EXPECT_EQ(entry->offense, 1);
  EXPECT_EQ(entry->created, Now());
  EXPECT_EQ(entry->expires, Now().Add(10min));
  EXPECT_EQ(entry->reason, "");
  ASSERT_EQ(decisions_.size(), 1u);
  EXPECT_EQ(decisions_[0].subject, P("198.51.100.1"));
  // Compared as raw text to fix the key order and to show that the empty reason and vhost are left
  // out.
  EXPECT_EQ(RawLines().at(0),
            R"({"action":"block","count":12,"enforced":true,"expires":"2026-12-15T10:10:00Z","ip":"198.51.100.1",)"
            R"("offense":1,"rule":"syn","source":"net","subject":"198.51.100.1","time":"2026-12-15T10:00:00Z"})");
  EXPECT_TRUE(Logged("msg=odluka subject=198.51.100.1 akcija=block pravilo=syn trajanje=10m prekršaj=1 vhost=\"\""));
  Flush();
  EXPECT_EQ(fw_.all_ops(), (std::vector<fw::Op>{{false, "block", P("198.51.100.1"), 10min}}));
}

// In log mode the decision is still stored and counted, with the "log:" prefix on its action, but
// neither the firewall nor the decision hook hears of it.
TEST_F(ReportTest, LogOnlyDecision) {
  Engine& e = Go(Cfg([](config::Config& c) { c.mode = "log"; }));
  e.Report(Ev("198.51.100.1", "grey", 10min));
  ExpectCounters(Counters(), {1, 1, 0, 0, 0, 0, 0});
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->enforced);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("action").as_string(), "log:grey");
  EXPECT_FALSE(lines[0].at("enforced").as_bool());
  EXPECT_TRUE(Logged("akcija=log:grey"));
  Flush();
  EXPECT_TRUE(fw_.applies().empty());
  EXPECT_TRUE(decisions_.empty());
}

TEST_F(ReportTest, SilentRepeat) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "block", 10min));
  const Entry before = *EntryAt("198.51.100.1");
  Advance(1min);
  // The entry is on block, so both a block event and the weaker grey one count as repeats of it.
  e.Report(Ev("198.51.100.1", "block", 10min));  // same list
  e.Report(Ev("198.51.100.1", "grey", 10min));   // weaker list
  ExpectCounters(Counters(), {3, 1, 0, 0, 0, 2, 0});
  const Entry after = *EntryAt("198.51.100.1");
  // A repeat does not push the end back: the term still runs from the first event, not from the
  // one a minute later.
  EXPECT_EQ(after.expires, before.expires);
  EXPECT_EQ(after.offense, 1);
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 1);
  EXPECT_EQ(Lines().size(), 1u);
  Flush();
  EXPECT_EQ(fw_.all_ops().size(), 1u);
  EXPECT_EQ(decisions_.size(), 1u);
}

TEST_F(ReportTest, RepeatEnforcesAfterSwitchToEnforce) {
  Engine& e = Go(Cfg([](config::Config& c) { c.mode = "log"; }));
  e.Report(Ev("198.51.100.1", "block", 10min));
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  // Forgets what was sent so far, so the final comparison sees just the change made by the repeat.
  fw_.ClearRecord();
  Advance(4min);
  e.Report(Ev("198.51.100.1", "grey", 10min));  // any event on a block entry
  // The upgrade is neither a new decision nor a silent repeat, so both counters stay where the
  // first report left them.
  ExpectCounters(Counters(), {2, 1, 0, 0, 0, 0, 0});
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->enforced);
  EXPECT_EQ(entry->reason, "napad se nastavio posle prelaska u režim blokira");
  EXPECT_EQ(entry->offense, 1);
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 1);  // no offence time
  ASSERT_EQ(decisions_.size(), 1u);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("action").as_string(), "block");
  EXPECT_EQ(lines[1].at("reason").as_string(), "napad se nastavio posle prelaska u režim blokira");
  EXPECT_TRUE(Logged("akcija=block pravilo=r1 trajanje=6m prekršaj=1"));
  Flush();
  // The firewall gets the rest of the first term, 10 - 4 = 6 minutes, not the 10 minutes of the
  // second event.
  EXPECT_EQ(fw_.all_ops(), (std::vector<fw::Op>{{false, "block", P("198.51.100.1"), 6min}}));
}

// The address picks the outcome: .1 verifies but waits for the test, .3 fails in DNS, and .4 has a
// name outside the crawler's domain. The steps build on each other's counters and lines, so their
// order matters.
TEST_F(ReportTest, CrawlerPaths) {
  config::Config cfg = testing::TestConfig();
  cfg.bot_verify.enabled = true;
  Engine& e = Go(testing::Validated(cfg));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int lookups = 0;
  e.Verifier()->SetLookups(
      [&](const std::string& addr, botverify::Deadline) {
        std::unique_lock lock(mu);
        ++lookups;
        // Holds the first lookup open until the test lets go, so the second report surely arrives
        // while it is running.
        if (addr == "198.51.100.1") cv.wait(lock, [&] { return release; });
        if (addr == "198.51.100.3") return botverify::ReverseAnswer{botverify::LookupStatus::kTemporary, {}};
        if (addr == "198.51.100.4") return botverify::ReverseAnswer{botverify::LookupStatus::kOk, {"evil.example"}};
        return botverify::ReverseAnswer{botverify::LookupStatus::kOk, {"crawl-1.googlebot.com"}};
      },
      [](const std::string&, botverify::Deadline) {
        // .4 is in this answer on purpose: its forward lookup would agree, so what fails it is the
        // reverse name.
        return botverify::ForwardAnswer{botverify::LookupStatus::kOk,
                                        {A("198.51.100.1"), A("198.51.100.2"), A("198.51.100.4")}};
      });
  auto bot = [](const char* addr) {
    report::Event ev = Ev(addr, "block", 1h);
    ev.ua = "Mozilla/5.0 (compatible; Googlebot/2.1)";
    ev.uri = std::string("/");  // g++ 12 -O3 warns falsely (-Wrestrict) on = "/"
    return ev;
  };
  // Outcomes arrive on lookup threads, so the test waits for the event line. The line is written
  // after the counters are raised, which makes them ready to compare once it appears.
  auto wait_for = [&](uint64_t reports_done) {
    EXPECT_TRUE(testkit::WaitFor([&] { return Lines().size() >= reports_done; })) << "reports done: " << reports_done;
  };

  // Lookup started, then a second report while it runs: nothing at all.
  e.Report(bot("198.51.100.1"));
  e.Report(bot("198.51.100.1"));
  // The first report only started a lookup and the second found it running, so just the report
  // counter moves.
  ExpectCounters(Counters(), {2, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(Lines().empty());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  wait_for(1);
  // Lookup verified.
  ExpectCounters(Counters(), {2, 0, 0, 1, 0, 0, 0});
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].at("reason").as_string(), "verifikovan bot crawl-1.googlebot.com");

  // Cached as verified: no new lookup.
  e.Report(bot("198.51.100.1"));
  // VerifiedBots counts events let through, not lookups: the cached hit raises it to 2 while
  // lookups stays at 1.
  ExpectCounters(Counters(), {3, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(Lines().at(1).at("reason").as_string(), "verifikovan bot crawl-1.googlebot.com");

  // DNS failure: exempt this once, no counter.
  e.Report(bot("198.51.100.3"));
  wait_for(3);
  // A failed lookup raises only the report counter; the line below is its other trace.
  ExpectCounters(Counters(), {4, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(Lines().at(2).at("reason").as_string(), "bot nije proveren: DNS ne odgovara");

  // Not verified: decided with the fake-bot reason, later reports decide
  // from the cache without a lookup.
  e.Report(bot("198.51.100.4"));
  wait_for(4);
  ExpectCounters(Counters(), {5, 1, 0, 2, 0, 0, 0});
  auto entry = EntryAt("198.51.100.4");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->reason, "lažni bot User-Agent");
  EXPECT_TRUE(entry->enforced);
  EXPECT_EQ(Lines().at(3).at("action").as_string(), "block");
  EXPECT_EQ(e.Check(A("198.51.100.4")).bot, "nije verifikovan");
  EXPECT_EQ(e.Check(A("198.51.100.1")).bot, "verifikovan: crawl-1.googlebot.com");

  // Only web events are checked.
  report::Event log_ev = bot("198.51.100.9");
  log_ev.source = "log";
  e.Report(log_ev);
  // Still 3, one each for .1, .3 and .4: the log event claims the same crawler but is decided at
  // once.
  EXPECT_EQ(lookups, 3);
  EXPECT_TRUE(EntryAt("198.51.100.9").has_value());
}

// Holds every lookup open to fill the places, then shows that one more claimed crawler is decided
// on the spot instead of waiting or being let through.
TEST_F(ReportTest, CrawlerLookupsAreBounded) {
  config::Config cfg = testing::TestConfig();
  cfg.bot_verify.enabled = true;
  Engine& e = Go(testing::Validated(cfg));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  e.Verifier()->SetLookups(
      [&](const std::string&, botverify::Deadline) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return botverify::ReverseAnswer{botverify::LookupStatus::kNotFound, {}};
      },
      [](const std::string&, botverify::Deadline) { return botverify::ForwardAnswer{}; });
  auto bot = [](int i) {
    report::Event ev = Ev(fmt::format("198.51.100.{}", i), "block", 1h);
    ev.ua = "bingbot/2.0";
    return ev;
  };
  for (int i = 0; i < Engine::kMaxLookups; ++i) e.Report(bot(i));
  // None of these subjects has an outcome yet, so no entry may exist.
  EXPECT_TRUE(e.List("").empty());
  // Every place is taken: the next claimed crawler is decided at once.
  e.Report(bot(200));
  auto entry = EntryAt("198.51.100.200");
  ASSERT_TRUE(entry.has_value());
  // An empty reason shows that it was decided without a verdict, not as a proven fake.
  EXPECT_EQ(entry->reason, "");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The held lookups end as not verified and become entries; the one extra is .200, which was
  // decided earlier.
  EXPECT_TRUE(testkit::WaitFor([&] { return e.List("").size() >= Engine::kMaxLookups + 1; }));
  EXPECT_EQ(e.List("").size(), static_cast<size_t>(Engine::kMaxLookups + 1));
  EXPECT_EQ(EntryAt("198.51.100.0")->reason, "lažni bot User-Agent");
}

TEST_F(ReportTest, ReloadStartsWithFreshVerifier) {
  config::Config cfg = testing::TestConfig();
  cfg.bot_verify.enabled = true;
  cfg = testing::Validated(cfg);
  Engine& e = Go(cfg);
  // Holding this pointer keeps the first verifier alive, so the new one cannot reuse its address
  // and make the comparison below fail by chance.
  auto first = e.Verifier();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(e.Reload(cfg).has_value());
  EXPECT_NE(e.Verifier(), nullptr);
  EXPECT_NE(e.Verifier(), first);
  ASSERT_TRUE(e.Reload(testing::TestConfig()).has_value());
  EXPECT_EQ(e.Verifier(), nullptr);
}

// A single grey offence is below the default threshold of 3, so the pass stands: there is no entry
// and no firewall change, yet the offence goes into the history.
TEST_F(ReportTest, GreyDuringPass) {
  Engine& e = Go();
  PassFed(e, "198.51.100.1");
  fw_.ClearRecord();
  e.Report(Ev("198.51.100.1", "grey", 10min));
  ExpectCounters(Counters(), {1, 0, 1, 0, 0, 0, 0});
  EXPECT_FALSE(EntryAt("198.51.100.1").has_value());
  EXPECT_EQ(e.Check(A("198.51.100.1")).offenses, 1);  // the offence is counted
  auto lines = Lines();
  // The first line comes from passing the captcha, the second from the report.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("action").as_string(), "exempt");
  EXPECT_EQ(lines[1].at("reason").as_string(), "prošao proveru (captcha)");
  Flush();
  EXPECT_TRUE(fw_.applies().empty());
}

TEST_F(ReportTest, PassRevokedAtThreshold) {
  // grey_to_block_after 0: greys never turn into blocks and the pass
  // threshold is 3.
  Engine& e = Go(Cfg([](config::Config& c) { c.escalation.grey_to_block_after = 0; }));
  PassFed(e, "198.51.100.1");
  fw_.ClearRecord();
  e.Report(Ev("198.51.100.1", "grey", 10min));
  e.Report(Ev("198.51.100.1", "grey", 10min));
  EXPECT_FALSE(EntryAt("198.51.100.1").has_value());
  // The third offence reaches the threshold: the pass ends and an entry is made. The first two
  // were exempt but counted, which is why the entry says offence 3.
  e.Report(Ev("198.51.100.1", "grey", 10min));
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->list, report::List::grey);
  EXPECT_EQ(entry->offense, 3);
  EXPECT_EQ(entry->reason, "prekršaji i posle prolaska provere; prolaz ukinut");
  EXPECT_EQ(e.Check(A("198.51.100.1")).passed, "");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"passed", "exempt", "exempt", "grey"}));
  Flush();
  // One batch, with the pass deleted before the grey element is added. The term is doubled twice,
  // 10 * 2 * 2 = 40 minutes, because the exempt offences count.
  EXPECT_EQ(fw_.applies(), (std::vector<std::vector<fw::Op>>{
                               {{true, "passed", P("198.51.100.1")}, {false, "grey", P("198.51.100.1"), 40min}}}));
}

// Compare GreyEscalation, where the third grey offence without a pass becomes a block at this same
// threshold.
TEST_F(ReportTest, RevokedPassKeepsGreyAtDefaultThreshold) {
  Engine& e = Go();  // grey_to_block_after 3
  PassFed(e, "198.51.100.1");
  for (int i = 0; i < 3; ++i) e.Report(Ev("198.51.100.1", "grey", 10min));
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->list, report::List::grey);  // a revoked pass leaves this decision grey
}

TEST_F(ReportTest, GreyEscalation) {
  // A window long enough to see the term reach its cap of 7 days.
  Engine& e = Go(Cfg([](config::Config& c) { c.escalation.window = 720h; }));
  struct Step {
    const char* list;
    std::chrono::nanoseconds term;
  };
  std::vector<Step> steps = {{"grey", 10min}, {"grey", 20min}};
  // Adds eight block steps, from 40 to 5120 minutes. The next doubling, 10240, is past the cap of
  // 168 hours (10080 minutes), so the two steps after the loop expect the cap itself.
  for (std::chrono::nanoseconds t = 40min; t < 168h; t *= 2) steps.push_back({"block", t});
  steps.push_back({"block", 168h});
  steps.push_back({"block", 168h});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    e.Report(Ev("198.51.100.1", "grey", 10min));
    auto entry = EntryAt("198.51.100.1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(report::Name(entry->list), steps[i].list);
    EXPECT_EQ(entry->expires.Sub(entry->created), steps[i].term);
    EXPECT_EQ(entry->offense, static_cast<int64_t>(i + 1));
    // Still in force: a silent repeat.
    Advance(steps[i].term - 1s);
    e.Report(Ev("198.51.100.1", "grey", 10min));
    // The next offence comes the moment this entry has ended.
    Advance(1s);
  }
  // Each step made exactly one silent repeat, the one sent a second before its end.
  EXPECT_EQ(Counters().deduped, steps.size());
}

// The first offence has left the window by the second report, so the count starts again at 1 and
// the term is not doubled.
TEST_F(ReportTest, DefaultWindowForgetsOldOffences) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "grey", 10min));
  Advance(24h + 1s);
  e.Report(Ev("198.51.100.1", "grey", 10min));
  auto entry = EntryAt("198.51.100.1");
  EXPECT_EQ(entry->offense, 1);
  EXPECT_EQ(entry->expires.Sub(entry->created), 10min);
}

// With no configured maximum and a multiplier of 1000, the terms go 1 hour, 1000 hours, and then
// what would be 1,000,000 hours but stops at the built-in 99,999,999 seconds.
TEST_F(ReportTest, TermLimits) {
  Engine& e = Go(Cfg([](config::Config& c) {
    c.escalation.max_duration = 0s;
    c.escalation.multiplier = 1000;
  }));
  // An allow and unallow end the entry but keep the offence history.
  e.Report(Ev("198.51.100.7", "block", 1h));
  // Without ending the entry this way, the next report would be a silent repeat and the term would
  // never escalate.
  ASSERT_TRUE(e.Allow(P("198.51.100.7"), 0s, "").has_value());
  ASSERT_TRUE(e.Unallow(P("198.51.100.7")).has_value());  // allow keeps the history
  e.Report(Ev("198.51.100.7", "block", 1h));
  auto entry = EntryAt("198.51.100.7");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->offense, 2);
  EXPECT_EQ(entry->expires.Sub(entry->created), 1000h);
  ASSERT_TRUE(e.Allow(P("198.51.100.7"), 0s, "").has_value());
  ASSERT_TRUE(e.Unallow(P("198.51.100.7")).has_value());
  e.Report(Ev("198.51.100.7", "block", 1h));
  entry = EntryAt("198.51.100.7");
  EXPECT_EQ(entry->expires.Sub(entry->created), 99999999s);
  // Permanent stays permanent however often it repeats.
  e.Report(Ev("198.51.100.8", "block", 0s));
  ASSERT_TRUE(e.Allow(P("198.51.100.8"), 0s, "").has_value());
  ASSERT_TRUE(e.Unallow(P("198.51.100.8")).has_value());
  e.Report(Ev("198.51.100.8", "block", 0s));
  entry = EntryAt("198.51.100.8");
  EXPECT_EQ(entry->offense, 2);
  EXPECT_TRUE(entry->expires.IsZero());
  EXPECT_TRUE(Logged("subject=198.51.100.8 akcija=block pravilo=r1 trajanje=trajno prekršaj=2"));
}

// A grey entry does not absorb a block event, so this is a second decision: offence 2, and the
// term doubles from 10 to 20 minutes.
TEST_F(ReportTest, BlockEventOnGreyEntry) {
  Engine& e = Go();
  e.Report(Ev("198.51.100.1", "grey", 10min));
  e.Report(Ev("198.51.100.1", "block", 10min));
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->list, report::List::block);
  EXPECT_EQ(entry->offense, 2);
  Flush();
  auto applies = fw_.applies();
  ASSERT_FALSE(applies.empty());
  // The second decision's two changes travel together, deletion first.
  EXPECT_EQ(fw_.all_ops(), (std::vector<fw::Op>{{false, "grey", P("198.51.100.1"), 10min},
                                                {true, "grey", P("198.51.100.1")},
                                                {false, "block", P("198.51.100.1"), 20min}}));
  EXPECT_FALSE(fw_.dry.Has("grey", P("198.51.100.1")));
  EXPECT_TRUE(fw_.dry.Has("block", P("198.51.100.1")));
}

// With a limit of 2, the third and fourth blocks are stored but held. Both still count as
// decisions, and the warning is logged once for the minute.
TEST_F(ReportTest, SafetyLimit) {
  Engine& e = Go(Cfg([](config::Config& c) { c.safety.max_new_per_minute = 2; }));
  e.Report(Ev("198.51.100.1", "block", 1h));
  e.Report(Ev("198.51.100.2", "block", 1h));
  e.Report(Ev("198.51.100.3", "block", 1h));
  e.Report(Ev("198.51.100.4", "block", 1h));
  ExpectCounters(Counters(), {4, 4, 0, 0, 2, 0, 0});
  auto held = EntryAt("198.51.100.3");
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->enforced);
  EXPECT_EQ(held->reason, "sigurnosni limit novih blokada po minutu");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"block", "block", "log:block", "log:block"}));
  int warnings = 0;
  for (const auto& l : LogLines()) {
    if (l.find("dostignut limit novih blokada po minutu; odluke se samo beleže") != std::string::npos) {
      ++warnings;
      EXPECT_NE(l.find("limit=2"), std::string::npos);
    }
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(decisions_.size(), 2u);

  // A repeat in a later minute enforces it.
  Advance(1min);
  e.Report(Ev("198.51.100.3", "block", 1h));
  held = EntryAt("198.51.100.3");
  EXPECT_TRUE(held->enforced);
  EXPECT_EQ(held->reason, "sprovedeno kad je sigurnosni limit dozvolio");
  EXPECT_EQ(held->offense, 1);
  // Manual blocks do not count towards the limit.
  ASSERT_TRUE(e.Block(P("198.51.100.20"), "block", 0s, "").has_value());
  // Takes the second place, which it could not do had the manual block used one; .5 is then held.
  e.Report(Ev("198.51.100.4", "block", 1h));
  EXPECT_TRUE(EntryAt("198.51.100.4")->enforced);
  e.Report(Ev("198.51.100.5", "block", 1h));
  EXPECT_FALSE(EntryAt("198.51.100.5")->enforced);
  // Repeats that end in enforcement are not counted as silent ones.
  EXPECT_EQ(Counters().deduped, 0u);
}

// Each source spends a budget of its own: a flood of forged WAF bans or of
// one HTTP rule leaves the SSH rule and the other HTTP rules their share.
TEST_F(ReportTest, SafetyLimitIsKeptPerSource) {
  Engine& e = Go(Cfg([](config::Config& c) { c.safety.max_new_per_minute = 2; }));
  // Five events against a limit of 2: the "waf" budget is spent before the rows below are reported
  // in the same minute.
  for (int i = 1; i <= 5; ++i) e.Report(Ev(fmt::format("198.51.100.{}", i), "block", 1h, "waf", "waf"));
  struct Row {
    std::string addr, source, rule;
    bool enforced;
  };
  // The third log/ssh row is over its own limit while log/mail still has room. The last row is
  // held because the flood above used up the share of its source.
  const std::vector<Row> rows = {
      {"203.0.113.1", "log", "ssh", true},  {"203.0.113.2", "log", "ssh", true},
      {"203.0.113.3", "log", "ssh", false}, {"203.0.113.4", "log", "mail", true},
      {"203.0.113.5", "http", "r1", true},  {"203.0.113.6", "http", "r2", true},
      {"203.0.113.7", "net", "syn", true},  {"203.0.113.8", "waf", "waf", false},
  };
  for (const Row& r : rows) e.Report(Ev(r.addr, "block", 1h, r.source, r.rule));
  for (const Row& r : rows) {
    auto entry = EntryAt(r.addr);
    ASSERT_TRUE(entry.has_value()) << r.addr;
    EXPECT_EQ(entry->enforced, r.enforced) << r.addr << " " << r.source << "/" << r.rule;
  }
  EXPECT_FALSE(EntryAt("198.51.100.3")->enforced);
  int waf = 0, ssh = 0;
  for (const auto& l : LogLines()) {
    if (l.find("dostignut limit novih blokada po minutu") == std::string::npos) continue;
    if (l.find("izvor=waf") != std::string::npos) ++waf;
    if (l.find("izvor=log/ssh") != std::string::npos) ++ssh;
  }
  // Four waf events were held, three in the flood and one in the rows, but a budget warns once per
  // minute.
  EXPECT_EQ(waf, 1);
  EXPECT_EQ(ssh, 1);
}

// One /24 is blocked and another is grey. A grey event is covered by either list, while a block
// event is covered only by a block.
TEST_F(ReportTest, CoveringEntries) {
  Engine& e = Go();
  ASSERT_TRUE(e.Block(P("198.51.100.0/24"), "block", 1h, "").has_value());
  ASSERT_TRUE(e.Block(P("203.0.113.0/24"), "grey", 1h, "").has_value());
  // Drops the two manual blocks from the record, so the final comparison holds only what the
  // reports caused.
  fw_.ClearRecord();
  e.Report(Ev("198.51.100.7", "grey", 10min));
  e.Report(Ev("203.0.113.7", "grey", 10min));
  e.Report(Ev("203.0.113.8", "block", 10min));
  auto covered = EntryAt("198.51.100.7");
  ASSERT_TRUE(covered.has_value());
  EXPECT_FALSE(covered->enforced);
  EXPECT_EQ(covered->reason, "već pokriveno širim unosom 198.51.100.0/24");
  EXPECT_EQ(EntryAt("203.0.113.7")->reason, "već pokriveno širim unosom 203.0.113.0/24");
  EXPECT_FALSE(EntryAt("203.0.113.7")->enforced);
  EXPECT_TRUE(EntryAt("203.0.113.8")->enforced);  // grey does not cover block
  // A covered log-only entry stays log-only on a repeat.
  e.Report(Ev("198.51.100.7", "grey", 10min));
  EXPECT_FALSE(EntryAt("198.51.100.7")->enforced);
  // The repeat is a candidate for enforcement, but the wider entry still covers it, so it counts
  // as silent.
  EXPECT_EQ(Counters().deduped, 1u);
  Flush();
  EXPECT_EQ(fw_.all_ops(), (std::vector<fw::Op>{{false, "block", P("203.0.113.8"), 10min}}));
}

// The server's own address lies in 2001:db8:1:2::/64, so clients there are decided as single /128
// addresses. The neighbouring :3:: network holds no server address and keeps its /64 subject.
TEST_F(ReportTest, IPv6NarrowedAroundServerAddress) {
  SetLocal({P("2001:db8:1:2::10")});
  Engine& e = Go();
  e.Report(Ev("2001:db8:1:2::99", "block", 1h));
  e.Report(Ev("2001:db8:1:3::99", "block", 1h));
  // A subject the detector chose is narrowed the same way.
  report::Event given = Ev("2001:db8:1:2::77", "block", 1h);
  given.subject = P("2001:db8:1:2::/64");
  e.Report(given);
  EXPECT_TRUE(EntryAt("2001:db8:1:2::99/128").has_value());
  EXPECT_TRUE(EntryAt("2001:db8:1:2::77/128").has_value());
  EXPECT_TRUE(EntryAt("2001:db8:1:3::/64").has_value());
  EXPECT_FALSE(EntryAt("2001:db8:1:2::/64").has_value());
  // Check must narrow the subject the same way, or it would look under the /64 and miss the entry.
  EXPECT_EQ(e.Check(A("2001:db8:1:2::99")).subject, "2001:db8:1:2::99");
  EXPECT_EQ(Lines().at(0).at("subject").as_string(), "2001:db8:1:2::99");
}

// An event that came through a proxy is recorded but not enforced, and its repeat is absorbed. A
// direct event from the same address then replaces the entry with an enforced one.
TEST_F(ReportTest, ProxiedEvents) {
  Engine& e = Go();
  report::Event ev = Ev("198.51.100.1", "block", 1h);
  ev.proxied = true;
  e.Report(ev);
  auto entry = EntryAt("198.51.100.1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->proxied);
  EXPECT_FALSE(entry->enforced);
  EXPECT_EQ(entry->reason, "iza proxy-ja: potreban L7 blok (faza 2)");
  EXPECT_TRUE(Lines().at(0).at("proxied").as_bool());
  e.Report(ev);  // a proxied repeat
  EXPECT_EQ(Counters().deduped, 1u);
  // A direct event from the same subject is not a repeat of the proxied one.
  e.Report(Ev("198.51.100.1", "block", 1h));
  entry = EntryAt("198.51.100.1");
  EXPECT_FALSE(entry->proxied);
  EXPECT_TRUE(entry->enforced);
  EXPECT_EQ(entry->offense, 2);
  Flush();
  // Only the direct event reached the firewall. Its term is 2 hours because the proxied decision
  // counted as the first offence.
  EXPECT_EQ(fw_.all_ops(), (std::vector<fw::Op>{{false, "block", P("198.51.100.1"), 2h}}));
}

// The event has neither an address nor a subject, so Report returns after counting it, before the
// exemption checks could write a line.
TEST_F(ReportTest, EventWithoutSubjectOrAddressIsDropped) {
  Engine& e = Go();
  report::Event ev;
  ev.source = "http";
  ev.action = report::List::block;
  e.Report(ev);
  EXPECT_EQ(Counters().reports, 1u);
  EXPECT_TRUE(e.List("").empty());
  EXPECT_TRUE(Lines().empty());
}

TEST_F(ReportTest, OnEventSeesEveryLine) {
  // Made without starting, so that the hook is in place before Start.
  Engine& e = Make();
  std::vector<std::string> seen;
  e.SetOnEvent([&](timex::Time t, std::string_view action, std::string_view source, std::string_view rule) {
    EXPECT_EQ(t, Now());
    seen.push_back(std::string(action) + "|" + std::string(source) + "|" + std::string(rule));
  });
  ASSERT_TRUE(e.Start().has_value());
  e.Report(Ev("127.0.0.1", "block", 1h));
  e.Report(Ev("198.51.100.1", "grey", 1h, "log", "sshd"));
  // The hook gets the exempt event as well as the decision, in the order they were reported. The
  // first uses the default source and rule of Ev.
  EXPECT_EQ(seen, (std::vector<std::string>{"exempt|http|r1", "grey|log|sshd"}));
}

}  // namespace
}  // namespace kelbo::engine
