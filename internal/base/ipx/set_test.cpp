/*
 * Tests Compact on short hand-written lists, Set and the free functions on known answers, and then
 * Set's binary searches and bucket index against a linear scan on random data. Prefixes go in
 * through P and are compared as text through Texts, so a failure prints something readable. The
 * random test scans the set's own members, so it takes Compact's output as given and checks only
 * the look-ups.
 */
#include "ipx/set.h"

#include <random>

#include <gtest/gtest.h>

namespace kelbo::ipx {
namespace {

Prefix P(std::string_view s) {
  auto p = ParsePrefix(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p.value_or(Prefix());
}
Addr A(std::string_view s) { return ParseAddr(s).value(); }

std::vector<std::string> Texts(const std::vector<Prefix>& list) {
  std::vector<std::string> out;
  for (const Prefix& p : list) out.push_back(p.String());
  return out;
}

TEST(Compact, DropsInvalidNestedAndDuplicates) {
  std::vector<Prefix> in = {P("10.1.0.0/16"), P("10.0.0.0/8"), P("10.0.0.0/8"), Prefix(),
                            P("2001:db8::/32"), P("192.0.2.0/24")};
  EXPECT_EQ(Texts(Compact(in)),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32"}));
  // Adjacent halves stay two members; mapped IPv6 sorts among IPv6 and does
  // not absorb its IPv4 twin.
  Prefix mapped(Addr::V6(0, 0x0000ffff0a000000ULL), 104);
  EXPECT_EQ(Texts(Compact({P("10.0.0.128/25"), P("10.0.0.0/25"), mapped, P("10.0.0.0/8"),
                           P("2001:db8::1")})),
            (std::vector<std::string>{"10.0.0.0/8", "::ffff:10.0.0.0/104", "2001:db8::1/128"}));
  // Unmasked input is masked before sorting.
  EXPECT_EQ(Texts(Compact({Prefix(A("10.1.2.3"), 8), P("10.200.0.0/16")})),
            (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(Compact({}).empty());
}

// Sorted input takes the walk that returns a compacted list as it is; what
// is sorted but not compacted still is compacted.
TEST(Compact, SortedInputIsCompactedToo) {
  struct Case {
    const char* name;
    std::vector<Prefix> in;
    std::vector<std::string> want;
  };
  // Each row after the first leaves the one-walk check by another condition: the nested prefix by
  // the containment test, the duplicate because neither copy sorts before the other, then the
  // mask, the validity and the family order.
  const std::vector<Case> cases = {
      {"compacted", {P("10.0.0.0/25"), P("10.0.0.128/25"), P("192.0.2.0/24"), P("2001:db8::/32")},
       {"10.0.0.0/25", "10.0.0.128/25", "192.0.2.0/24", "2001:db8::/32"}},
      {"nested after its network", {P("10.0.0.0/8"), P("10.1.0.0/16"), P("192.0.2.0/24")}, {"10.0.0.0/8", "192.0.2.0/24"}},
      {"a duplicate", {P("10.0.0.0/8"), P("10.0.0.0/8")}, {"10.0.0.0/8"}},
      {"unmasked", {P("10.0.0.0/8"), Prefix(A("192.0.2.7"), 24)}, {"10.0.0.0/8", "192.0.2.0/24"}},
      {"invalid last", {P("10.0.0.0/8"), Prefix()}, {"10.0.0.0/8"}},
      {"the families out of order", {P("2001:db8::/32"), P("10.0.0.0/8")}, {"10.0.0.0/8", "2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Prefix> once = Compact(c.in);
    EXPECT_EQ(Texts(once), c.want);
    // The second pass gets a compacted list, so it takes the early return and must change nothing.
    EXPECT_EQ(Compact(once), once);
  }
}

TEST(Set, Queries) {
  SetPtr s = NewSet({P("10.0.0.0/8"), P("192.0.2.0/24"), P("2001:db8::/32"), P("203.0.113.7")});
  struct Row {
    std::string what;
    bool contains_prefix, overlaps;
  };
  const std::vector<Row> rows = {
      {"10.1.0.0/16", true, true},      {"0.0.0.0/0", false, true},
      {"10.0.0.0/8", true, true},       {"10.0.0.0/7", false, true},
      {"11.0.0.0/8", false, false},     {"192.0.2.128/25", true, true},
      {"192.0.3.0/24", false, false},   {"203.0.113.7", true, true},
      {"203.0.113.0/24", false, true},  {"203.0.113.8", false, false},
      {"2001:db8:1::/48", true, true},  {"2001::/16", false, true},
      {"::/0", false, true},            {"2001:db9::/32", false, false},
      {"255.255.255.255", false, false}, {"0.0.0.0", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(s->ContainsPrefix(P(r.what)), r.contains_prefix);
    EXPECT_EQ(s->Overlaps(P(r.what)), r.overlaps);
  }
  EXPECT_TRUE(s->ContainsAddr(A("10.9.8.7")));
  EXPECT_TRUE(s->ContainsAddr(A("2001:db8::99")));
  EXPECT_FALSE(s->ContainsAddr(A("2001:db9::1")));
  // Mapped or zoned addresses are not found unless unmapped / unzoned.
  EXPECT_FALSE(s->ContainsAddr(Addr::V6(0, 0x0000ffff0a000001ULL)));
  EXPECT_TRUE(s->ContainsAddr(Addr::V6(0, 0x0000ffff0a000001ULL).Unmap()));
  // By its bits this address lies in 2001:db8::/32; the zone alone keeps it out.
  EXPECT_FALSE(s->ContainsAddr(Addr::V6(0x20010db800000000ULL, 1, "eth0")));
  EXPECT_FALSE(s->ContainsAddr(Addr()));
  EXPECT_FALSE(s->Overlaps(Prefix()));
  EXPECT_EQ(s->Len(), 4u);
  EXPECT_EQ(Texts(s->Prefixes()), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24",
                                                           "203.0.113.7/32", "2001:db8::/32"}));
}

TEST(Set, EdgesOfTheAddressSpace) {
  // The last address of a /0 is all ones in both families, so the highest address must still count
  // as inside.
  SetPtr all = NewSet({P("0.0.0.0/0"), P("::/0")});
  EXPECT_TRUE(all->ContainsAddr(A("255.255.255.255")));
  EXPECT_TRUE(all->ContainsAddr(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(all->ContainsPrefix(P("::/0")));
  SetPtr top = NewSet({P("255.255.255.255"), P("ffff:ffff:ffff:ffff::/64")});
  EXPECT_TRUE(top->ContainsAddr(A("255.255.255.255")));
  EXPECT_FALSE(top->ContainsAddr(A("255.255.255.254")));
  EXPECT_TRUE(top->ContainsAddr(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(top->Overlaps(P("255.0.0.0/8")));
  EXPECT_TRUE(top->Overlaps(P("ffff::/16")));
}

TEST(Set, AbsentSetIsEmpty) {
  SetPtr none;
  EXPECT_FALSE(ContainsAddr(none, A("10.0.0.1")));
  EXPECT_FALSE(ContainsPrefix(none, P("10.0.0.0/8")));
  EXPECT_FALSE(Overlaps(none, P("0.0.0.0/0")));
  EXPECT_EQ(Len(none), 0u);
  EXPECT_TRUE(Prefixes(none).empty());
}

// The binary searches must agree with the plain definition (a linear scan
// over the compacted members) on random sets and probes, including probes
// at and around member boundaries.
// Small rounds search linearly; large ones go through the bucket index, some
// with every member inside one network (10.0.0.0/8, 2001:db8::/32) so that
// probes also fall outside the bits all members share.
TEST(Set, AgreesWithLinearScan) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 30; ++round) {
    // Index::Build makes no index below 64 members, so rounds of 40 inputs search the whole array.
    // With 600 inputs each family gets about 300 before nesting drops some. The rounds cycle
    // through small, large and spread out, and large and clustered.
    const int count = round % 3 == 0 ? 40 : 600;
    const bool clustered = round % 3 == 2;
    std::vector<Prefix> in;
    for (int i = 0; i < count; ++i) {
      // Few distinct bits so that members nest and touch often; rare short
      // prefixes swallow their neighbours.
      bool rare = rng() % 20 == 0;
      if (rng() % 2) {
        // The clustered mask leaves the top byte at 10, so all IPv4 members share at least 8
        // leading bits and the index has bits to skip.
        uint32_t a = clustered ? 0x0a000000U | (static_cast<uint32_t>(rng()) & 0x00fff0ffU)
                               : static_cast<uint32_t>(rng()) & 0xff0f0f0fU;
        int low = clustered ? (rare ? 12 : 20) : (rare ? 8 : 16);
        in.emplace_back(Addr::V4(a), low + static_cast<int>(rng() % static_cast<uint64_t>(33 - low)));
      } else {
        // Only 16 bits of a spread-out hi vary, and 24 of a clustered one, so members often share
        // their first 64 bits and the search has to tell them apart by lo.
        uint64_t hi = clustered ? 0x20010db800000000ULL | (rng() & 0xffff00ffULL)
                                : rng() & 0xff000000000000ffULL;
        uint64_t lo = rng() & 0xf0000000000000ffULL;
        int low = clustered ? (rare ? 40 : 56) : (rare ? 16 : 48);
        in.emplace_back(Addr::V6(hi, lo), low + static_cast<int>(rng() % static_cast<uint64_t>(129 - low)));
      }
    }
    Set s(in);
    if (count > 1000) {
      ASSERT_GT(s.Len(), 128u);
    }
    std::vector<Prefix> members = s.Prefixes();
    std::vector<Prefix> probes;
    for (const Prefix& m : members) {
      probes.push_back(m);
      Addr first = m.addr();
      probes.emplace_back(first, first.BitLen());
      if (m.is4()) {
        // The constant is 64 bits wide, so a /32 can shift by 32 and get 0, which makes the last
        // address the first one; a 32-bit shift by 32 would be undefined.
        uint32_t last = first.v4() | static_cast<uint32_t>(0xffffffffULL >> m.bits());
        probes.push_back(Prefix::Single(Addr::V4(last)));
        probes.push_back(Prefix::Single(Addr::V4(last + 1)));
        probes.push_back(Prefix::Single(Addr::V4(first.v4() - 1)));
      }
    }
    for (int i = 0; i < 200; ++i) {
      // In clustered rounds odd turns probe inside the shared network, and even turns fall through
      // to the spread-out probes, which mostly miss it and take the index's path for addresses
      // outside the shared bits.
      if (clustered && i % 2) {
        uint64_t hi = 0x20010db800000000ULL | (rng() & 0xffff00ffULL);
        probes.push_back(Prefix::Single(Addr::V4(0x0a000000U | (static_cast<uint32_t>(rng()) & 0x00fff0ffU))));
        probes.push_back(Prefix(Addr::V6(hi, rng() & 0xf0000000000000ffULL), static_cast<int>(rng() % 129)));
      } else if (rng() % 2)
        probes.emplace_back(Addr::V4(static_cast<uint32_t>(rng()) & 0xff0f0f0fU), static_cast<int>(rng() % 33));
      else
        probes.emplace_back(Addr::V6(rng() & 0xff000000000000ffULL, rng() & 0xf0000000000000ffULL),
                            static_cast<int>(rng() % 129));
    }
    for (const Prefix& raw : probes) {
      Prefix p = raw.Masked();
      bool contains = false, overlaps = false, holds_addr = false;
      for (const Prefix& m : members) {
        // Two prefixes nest or are disjoint, so a member that is no longer than the probe and
        // holds its first address holds all of it.
        if (m.is4() == p.is4() && m.bits() <= p.bits() && m.Contains(p.addr())) contains = true;
        if (m.Overlaps(p)) overlaps = true;
        // Kept apart from contains: a /8 probe whose first address lies in a /24 member has that
        // address held but is not itself contained.
        if (m.Contains(p.addr())) holds_addr = true;
      }
      SCOPED_TRACE("round " + std::to_string(round) + " probe " + p.String());
      ASSERT_EQ(s.ContainsPrefix(p), contains);
      ASSERT_EQ(s.Overlaps(p), overlaps);
      ASSERT_EQ(s.ContainsAddr(p.addr()), holds_addr);
    }
  }
}

}  // namespace
}  // namespace kelbo::ipx
