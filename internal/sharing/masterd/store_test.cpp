#include "masterd/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "testkit/testkit.h"

namespace kelbo::masterd {
namespace {

using master::Decision;
using std::chrono::hours;
using testing::ElementsAre;

const timex::Time kStart = timex::Time::FromUnix(1'800'000'000);

struct Fixture {
  timex::Time now = kStart;
  Store store;
  explicit Fixture(int min_reports = 1, std::chrono::nanoseconds max_ttl = {})
      : store(min_reports, max_ttl, [this] { return now; }) {}
  timex::Time In(std::chrono::nanoseconds d) const { return now.Add(d); }
  // The entry the node B would be handed in a full answer, looked up by
  // subject.
  std::optional<master::Shared> Entry(std::string_view subject) {
    for (const master::Shared& s : store.Changes("nobody", 0).upserts) {
      if (s.subject == subject) return s;
    }
    return std::nullopt;
  }
};

Decision Block(std::string subject, timex::Time expires = {}, std::string rule = "http:probe") {
  return Decision{std::move(subject), "block", std::move(rule), expires};
}
Decision Grey(std::string subject, timex::Time expires = {}, std::string rule = "log:ssh") {
  return Decision{std::move(subject), "grey", std::move(rule), expires};
}

TEST(CanonicalTest, Subjects) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32", ""},
      {"::ffff:192.0.2.7", "192.0.2.7/32", ""},
      {"192.0.2.77/24", "192.0.2.0/24", ""},
      {"fe80::1%eth0", "fe80::1/128", ""},
      {"2001:db8::1", "2001:db8::1/128", ""},
      {"2001:DB8:0:0::5/64", "2001:db8::/64", ""},
      // A mapped prefix of /96 or longer is the IPv4 prefix every node
      // reads it as; a shorter one is no mapped address any more.
      {"::ffff:192.0.2.0/120", "192.0.2.0/24", ""},
      {"::ffff:192.0.2.10/128", "192.0.2.10/32", ""},
      {"::FFFF:c000:20a/127", "192.0.2.10/31", ""},
      {"::ffff:192.0.2.0/104", "", "::ffff:192.0.2.0/104 je preširok za deljenje"},
      {"::ffff:192.0.2.0/64", "::/64", ""},
      {"10.1.0.0/16", "10.1.0.0/16", ""},
      {"2001:db8::/32", "2001:db8::/32", ""},
      {"10.1.0.0/15", "", "10.1.0.0/15 je preširok za deljenje"},
      {"2001:db8::/31", "", "2001:db8::/31 je preširok za deljenje"},
      {"0.0.0.0/0", "", "0.0.0.0/0 je preširok za deljenje"},
      {"192.0.2.1/33", "", "nije adresa ni prefiks"},
      {"192.0.2.1/", "", "nije adresa ni prefiks"},
      {"192.0.2.1/024", "", "nije adresa ni prefiks"},
      {"192.0.2.1%eth0", "", "nije adresa ni prefiks"},
      // Nothing after a NUL is read away.
      {std::string("203.0.113.51\0x", 14), "", "nije adresa ni prefiks"},
      {std::string("203.0.113.51\0", 13), "", "nije adresa ni prefiks"},
      {std::string("203.0.113.0\0/24", 15), "", "nije adresa ni prefiks"},
      {std::string("2001:db8::1\0", 12), "", "nije adresa ni prefiks"},
      {"fe80::1%eth0/64", "", "nije adresa ni prefiks"},
      {" 192.0.2.1", "", "nije adresa ni prefiks"},
      {"example.com", "", "nije adresa ni prefiks"},
      {"", "", "nije adresa ni prefiks"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Canonical(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in << " -> " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(StoreTest, MaxTTLCapsEveryTerm) {
  Fixture f(1, hours(24));
  EXPECT_EQ(f.store.Apply("a", {Block("192.0.2.1"), Block("192.0.2.2", f.In(hours(72))),
                                Block("192.0.2.3", f.In(hours(2)))},
                          {})
                .accepted,
            3);
  EXPECT_EQ(f.Entry("192.0.2.1/32")->expires, f.In(hours(24)));
  EXPECT_EQ(f.Entry("192.0.2.2/32")->expires, f.In(hours(24)));
  EXPECT_EQ(f.Entry("192.0.2.3/32")->expires, f.In(hours(2)));
}

TEST(StoreTest, ExpiredOnArrivalIsDroppedSilently) {
  Fixture f;
  ApplyResult r = f.store.Apply("a", {Block("192.0.2.1", f.In(-hours(1))), Block("192.0.2.2", f.now)}, {});
  EXPECT_EQ(r.accepted, 0);
  EXPECT_FALSE(r.refused.has_value());
  EXPECT_EQ(f.store.Version(), 0u);
  EXPECT_EQ(f.store.Size(), 0u);
}

TEST(StoreTest, RepeatedReportsNeverShortenAndCountTheNodeOnce) {
  Fixture f;
  const timex::Time later = f.In(hours(5));
  ASSERT_EQ(f.store.Apply("a", {Block("192.0.2.1", later)}, {}).accepted, 1);
  ASSERT_EQ(f.store.Apply("a", {Block("192.0.2.1", f.In(hours(1)))}, {}).accepted, 1);
  auto e = f.Entry("192.0.2.1/32");
  EXPECT_THAT(e->reporters, ElementsAre("a"));
  EXPECT_EQ(e->version, 2u);
  EXPECT_EQ(e->expires, later);

  // No end is the earliest of all: it leaves an end as it is, and an end
  // replaces no end.
  ASSERT_EQ(f.store.Apply("b", {Block("192.0.2.1")}, {}).accepted, 1);
  EXPECT_EQ(f.Entry("192.0.2.1/32")->expires, later);
  ASSERT_EQ(f.store.Apply("a", {Block("192.0.2.9")}, {}).accepted, 1);
  ASSERT_EQ(f.store.Apply("b", {Block("192.0.2.9", later)}, {}).accepted, 1);
  e = f.Entry("192.0.2.9/32");
  EXPECT_EQ(e->expires, later);
  EXPECT_THAT(e->reporters, ElementsAre("a", "b"));
}

TEST(StoreTest, GreyNeverUndoesABlockAndTheFirstRuleStays) {
  Fixture f;
  ASSERT_EQ(f.store.Apply("a", {Block("192.0.2.1", {}, "http:probe"), Grey("192.0.2.2", {}, "log:ssh")}, {}).accepted,
            2);
  ASSERT_EQ(f.store.Apply("b", {Grey("192.0.2.1", {}, "log:other"), Block("192.0.2.2", {}, "http:other")}, {}).accepted,
            2);
  auto one = f.Entry("192.0.2.1/32");
  EXPECT_EQ(one->list, "block");
  EXPECT_EQ(one->rule, "http:probe");
  EXPECT_EQ(one->node, "a");
  auto two = f.Entry("192.0.2.2/32");
  EXPECT_EQ(two->list, "block");
  EXPECT_EQ(two->rule, "log:ssh");
  EXPECT_EQ(two->node, "a");
}

TEST(StoreTest, RefusedDecisionsAreNotedAndTheRestApplies) {
  Fixture f;
  ApplyResult r = f.store.Apply(
      "a", {Block("10.1.0.0/15"), Block("nonsense\n"), Decision{"192.0.2.5", "allow", "x", {}}, Block("192.0.2.6")},
      {});
  EXPECT_EQ(r.accepted, 1);
  ASSERT_TRUE(r.refused.has_value());
  EXPECT_EQ(r.refused->message(),
            "odbačeno \"10.1.0.0/15\": 10.1.0.0/15 je preširok za deljenje\n"
            "odbačeno \"nonsense\\n\": nije adresa ni prefiks\n"
            "odbačeno \"192.0.2.5\": nepoznata lista \"allow\" (block ili grey)");
  EXPECT_EQ(f.store.Version(), 1u);
  EXPECT_TRUE(f.Entry("192.0.2.6/32").has_value());
}

TEST(StoreTest, UnblockRemovesThePrefixAndEverythingInsideIt) {
  Fixture f;
  ASSERT_EQ(f.store.Apply("a",
                          {Block("192.0.2.7"), Block("192.0.2.0/24"), Block("192.0.0.0/16"), Block("192.0.3.1"),
                           Block("192.0.2.128/25"), Block("2001:db8::1"), Block("2001:db8:1::1")},
                          {})
                .accepted,
            7);
  f.store.Apply("b", {}, {"192.0.2.99/24", "2001:db8::/48", "bogus", "10.0.0.0/8"});
  EXPECT_EQ(f.store.Size(), 3u);
  EXPECT_TRUE(f.Entry("192.0.0.0/16"));
  EXPECT_TRUE(f.Entry("192.0.3.1/32"));
  EXPECT_TRUE(f.Entry("2001:db8:1::1/128"));
  // One tombstone (and one version) per removed entry.
  EXPECT_EQ(f.store.Version(), 7u + 4u);
  master::Changes c = f.store.Changes("a", 7);
  EXPECT_FALSE(c.full);
  EXPECT_THAT(c.removals, ElementsAre("192.0.2.0/24", "192.0.2.128/25", "192.0.2.7/32", "2001:db8::1/128"));
  // The unblocking node is not told of its own unblocks.
  EXPECT_TRUE(f.store.Changes("b", 7).removals.empty());

  // An unblock that matches nothing takes no version.
  f.store.Apply("b", {}, {"198.51.100.0/24"});
  EXPECT_EQ(f.store.Version(), 11u);
}

TEST(StoreTest, DecisionsComeBeforeUnblocksAndANewDecisionDropsTheTombstone) {
  Fixture f;
  f.store.Apply("a", {Block("192.0.2.1")}, {"192.0.2.1"});
  EXPECT_EQ(f.store.Size(), 0u);
  EXPECT_THAT(f.store.Changes("b", 1).removals, ElementsAre("192.0.2.1/32"));
  f.store.Apply("a", {Block("192.0.2.1")}, {});
  master::Changes c = f.store.Changes("b", 1);
  EXPECT_TRUE(c.removals.empty());
  ASSERT_EQ(c.upserts.size(), 1u);
  EXPECT_EQ(c.upserts[0].version, 3u);
}

TEST(StoreTest, AnExpiredEntryCountsAsAbsentBeforeExpireRuns) {
  Fixture f;
  ASSERT_EQ(f.store.Apply("a", {Block("192.0.2.1", f.In(hours(1)), "http:probe")}, {}).accepted, 1);
  f.now = f.In(hours(2));
  ASSERT_EQ(f.store.Apply("b", {Grey("192.0.2.1", f.In(hours(1)), "log:ssh")}, {}).accepted, 1);
  auto e = f.Entry("192.0.2.1/32");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->list, "grey");
  EXPECT_THAT(e->reporters, ElementsAre("b"));
  EXPECT_EQ(e->node, "b");
  EXPECT_EQ(e->rule, "log:ssh");
  EXPECT_EQ(e->expires, f.In(hours(1)));
}

TEST(StoreTest, ChangesFullAndIncremental) {
  Fixture f;
  f.store.Apply("a", {Block("192.0.2.1"), Block("192.0.2.2")}, {});
  f.store.Apply("b", {Block("192.0.2.3", f.In(hours(1)))}, {});
  struct Case {
    uint64_t since;
    bool full;
    size_t upserts;  // as seen by node c
  };
  const Case cases[] = {{0, true, 3}, {1, false, 2}, {3, false, 0}, {4, true, 3}, {UINT64_MAX, true, 3}};
  for (const Case& c : cases) {
    master::Changes got = f.store.Changes("c", c.since);
    EXPECT_EQ(got.version, 3u);
    EXPECT_EQ(got.full, c.full) << c.since;
    EXPECT_EQ(got.upserts.size(), c.upserts) << c.since;
    EXPECT_TRUE(got.removals.empty());
  }
  // Sorted by version, whatever the subjects' order.
  f.store.Apply("b", {Block("192.0.2.1")}, {});
  master::Changes all = f.store.Changes("c", 0);
  ASSERT_EQ(all.upserts.size(), 3u);
  EXPECT_EQ(all.upserts[0].subject, "192.0.2.2/32");
  EXPECT_EQ(all.upserts[2].subject, "192.0.2.1/32");
  // Expired entries are not handed out even before Expire drops them.
  f.now = f.In(hours(2));
  EXPECT_EQ(f.store.Changes("c", 0).upserts.size(), 2u);
}

TEST(StoreTest, NoNodeGetsBackWhatOnlyItReported) {
  struct Case {
    int min_reports;
    bool b_reports;
    bool to_a, to_b, to_c;
  };
  const Case cases[] = {
      {1, false, false, true, true},
      {1, true, true, true, true},
      {2, false, false, false, false},
      {2, true, true, true, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.min_reports);
    f.store.Apply("a", {Block("192.0.2.1")}, {});
    if (c.b_reports) f.store.Apply("b", {Grey("192.0.2.1")}, {});
    EXPECT_EQ(f.store.Changes("a", 0).upserts.size(), c.to_a ? 1u : 0u) << c.min_reports << c.b_reports;
    EXPECT_EQ(f.store.Changes("b", 0).upserts.size(), c.to_b ? 1u : 0u) << c.min_reports << c.b_reports;
    EXPECT_EQ(f.store.Changes("c", 0).upserts.size(), c.to_c ? 1u : 0u) << c.min_reports << c.b_reports;
  }
}

// A node holds at most its bound of entries: new ones beyond it are
// refused, its refreshes and the other nodes' reports still apply, and an
// entry that leaves (unblock, expiry) makes room again.
TEST(StoreTest, EachNodeHoldsAtMostItsBound) {
  Fixture f;
  f.store.SetBounds(3, kChangesPage);
  ApplyResult r = f.store.Apply("a", {Block("203.0.113.1", f.In(hours(1))), Block("203.0.113.2"), Block("203.0.113.3"),
                                      Block("203.0.113.4"), Block("203.0.113.5")},
                                {});
  EXPECT_EQ(r.accepted, 3);
  EXPECT_EQ(r.over_quota, 2);
  ASSERT_TRUE(r.refused.has_value());
  EXPECT_EQ(r.refused->message(), "odbačeno 2 odluka: čvor već drži najviše 3 odluka");
  EXPECT_FALSE(f.Entry("203.0.113.4/32").has_value());
  // A refresh of what it holds, and another node on the same or new subjects.
  r = f.store.Apply("a", {Block("203.0.113.2", f.In(hours(2)))}, {});
  EXPECT_EQ(r.accepted, 1);
  EXPECT_EQ(r.over_quota, 0);
  r = f.store.Apply("b", {Block("203.0.113.4"), Block("203.0.113.2")}, {});
  EXPECT_EQ(r.accepted, 2);
  // a is not a reporter of 203.0.113.4 yet: that would be a fourth.
  EXPECT_EQ(f.store.Apply("a", {Block("203.0.113.4")}, {}).over_quota, 1);
  // Room again after an unblock and after an expiry.
  f.store.Apply("a", {}, {"203.0.113.3"});
  EXPECT_EQ(f.store.Apply("a", {Block("203.0.113.4")}, {}).accepted, 1);
  f.now = f.In(hours(1) + std::chrono::seconds(1));
  f.store.Expire();
  EXPECT_EQ(f.store.Apply("a", {Block("203.0.113.6")}, {}).accepted, 1);
  EXPECT_EQ(f.store.Apply("a", {Block("203.0.113.7")}, {}).over_quota, 1);
}

// The bound holds across a restart: the counts are rebuilt from the file.
TEST(StoreTest, TheBoundHoldsAfterALoad) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  Fixture f;
  f.store.Apply("a", {Block("203.0.113.1"), Block("203.0.113.2")}, {});
  ASSERT_TRUE(f.store.Save(path).has_value());
  Fixture g;
  g.store.SetBounds(2, kChangesPage);
  ASSERT_TRUE(g.store.Load(path).has_value());
  EXPECT_EQ(g.store.Apply("a", {Block("203.0.113.3")}, {}).over_quota, 1);
  EXPECT_EQ(g.store.Apply("b", {Block("203.0.113.3")}, {}).accepted, 1);
}

// A long answer in pages of the oldest versions first: each page's version
// is its last upsert's, its removals are those up to it, and following the
// pages gives every change exactly once.
TEST(StoreTest, ChangesComeInPages) {
  Fixture f;
  f.store.SetBounds(kMaxPerNode, 4);
  for (int i = 1; i <= 6; ++i) f.store.Apply("a", {Block(fmt::format("203.0.113.{}", i))}, {});  // versions 1-6
  master::Changes c = f.store.Changes("b", 0);
  EXPECT_TRUE(c.full);
  EXPECT_TRUE(c.more);
  ASSERT_EQ(c.upserts.size(), 4u);
  EXPECT_EQ(c.upserts.front().subject, "203.0.113.1/32");
  EXPECT_EQ(c.version, 4u);
  // Changes after the first page: a removal of a subject the page held, a
  // refresh of one it did not.
  f.store.Apply("a", {}, {"203.0.113.2"});                  // version 7
  f.store.Apply("a", {Block("203.0.113.5", f.In(hours(1)))}, {});  // version 8
  c = f.store.Changes("b", 4);
  EXPECT_FALSE(c.full);
  EXPECT_FALSE(c.more);
  std::vector<std::string> subjects;
  for (const master::Shared& s : c.upserts) subjects.push_back(s.subject);
  EXPECT_THAT(subjects, ElementsAre("203.0.113.6/32", "203.0.113.5/32"));
  EXPECT_THAT(c.removals, ElementsAre("203.0.113.2/32"));
  EXPECT_EQ(c.version, 8u);
  // A page cut before a removal leaves it for the next page.
  for (int i = 10; i <= 14; ++i) f.store.Apply("a", {Block(fmt::format("203.0.113.{}", i))}, {});  // 9-13
  f.store.Apply("a", {}, {"203.0.113.1"});  // 14
  c = f.store.Changes("b", 8);
  EXPECT_TRUE(c.more);
  EXPECT_EQ(c.version, 12u);
  EXPECT_TRUE(c.removals.empty());
  c = f.store.Changes("b", 12);
  EXPECT_FALSE(c.more);
  EXPECT_EQ(c.upserts.size(), 1u);
  EXPECT_THAT(c.removals, ElementsAre("203.0.113.1/32"));
  EXPECT_EQ(EncodeChanges(c).find("more"), std::string::npos);
}

TEST(StoreTest, ExpireDropsEndedEntriesWithoutTombstones) {
  Fixture f;
  f.store.Apply("a", {Block("192.0.2.1", f.In(hours(1))), Block("192.0.2.2")}, {});
  f.now = f.In(hours(1));
  f.store.Expire();
  EXPECT_EQ(f.store.Size(), 1u);
  EXPECT_EQ(f.store.Removals(), 0u);
  EXPECT_EQ(f.store.Version(), 2u);
}

TEST(StoreTest, SaveWritesOneCompactPrivateFile) {
  testkit::TempDir dir;
  const std::string path = dir.Path("state/master.json");
  Fixture f;
  f.store.Apply("a", {Block("192.0.2.1", timex::Time::FromUnix(1'900'000'000)), Grey("2001:db8::/48")}, {});
  f.store.Apply("b", {Block("198.51.100.1")}, {"198.51.100.1"});
  ASSERT_TRUE(f.store.Save(path).has_value());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Result<std::string> text = files::Read(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_THAT(*text, testing::HasSubstr("\"2001:db8::/48\":{\"subject\":\"2001:db8::/48\",\"list\":\"grey\","
                                        "\"rule\":\"log:ssh\",\"node\":\"a\",\"reporters\":[\"a\"],"
                                        "\"expires\":\"0001-01-01T00:00:00Z\",\"version\":2}"));
  EXPECT_THAT(*text, testing::HasSubstr("\"removed\":{\"198.51.100.1/32\":{\"version\":4,\"node\":\"b\"}}"));
  EXPECT_THAT(*text, testing::StartsWith("{\"version\":4,"));
  EXPECT_THAT(*text, testing::EndsWith(",\"oldest_removal\":0}"));

  Store back;
  ASSERT_TRUE(back.Load(path).has_value());
  // The counter goes on beyond anything handed out after the save.
  EXPECT_EQ(back.Version(), 4u + kVersionJump);
  master::Changes c = back.Changes("c", 3);
  EXPECT_FALSE(c.full);
  EXPECT_THAT(c.removals, ElementsAre("198.51.100.1/32"));
  master::Changes all = back.Changes("c", 0);
  ASSERT_EQ(all.upserts.size(), 2u);
  EXPECT_EQ(all.upserts[0].subject, "192.0.2.1/32");
  EXPECT_EQ(all.upserts[0].expires, timex::Time::FromUnix(1'900'000'000));
  EXPECT_EQ(all.upserts[1].subject, "2001:db8::/48");
  EXPECT_TRUE(all.upserts[1].expires.IsZero());
  back.Apply("a", {Block("192.0.2.50")}, {});
  EXPECT_EQ(back.Changes("c", 4).upserts.back().version, 5u + kVersionJump);
}

TEST(StoreTest, LoadOfAMissingFileLeavesAnEmptyStore) {
  testkit::TempDir dir;
  Store s;
  ASSERT_TRUE(s.Load(dir.Path("master.json")).has_value());
  EXPECT_EQ(s.Version(), 0u);
  EXPECT_EQ(s.Size(), 0u);
}

TEST(StoreTest, LoadRefusesWhatIsNoStoreAndKeepsItsOwn) {
  const std::string texts[] = {
      "",
      "{\"version\":3,\"entries\":{",
      "[]",
      "{\"version\":\"x\"}",
      "{\"version\":1,\"entries\":{\"10.0.0.0/8\":{\"list\":\"block\"}}}",
      "{\"version\":1,\"entries\":{\"192.0.2.9/24\":{\"list\":\"block\"}}}",
      // So close to the end that the versions after the jump would wrap.
      "{\"version\":18446744073709551615}",
      "{\"version\":18446744065119617024}",
  };
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  for (const std::string& text : texts) {
    std::ofstream(path, std::ios::trunc) << text;
    Fixture f;
    f.store.Apply("a", {Block("192.0.2.1")}, {});
    Result<void> r = f.store.Load(path);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Is(kDamaged)) << text;
    EXPECT_THAT(r.error().message(), testing::StartsWith(path + ": ")) << text;
    EXPECT_EQ(f.store.Version(), 1u);
    EXPECT_EQ(f.store.Size(), 1u);
  }
  // An entry an earlier master kept under a mapped IPv6 key never saw the
  // group's test of its IPv4 form: it is left out, the rest loads.
  std::ofstream(path, std::ios::trunc)
      << "{\"version\":9,\"entries\":{\"::ffff:192.0.2.10/128\":{\"list\":\"block\",\"reporters\":[\"a\"]},"
         "\"203.0.113.5/32\":{\"list\":\"block\",\"reporters\":[\"a\"]}}}";
  {
    Store mapped;
    ASSERT_TRUE(mapped.Load(path).has_value());
    EXPECT_EQ(mapped.Size(), 1u);
    master::Changes c = mapped.Changes("b", 0);
    ASSERT_EQ(c.upserts.size(), 1u);
    EXPECT_EQ(c.upserts[0].subject, "203.0.113.5/32");
  }
  // The highest version still taken leaves a whole jump of room.
  std::ofstream(path, std::ios::trunc) << "{\"version\":18446744065119617023}";
  {
    Store high;
    ASSERT_TRUE(high.Load(path).has_value());
    EXPECT_EQ(high.Version(), 18446744065119617023u + kVersionJump);
  }
  // Members it does not know, and missing or null maps, are fine.
  std::ofstream(path, std::ios::trunc) << "{\"version\":7,\"entries\":null,\"extra\":1}";
  Store s;
  ASSERT_TRUE(s.Load(path).has_value());
  EXPECT_EQ(s.Version(), 7u + kVersionJump);
}

TEST(StoreTest, PruningKeepsTheUpperHalfOfTheTombstones) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  {
    std::string text = "{\"version\":100001,\"entries\":{},\"removed\":{";
    for (uint32_t v = 1; v <= 100001; ++v) {
      if (v > 1) text += ',';
      const uint32_t a = 0x0a000000u + v;
      text += fmt::format("\"{}.{}.{}.{}/32\":{{\"version\":{},\"node\":\"a\"}}", a >> 24, (a >> 16) & 255,
                          (a >> 8) & 255, a & 255, v);
    }
    text += "},\"oldest_removal\":0}";
    std::ofstream(path) << text;
  }
  Fixture f;
  ASSERT_TRUE(f.store.Load(path).has_value());
  f.store.Expire();
  EXPECT_EQ(f.store.Removals(), 50001u);
  EXPECT_TRUE(f.store.Changes("b", 50000).full);
  master::Changes c = f.store.Changes("b", 50001);
  EXPECT_FALSE(c.full);
  EXPECT_EQ(c.removals.size(), 50000u);
  ASSERT_TRUE(f.store.Save(path).has_value());
  EXPECT_THAT(*files::Read(path), testing::EndsWith(",\"oldest_removal\":50001}"));
}

// A full answer in pages is walked to its end while another node's flood
// of unblocks pushes the pruned horizon past the walk's cursor: no page
// comes twice, every entry arrives, and a removal made during the walk of
// an entry an earlier page held comes in a later page. Both a node that
// sends the walk back and one that sends only `since` (an earlier
// release) get there.
TEST(StoreTest, FullWalkAcrossAPrunedHorizon) {
  Fixture f;
  f.store.SetBounds(2 * kMaxPerNode, 10);
  auto subject = [](int i) { return fmt::format("203.0.{}.{}", i / 250, i % 250); };
  for (int i = 1; i <= 30; ++i) f.store.Apply("a", {Block(subject(i))}, {});  // versions 1-30
  struct Walker {
    std::string node;
    bool sends_walk;
    uint64_t since = 0, walk = 0;
    std::set<std::string> got, removed;
    int pages = 0;
    bool done = false;
    // One page; false when it repeats an earlier one or starts over.
    bool Next(Store& store) {
      const master::Changes c = store.Changes(node, since, sends_walk ? walk : 0);
      if (pages > 0 && (c.full || c.version <= since)) return false;
      if (pages == 0 && !c.full) return false;
      ++pages;
      for (const master::Shared& e : c.upserts) got.insert(e.subject);
      for (const std::string& r : c.removals) removed.insert(r);
      since = c.version;
      walk = c.walk;
      done = !c.more;
      return true;
    }
  };
  std::vector<Walker> walkers = {{.node = "b", .sends_walk = true}, {.node = "d", .sends_walk = false}};
  for (Walker& w : walkers) {
    ASSERT_TRUE(w.Next(f.store)) << w.node;
    ASSERT_FALSE(w.done) << w.node;
    EXPECT_NE(w.walk, 0u) << w.node << ": a paged full answer names its walk";
  }
  // Node c reports 100,001 decisions and unblocks them: the pruning moves
  // the oldest tombstone far above every page's cursor.
  std::vector<Decision> flood;
  for (uint32_t v = 0; v <= 100000; ++v) {
    const uint32_t a = 0x0a000000u + v;
    flood.push_back(Block(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)));
  }
  ASSERT_EQ(f.store.Apply("c", flood, {"10.0.0.0/16", "10.1.0.0/16"}).accepted, 100001);
  f.store.Apply("a", {}, {subject(3)});  // page 1 held it
  f.store.Expire();
  ASSERT_EQ(f.store.Removals(), 50001u) << "pruned";
  ASSERT_TRUE(f.store.Changes("e", 10).full) << "a bare cursor below the horizon outside a walk: the table again";
  for (Walker& w : walkers) {
    while (!w.done) ASSERT_TRUE(w.Next(f.store)) << w.node << ": page " << w.pages + 1 << " repeats";
    EXPECT_EQ(w.pages, 3) << w.node;
    EXPECT_EQ(w.got.size(), 30u) << w.node;
    EXPECT_TRUE(w.removed.contains(subject(3) + "/32")) << w.node;
    // The walk's end is an ordinary cursor again.
    const master::Changes next = f.store.Changes(w.node, w.since);
    EXPECT_FALSE(next.full) << w.node;
    EXPECT_TRUE(next.upserts.empty()) << w.node;
  }
}

// A power cut or a kill at any moment of a save leaves the old file or the
// new one, never a part.
TEST(StoreTest, KilledWhileSavingLeavesAWholeStore) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Store s;
      if (!s.Load(path)) _exit(3);
      for (uint32_t i = 0;; ++i) {
        // Each save holds every decision made before it, one version each.
        const uint32_t a = 0x0a000000u + static_cast<uint32_t>(s.Size());
        s.Apply("a", {Block(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255))}, {});
        if (!s.Save(path)) _exit(4);
      }
    }
    ASSERT_TRUE(testkit::WaitFor([&] { return access(path.c_str(), F_OK) == 0; }));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    Store back;
    Result<void> r = back.Load(path);
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().message();
    ASSERT_GT(back.Size(), 0u);
    // Every earlier load jumped the counter once per round; the decisions
    // since then took one version each.
    EXPECT_EQ(back.Version() & (kVersionJump - 1), back.Size()) << "round " << round;
  }
}

}  // namespace
}  // namespace kelbo::masterd

namespace kelbo::masterd {
namespace {

// Everything a node could learn of a store, and its counters: two stores
// that print the same hold the same table.
std::string Dump(Store& s) {
  s.SetBounds(1 << 30, 1 << 30);  // one page
  const master::Changes c = s.Changes("nobody", 0);
  std::string out = fmt::format("version={} size={} removals={}\n", s.Version(), s.Size(), s.Removals());
  for (const master::Shared& e : c.upserts) out += *jsonw::Encode(e) + "\n";
  const master::Changes inc = s.Changes("nobody", 1);
  for (const std::string& r : inc.removals) out += "removed " + r + "\n";
  return out;
}

// What a restart would see: master.json and the journal beside it.
std::string Reloaded(const std::string& path, size_t* dropped = nullptr) {
  Store back;
  Result<void> r = back.Load(path, dropped);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return Dump(back);
}

// Each kind of change reaches the journal before Sync returns, and a load
// of master.json with the journal over it is the store as it was: new
// entries, a second reporter, a grey turned block, unblocks (narrower
// entries included), a subject blocked again after its tombstone, an
// expired entry replaced, a prune.
TEST(StoreJournalTest, ALoadReplaysEveryChange) {
  testkit::TempDir dir;
  const std::string path = dir.Path("state/master.json");
  Fixture f;
  ASSERT_TRUE(f.store.Apply("a", {Block("198.51.100.1", f.In(hours(5)))}, {}).accepted == 1);
  ASSERT_TRUE(f.store.Save(path).has_value()) << "an earlier master.json under the journal";
  ASSERT_TRUE(f.store.StartJournal(path).has_value());
  struct Step {
    std::string node;
    std::vector<Decision> decisions;
    std::vector<std::string> unblocks;
  };
  const std::vector<Step> steps = {
      {"a", {Block("192.0.2.7", f.In(hours(2))), Grey("192.0.2.0/24", f.In(hours(3)))}, {}},
      {"b", {Grey("192.0.2.7", f.In(hours(4))), Block("192.0.2.0/24")}, {}},
      {"a", {Block("2001:db8::1", f.In(hours(1)))}, {"198.51.100.1"}},
      {"b", {}, {"192.0.2.0/24"}},
      {"a", {Block("192.0.2.7", f.In(hours(6)))}, {}},
      {"c", {Block("203.0.113.9", f.In(std::chrono::minutes(1)))}, {}},
  };
  for (const Step& s : steps) f.store.Apply(s.node, s.decisions, s.unblocks);
  f.now = f.In(std::chrono::minutes(2));
  f.store.Apply("d", {Block("203.0.113.9", f.In(hours(1)))}, {});
  ASSERT_TRUE(f.store.Sync().has_value());
  const std::string want = Dump(f.store);
  ASSERT_THAT(want, testing::HasSubstr("removed 192.0.2.0/24"));
  ASSERT_THAT(want, testing::HasSubstr("removed 198.51.100.1/32"));
  ASSERT_THAT(want, testing::Not(testing::HasSubstr("removed 192.0.2.7/32"))) << "blocked again";
  Store back;
  ASSERT_TRUE(back.Load(path).has_value());
  // The version goes on past every one handed out, by the jump.
  EXPECT_EQ(back.Version(), f.store.Version() + kVersionJump);
  std::string got = Dump(back);
  got.replace(0, got.find(' '), fmt::format("version={}", f.store.Version()));
  EXPECT_EQ(got, want);

  // A prune reaches the journal as its horizon.
  std::vector<Decision> many;
  std::vector<std::string> gone;
  for (uint32_t i = 0; i <= kMaxRemovals; ++i) {
    const uint32_t a = 0x0a000000u + i;
    many.push_back(Block(fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)));
  }
  ASSERT_EQ(f.store.Apply("a", many, {"10.0.0.0/16", "10.1.0.0/16"}).accepted, static_cast<int64_t>(many.size()));
  f.store.Expire();
  ASSERT_LT(f.store.Removals(), kMaxRemovals);
  ASSERT_TRUE(f.store.Sync().has_value());
  Store pruned;
  ASSERT_TRUE(pruned.Load(path).has_value());
  EXPECT_EQ(pruned.Removals(), f.store.Removals());
  EXPECT_TRUE(pruned.Changes("e", 10).full) << "the horizon came back with the journal";
}

// A journal whose last record is cut at any byte (a crash in the middle of
// its write) or damaged: a load keeps every record before it and counts
// that one dropped; the journal started again is cut back, so the next
// record starts a line of its own and survives the next load.
TEST(StoreJournalTest, ATornLastRecordIsDroppedAtEveryCut) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  const std::string journal = dir.Path("master.journal");
  std::string before, after;
  {
    Store s;
    ASSERT_TRUE(s.StartJournal(path).has_value());
    s.Apply("a", {Block("192.0.2.1"), Block("192.0.2.2")}, {});
    ASSERT_TRUE(s.Sync().has_value());
    before = Dump(s);
    s.Apply("b", {Block("2001:db8::7")}, {});
    ASSERT_TRUE(s.Sync().has_value());
    after = Dump(s);
  }
  const std::string full = *files::Read(journal);
  ASSERT_EQ(full.back(), '\n');
  const size_t last = full.rfind('\n', full.size() - 2) + 1;
  auto strip = [](std::string d) { return d.substr(d.find(' ')); };  // the version jumps at each load
  {
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << full.substr(0, last);
    size_t dropped = 9;
    EXPECT_EQ(strip(Reloaded(path, &dropped)), strip(before));
    EXPECT_EQ(dropped, 0u);
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << full;
    EXPECT_EQ(strip(Reloaded(path)), strip(after));
  }
  struct Cut {
    std::string name;
    std::string text;
  };
  std::vector<Cut> cuts;
  for (size_t n = last + 1; n < full.size(); ++n) cuts.push_back({"cut at " + std::to_string(n), full.substr(0, n)});
  std::string flipped = full;
  flipped[last + (full.size() - last) / 2] ^= 0x20;
  cuts.push_back({"a damaged byte in the last record", flipped});
  cuts.push_back({"the last record's room full of zeros", full.substr(0, last) + std::string(full.size() - last, '\0')});
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::ofstream(journal, std::ios::trunc | std::ios::binary) << c.text;
    Store s;
    size_t dropped = 0;
    ASSERT_TRUE(s.Load(path, &dropped).has_value());
    ASSERT_EQ(strip(Dump(s)), strip(before));
    ASSERT_EQ(dropped, 1u);
    ASSERT_TRUE(s.StartJournal(path).has_value());
    ASSERT_EQ(files::Read(journal)->substr(0, last), full.substr(0, last));
    ASSERT_EQ(files::Read(journal)->find('\0'), std::string::npos) << "cut back to the last whole record";
    // The next record is whole and read back.
    s.Apply("c", {Block("203.0.113.5")}, {});
    ASSERT_TRUE(s.Sync().has_value());
    size_t again = 9;
    ASSERT_EQ(strip(Reloaded(path, &again)), strip(Dump(s)));
    ASSERT_EQ(again, 0u);
  }
}

