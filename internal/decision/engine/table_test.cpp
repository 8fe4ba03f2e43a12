// The entries table's address index and status counts against a walk of
// every entry.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "engine/internal.h"
#include "engine/table.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::P;

// Puts the same question to the table's calls and to a plain loop over its entries, and requires
// equal answers. Fixed rows pin down the edges of address ranges, a short case has the callback
// refuse some entries, and a long seeded run mixes the changing calls while a clock moves forward.
// Prefixes are compared as sorted text, so the order in which the table hands entries out does not
// matter.
const timex::Time kT0 = timex::Time::FromUnixNanos(1'800'000'000'000'000'000);

// With expires left at its default the entry counts as active: the refusal test below expects two
// such blocks at kT0.
Entry Made(const ipx::Prefix& p, report::List list = report::List::block, timex::Time expires = {}) {
  Entry e;
  e.subject = p;
  e.list = list;
  e.source = "log";
  e.enforced = true;
  e.created = kT0;
  e.expires = expires;
  return e;
}

std::vector<std::string> Texts(std::vector<ipx::Prefix> ps) {
  std::vector<std::string> out;
  for (const ipx::Prefix& p : ps) out.push_back(ipx::String(p));
  std::sort(out.begin(), out.end());
  return out;
}

// What the walk of every entry finds inside p.
std::vector<ipx::Prefix> Walk(const EntryTable& t, const ipx::Prefix& p) {
  std::vector<ipx::Prefix> out;
  for (const auto& [q, e] : t) {
    if (PrefixContains(p, q)) out.push_back(q);
  }
  return out;
}

