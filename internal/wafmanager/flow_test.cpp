#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daystats/store.h"
#include "jsonw/encode.h"
#include "testkit/testkit.h"
#include "wafmanager/manager.h"
#include "wafmanager/testing.h"

namespace kelbo::wafmanager {
namespace {

using testing::Blocked;
using testing::Rig;

TEST(Emit, CountsKeepsAndLeavesWarningsOut) {
  Rig rig;
  waf::Tx warn = Blocked("198.51.100.7", {920350});
  warn.Outcome = "warning";
  rig.m().Emit(warn);
  waf::Tx detected = Blocked("198.51.100.7", {942100, 949110});
  detected.Outcome = "detected";
  rig.m().Emit(detected);
  rig.m().Emit(Blocked("198.51.100.8", {942100, 949110}));

  const WafStatus s = rig.m().StatusNow();
  EXPECT_EQ(s.counts, (std::map<std::string, uint64_t>{{"blocked", 1}, {"detected", 1}, {"warning", 1}}));
  // Warnings stay out of the day statistics and the ring.
  EXPECT_EQ(rig.sts->Top("waf:", 5), (std::vector<std::string>{"blocked", "detected"}));
  const TxList all = rig.m().Events("", "", 0);
  ASSERT_EQ(all.txs.size(), 2u);
  EXPECT_EQ(all.txs[0]->Outcome, "blocked");  // newest first
  EXPECT_TRUE(rig.m().Events("", "warning", 0).txs.empty());

  const std::vector<RuleOut> rules = rig.m().RuleStats(0);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, 942100);  // blocked + detected 2, then 949110 with the same, then the warning
  EXPECT_EQ(rules[2].id, 920350);
  EXPECT_EQ(rules[2].warning, 1u);
  EXPECT_EQ(rules[0].blocked, 1u);
  EXPECT_EQ(rules[0].detected, 1u);
  ASSERT_EQ(rules[0].top_hosts.size(), 1u);
  EXPECT_EQ(rules[0].top_hosts[0].host, "shop.test");
  EXPECT_EQ(rules[0].top_hosts[0].count, 2);
  const std::string json = *jsonw::Encode(rules[0]);
  EXPECT_NE(json.find("\"hosts\":null"), std::string::npos) << json;
}

TEST(Emit, BanFiresOnceAtTheLimitWithTheTablesEvent) {
  Rig rig;
  waf::Tx tx = Blocked("198.51.100.7", {942100, 942200, 942300, 942400, 942500, 949110});
  tx.Method = "POST";
  tx.Status = 403;
  for (int i = 0; i < 7; ++i) rig.m().Emit(tx);
  const std::vector<report::Event> got = rig.rep.Events();
  ASSERT_EQ(got.size(), 1u);
  const report::Event& e = got[0];
  EXPECT_EQ(e.source, "waf");
  EXPECT_EQ(e.rule, "waf");
  EXPECT_EQ(e.addr.String(), "198.51.100.7");
  EXPECT_FALSE(e.subject.valid());
  EXPECT_EQ(e.action, report::List::grey);
  EXPECT_EQ(e.duration, std::chrono::minutes(30));
  EXPECT_EQ(e.count, 5);
  EXPECT_EQ(e.vhost, "shop.test");
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.uri, "/index.php");
  EXPECT_EQ(e.status, 403);
  EXPECT_EQ(e.line, "ModSecurity pravila 942100, 942200, 942300, 942400");
}

