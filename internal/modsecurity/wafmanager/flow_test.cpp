#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daystats/store.h"
#include "httpin/processor.h"
#include "httpin/request.h"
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

// The request stream's own records behind a rig: the web inputs' Stats,
// asked as the daemon asks them. The rig's own ticker settles too, on the
// clock: the tests' denials carry times a minute ahead, so that only the
// tests' ticks expire them, and wait for what those ticks settle, since a
// settle of the ticker under way holds the denials for its moment.
struct Stream {
  explicit Stream(Rig& r) : rig(r) {
    std::lock_guard l(rig.cfg_mu);
    rig.evidence = [this](const waf::Tx& tx, int64_t since_ms, std::string* method) {
      return stats->TakeDenied(
          {.server = tx.Engine, .client = tx.Client, .site = tx.Host, .path = tx.URI, .status = tx.Status}, since_ms,
          method);
    };
  }
  ~Stream() {
    std::lock_guard l(rig.cfg_mu);
    rig.evidence = {};
  }
  // A response the server's input reported for client.
  void Record(httpin::Source& input, const std::string& client, const std::string& vhost, const std::string& path,
              int status, timex::Time at, const std::string& method = "GET") {
    httpin::Request req;
    req.Peer = req.Client = *ipx::ParseAddr(client);
    req.Vhost = vhost;
    req.Method = method;
    req.URI = path;
    req.Status = status;
    if (httpin::IsRefusal(status)) stats->NoteDenied(input, req.Client, req, at.UnixMillis());
  }
  // Ticks at `at` until done holds.
  bool Settle(timex::Time at, const std::function<bool()>& done) {
    return testkit::WaitFor([&] {
      rig.m().Tick(at, false);
      return done();
    });
  }
  Rig& rig;
  std::shared_ptr<httpin::Stats> stats = httpin::NewStats();
};

timex::Time Ahead() { return timex::Time::Now().Add(std::chrono::minutes(1)); }

// Apache's lines name no method: the ban's record takes the one of the
// request that confirmed the denial; an nginx line's own stays.
TEST(Emit, TheBansMethodIsTheConfirmingRequests) {
  for (const auto& [engine, own, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"apache", "", "POST"}, {"nginx", "PUT", "PUT"}}) {
    Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
    Stream stream(rig);
    const timex::Time at = Ahead();
    stream.Record(engine == "apache" ? stream.stats->Apache : stream.stats->Nginx, "198.51.100.7", "shop.test",
                  "/index.php", 403, at, "POST");
    waf::Tx tx = Blocked("198.51.100.7", {942100});
    tx.Engine = engine;
    tx.Method = own;
    tx.Time = at;
    rig.m().Emit(tx);
    ASSERT_EQ(rig.rep.Events().size(), 1u) << engine;
    EXPECT_EQ(rig.rep.Events()[0].method, want) << engine;
  }
}

