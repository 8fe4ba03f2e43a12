/*
 * Drives the collector through Add and Flush with hand-built log lines and fixed read times, so no
 * test sleeps or reads the clock. In each collector test a Sink records the transactions the
 * collector emits, and the test checks both when they arrive and what they hold. The last two
 * tests need no collector: they check the inbound test and the JSON form of a transaction filled
 * in by hand. Tests that depend on local time set TZ for the whole process first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsonw/encode.h"
#include "waf/collector.h"

namespace kelbo::waf {
namespace {

using std::chrono::seconds;

// The same second appears in the JSON test below as 2025-12-16T06:20:50+01:00.
const timex::Time kT0 = timex::Time::FromUnixMillis(1765862450000);

// Offsets are milliseconds, so the three-second wait used by these tests is 3000 here.
timex::Time At(int64_t ms) { return kT0.Add(std::chrono::milliseconds(ms)); }

// Client, host and URI are the same in every line built here, so two lines with an empty unique id
// differ in their key only by the read time.
LogLine Line(int64_t id, std::string uid = "u1", std::string engine = "apache") {
  LogLine l;
  l.Engine = std::move(engine);
  l.Client = *ipx::ParseAddr("198.51.100.7");
  l.UniqueID = std::move(uid);
  l.Host = "shop.test";
  l.URI = "/index.php";
  l.Hit.ID = id;
  l.Hit.Msg = "rule " + std::to_string(id);
  return l;
}

// Keeps Line's defaults, the id "u1" and the engine "apache"; a test for nginx or another request
// must overwrite them, or the denial would open a transaction of its own.
LogLine Denied(int64_t id, int status, int phase) {
  LogLine l = Line(id);
  l.Blocked = true;
  l.Status = status;
  l.Phase = phase;
  l.Score = 5;
  return l;
}

// The callback holds a pointer to the Sink, so the Sink must outlive the collector: the tests
// declare it first. It copies each transaction, because the reference is only good during the
// call.
struct Sink {
  std::vector<Tx> got;
  std::function<void(const Tx&)> fn() {
    return [this](const Tx& tx) { got.push_back(tx); };
  }
};

TEST(Collector, ReportingRuleFinishes) {
  Sink s;
  Collector c(seconds(3), s.fn());
  c.Add(At(0), Line(942100));
  c.Add(At(1), Denied(949110, 403, 2));
  // For Apache a denial does not finish the transaction; the reporting rule that follows does.
  EXPECT_TRUE(s.got.empty());
  c.Add(At(2), Line(980170));
  ASSERT_EQ(s.got.size(), 1u);
  const Tx& tx = s.got[0];
  EXPECT_EQ(tx.Outcome, "blocked");
  EXPECT_EQ(tx.Status, 403);
  EXPECT_EQ(tx.Phase, 2);
  EXPECT_EQ(tx.Rule, 949110);
  EXPECT_EQ(tx.Score, 5);
  // Three lines give one hit: the blocking evaluation 949110 is kept as Rule and the reporting
  // rule 980170 only ends the transaction.
  ASSERT_EQ(tx.Hits.size(), 1u);
  EXPECT_EQ(tx.Hits[0].ID, 942100);
  EXPECT_EQ(tx.Time, At(2));
  EXPECT_TRUE(tx.Inbound());
  EXPECT_EQ(c.Open(), 0u);
}

TEST(Collector, FlushAfterWait) {
  Sink s;
  Collector c(seconds(3), s.fn());
  c.Add(At(0), Line(942100));
  c.Add(At(1000), Denied(949110, 403, 2));
  // Idle time runs from the latest line: 3999 - 1000 = 2999 ms is one short of the wait, while
  // 4000 reaches it exactly. Counted from the first line, the transaction would already be gone
  // here.
  c.Flush(At(3999));
  EXPECT_TRUE(s.got.empty());
  c.Flush(At(4000));
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Outcome, "blocked");
}

TEST(Collector, Outcomes) {
  Sink s;
  Collector c(seconds(3), s.fn());
  c.Add(At(0), Line(942100, "a"));
  c.Add(At(0), Line(1950090, "a"));
  c.Add(At(10), Line(942100, "b"));
  // The second transaction is idle for exactly 3010 - 10 = 3000 ms, so one Flush finishes both and
  // their order can be checked.
  c.Flush(At(3010));
  ASSERT_EQ(s.got.size(), 2u);
  // Oldest first.
  EXPECT_EQ(s.got[0].ID, "a");
  EXPECT_EQ(s.got[0].Outcome, "detected");
  EXPECT_EQ(s.got[0].Hits.size(), 1u);  // 1950090 is never a hit
  EXPECT_EQ(s.got[1].ID, "b");
  EXPECT_EQ(s.got[1].Outcome, "warning");
}

// nginx's connector writes each match at level info and the denial last,
// all with the request's unique id: one transaction with its rules, ended
// by the denial; a warning alone waits like any other.
TEST(Collector, NginxLinesJoinUntilTheDenial) {
  Sink s;
  Collector c(seconds(3), s.fn());
  LogLine l = Line(942100, "same", "nginx");
  l.Method = "POST";
  c.Add(At(0), l);
  c.Add(At(0), Line(942190, "same", "nginx"));
  EXPECT_TRUE(s.got.empty());
  // Engine and id are set by hand because Denied builds an Apache line with the id "u1", which
  // would join nothing here.
  LogLine denied = Denied(949110, 403, 2);
  denied.Engine = "nginx";
  denied.UniqueID = "same";
  c.Add(At(0), denied);
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Outcome, "blocked");
  // Only the first line carried a method; the later lines without one must not clear it.
  EXPECT_EQ(s.got[0].Method, "POST");
  // The denial adds no hit of its own, so only the two matches before it remain.
  ASSERT_EQ(s.got[0].Hits.size(), 2u);
  EXPECT_EQ(s.got[0].Hits[1].ID, 942190);
  EXPECT_EQ(c.Open(), 0u);

  c.Add(At(0), Line(942100, "other", "nginx"));
  EXPECT_EQ(c.Open(), 1u);
  c.Flush(At(4000));
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.got[1].Outcome, "warning");
  // Without an id there is nothing to join.
  c.Add(At(0), Line(942100, "", "nginx"));
  EXPECT_EQ(s.got.size(), 3u);
}

// A request's lines are joined by nginx's connection and the unique id: a
// line of another connection that names the same id joins nothing of it,
// and a line whose client could not be read takes the client of the
// request's other lines, or stays without one.
TEST(Collector, NginxLinesJoinByConnectionAndID) {
  Sink s;
  Collector c(seconds(3), s.fn());
  // Takes the line by value, so `unknown` stays unchanged and can be sent again on connection 9
  // below.
  auto on = [](int64_t conn, LogLine l) {
    l.Engine = "nginx";
    l.Conn = conn;
    return l;
  };
  LogLine unknown = on(7, Line(942100, "same"));
  unknown.Client = ipx::Addr();
  c.Add(At(0), unknown);
  // Same unique id but another connection and client: its rule 941100 must not show up among the
  // hits of connection 7.
  LogLine forged = on(8, Line(941100, "same"));
  forged.Client = *ipx::ParseAddr("192.0.2.66");
  c.Add(At(0), forged);
  LogLine denied = on(7, Denied(949110, 403, 2));
  denied.UniqueID = "same";
  c.Add(At(1), denied);
  ASSERT_EQ(s.got.size(), 1u);
  // The address comes from the denial, the first line of this connection with a readable client.
  EXPECT_EQ(s.got[0].Client.String(), "198.51.100.7");
  ASSERT_EQ(s.got[0].Hits.size(), 1u);
  EXPECT_EQ(s.got[0].Hits[0].ID, 942100);
  c.Flush(At(4000));
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.got[1].Client.String(), "192.0.2.66");
  EXPECT_EQ(s.got[1].Hits[0].ID, 941100);

  // No line could name the client: the request is counted without one.
  LogLine alone = on(9, Denied(949110, 403, 2));
  alone.UniqueID = "same";
  alone.Client = ipx::Addr();
  c.Add(At(0), on(9, unknown));
  c.Add(At(0), alone);
  ASSERT_EQ(s.got.size(), 3u);
  EXPECT_FALSE(s.got[2].Client.valid());
  EXPECT_EQ(s.got[2].Outcome, "blocked");
  // The key stays in the JSON with an empty string when there is no client; it is not left out.
  EXPECT_NE(jsonw::Encode(s.got[2])->find(R"("client":"")"), std::string::npos);
}

TEST(Collector, HitCapAndNeverHits) {
  Sink s;
  Collector c(seconds(3), s.fn());
  // These four go in first, so if one of them counted as a hit it would be at the front of the
  // list instead of 942100.
  for (int64_t id : {901100, 949200, 959050, 1950010}) c.Add(At(0), Line(id));
  for (int i = 0; i < 20; ++i) c.Add(At(0), Line(942100 + i));
  // Arrives when the hit list is already full: score and phase must still be taken from it.
  LogLine last = Denied(949110, 403, 1);
  last.Score = 40;
  c.Add(At(0), last);
  c.Flush(At(60000));
  ASSERT_EQ(s.got.size(), 1u);
  ASSERT_EQ(s.got[0].Hits.size(), 16u);
  EXPECT_EQ(s.got[0].Hits.front().ID, 942100);
  // Twenty matches run from 942100 to 942119; the first sixteen are kept, which ends at 942115.
  EXPECT_EQ(s.got[0].Hits.back().ID, 942115);
  EXPECT_EQ(s.got[0].Score, 40);
  EXPECT_EQ(s.got[0].Phase, 1);
}

TEST(Collector, OpenCapDropsOnlyNewKeys) {
  Sink s;
  Collector c(seconds(3), s.fn());
  for (size_t i = 0; i < Collector::kMaxOpen; ++i) c.Add(At(0), Line(942100, "k" + std::to_string(i)));
  c.Add(At(0), Line(942100, "new"));
  EXPECT_EQ(c.Open(), Collector::kMaxOpen);
  // The collector is full, yet a line for an open key still joins. Its later read time also makes
  // k7 the newest transaction.
  c.Add(At(5), Line(941100, "k7"));
  c.Flush(At(60000));
  ASSERT_EQ(s.got.size(), Collector::kMaxOpen);
  bool seen = false;
  for (const Tx& tx : s.got) {
    EXPECT_NE(tx.ID, "new");
    if (tx.ID == "k7") {
      seen = true;
      EXPECT_EQ(tx.Hits.size(), 2u);
    }
  }
  // Without this the loop would pass even if k7 had never been emitted.
  EXPECT_TRUE(seen);
  // The newest (k7, touched last) finishes last.
  EXPECT_EQ(s.got.back().ID, "k7");
}

TEST(Collector, LinesWithoutUniqueIDJoinByInstant) {
  Sink s;
  Collector c(seconds(3), s.fn());
  c.Add(At(250), Line(942100, ""));
  c.Add(At(250), Line(941100, ""));
  // One millisecond later is another key, hence two transactions from three lines.
  c.Add(At(251), Line(932100, ""));
  c.Flush(At(60000));
  ASSERT_EQ(s.got.size(), 2u);
  EXPECT_EQ(s.got[0].Hits.size(), 2u);
  EXPECT_EQ(s.got[0].ID, "");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The key holds the local read time, so the zone is fixed to UTC just above. The day is padded
  // with a blank and the fraction has six digits; the rule id plays no part.
  LogLine l = Line(1, "");
  EXPECT_EQ(lineKey(timex::Time::FromUnixMillis(1741338301250), l),  // 2025-03-07 09:05:01.250 UTC
            "198.51.100.7|shop.test|/index.php|Mar  7 09:05:01.250000");
}

TEST(Tx, Inbound) {
  Tx tx;
  tx.Outcome = "blocked";
  tx.Phase = 2;
  tx.Rule = 949110;
  EXPECT_TRUE(tx.Inbound());
  tx.Rule = 9500001;
  EXPECT_TRUE(tx.Inbound());
  tx.Phase = 3;
  EXPECT_FALSE(tx.Inbound());
  tx.Phase = 2;
  // One id of kelbo's own range and one below the CRS ranges: a refusal by either is not an
  // inbound CRS block.
  for (int64_t rule : {1950012, 400000}) {
    tx.Rule = rule;
    EXPECT_FALSE(tx.Inbound()) << rule;
  }
  tx.Rule = 949110;
  tx.Outcome = "detected";
  EXPECT_FALSE(tx.Inbound());
}

TEST(Tx, JSON) {
  ::setenv("TZ", "Europe/Belgrade", 1);
  ::tzset();
  // The zone set above is one hour ahead of UTC in December, which gives the +01:00 in the
  // expected text.
  Tx tx;
  tx.ID = "u";
  tx.Time = timex::Time::FromUnixMillis(1765862450250);
  tx.Engine = "apache";
  tx.Client = *ipx::ParseAddr("2001:db8::1");
  tx.Outcome = "warning";
  // Method, status, rule and proxied are left out while empty or zero, but host and uri stay as
  // empty strings. The 250 ms are written as .25, without the trailing zero.
  EXPECT_EQ(*jsonw::Encode(tx),
            R"({"id":"u","time":"2025-12-16T06:20:50.25+01:00","engine":"apache","client":"2001:db8::1",)"
            R"("host":"","uri":"","outcome":"warning","hits":null})");
  tx.Method = "GET";
  tx.Status = 403;
  tx.Rule = 949110;
  tx.Hits.push_back(Hit{.ID = 942100});
  tx.Proxied = true;
  EXPECT_EQ(*jsonw::Encode(tx),
            R"({"id":"u","time":"2025-12-16T06:20:50.25+01:00","engine":"apache","client":"2001:db8::1",)"
            R"("host":"","uri":"","method":"GET","outcome":"warning","status":403,"rule":949110,)"
            R"("hits":[{"id":942100}],"proxied":true})");
}

}  // namespace
}  // namespace kelbo::waf