// A denial bans only where the request stream saw the server refuse that
// client with the same status: a site's script can write the error log's
// lines, not the server's answer to another address.
TEST(Emit, BanNeedsTheRequestStreamsDenial) {
  struct Case {
    const char* what;
    int seen;         // the status the request stream saw for the client; 0 none
    bool late;        // seen only after the denial was emitted
    bool bans;
  };
  const Case cases[] = {
      {"seen first", 403, false, true},
      {"seen within the wait", 403, true, true},
      {"another status", 404, false, false},
      {"never seen", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
    std::atomic<bool> seen{!c.late};
    const ipx::Addr client = *ipx::ParseAddr("198.51.100.7");
    {
      std::lock_guard l(rig.cfg_mu);
      rig.denied = [&](const ipx::Addr& a, int status, int64_t) { return seen && a == client && status == c.seen; };
    }
    waf::Tx tx = Blocked("198.51.100.7", {942100});
    tx.Time = timex::Time::Now();
    rig.m().Emit(tx);
    if (c.late) {
      EXPECT_TRUE(rig.rep.Events().empty());
      seen = true;
    }
    rig.m().Tick(tx.Time.Add(std::chrono::seconds(2)), false);
    rig.m().Tick(tx.Time.Add(kEvidenceWait + std::chrono::seconds(1)), false);
    EXPECT_EQ(rig.rep.Events().size(), c.bans ? 1u : 0u);
    EXPECT_EQ(rig.m().StatusNow().unverified, c.bans ? 0u : 1u);
    EXPECT_EQ(rig.log.Count("nije potvrđeno zahtevom"), c.bans ? 0u : 1u) << rig.log.Text();
    {
      std::lock_guard l(rig.cfg_mu);
      rig.denied = {};
    }
  }
}

// The flow asks for one piece of evidence per denial, spent only when it
// confirms: one refused request and three denials naming the client are
// one ban count and two unverified.
TEST(Emit, OneRequestRecordConfirmsOneDenial) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 3; });
  int records = 1;
  {
    std::lock_guard l(rig.cfg_mu);
    rig.denied = [&](const ipx::Addr&, int, int64_t) {
      if (records == 0) return false;
      --records;
      return true;
    };
  }
  const timex::Time now = timex::Time::Now();
  for (int i = 0; i < 3; ++i) {
    waf::Tx tx = Blocked("198.51.100.3", {949110});
    tx.Time = now;
    rig.m().Emit(tx);
  }
  rig.m().Tick(now.Add(std::chrono::seconds(2)), false);
  rig.m().Tick(now.Add(kEvidenceWait + std::chrono::seconds(1)), false);
  EXPECT_TRUE(rig.rep.Events().empty());
  EXPECT_EQ(rig.m().StatusNow().unverified, 2u);
  EXPECT_EQ(records, 0);
  {
    std::lock_guard l(rig.cfg_mu);
    rig.denied = {};
  }
}

// The request stream never records a loopback client, so its denials (a
// local health check, a scan from the server itself) cannot be confirmed:
// they must neither count as unverified nor spend the one warning that a
// forged line of a site's script would need.
TEST(Emit, LoopbackDenialsWaitForNoEvidence) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
  {
    std::lock_guard l(rig.cfg_mu);
    rig.denied = [](const ipx::Addr&, int, int64_t) { return false; };
  }
  const timex::Time now = timex::Time::Now();
  for (const char* local : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1"}) {
    waf::Tx tx = Blocked(local, {942100});
    tx.Time = now;
    rig.m().Emit(tx);
  }
  rig.m().Tick(now.Add(kEvidenceWait + std::chrono::seconds(1)), false);
  EXPECT_EQ(rig.m().StatusNow().unverified, 0u);
  EXPECT_EQ(rig.log.Count("nije potvrđeno zahtevom"), 0u) << rig.log.Text();

  waf::Tx forged = Blocked("203.0.113.67", {949110});
  forged.Time = now.Add(kEvidenceWait + std::chrono::seconds(2));
  rig.m().Emit(forged);
  rig.m().Tick(forged.Time.Add(kEvidenceWait + std::chrono::seconds(1)), false);
  EXPECT_EQ(rig.m().StatusNow().unverified, 1u);
  EXPECT_EQ(rig.log.Count("nije potvrđeno zahtevom"), 1u) << rig.log.Text();
  EXPECT_NE(rig.log.Text().find("client=203.0.113.67"), std::string::npos) << rig.log.Text();
  for (const report::Event& ev : rig.rep.Events()) EXPECT_NE(ev.addr.String(), "203.0.113.67");
}

