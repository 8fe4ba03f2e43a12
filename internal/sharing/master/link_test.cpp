// The link against a stand-in master over real TLS, with the real engine
// over a dry firewall: what goes out, in which reports, what the full
// queue drops, what comes back into the engine, and the rounds' waits and
// log lines.
#include "master/link.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "master/fakemaster.h"
#include "testkit/engine.h"
#include "testkit/testkit.h"
#include "tlscert/tlscert.h"

namespace kelbo::master {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using engine::testing::kT0;
using engine::testing::P;

constexpr const char* kNoChanges = R"({"version":0,"full":true,"upserts":[],"removals":[]})";

// Item i of a long queue: decisions in 10/8, unblocks in 172.16/12.
std::string DecSubject(int i) { return fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 255, i & 255); }
std::string UnbSubject(int i) { return fmt::format("172.{}.{}.{}/32", 16 + (i >> 16), (i >> 8) & 255, i & 255); }

engine::Entry Auto(const std::string& subject) {
  return {.subject = P(subject), .source = "http", .rule = "r1", .list = report::List::block, .enforced = true};
}

class LinkTest : public engine::testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    auto pair = tlscert::MakeSelfSigned({.common_name = "master.example"});
    ASSERT_TRUE(pair.has_value());
    fingerprint_ = tlscert::Fingerprint(pair->get());
    srv_ = std::make_unique<fake::Server>(tlscert::CertPem(**pair), tlscert::KeyPem(**pair),
                                          [this](const fake::Request& r, const std::atomic<bool>& stop) {
                                            return Answer(r, stop);
                                          });
    ASSERT_EQ(srv_->error(), "");
    config::Config c = engine::testing::TestConfig();
    c.master.url = srv_->base();
    c.master.node = "srv-a";
    c.master.key = "k";
    c.master.fingerprint = fingerprint_;
    Use(c);
    Started(c);
    link_ = std::make_unique<Link>(Link::Options{
        .config = [this] { return cfg_.load(); }, .eng = engine_.get(), .log = &log_, .first_wait = 1h});
  }
  void TearDown() override {
    link_.reset();
    srv_.reset();
    EngineFixture::TearDown();
  }

  void Use(config::Config c) { cfg_.store(std::make_shared<const config::Config>(engine::testing::Validated(c))); }
  config::Config Cfg() const { return *cfg_.load(); }
  void Edit(const std::function<void(config::Master&)>& f) {
    config::Config c = Cfg();
    f(c.master);
    Use(c);
  }

  Result<void> Sync() { return link_->Sync({}, cfg_.load()->master); }
  master::Status St() { return link_->StatusOf(Cfg()).value_or(master::Status{}); }

  fake::Response Answer(const fake::Request& r, const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    if (status_ != 200) return {status_, "kvar\n", "text/plain"};
    if (r.method == "POST") {
      reports_.push_back(json::parse(r.body).as_object());
      while (hold_ && !stop) gate_.wait_for(lock, 5ms);
      if (!report_answer_.empty()) return {200, report_answer_};
      return {200, fmt::format(R"({{"accepted":{}}})", reports_.back().at("decisions").as_array().size())};
    }
    if (auto page = pages_.find(r.target); page != pages_.end()) return {200, page->second};
    return {200, changes_};
  }
  // The answer to one exact changes target, before SetChanges's.
  void SetPage(std::string target, std::string body) {
    std::lock_guard lock(mu_);
    pages_[std::move(target)] = std::move(body);
  }
  void SetChanges(std::string body) {
    std::lock_guard lock(mu_);
    changes_ = std::move(body);
  }
  void SetStatus(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    gate_.notify_all();
  }
  std::vector<json::object> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::string> Pulls() const {
    std::vector<std::string> out;
    for (const fake::Request& r : srv_->requests()) {
      if (r.method == "GET") out.push_back(r.target);
    }
    return out;
  }
  // Every report's decisions, then its unblocks, as "d:SUBJECT" and
  // "u:SUBJECT", report after report.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const json::object& r : Reports()) {
      for (const json::value& d : r.at("decisions").as_array()) {
        out.push_back("d:" + std::string(d.at("subject").as_string()));
      }
      for (const json::value& u : r.at("unblocks").as_array()) out.push_back("u:" + std::string(u.as_string()));
    }
    return out;
  }
  size_t Count(std::string_view needle) {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string fingerprint_;
  std::atomic<std::shared_ptr<const config::Config>> cfg_;
  std::mutex mu_;
  std::condition_variable gate_;
  int status_ = 200;
  bool hold_ = false;
  std::string changes_ = kNoChanges;
  std::string report_answer_;  // empty: every decision accepted
  std::map<std::string, std::string> pages_;
  std::vector<json::object> reports_;
  std::unique_ptr<fake::Server> srv_;
  std::unique_ptr<Link> link_;
};