TEST(EntryTableTest, EraseInsideTakesExactlyTheEntriesInside) {
  struct Row {
    const char* name;
    // Distinct within a row, since the size check subtracts from this list's length.
    std::vector<const char*> entries;
    const char* subject;
    // In any order, but spelled as ipx::String prints them: a single address has no /32 or /128.
    std::vector<const char*> want;
  };
  // Most rows place entries just inside and just outside a range. 2001:db8::/56 leaves eight bits
  // of the fourth group free, so ff is inside and 100 is not. In the mixed-family row, ::a01:5
  // ends in the same 32 bits as 10.1.0.5.
  const std::vector<Row> rows = {
      {"v4 /32 inside a /16", {"10.1.2.3", "10.2.0.1"}, "10.1.0.0/16", {"10.1.2.3"}},
      {"v4 /16 over /24 entries and itself",
       {"10.1.0.0/16", "10.1.5.0/24", "10.1.255.0/24", "10.0.255.0/24", "10.2.0.0/24"},
       "10.1.0.0/16",
       {"10.1.0.0/16", "10.1.255.0/24", "10.1.5.0/24"}},
      {"v4 range ends", {"10.0.255.255", "10.1.0.0", "10.1.255.255", "10.2.0.0"}, "10.1.0.0/16",
       {"10.1.0.0", "10.1.255.255"}},
      {"v4 wider entry at the same address stays", {"10.0.0.0/8", "10.1.0.0/16", "10.1.0.0/24"}, "10.1.0.0/16",
       {"10.1.0.0/16", "10.1.0.0/24"}},
      {"v4 /32 subject: only itself", {"10.1.2.3", "10.1.2.4", "10.1.2.0/24"}, "10.1.2.3", {"10.1.2.3"}},
      {"v4 /24 with no longer entry in the family", {"10.1.2.0/24", "10.0.0.0/8", "2001:db8::/64"}, "10.1.2.0/24",
       {"10.1.2.0/24"}},
      {"v4 /0 takes every v4 and no v6", {"0.0.0.0/0", "255.255.255.255", "1.2.3.4", "::/0", "2001:db8::/64"},
       "0.0.0.0/0", {"0.0.0.0/0", "1.2.3.4", "255.255.255.255"}},
      {"v6 /64 subjects inside a /48",
       {"2001:db8:1::/64", "2001:db8:1:ffff::/64", "2001:db8:1:5::1", "2001:db8:0:ffff::/64", "2001:db8:2::/64",
        "2001:db8::/32"},
       "2001:db8:1::/48", {"2001:db8:1:5::1", "2001:db8:1:ffff::/64", "2001:db8:1::/64"}},
      {"v6 /64 subject over its /128s", {"2001:db8::/64", "2001:db8::1", "2001:db8::ffff:ffff:ffff:ffff", "2001:db8:0:1::"},
       "2001:db8::/64", {"2001:db8::/64", "2001:db8::1", "2001:db8::ffff:ffff:ffff:ffff"}},
      {"v6 /56 ends across the low word", {"2001:db8:0:ff::/64", "2001:db8:0:100::/64", "2001:db8::/64"},
       "2001:db8::/56", {"2001:db8:0:ff::/64", "2001:db8::/64"}},
      {"v6 /0 takes every v6 and no v4", {"::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", "10.0.0.0/8"},
       "::/0", {"::", "::/0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"v6 single address", {"2001:db8::1", "2001:db8::2", "2001:db8::/64"}, "2001:db8::1", {"2001:db8::1"}},
      {"v4 and v6 of the same bits do not mix", {"::a01:0/112", "::a01:5", "10.1.0.5"}, "10.1.0.0/16",
       {"10.1.0.5"}},
      {"nothing inside", {"10.1.0.0/16"}, "10.2.0.0/16", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntryTable t;
    for (const char* e : row.entries) t.Put(Made(P(e)));
    const ipx::Prefix p = P(row.subject);
    // Taken before EraseInside, which removes the very entries to compare.
    const std::vector<std::string> walked = Texts(Walk(t, p));
    std::vector<ipx::Prefix> seen;
    t.EraseInside(p, [&](const Entry& e) {
      seen.push_back(e.subject);
      return true;
    });
    std::vector<std::string> want(row.want.begin(), row.want.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Texts(seen), want);
    EXPECT_EQ(walked, want);  // the case itself is right
    // Catches an entry outside p that was dropped without being shown to the callback.
    EXPECT_EQ(t.size(), row.entries.size() - want.size());
    EXPECT_TRUE(Walk(t, p).empty());
    // What stays is still found by the index.
    for (const auto& [q, e] : t) {
      size_t n = 0;
      t.EraseInside(q, [&](const Entry& f) {
        // Narrower entries inside q are offered too, so only q itself is counted.
        n += f.subject == q ? 1 : 0;
        // Refusing keeps the table unchanged while the outer loop is still iterating over it.
        return false;
      });
      EXPECT_EQ(n, 1u) << ipx::String(q);
    }
  }
}

TEST(EntryTableTest, EraseInsideLeavesWhatPickRefuses) {
  EntryTable t;
  t.Put(Made(P("10.1.0.1"), report::List::block));
  t.Put(Made(P("10.1.0.2"), report::List::grey));
  t.Put(Made(P("10.1.0.3"), report::List::block));
  // All three lie inside the /24; only the grey one is accepted, and its count must fall with it.
  t.EraseInside(P("10.1.0.0/24"), [](const Entry& e) { return e.list == report::List::grey; });
  EXPECT_EQ(Texts(Walk(t, P("0.0.0.0/0"))), (std::vector<std::string>{"10.1.0.1", "10.1.0.3"}));
  EXPECT_EQ(t.CountsAt(kT0).grey, 0);
  EXPECT_EQ(t.CountsAt(kT0).block, 2);
}

EntryCounts Walked(const EntryTable& t, timex::Time now) {
  EntryCounts c;
  for (const auto& [p, e] : t) {
    // Entries that have ended but are still in the table do not count.
    if (e.ActiveAt(now)) c.Add(e, +1);
  }
  return c;
}

std::string Show(const EntryCounts& c) {
  return fmt::format("block={} grey={} enforced={} log_only={} proxied={} shared={}", c.block, c.grey, c.enforced,
                     c.log_only, c.proxied, c.shared);
}

// Random changes through every call that changes the table, in a small
// space of subjects so that they replace, contain and end each other; after
// each, the kept counts and the index agree with a walk.
TEST(EntryTableTest, CountsAndIndexFollowRandomChanges) {
  // The fixed seed repeats the run, so a failing step can be reached again.
  std::mt19937_64 rng(20261218);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  auto subject = [&]() {
    if (pick(3) == 0) {
      const int bits = std::vector<int>{48, 56, 64, 128}[pick(4)];
      // Masked makes equal ranges equal keys: at /56 the pick(2) bit is cut off, leaving four
      // possible subjects.
      return ipx::Prefix(ipx::Addr::V6(0x20010db800000000ull | pick(4) << 8 | pick(2), pick(3)), bits).Masked();
    }
    const int bits = std::vector<int>{16, 24, 30, 32, 32, 32}[pick(6)];
    return ipx::Prefix(ipx::Addr::V4(0x0A000000u | static_cast<uint32_t>(pick(4) << 16 | pick(8) << 8 | pick(8))),
                       bits)
        .Masked();
  };
  EntryTable t;
  timex::Time now = kT0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {
        // The clock gains about 0.3 seconds a step on average, so an expiry at most 30 seconds
        // ahead passes within some hundred steps.
        Entry e = Made(subject(), pick(2) ? report::List::block : report::List::grey,
                       pick(3) ? now.Add(std::chrono::seconds(1 + pick(30))) : timex::Time{});
        e.enforced = pick(2);
        e.proxied = pick(4) == 0;
        if (pick(5) == 0) e.source = "shared";
        t.Put(std::move(e));
        break;
      }
      case 3: {
        auto it = t.find(subject());
        if (it != t.end()) {
          // Changes fields the counts depend on, so the entry's old share must be taken out and
          // its new one added.
          t.Update(it, [&](Entry& e) {
            e.enforced = !e.enforced;
            e.proxied = pick(2);
            e.list = pick(2) ? report::List::block : report::List::grey;
          });
        }
        break;
      }
      case 4: {
        auto it = t.find(subject());
        if (it != t.end()) t.erase(it);
        break;
      }
      case 5: {
        const ipx::Prefix p = subject();
        std::vector<ipx::Prefix> want = Walk(t, p);
        std::vector<ipx::Prefix> seen;
        // Half the time every entry is refused, and the table must stay as it was.
        const bool take = pick(2);
        t.EraseInside(p, [&](const Entry& e) {
          seen.push_back(e.subject);
          return take;
        });
        ASSERT_EQ(Texts(seen), Texts(want)) << ipx::String(p);
        // Walks again because want predates the erase: after a taking pass nothing may be left
        // inside p.
        ASSERT_EQ(t.AnyInside(p, [](const Entry&) { return true; }), !Walk(t, p).empty()) << ipx::String(p);
        break;
      }
      case 6:
      case 7:
        now = now.Add(std::chrono::seconds(pick(4)));
        break;
      case 8:
        // A failed ASSERT here leaves only the callback; the failure is recorded and the run goes
        // on.
        t.EraseEnded(now, [&](const Entry& e) { ASSERT_FALSE(e.ActiveAt(now)); });
        break;
      case 9:
        // About once in 2,000 steps, so the table has time to fill up between clears.
        if (pick(200) == 0) t.clear();
        break;
    }
    // Checked even after steps that only move the clock, when entries end without any call
    // changing the table.
    const EntryCounts want = Walked(t, now);
    ASSERT_EQ(t.CountsAt(now), want) << "kept " << Show(t.CountsAt(now)) << " walked " << Show(want);
  }
}

}  // namespace
}  // namespace kelbo::engine