TEST(Emit, OnlyInboundCRSBlocksCount) {
  struct Case {
    const char* what;
    std::string outcome;
    int phase;
    int64_t rule;
    bool counts;
  };
  const Case cases[] = {
      {"inbound CRS block", "blocked", 2, 949110, true},
      {"plugin range", "blocked", 1, 9500010, true},
      {"detect engine", "detected", 2, 949110, false},
      {"outbound", "blocked", 4, 959100, false},
      {"server's own rule", "blocked", 2, 1234, false},
  };
  for (const Case& c : cases) {
    Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
    waf::Tx tx = Blocked("198.51.100.7", {942100});
    tx.Outcome = c.outcome;
    tx.Phase = c.phase;
    tx.Rule = c.rule;
    rig.m().Emit(tx);
    EXPECT_EQ(rig.rep.Events().size(), c.counts ? 1u : 0u) << c.what;
  }
}

TEST(Emit, BanSubjectsAndKeyLimit) {
  // One /64 is one subject; on a full table a new subject takes the place
  // of the least recently blocked one, so it is still counted.
  Rig rig([](config::Config& cfg) {
    cfg.waf.ban.blocked = 2;
    cfg.safety.max_tracked_keys = 2;
  });
  rig.m().Emit(Blocked("2001:db8:1:2::1", {}));
  rig.m().Emit(Blocked("2001:db8:1:2::99", {}));
  ASSERT_EQ(rig.rep.Events().size(), 1u);
  EXPECT_EQ(rig.rep.Events()[0].line, "ModSecurity pravila ");
  rig.m().Emit(Blocked("198.51.100.1", {}));  // the table is full now
  rig.m().Emit(Blocked("198.51.100.2", {}));  // in the /64's place
  rig.m().Emit(Blocked("198.51.100.2", {}));
  ASSERT_EQ(rig.rep.Events().size(), 2u);
  EXPECT_EQ(rig.rep.Events()[1].addr.String(), "198.51.100.2");
  // The evicted /64 starts again from one, in the place of 198.51.100.1,
  // which then starts again too.
  rig.m().Emit(Blocked("2001:db8:1:2::5", {}));
  rig.m().Emit(Blocked("198.51.100.1", {}));
  EXPECT_EQ(rig.rep.Events().size(), 2u);
  rig.m().Emit(Blocked("198.51.100.1", {}));
  ASSERT_EQ(rig.rep.Events().size(), 3u);
  EXPECT_EQ(rig.rep.Events()[2].addr.String(), "198.51.100.1");
}

TEST(Emit, BanOffWithZeroBlocked) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 0; });
  for (int i = 0; i < 3; ++i) rig.m().Emit(Blocked("198.51.100.7", {}));
  EXPECT_TRUE(rig.rep.Events().empty());
}

TEST(Emit, RuleAndHostCaps) {
  Rig rig;
  for (int64_t id = 1; id <= static_cast<int64_t>(kMaxRules); ++id) {
    waf::Tx tx = Blocked("198.51.100.7", {id});
    tx.Outcome = "detected";
    rig.m().Emit(tx);
  }
  waf::Tx more = Blocked("198.51.100.7", {1, 999999});
  more.Outcome = "detected";
  rig.m().Emit(more);
  std::vector<RuleOut> rules = rig.m().RuleStats(0);
  EXPECT_EQ(rules.size(), kMaxRules);
  EXPECT_EQ(rules[0].id, 1);  // kept counting
  EXPECT_EQ(rules[0].detected, 2u);

  Rig hosts;
  auto hit = [&](const std::string& host) {
    waf::Tx tx = Blocked("198.51.100.7", {942100});
    tx.Outcome = "detected";
    tx.Host = host;
    hosts.m().Emit(tx);
  };
  for (size_t i = 0; i < kMaxRuleHosts; ++i) hit("site" + std::to_string(i) + ".test");
  hit("site0.test");
  for (int i = 0; i < 3; ++i) hit("late.test");  // the 51st site
  rules = hosts.m().RuleStats(0);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].detected, kMaxRuleHosts + 4);
  ASSERT_EQ(rules[0].top_hosts.size(), 5u);
  EXPECT_EQ(rules[0].top_hosts[0].host, "site0.test");
  EXPECT_EQ(rules[0].top_hosts[0].count, 2);
  EXPECT_EQ(rules[0].top_hosts[1].count, 1);
}