// The engine's own decisions and unblocks go out through its hooks, in
// their order, as the master reads them; a round's status follows.
TEST_F(LinkTest, SharesTheEnginesDecisionsAndUnblocks) {
  // The loop never runs a round of its own here.
  link_ = std::make_unique<Link>(Link::Options{
      .config = [this] { return cfg_.load(); }, .eng = engine_.get(), .first_wait = 1h, .burst_wait = 1h});
  ASSERT_TRUE(link_->Start(Cfg()).has_value());
  ASSERT_TRUE(engine_->Block(P("192.0.2.7"), "block", 1h, "napad").has_value());
  ASSERT_TRUE(engine_->Block(P("198.51.100.0/24"), "grey", 0s, "mreža").has_value());
  ASSERT_TRUE(engine_->Unblock(P("192.0.2.7")).has_value());
  link_->Stop();
  EXPECT_EQ(St().pending, 3u);
  SetChanges(R"({"version":12,"full":true,"upserts":[],"removals":[]})");

  ASSERT_TRUE(Sync().has_value());
  const std::vector<json::object> got = Reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::value(got[0]), json::parse(fmt::format(
                                     R"({{"decisions":[{{"subject":"192.0.2.7/32","list":"block","rule":"manual:ručno",)"
                                     R"("expires":"{}"}},{{"subject":"198.51.100.0/24","list":"grey","rule":"manual:ručno",)"
                                     R"("expires":"0001-01-01T00:00:00Z"}}],"unblocks":["192.0.2.7/32"]}})",
                                     timex::FormatRFC3339Local(timex::Time::FromUnix(kT0 + 3600)))));
  const master::Status s = St();
  EXPECT_EQ(s.sent, 2u) << "unblocks are not counted";
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.version, 12u);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(s.last_sync.IsZero());
  EXPECT_EQ(Pulls(), (std::vector<std::string>{"/api/v1/changes?since=0"}));

  // Nothing queued: the next round only pulls, from the new cursor.
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Pulls().back(), "/api/v1/changes?since=12");
}

// Which decisions are queued, and when the status is there at all.
TEST_F(LinkTest, WhatIsQueued) {
  struct Row {
    const char* name;
    std::string url;
    bool share;
    std::string source;
    std::vector<std::string> sent;
  };
  const std::vector<std::string> both = {"d:203.0.113.9/32", "u:203.0.113.0/24"};
  const std::vector<Row> rows = {
      {"a detector's", srv_->base(), true, "http", both},
      {"a command's", srv_->base(), true, "manual", both},
      {"the master's own", srv_->base(), true, "shared", {"u:203.0.113.0/24"}},
      {"sharing off", srv_->base(), false, "http", {}},
      {"no master", "", true, "http", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const config::Config before = Cfg();
    Edit([&](config::Master& m) {
      m.url = row.url;
      m.share = row.share;
    });
    engine::Entry e = Auto("203.0.113.9");
    e.source = row.source;
    link_->OnDecision(e);
    link_->OnUnblock({P("203.0.113.0/24")});
    Use(before);
    EXPECT_EQ(St().pending, row.sent.size());
    ASSERT_TRUE(Sync().has_value());
    EXPECT_EQ(Sent(), row.sent);
    if (row.sent.size() == 2) {
      EXPECT_EQ(Reports().back().at("decisions").at(0).at("rule"), json::value(row.source + ":r1"));
    }
    std::lock_guard lock(mu_);
    reports_.clear();
  }

  // Without master.url there is no status, even with items queued.
  link_->OnDecision(Auto("203.0.113.10"));
  config::Config off = Cfg();
  off.master.url = "";
  EXPECT_FALSE(link_->StatusOf(off).has_value());
  service::StatusMembers members;
  link_->Status(off, members);
  EXPECT_TRUE(members.empty());
  link_->Status(Cfg(), members);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].key, "master");
}