// A denial bans only where the server's own input reported a refusal of
// that very request: the same client, site, path and status. A visitor
// who only fetched missing favicons gives a script that forges denials
// naming it nothing to be confirmed by, whatever status the lines name.
TEST(Emit, ADenialIsConfirmedOnlyByItsOwnRequestsRefusal) {
  struct Case {
    const char* what;
    const char* engine;  // the denial's server
    int status;          // the denial's
    const char* path;    // the denial's
    bool bans;
  };
  const Case cases[] = {
      {"forged 404 over the favicons' 404s", "apache", 404, "/favicon.ico", false},
      {"forged 404 of another path", "apache", 404, "/", false},
      {"forged 403 of the favicon", "apache", 403, "/favicon.ico", false},
      {"the server's own refusal", "apache", 403, "/login.php", true},
      {"another path of the refusal", "apache", 403, "/login", false},
      {"the other server's log", "nginx", 403, "/login.php", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
    Stream stream(rig);
    const timex::Time now = Ahead();
    for (int i = 0; i < 6; ++i) {
      const std::string favicon = "/favicon" + std::to_string(i) + ".ico";
      stream.Record(stream.stats->Apache, "198.51.100.7", "shop.test", favicon, 404, now);
      stream.Record(stream.stats->Apache, "198.51.100.7", "shop.test", "/favicon.ico", 404, now);
    }
    stream.Record(stream.stats->Apache, "198.51.100.7", "shop.test", "/login.php", 403, now);
    waf::Tx tx = Blocked("198.51.100.7", {949110});
    tx.Engine = c.engine;
    tx.Status = c.status;
    tx.URI = c.path;
    tx.Time = now;
    rig.m().Emit(tx);
    EXPECT_TRUE(stream.Settle(now.Add(kEvidenceWait + std::chrono::seconds(1)), [&] {
      return rig.rep.Events().size() + rig.m().StatusNow().unverified == 1;
    }));
    EXPECT_EQ(rig.rep.Events().size(), c.bans ? 1u : 0u);
    EXPECT_EQ(rig.m().StatusNow().unverified, c.bans ? 0u : 1u);
  }
}

// With the real records: one refused request is the evidence of one
// denial, the others of the same request stay unverified.
TEST(Emit, OneRefusedRequestConfirmsOneDenial) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 2; });
  Stream stream(rig);
  const timex::Time now = Ahead();
  stream.Record(stream.stats->Apache, "198.51.100.3", "shop.test", "/index.php", 403, now);
  for (int i = 0; i < 3; ++i) {
    waf::Tx tx = Blocked("198.51.100.3", {949110});
    tx.Time = now;
    rig.m().Emit(tx);
  }
  EXPECT_TRUE(stream.Settle(now.Add(kEvidenceWait + std::chrono::seconds(1)),
                            [&] { return rig.m().StatusNow().unverified == 2; }));
  EXPECT_TRUE(rig.rep.Events().empty());
  // A second refusal of the client: its denial is the second count.
  stream.Record(stream.stats->Apache, "198.51.100.3", "shop.test", "/index.php", 403, now);
  waf::Tx tx = Blocked("198.51.100.3", {949110});
  tx.Time = now;
  rig.m().Emit(tx);
  EXPECT_EQ(rig.rep.Events().size(), 1u);
}

// Unconfirmed denials wait per client: a flood of forged lines naming
// more clients than the table holds neither pushes out the denial that
// waits for its record, nor does one client's own flood.
TEST(Emit, AFloodOfForgedClientsKeepsAnothersPendingDenial) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
  Stream stream(rig);
  const timex::Time now = Ahead();
  waf::Tx real = Blocked("198.51.100.3", {949110});
  real.Time = now;
  rig.m().Emit(real);
  for (size_t i = 0; i < kMaxPendingBans + 100; ++i) {
    waf::Tx forged = Blocked(fmt::format("2001:db8::{:x}", i + 1), {949110});
    forged.Time = now;
    rig.m().Emit(forged);
  }
  for (size_t i = 0; i < 3 * kMaxPendingPerClient; ++i) {
    waf::Tx own = Blocked("203.0.113.9", {949110});
    own.Time = now;
    rig.m().Emit(own);
  }
  EXPECT_TRUE(rig.rep.Events().empty());
  // The record trails the error log's line.
  stream.Record(stream.stats->Apache, "198.51.100.3", "shop.test", "/index.php", 403, now.Add(std::chrono::seconds(1)));
  EXPECT_TRUE(stream.Settle(now.Add(std::chrono::seconds(2)), [&] { return !rig.rep.Events().empty(); }));
  const std::vector<report::Event> got = rig.rep.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].addr.String(), "198.51.100.3");
  const uint64_t forged = kMaxPendingBans + 100 + 3 * kMaxPendingPerClient;
  EXPECT_TRUE(stream.Settle(now.Add(kEvidenceWait + std::chrono::seconds(1)),
                            [&] { return rig.m().StatusNow().unverified == forged; }))
      << rig.m().StatusNow().unverified;
}

// The events name a denial the request stream has not confirmed so, while
// it waits and after its wait ran out; a confirmed one is a plain block.
TEST(Events, UnconfirmedDenialsAreMarked) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 0; });
  Stream stream(rig);
  const timex::Time now = Ahead();
  waf::Tx forged = Blocked("203.0.113.66", {949110});
  forged.Time = now;
  rig.m().Emit(forged);
  waf::Tx late = Blocked("198.51.100.3", {949110});
  late.Time = now;
  rig.m().Emit(late);
  auto marked = [&](const std::string& client) {
    for (const auto& tx : rig.m().Events(client, "", 0).txs) return tx->Unconfirmed;
    ADD_FAILURE() << client << " not listed";
    return false;
  };
  EXPECT_TRUE(marked("203.0.113.66"));
  EXPECT_TRUE(marked("198.51.100.3"));
  const std::string json = *jsonw::Encode(rig.m().Events("203.0.113.66", "", 0));
  EXPECT_NE(json.find(R"("unconfirmed":true,"note":"odbijeno, nepotvrđeno")"), std::string::npos) << json;

  stream.Record(stream.stats->Apache, "198.51.100.3", "shop.test", "/index.php", 403, now);
  EXPECT_TRUE(stream.Settle(now.Add(std::chrono::seconds(2)), [&] { return !marked("198.51.100.3"); }));
  EXPECT_EQ(jsonw::Encode(rig.m().Events("198.51.100.3", "", 0))->find("unconfirmed"), std::string::npos);
  EXPECT_TRUE(stream.Settle(now.Add(kEvidenceWait + std::chrono::seconds(1)),
                            [&] { return rig.m().StatusNow().unverified == 1; }));
  EXPECT_TRUE(marked("203.0.113.66"));
  // Loopback clients wait for nothing.
  waf::Tx local = Blocked("127.0.0.1", {949110});
  rig.m().Emit(local);
  EXPECT_FALSE(marked("127.0.0.1"));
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