TEST(Events, LimitsOutcomeAndRing) {
  Rig rig;
  for (int i = 0; i < 1005; ++i) {
    waf::Tx tx = Blocked("198.51.100.7", {942100});
    tx.URI = "/p" + std::to_string(i);
    if (i % 2) tx.Outcome = "detected";
    rig.m().Emit(tx);
  }
  struct Case {
    int64_t limit;
    std::string outcome;
    size_t want;
  };
  const Case cases[] = {{0, "", 200}, {5000, "", 200}, {1000, "", 1000}, {3, "blocked", 3}, {1000, "detected", 500}};
  for (const Case& c : cases) {
    const TxList l = rig.m().Events("", c.outcome, c.limit);
    EXPECT_EQ(l.txs.size(), c.want) << c.limit << " " << c.outcome;
    if (c.outcome.empty()) continue;
    for (const auto& tx : l.txs) EXPECT_EQ(tx->Outcome, c.outcome);
  }
  // The oldest five left the ring.
  EXPECT_EQ(rig.m().Events("", "", 1000).txs.back()->URI, "/p5");
  EXPECT_EQ(rig.m().Events("", "", 1).txs.front()->URI, "/p1004");
}

TEST(TxMatches, AddressHostURIAndWholeIDs) {
  waf::Tx tx = Blocked("198.51.100.7", {942100, 941100});
  tx.URI = "/Admin/login.php";
  struct Case {
    const char* filter;
    bool want;
  };
  const Case cases[] = {{"942100", true},    {"942", false},     {"100.7", true}, {"shop", true},
                        {"/ADMIN/", true},   {"admin/login", true}, {"94110", false}, {"other", false},
                        {"SHOP.TEST", true}};
  for (const Case& c : cases) EXPECT_EQ(TxMatches(tx, c.filter), c.want) << c.filter;
  tx.URI = "/x942y";
  EXPECT_TRUE(TxMatches(tx, "942"));
}

TEST(Line, CountsRecognisedAndUnparsedLines) {
  Rig rig;
  const std::string good =
      "[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1234:tid 7] [client 198.51.100.7:51234] "
      "ModSecurity: Warning. detected SQLi at ARGS:comment. [file \"/c/REQUEST-942.conf\"] [line \"46\"] "
      "[id \"942100\"] [msg \"SQL Injection\"] [hostname \"shop.test\"] [uri \"/index.php\"] "
      "[unique_id \"Z2HpQn8AAQEAAAbSfyQAAAAB\"]";
  rig.m().Line(good, timex::Time::Now().UnixMillis());
  rig.m().Line("ModSecurity: something [id \"1\"] ] [:x", 0);       // unparsed
  rig.m().Line("ModSecurity: something [id \"1\"] without tag", 0);  // ignored
  rig.m().Line("plain line [id \"1\"] ] [security2:", 0);          // no ModSecurity word
  // nginx's form that the parser cannot read counts too.
  rig.m().Line("2026/12/17 03:10:11 [info] 69#69: *1 ModSecurity: Warning. [id \"942100\"] [ref \"\"]", 0);
  const WafStatus s = rig.m().StatusNow();
  EXPECT_EQ(s.unparsed, 2u);
  EXPECT_EQ(s.lines, 1u);
  rig.m().Tick(timex::Time::Now().Add(std::chrono::hours(1)), true);
  EXPECT_EQ(rig.m().StatusNow().counts.at("warning"), 1u);
}

}  // namespace
}  // namespace kelbo::wafmanager