// Reports carry the decisions at the head of the queue, then the unblocks
// after them, and never reorder what the queue holds.
TEST_F(LinkTest, ReportsKeepTheQueuesOrder) {
  struct Run {
    bool decision;
    int n;
  };
  struct Row {
    const char* name;
    std::vector<Run> queue;
    std::vector<std::pair<size_t, size_t>> reports;  // decisions, unblocks
  };
  const std::vector<Row> rows = {
      {"decisions then many unblocks", {{true, 3000}, {false, 9000}}, {{3000, 7000}, {0, 2000}}},
      {"unblock, decision, unblock", {{false, 1}, {true, 1}, {false, 1}}, {{0, 1}, {1, 1}}},
      {"more decisions than one report holds", {{true, 6000}}, {{5000, 0}, {1000, 0}}},
      {"decision, unblock, decision", {{true, 1}, {false, 1}, {true, 1}}, {{1, 1}, {1, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    std::vector<std::string> want;
    int d = 0, u = 0;
    for (const Run& run : row.queue) {
      for (int i = 0; i < run.n; ++i) {
        if (run.decision) {
          want.push_back("d:" + DecSubject(d));
          link_->OnDecision(Auto(DecSubject(d++)));
        } else {
          want.push_back("u:" + UnbSubject(u));
          link_->OnUnblock({P(UnbSubject(u++))});
        }
      }
    }
    ASSERT_TRUE(Sync().has_value());
    std::vector<std::pair<size_t, size_t>> shapes;
    for (const json::object& r : Reports()) shapes.emplace_back(r.at("decisions").as_array().size(), r.at("unblocks").as_array().size());
    EXPECT_EQ(shapes, row.reports);
    EXPECT_EQ(Sent(), want);
    EXPECT_EQ(St().pending, 0u);
  }
}

// The full queue drops its oldest decision first, and an unblock only when
// no decision is left to drop.
TEST_F(LinkTest, FullQueueDropsDecisionsFirst) {
  struct Row {
    const char* name;
    int decisions_before, unblocks, decisions_after, unblocks_after;
    std::string first_sent;
    size_t decisions_kept;
  };
  const std::vector<Row> rows = {
      {"decisions only", 20001, 0, 0, 0, "d:" + DecSubject(1), 20000},
      {"unblocks only", 0, 20001, 0, 0, "u:" + UnbSubject(1), 0},
      {"a decision behind the unblocks", 0, 19999, 1, 1, "u:" + UnbSubject(0), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    link_ = std::make_unique<Link>(Link::Options{.config = [this] { return cfg_.load(); }, .eng = engine_.get()});
    {
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    for (int i = 0; i < row.decisions_before; ++i) link_->OnDecision(Auto(DecSubject(i)));
    for (int i = 0; i < row.unblocks; ++i) link_->OnUnblock({P(UnbSubject(i))});
    for (int i = 0; i < row.decisions_after; ++i) link_->OnDecision(Auto(DecSubject(i)));
    for (int i = 0; i < row.unblocks_after; ++i) link_->OnUnblock({P(UnbSubject(row.unblocks + i))});
    EXPECT_EQ(St().dropped, 1u);
    EXPECT_EQ(St().pending, Link::kMaxQueue);
    ASSERT_TRUE(Sync().has_value());
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), Link::kMaxQueue);
    EXPECT_EQ(sent.front(), row.first_sent);
    EXPECT_EQ(static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s[0] == 'd'; })),
              row.decisions_kept);
    EXPECT_EQ(St().sent, row.decisions_kept);
  }
}