// A compaction while reports go on: master.json and the new journal hold
// every report, and a crash between the two renames (the old journal left
// beside the new master.json) loads to the same store.
TEST(StoreJournalTest, CompactionLosesNothingReportedMeanwhile) {
  testkit::TempDir dir;
  const std::string path = dir.Path("master.json");
  const std::string journal = dir.Path("master.journal");
  Store s;
  ASSERT_TRUE(s.StartJournal(path).has_value());
  auto addr = [](uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); };
  std::vector<Decision> batch;
  for (uint32_t i = 0; i < 20000; ++i) batch.push_back(Block(addr(0x0a000000u + i)));
  s.Apply("a", batch, {});
  s.Apply("b", {}, {"10.0.0.0/24"});
  ASSERT_TRUE(s.Sync().has_value());
  ASSERT_TRUE(s.CompactDue(path)) << "the journal outgrew a missing master.json";
  // The old journal as it is when it is replaced: records go on joining it
  // until then.
  ASSERT_EQ(::link(journal.c_str(), dir.Path("old.journal").c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    // Changes the copy may or may not catch: new subjects, and unblocks of
    // subjects both sides of the copy's position.
    for (uint32_t i = 0; !stop.load() || i < 200; ++i) {
      s.Apply("c", {Block(addr(0x0b000000u + i))}, {addr(0x0a000000u + 19999 - i), addr(0x0a000100u + i)});
      ASSERT_TRUE(s.Sync().has_value());
    }
  });
  Result<void> r = s.Compact(path);
  stop = true;
  reporter.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(s.Sync().has_value());
  EXPECT_FALSE(s.CompactDue(path));
  const std::string old_journal = *files::Read(dir.Path("old.journal"));
  const std::string tail = *files::Read(journal);
  EXPECT_LT(tail.size(), old_journal.size() / 10);
  auto strip = [](std::string d) { return d.substr(d.find(' ')); };
  const std::string want = strip(Dump(s));
  EXPECT_EQ(strip(Reloaded(path)), want);
  // The crash between the renames: the new master.json beside the old
  // journal (then, for the records made after the switch, the new one).
  std::ofstream(journal, std::ios::trunc | std::ios::binary) << old_journal << tail;
  EXPECT_EQ(strip(Reloaded(path)), want);
}

}  // namespace
}  // namespace kelbo::masterd