// The engine may hold a ban at its safety limit and enforces a held one
// when the subject is reported again: a subject that keeps attacking after
// its ban fired is reported again, at most every kAskAgainMS, until the
// table may fire for it again.
TEST(Emit, AFiredBanIsAskedAgainWhileTheSubjectAttacks) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 2; });
  const int64_t t0 = 1765862400000;  // the start of an aligned 10-minute window
  auto at = [&](int64_t ms, const std::string& client) {
    rig.clock_ms = t0 + ms;
    rig.m().Emit(Blocked(client, {942100}));
    return rig.rep.Events().size();
  };
  struct Step {
    int64_t ms;
    std::string client;
    size_t reports;  // after the step
  };
  const std::vector<Step> steps = {
      {0, "198.51.100.7", 0},
      {10, "198.51.100.7", 1},  // fired
      {20, "198.51.100.7", 1},
      {kAskAgainMS - 1, "198.51.100.7", 1},
      {kAskAgainMS + 10, "198.51.100.7", 2},  // asked again
      {kAskAgainMS + 20, "198.51.100.7", 2},
      {3 * kAskAgainMS, "198.51.100.7", 3},
      {3 * kAskAgainMS + 5, "198.51.100.8", 3},  // another subject counts from one
  };
  for (const Step& s : steps) EXPECT_EQ(at(s.ms, s.client), s.reports) << "at " << s.ms << " " << s.client;
  const std::vector<report::Event> got = rig.rep.Events();
  for (const report::Event& e : got) {
    EXPECT_EQ(e.addr.String(), "198.51.100.7");
    EXPECT_EQ(e.source, "waf");
  }
  // A reload that changes the ban's settings forgets the asking with the
  // counts.
  rig.Set([](config::Config& cfg) { cfg.waf.ban.blocked = 3; });
  rig.m().Reload(*rig.cfg);
  EXPECT_EQ(at(4 * kAskAgainMS, "198.51.100.7"), 3u);
}

// An nginx request whose client could not be read (its text names
// another): shown and counted, never a ban.
TEST(Emit, ADenialWithoutAClientIsCountedNeverBanned) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
  waf::Tx tx = Blocked("198.51.100.7", {942100});
  tx.Engine = "nginx";
  tx.Client = ipx::Addr();
  for (int i = 0; i < 3; ++i) rig.m().Emit(tx);
  EXPECT_TRUE(rig.rep.Events().empty());
  EXPECT_EQ(rig.m().StatusNow().counts, (std::map<std::string, uint64_t>{{"blocked", 3}}));
  ASSERT_EQ(rig.m().Events("", "blocked", 0).txs.size(), 3u);
  EXPECT_EQ(rig.m().RuleStats(0).at(0).blocked, 3u);
  EXPECT_TRUE(rig.m().Events("invalid", "", 0).txs.empty());
  EXPECT_EQ(rig.m().StatusNow().unverified, 0u);
}

// A rule that a request matched twice is named once in the ban's line.
TEST(Emit, BanLineNamesEachRuleOnce) {
  Rig rig([](config::Config& cfg) { cfg.waf.ban.blocked = 1; });
  rig.m().Emit(Blocked("198.51.100.7", {942100, 942100, 941100, 942100, 932100, 930120, 920350}));
  ASSERT_EQ(rig.rep.Events().size(), 1u);
  EXPECT_EQ(rig.rep.Events()[0].line, "ModSecurity pravila 942100, 941100, 932100, 930120");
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