// An unblock goes as the fewest prefixes the master removes the same
// entries under.
TEST(FewestUnblocks, Forms) {
  struct Row {
    const char* name;
    std::vector<std::string> in, want;
  };
  const std::vector<Row> rows = {
      {"entries under the named /16", {"10.1.2.3/32", "10.1.9.0/24", "10.1.0.0/16"}, {"10.1.0.0/16"}},
      {"one address", {"192.0.2.7/32", "192.0.2.7/32"}, {"192.0.2.7/32"}},
      {"wider than the master takes: the /16s around the entries",
       {"10.1.2.3/32", "10.1.7.7/32", "10.9.0.0/24", "10.0.0.0/8"},
       {"10.1.0.0/16", "10.9.0.0/16"}},
      {"apart stay apart", {"203.0.113.9/32", "198.51.100.0/24"}, {"198.51.100.0/24", "203.0.113.9/32"}},
      {"IPv6 inside a /24", {"2001:db8:1::/64", "2001:db8:1:2::/64", "2001:d00::/24"}, {"2001:db8::/32"}},
      {"both families", {"2001:db8::1/128", "192.0.2.7/32"}, {"192.0.2.7/32", "2001:db8::1/128"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ipx::Prefix> in;
    for (const std::string& s : row.in) in.push_back(P(s));
    std::vector<std::string> got;
    for (const ipx::Prefix& p : Link::FewestUnblocks(in)) got.push_back(p.String());
    EXPECT_EQ(got, row.want);
  }
}

// `kelbo unblock` of two /16s that hold 100,000 shared entries reaches the
// master whole, as those two prefixes; a queue that did drop says so in
// the status and, once, in the log with the count.
TEST_F(LinkTest, APrefixUnblockTravelsAsOnePrefix) {
  const timex::Time in_an_hour = timex::Time::FromUnix(kT0 + 3600);
  std::vector<engine::SharedItem> shared;
  for (int i = 0; i < 100000; ++i) {
    shared.push_back({.subject = P(fmt::format("10.{}.{}.{}/32", 1 + i / 50000, (i % 50000) / 256, i % 256)),
                      .list = "block",
                      .expires = in_an_hour,
                      .node = "srv-b",
                      .rule = "http:r1"});
  }
  ASSERT_EQ(engine_->ApplyShared(std::move(shared), 0s), 100000);
  link_ = std::make_unique<Link>(Link::Options{
      .config = [this] { return cfg_.load(); }, .eng = engine_.get(), .log = &log_, .first_wait = 1h, .burst_wait = 1h});
  ASSERT_TRUE(link_->Start(Cfg()).has_value());
  ASSERT_TRUE(engine_->Unblock(P("10.1.0.0/16")).has_value());
  ASSERT_TRUE(engine_->Unblock(P("10.2.0.0/16")).has_value());
  link_->Stop();
  EXPECT_EQ(St().dropped, 0u);
  EXPECT_EQ(St().pending, 2u);
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Sent(), (std::vector<std::string>{"u:10.1.0.0/16", "u:10.2.0.0/16"}));
  EXPECT_EQ(Count("red je bio pun"), 0u);

  for (int i = 0; i < 20003; ++i) link_->OnDecision(Auto(DecSubject(i)));
  EXPECT_EQ(St().dropped, 3u);
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(St().dropped, 3u) << "counted for the daemon's run";
  EXPECT_EQ(Count("msg=\"master: red je bio pun; odluke nisu poslate\" odbačeno=3 ukupno=3"), 1u)
      << ::testing::PrintToString(LogLines());
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Count("red je bio pun"), 1u) << "once per drop";
}

// While a report is in flight the hooks go on appending and the cap drops
// only behind it: the items sent are exactly those removed afterwards.
TEST_F(LinkTest, NothingInFlightIsDropped) {
  for (int i = 0; i < 5000; ++i) link_->OnDecision(Auto(DecSubject(i)));
  Hold(true);
  std::jthread round([&] { EXPECT_TRUE(Sync().has_value()); });
  ASSERT_TRUE(testkit::WaitFor([&] { return Reports().size() == 1; }));
  for (int i = 5000; i < 25000; ++i) link_->OnDecision(Auto(DecSubject(i)));
  EXPECT_EQ(St().dropped, 5000u);
  EXPECT_EQ(St().pending, Link::kMaxQueue);
  Hold(false);
  round.join();

  const std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 20000u);
  EXPECT_EQ(sent[4999], "d:" + DecSubject(4999));
  EXPECT_EQ(sent[5000], "d:" + DecSubject(10000)) << "the oldest decisions behind the report were dropped";
  EXPECT_EQ(sent.back(), "d:" + DecSubject(24999));
  EXPECT_EQ(St().sent, 20000u);
  EXPECT_EQ(St().pending, 0u);
}

