/*
 * Checks the in-memory backend through its public calls, with a fresh Dry in each test or table
 * row. Table-driven cases cover Apply's list check, order of changes and expiry; the others follow
 * the state through Init, Wipe and the offender queue. The call counts matter too: Init runs Apply
 * inside itself, so the expected numbers include that hidden call. The last test runs four threads
 * against one object and checks the totals after joining them.
 */
#include "fw/dry.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipx/addr.h"

namespace kelbo::fw {
namespace {

using std::chrono::seconds;

// Dereferences the parse result unchecked, so the text must be a valid address or prefix.
ipx::Prefix P(const char* text) { return *ipx::ParsePrefix(text); }
// The braces fill Op by position: removal flag, list, prefix, TTL. The default TTL is zero, which
// means no expiry.
Op Add(const char* list, const char* prefix, std::chrono::nanoseconds ttl = {}) {
  return {false, list, P(prefix), ttl};
}
Op Del(const char* list, const char* prefix) { return {true, list, P(prefix)}; }

TEST(Dry, ApplyCases) {
  struct Member {
    const char* list;
    const char* prefix;
    bool present;
  };
  struct Row {
    const char* name;
    std::vector<Op> before;  // applied first, must succeed
    std::vector<Op> ops;
    std::string err;  // empty: no error
    std::vector<Member> members;
  };
  const std::vector<Row> rows = {
      {"unknown list refused, valid removal still made",
       {Add("block", "192.0.2.1")},
       {Add("blocks", "192.0.2.2"), Del("block", "192.0.2.1")},
       "nepoznata lista blocks",
       {{"block", "192.0.2.1", false}, {"block", "192.0.2.2", false},
        {"blocks", "192.0.2.2", false}}},
      {"unknown lists joined one per line in order",
       {},
       {Add("x", "192.0.2.1"), Add("grey", "192.0.2.3"), Del("allow", "192.0.2.4")},
       "nepoznata lista x\nnepoznata lista allow",
       {{"grey", "192.0.2.3", true}}},
      {"removing an absent element is fine", {}, {Del("passed", "2001:db8::1")}, "",
       {{"passed", "2001:db8::1", false}}},
      {"add then remove in one call leaves nothing",
       {},
       {Add("grey", "2001:db8::/64", seconds(60)), Del("grey", "2001:db8::/64")},
       "",
       {{"grey", "2001:db8::/64", false}}},
      {"remove then add leaves the element",
       {Add("block", "192.0.2.5")},
       {Del("block", "192.0.2.5"), Add("block", "192.0.2.5")},
       "",
       {{"block", "192.0.2.5", true}}},
      {"lists are separate and prefixes exact",
       {},
       {Add("block", "10.0.0.0/8")},
       "",
       {{"block", "10.0.0.0/8", true}, {"block", "10.0.0.1", false},
        {"grey", "10.0.0.0/8", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dry dry;
    // Runs even when before is empty, so each row makes exactly two Apply calls; the count checked
    // at the end of the loop relies on it.
    ASSERT_TRUE(dry.Apply(row.before).has_value());
    auto r = dry.Apply(row.ops);
    EXPECT_EQ(r ? "" : r.error().message(), row.err);
    for (const Member& m : row.members) {
      EXPECT_EQ(dry.Has(m.list, P(m.prefix)), m.present) << m.list << " " << m.prefix;
    }
    EXPECT_EQ(dry.calls(), 2);
  }
}

// Adds one prefix once per TTL and looks at the expiry left by the last addition. For the TTLs
// 3600 s and 60 s the second call overwrites the first, so 60 s is expected, not the longer time.
TEST(Dry, ExpiryOfRepeatedAdditions) {
  struct Row {
    const char* name;
    std::vector<std::chrono::nanoseconds> ttls;  // additions of one prefix, in order
    std::chrono::nanoseconds want;              // 0: no expiry
  };
  const std::vector<Row> rows = {
      {"60 s then 0 leaves no expiry", {seconds(60), seconds(0)}, seconds(0)},
      {"0 then 60 s gets the expiry", {seconds(0), seconds(60)}, seconds(60)},
      {"later time-out replaces earlier", {seconds(3600), seconds(60)}, seconds(60)},
      {"negative means none", {seconds(-5)}, seconds(0)},
      {"below a second kept exactly", {std::chrono::milliseconds(400)},
       std::chrono::milliseconds(400)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dry dry;
    // Apply reads the clock itself, so the exact expiry is unknown here. Readings before and after
    // the calls bracket it: with want = 60 s it must lie between before + 60 s and after + 60 s.
    const timex::Time before = timex::Time::Now();
    for (auto ttl : row.ttls) ASSERT_TRUE(dry.Apply({Add("block", "192.0.2.1", ttl)}).has_value());
    const timex::Time after = timex::Time::Now();
    // entries() returns a copy, so indexing it with [] cannot add a list to the backend; at()
    // throws if the prefix is missing.
    timex::Time expiry = dry.entries()["block"].at(P("192.0.2.1"));
    if (row.want == seconds(0)) {
      EXPECT_TRUE(expiry.IsZero());
    } else {
      EXPECT_GE(expiry, before.Add(row.want));
      EXPECT_LE(expiry, after.Add(row.want));
    }
  }
}

TEST(Dry, StartsWithThreeEmptyTimedLists) {
  Dry dry;
  auto entries = dry.entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const char* list : {"block", "grey", "passed"}) {
    ASSERT_TRUE(entries.contains(list)) << list;
    EXPECT_TRUE(entries[list].empty()) << list;
  }
  EXPECT_TRUE(*dry.Exists());
  EXPECT_TRUE(dry.StaticList("allow").empty());
}

TEST(Dry, InitReplacesEverythingAndLoadsEntries) {
  Dry dry;
  // Content from before Init in three places: a timed element, a static list and a port. Each must
  // be gone or replaced afterwards.
  ASSERT_TRUE(dry.Apply({Add("block", "203.0.113.1")}).has_value());
  ASSERT_TRUE(dry.SetStatic("proxy", {P("203.0.113.0/24")}).has_value());
  ASSERT_TRUE(dry.SetOpenPorts({22}).has_value());

  Spec spec;
  spec.Enforce = true;
  spec.Static["allow"] = {P("198.51.100.0/24"), P("198.51.100.7")};
  spec.Entries = {Add("block", "192.0.2.1"), Add("passed", "2001:db8::9", seconds(30))};
  spec.Net = NetSpec{};
  spec.Net->OpenPorts = {80, 443};
  auto warnings = dry.Init(spec);
  ASSERT_TRUE(warnings.has_value());
  EXPECT_TRUE(warnings->empty());

  EXPECT_FALSE(dry.Has("block", P("203.0.113.1")));
  EXPECT_TRUE(dry.Has("block", P("192.0.2.1")));
  EXPECT_TRUE(dry.Has("passed", P("2001:db8::9")));
  EXPECT_TRUE(dry.StaticList("proxy").empty());
  // The single address inside the /24 is still listed, since static lists are stored without
  // merging.
  EXPECT_EQ(dry.StaticList("allow"), (std::vector{P("198.51.100.0/24"), P("198.51.100.7")}));
  EXPECT_EQ(dry.open_ports(), (std::vector<int>{80, 443}));
  EXPECT_TRUE(dry.spec().Enforce);
  EXPECT_EQ(dry.spec().Entries, spec.Entries);
  EXPECT_EQ(dry.inits(), 1);
  EXPECT_EQ(dry.calls(), 2);  // our Apply and the one inside Init

  // Without network protection there are no open ports.
  ASSERT_TRUE(dry.Init(Spec{}).has_value());
  // The Spec has no Net, so the ports 80 and 443 of the previous Init are dropped rather than
  // kept.
  EXPECT_TRUE(dry.open_ports().empty());
  EXPECT_FALSE(dry.Has("block", P("192.0.2.1")));
  EXPECT_EQ(dry.inits(), 2);
  // Init calls Apply even with no entries, so the count goes from 2 to 3.
  EXPECT_EQ(dry.calls(), 3);
}

TEST(Dry, InitReportsRefusedEntriesAndKeepsTheRest) {
  Dry dry;
  Spec spec;
  spec.Entries = {Add("bogus", "192.0.2.1"), Add("grey", "192.0.2.2")};
  // An error from Init does not undo it: the state was replaced and counted before Apply ran, and
  // Apply goes on past the refused element.
  auto r = dry.Init(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "nepoznata lista bogus");
  EXPECT_TRUE(dry.Has("grey", P("192.0.2.2")));
  EXPECT_EQ(dry.inits(), 1);
}

TEST(Dry, WipeLosesTableUntilNextInit) {
  Dry dry;
  Spec spec;
  spec.Static["allow"] = {P("198.51.100.0/24")};
  spec.Entries = {Add("block", "192.0.2.1")};
  spec.Net = NetSpec{};
  spec.Net->OpenPorts = {22};
  ASSERT_TRUE(dry.Init(spec).has_value());

  // Wipe leaves the stored Spec alone, which is what lets the test restore the table from
  // dry.spec() further down.
  dry.Wipe();
  EXPECT_FALSE(*dry.Exists());
  EXPECT_FALSE(dry.Has("block", P("192.0.2.1")));
  EXPECT_TRUE(dry.StaticList("allow").empty());
  EXPECT_EQ(dry.open_ports(), std::vector<int>{22});  // kept, as are the counts
  EXPECT_EQ(dry.inits(), 1);
  // Changes still land in the (new, empty) lists.
  ASSERT_TRUE(dry.Apply({Add("grey", "192.0.2.9")}).has_value());
  EXPECT_TRUE(dry.Has("grey", P("192.0.2.9")));

  ASSERT_TRUE(dry.Init(dry.spec()).has_value());
  EXPECT_TRUE(*dry.Exists());
  EXPECT_TRUE(dry.Has("block", P("192.0.2.1")));
  // The element added after the wipe was never part of the Spec, so the new Init drops it.
  EXPECT_FALSE(dry.Has("grey", P("192.0.2.9")));
  EXPECT_EQ(dry.StaticList("allow"), std::vector{P("198.51.100.0/24")});
}

TEST(Dry, OffendersAreReadOnce) {
  Dry dry;
  auto a = ipx::Addr::V4(0xc0000201);
  auto b = *ipx::ParseAddr("2001:db8::5");
  dry.AddOffender("net_syn", a);
  dry.AddOffender("net_syn", b);
  dry.AddOffender("net_scan", a);

  // Starts with a leftover key to show that Offenders replaces the caller's map instead of adding
  // to it.
  OffenderMap got{{"stale", {a}}};
  ASSERT_TRUE(dry.Offenders(&got).has_value());
  // Within a list the addresses keep the order in which they were added.
  EXPECT_EQ(got, (OffenderMap{{"net_scan", {a}}, {"net_syn", {a, b}}}));
  ASSERT_TRUE(dry.Offenders(&got).has_value());
  // The second read finds the queue empty and also clears what the first one left in got.
  EXPECT_TRUE(got.empty());

  dry.AddOffender("net_conn", b);
  ASSERT_TRUE(dry.Offenders(&got).has_value());
  EXPECT_EQ(got, (OffenderMap{{"net_conn", {b}}}));
}

TEST(Dry, RemoveAndCountersTouchNothing) {
  Dry dry;
  ASSERT_TRUE(dry.Apply({Add("block", "192.0.2.1")}).has_value());
  ASSERT_TRUE(dry.SetStatic("allow", {P("10.0.0.0/8")}).has_value());
  ASSERT_TRUE(dry.Remove().has_value());
  // Called twice, as a repeated removal must succeed as well.
  ASSERT_TRUE(dry.Remove().has_value());
  EXPECT_TRUE(dry.Has("block", P("192.0.2.1")));
  EXPECT_EQ(dry.StaticList("allow"), std::vector{P("10.0.0.0/8")});
  EXPECT_TRUE(*dry.Exists());
  auto counters = dry.Counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_TRUE(counters->empty());
}

TEST(Dry, SetStaticStoresAnyNameUnchanged) {
  Dry dry;
  // Overlapping and duplicate members stay: nothing is compacted.
  std::vector<ipx::Prefix> list = {P("10.0.0.0/8"), P("10.1.0.0/16"), P("10.0.0.0/8")};
  ASSERT_TRUE(dry.SetStatic("whatever", list).has_value());
  EXPECT_EQ(dry.StaticList("whatever"), list);
  // Setting an empty list replaces the three members; StaticList gives the same answer for an
  // empty list as for an unknown name.
  ASSERT_TRUE(dry.SetStatic("whatever", {}).has_value());
  EXPECT_TRUE(dry.StaticList("whatever").empty());
  ASSERT_TRUE(dry.SetOpenPorts({443, 22, 443}).has_value());
  EXPECT_EQ(dry.open_ports(), (std::vector<int>{443, 22, 443}));
}

TEST(Dry, ServesSeveralThreadsAtOnce) {
  // The engine, the batcher and the guard call one backend at the same
  // time; run under ThreadSanitizer this shows the state is guarded.
  Dry dry;
  constexpr uint32_t kEach = 500;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        // The thread number goes above the low 16 bits and i stays below 500, so no two threads
        // share an address: t = 2 and i = 5 give 131077, or 0.2.0.5.
        auto p = ipx::Prefix::Single(ipx::Addr::V4(t << 16 | i));
        ASSERT_TRUE(dry.Apply({{false, "block", p, seconds(60)}}).has_value());
        EXPECT_TRUE(dry.Has("block", p));
        dry.AddOffender("net_conn", p.addr());
      }
    });
  }
  // A fourth thread reads and replaces other parts of the state meanwhile. It alone writes
  // "allow", so the list cannot be empty between its own two calls.
  threads.emplace_back([&] {
    OffenderMap got;
    for (uint32_t i = 0; i < kEach; ++i) {
      ASSERT_TRUE(dry.SetStatic("allow", {P("10.0.0.0/8")}).has_value());
      ASSERT_TRUE(dry.Offenders(&got).has_value());
      EXPECT_FALSE(dry.StaticList("allow").empty());
      (void)dry.entries();
    }
  });
  for (auto& th : threads) th.join();
  // Three threads with 500 distinct addresses each leave 1500 elements. SetStatic and Offenders do
  // not count as calls, so the Apply count is 1500 too.
  EXPECT_EQ(dry.entries()["block"].size(), 3 * kEach);
  EXPECT_EQ(dry.calls(), 3 * kEach);
}

}  // namespace
}  // namespace kelbo::fw