// The master's decisions become shared entries; its removals and, in a
// full answer, its silence about a shared entry take them away again. A
// new identity starts over from version 0.
TEST_F(LinkTest, PullsIntoTheEngine) {
  const std::string in_an_hour = timex::FormatRFC3339Local(timex::Time::FromUnix(kT0 + 3600));
  ASSERT_TRUE(engine_->Block(P("192.0.2.50"), "block", 1h, "ručno").has_value());
  SetChanges(fmt::format(R"({{"version":5,"full":true,"removals":[],"upserts":[
      {{"subject":"203.0.113.5/32","list":"block","rule":"http:r1","node":"srv-b","reporters":["srv-b"],"expires":"{0}","version":3}},
      {{"subject":"198.51.100.0/24","list":"grey","rule":"log:ssh","node":"srv-c","reporters":["srv-c"],"expires":"{0}","version":4}},
      {{"subject":"::ffff:192.0.2.10/128","list":"block","rule":"x","node":"srv-c","reporters":["srv-c"],"expires":"{0}","version":5}},
      {{"subject":"::ffff:192.0.2.0/120","list":"block","rule":"x","node":"srv-c","reporters":["srv-c"],"expires":"{0}","version":5}},
      {{"subject":"nije adresa","list":"block","rule":"x","node":"srv-c","expires":"{0}","version":5}}]}})",
                         in_an_hour));
  ASSERT_TRUE(Sync().has_value());
  // A mapped IPv6 text is no subject the master hands out for IPv4: it
  // passed no test of the group's networks and is not applied.
  EXPECT_FALSE(EntryAt("192.0.2.10").has_value());
  EXPECT_FALSE(EntryAt("192.0.2.0/24").has_value());
  std::optional<engine::Entry> e = EntryAt("203.0.113.5");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->source, "shared");
  EXPECT_EQ(e->rule, "srv-b/http:r1");
  EXPECT_EQ(e->expires.UnixNanos(), timex::Time::FromUnix(kT0 + 3600).UnixNanos());
  ASSERT_TRUE(EntryAt("198.51.100.0/24").has_value());
  EXPECT_EQ(St().received, 2u);
  EXPECT_EQ(St().version, 5u);
  EXPECT_EQ(Count("msg=\"master: primljene odluke\" primenjeno=2 uklonjeno=0"), 1u) << ::testing::PrintToString(LogLines());

  // Incremental: a removal.
  SetChanges(R"({"version":6,"full":false,"upserts":[],"removals":["203.0.113.5/32","nije adresa"]})");
  ASSERT_TRUE(Sync().has_value());
  EXPECT_FALSE(EntryAt("203.0.113.5").has_value());
  EXPECT_TRUE(EntryAt("198.51.100.0/24").has_value());
  EXPECT_EQ(St().removed, 1u);

  // A new key: the whole table again, which no longer holds the grey
  // network; the command's own block stays.
  Edit([](config::Master& m) { m.key = "k2"; });
  SetChanges(R"({"version":9,"full":true,"upserts":[],"removals":[]})");
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Pulls(), (std::vector<std::string>{"/api/v1/changes?since=0", "/api/v1/changes?since=5",
                                                "/api/v1/changes?since=0"}));
  EXPECT_EQ(srv_->requests().back().Header("authorization"), "Bearer k2");
  EXPECT_FALSE(EntryAt("198.51.100.0/24").has_value());
  EXPECT_TRUE(EntryAt("192.0.2.50").has_value());
  EXPECT_EQ(St().removed, 2u);
  EXPECT_EQ(St().version, 9u);

  // With apply off nothing is pulled and the cursor stays.
  Edit([](config::Master& m) { m.apply = false; });
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Pulls().size(), 3u);
  EXPECT_EQ(St().version, 9u);
}

// A long answer in pages: each is applied as it comes, the next asked
// from the page's version at once, and a full answer's table is all of its
// pages: what none of them holds goes only after the last.
TEST_F(LinkTest, PagedAnswersInOneRound) {
  const std::string in_an_hour = timex::FormatRFC3339Local(timex::Time::FromUnix(kT0 + 3600));
  auto up = [&](const char* subject, int version) {
    return fmt::format(R"({{"subject":"{}","list":"block","rule":"http:r1","node":"srv-b","reporters":["srv-b"],)"
                       R"("expires":"{}","version":{}}})",
                       subject, in_an_hour, version);
  };
  SetChanges(fmt::format(R"({{"version":1,"full":true,"removals":[],"upserts":[{}]}})", up("198.51.100.9/32", 1)));
  ASSERT_TRUE(Sync().has_value());
  ASSERT_TRUE(EntryAt("198.51.100.9").has_value());

  // Another key: the whole table again, in two pages.
  Edit([](config::Master& m) { m.key = "k2"; });
  SetPage("/api/v1/changes?since=0",
          fmt::format(R"({{"version":12,"full":true,"more":true,"removals":[],"upserts":[{},{}]}})",
                      up("203.0.113.1/32", 11), up("203.0.113.2/32", 12)));
  SetPage("/api/v1/changes?since=12",
          fmt::format(R"({{"version":15,"full":false,"removals":["203.0.113.1/32"],"upserts":[{}]}})",
                      up("203.0.113.3/32", 15)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Pulls(), (std::vector<std::string>{"/api/v1/changes?since=0", "/api/v1/changes?since=0",
                                                "/api/v1/changes?since=12"}));
  EXPECT_FALSE(EntryAt("198.51.100.9").has_value());
  EXPECT_FALSE(EntryAt("203.0.113.1").has_value());
  EXPECT_TRUE(EntryAt("203.0.113.2").has_value());
  EXPECT_TRUE(EntryAt("203.0.113.3").has_value());
  EXPECT_EQ(St().version, 15u);

  // A page that fails leaves the cursor at the last page applied.
  SetPage("/api/v1/changes?since=15",
          fmt::format(R"({{"version":16,"full":false,"more":true,"removals":[],"upserts":[{}]}})",
                      up("203.0.113.4/32", 16)));
  SetStatus(200);
  {
    // The page after it fails.
    std::lock_guard lock(mu_);
    pages_["/api/v1/changes?since=16"] = "nije JSON";
  }
  EXPECT_FALSE(Sync().has_value());
  EXPECT_TRUE(EntryAt("203.0.113.4").has_value());
  SetPage("/api/v1/changes?since=16", R"({"version":17,"full":false,"removals":[],"upserts":[]})");
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Pulls().back(), "/api/v1/changes?since=16");
  EXPECT_EQ(St().version, 17u);
}

// A full walk sends its cursor back with every page; a master that gives
// the table's first page again (one that knows no walk, past its pruned
// horizon) stops the round at the second pull with the error in the
// status and one warning, instead of pulling the same page for ever.
TEST_F(LinkTest, FullWalkSendsItsCursorAndStopsOnARepeat) {
  const std::string in_an_hour = timex::FormatRFC3339Local(timex::Time::FromUnix(kT0 + 3600));
  auto up = [&](const char* subject, int version) {
    return fmt::format(R"({{"subject":"{}","list":"block","rule":"http:r1","node":"srv-b","reporters":["srv-b"],)"
                       R"("expires":"{}","version":{}}})",
                       subject, in_an_hour, version);
  };
  SetPage("/api/v1/changes?since=0",
          fmt::format(R"({{"version":12,"full":true,"more":true,"walk":40,"removals":[],"upserts":[{}]}})",
                      up("203.0.113.1/32", 12)));
  SetPage("/api/v1/changes?since=12&walk=40",
          fmt::format(R"({{"version":41,"full":false,"removals":[],"upserts":[{}]}})", up("203.0.113.2/32", 41)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Pulls(), (std::vector<std::string>{"/api/v1/changes?since=0", "/api/v1/changes?since=12&walk=40"}));
  EXPECT_TRUE(EntryAt("203.0.113.2").has_value());
  EXPECT_EQ(St().version, 41u);

  // Another key, and a master that starts over at every page.
  Edit([](config::Master& m) { m.key = "k2"; });
  SetPage("/api/v1/changes?since=0",
          fmt::format(R"({{"version":12,"full":true,"more":true,"removals":[],"upserts":[{}]}})",
                      up("203.0.113.1/32", 12)));
  SetPage("/api/v1/changes?since=12",
          fmt::format(R"({{"version":12,"full":true,"more":true,"removals":[],"upserts":[{}]}})",
                      up("203.0.113.1/32", 12)));
  for (int i = 0; i < 2; ++i) EXPECT_GT(link_->Round({}), 0s);
  EXPECT_EQ(Pulls().size(), 6u) << ::testing::PrintToString(Pulls());
  EXPECT_EQ(St().error, "master ponavlja stranicu izmena (od verzije 12); preuzimanje je zaustavljeno do sledeće runde");
  EXPECT_EQ(Count("master nije dostupan; odluke čekaju u redu"), 1u);
}

// A master that takes none of the decisions of a node at its bound: the
// node counts them refused, not sent, and its status says why until a
// report is accepted whole again. An earlier master's bare count still
// counts the refusal apart.
TEST_F(LinkTest, DecisionsTheMasterRefusesAreNotCountedSent) {
  {
    std::lock_guard lock(mu_);
    report_answer_ = R"({"accepted":1,"over_quota":2,"reason":"odbačeno 2 odluka: čvor već drži najviše 100000 odluka"})";
  }
  for (int i = 0; i < 3; ++i) link_->OnDecision(Auto(DecSubject(i)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(St().sent, 1u);
  EXPECT_EQ(St().refused, 2u);
  EXPECT_EQ(St().refusal, "master odbija odluke ovog čvora: odbačeno 2 odluka: čvor već drži najviše 100000 odluka");
  const std::string js = *jsonw::Encode(St());
  EXPECT_NE(js.find(R"("refused":2,"refusal":"master odbija odluke ovog čvora: )"), std::string::npos) << js;
  EXPECT_EQ(Count("msg=\"master odbija odluke ovog čvora\""), 1u) << ::testing::PrintToString(LogLines());
  link_->OnDecision(Auto(DecSubject(3)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(Count("msg=\"master odbija odluke ovog čvora\""), 1u) << "one line while it lasts";

  {
    std::lock_guard lock(mu_);
    report_answer_ = R"({"accepted":0})";
  }
  link_->OnDecision(Auto(DecSubject(4)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(St().refused, 3u);
  {
    std::lock_guard lock(mu_);
    report_answer_.clear();
  }
  link_->OnDecision(Auto(DecSubject(5)));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(St().sent, 3u);
  EXPECT_EQ(St().refusal, "");
}

// A failing master: the error in the status, one warning however many
// rounds fail, the next round after twice the interval (at most 60 s), and
// one line when it answers again.
TEST_F(LinkTest, FailingRoundsAndRecovery) {
  SetStatus(500);
  link_->OnDecision(Auto("203.0.113.9"));
  link_->OnUnblock({P("203.0.113.0/24")});
  link_->OnDecision(Auto("203.0.113.10"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link_->Round({}), 60s);
  EXPECT_EQ(St().error, "master: HTTP 500: kvar");
  EXPECT_EQ(St().pending, 3u) << "a refused report stays queued";
  EXPECT_EQ(Count("level=WARN msg=\"master nije dostupan; odluke čekaju u redu\" err=\"master: HTTP 500: kvar\""), 1u)
      << ::testing::PrintToString(LogLines());

  struct Row {
    std::chrono::seconds interval, after_failure;
  };
  for (const Row& row : {Row{10s, 20s}, Row{5min, 60s}, Row{30s, 60s}}) {
    Edit([&](config::Master& m) { m.interval = row.interval; });
    EXPECT_EQ(link_->Round({}), row.after_failure) << row.interval.count();
  }

  SetStatus(200);
  EXPECT_EQ(link_->Round({}), 30s);
  EXPECT_EQ(St().error, "");
  EXPECT_EQ(St().pending, 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"d:203.0.113.9/32", "u:203.0.113.0/24", "d:203.0.113.10/32"}));
  EXPECT_EQ(Count("msg=\"master ponovo dostupan\" url=" + srv_->base()), 1u) << ::testing::PrintToString(LogLines());
  EXPECT_EQ(Count("master nije dostupan"), 1u);

  Edit([](config::Master& m) { m.url = ""; });
  EXPECT_EQ(link_->Round({}), 60s);
}

// The loop: a burst of decisions goes out in one report about a second
// after the first of them.
TEST_F(LinkTest, BurstOfDecisionsInOneRound) {
  ASSERT_TRUE(link_->Start(Cfg()).has_value());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(engine_->Block(P(DecSubject(i)), "block", 1h, "napad").has_value());
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return !Reports().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(Reports().at(0).at("decisions").as_array().size(), 100u);
  ASSERT_TRUE(testkit::WaitFor([&] { return St().sent == 100; }));
  link_->Stop();
  // Once stopped the hooks are gone.
  ASSERT_TRUE(engine_->Block(P("203.0.113.77"), "block", 1h, "napad").has_value());
  EXPECT_EQ(St().pending, 0u);
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
}  // namespace kelbo::master
