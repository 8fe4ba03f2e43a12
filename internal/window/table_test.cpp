/*
 * Tests a table that counts weighted hits per key in fixed windows and says when a key goes over
 * its limit. The first tests pin single behaviours with hand-picked times: firing, the share of
 * the previous window, the key bound and clean-up. The last one drives the table and a simple
 * map-based model with the same random operations and compares them after each step. Time is
 * passed in as plain milliseconds, so no test waits or reads a clock.
 */
#include "window/table.h"

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::window {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Key K(std::string_view subject, std::string extra = {}) {
  return Key{ipx::ParsePrefix(subject).value(), std::move(extra)};
}

TEST(Table, FiresOncePerWindowWhileAboveLimit) {
  Table t(seconds(60), 300, 0);
  // Alignment puts the first 301 hits in one window, so the estimate is a plain sum with no share
  // from an earlier one.
  const int64_t base = 1'800'000'000'000 - (1'800'000'000'000 % 60000);  // aligned
  for (int i = 1; i <= 300; ++i) {
    HitResult r = t.Hit(K("192.0.2.7"), base + i, 1);
    ASSERT_FALSE(r.fired) << "hit " << i;
  }
  HitResult r = t.Hit(K("192.0.2.7"), base + 301, 1);
  EXPECT_TRUE(r.fired);
  EXPECT_DOUBLE_EQ(r.estimate, 301);
  // Silent for one window length although the estimate stays above 300.
  for (int64_t at = base + 302; at < base + 301 + 60000; at += 500) {
    // These 120 hits end at base + 59802, still in the first window, which then holds 421. The hit
    // at base + 60301 opens the next window and sees 1 + 421 * (1 - 301 / 60000), about 420, so it
    // is above the limit just as the silence ends.
    HitResult again = t.Hit(K("192.0.2.7"), at, 1);
    ASSERT_FALSE(again.fired) << "at +" << at - base;
    ASSERT_GT(again.estimate, 300);
  }
  // Still above the limit one window length later: fires again.
  EXPECT_TRUE(t.Hit(K("192.0.2.7"), base + 301 + 60000, 1).fired);
}

TEST(Table, EstimateWeighsOnlyTheWindowJustBefore) {
  struct Row {
    std::string name;
    int64_t next_hit_ms;
    double want;
  };
  const std::vector<Row> rows = {
      {"half of the previous window still counts", 15000, 1 + 20 * 0.5},
      {"start of the next window counts it whole", 10000, 1 + 20},
      {"a window with no hits in between forgets it", 25000, 1},
      {"a clock that went back forgets it", -5000, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Table t(seconds(10), 1000, 0);
    const int64_t base = 100 * 10000;
    // The last of these lands at base + 7600, so all 20 share one 10 s window. A hit at base +
    // 15000 is halfway through the next window and gets 1 + 20 * 0.5 = 11.
    for (int i = 0; i < 20; ++i) t.Hit(K("2001:db8::/64"), base + i * 400, 1);
    EXPECT_DOUBLE_EQ(t.Hit(K("2001:db8::/64"), base + r.next_hit_ms, 1).estimate, r.want);
  }
}

TEST(Table, WindowBelowOneMillisecondBecomesOne) {
  EXPECT_EQ(Table(std::chrono::nanoseconds(0), 1, 0).WindowMS(), 1);
  EXPECT_EQ(Table(std::chrono::microseconds(999), 1, 0).WindowMS(), 1);
  // Fractions are cut off, not rounded up.
  EXPECT_EQ(Table(std::chrono::microseconds(2500), 1, 0).WindowMS(), 2);
  EXPECT_EQ(Table(std::chrono::nanoseconds(-5), 1, 0).WindowMS(), 1);
}

TEST(Table, KeyBoundRefusesNewKeys) {
  // With limit 0 any counted hit fires, so a hit that doesn't fire here was refused, not merely
  // below the limit.
  Table t(seconds(60), 0, 2);
  EXPECT_TRUE(t.Hit(K("192.0.2.1"), 1000, 1).fired);
  EXPECT_TRUE(t.Hit(K("192.0.2.1", "example.com"), 1000, 1).fired);  // Extra makes a key
  HitResult third = t.Hit(K("192.0.2.3"), 1000, 1);
  EXPECT_FALSE(third.fired);
  EXPECT_EQ(third.estimate, 0);
  EXPECT_EQ(t.Len(), 2u);
  EXPECT_EQ(t.Dropped(), 1u);
  // Tracked keys still count.
  EXPECT_DOUBLE_EQ(t.Hit(K("192.0.2.1"), 1001, 1).estimate, 2);
  EXPECT_EQ(t.Dropped(), 1u);
}

TEST(Table, GCForgetsOnlyIdleKeys) {
  Table t(seconds(10), 5, 0);
  t.Hit(K("192.0.2.1"), 0, 1);       // idle since 0
  t.Hit(K("192.0.2.2"), 5000, 1);    // idle since 5 s
  t.Hit(K("192.0.2.3"), 19000, 10);  // fired at 19 s: silent until 29 s
  t.GC(20000);                       // exactly two windows after the first: kept
  EXPECT_EQ(t.Len(), 3u);
  t.GC(20001);
  EXPECT_EQ(t.Len(), 2u);
  // At 40999 the third key has been idle for 21999 ms, more than two windows.
  t.GC(28999 + 12000);  // third idle long enough, and its silence is over
  EXPECT_EQ(t.Len(), 0u);
}

TEST(Table, WeightCountsAsThatManyHits) {
  Table t(seconds(60), 4, 0);
  HitResult r = t.Hit(K("192.0.2.9"), 60000, 5);
  EXPECT_TRUE(r.fired);
  EXPECT_DOUBLE_EQ(r.estimate, 5);
}

// The table against a plain ordered map holding the same counters: random
// keys (subjects of every shape, extras short, long and with zero bytes),
// weights, clocks that go back, key limits and clean-ups at every rate,
// so probing, erasing and rebuilding the index are all exercised.
struct Model {
  struct Counter {
    int64_t start = 0;
    double prev = 0, curr = 0;
    // fired_until is the first time at which the key may fire again.
    int64_t last = 0, fired_until = 0;
  };
  int64_t window_ms;
  double limit;
  int64_t max_keys;
  uint64_t dropped = 0;
  std::map<std::pair<std::string, std::string>, Counter> m;

  HitResult Hit(const Key& k, int64_t now, double weight) {
    // The remainder takes the sign of now: -1500 with a window of 1000 gives offset -500 and w
    // -1000. The random test starts its clock as low as -1000000, so the table has to agree on
    // this too.
    const int64_t offset = now % window_ms, w = now - offset;
    auto key = std::make_pair(k.Subject.String() + "|" + std::to_string(static_cast<int>(k.Subject.family())), k.Extra);
    auto it = m.find(key);
    if (it == m.end()) {
      // The bound is checked only for unknown keys, and 0 means no bound.
      if (max_keys > 0 && static_cast<int64_t>(m.size()) >= max_keys) {
        ++dropped;
        return {};
      }
      it = m.emplace(key, Counter{.start = w}).first;
    }
    Counter& c = it->second;
    if (c.start != w) {
      // Only a step of exactly one window carries the count over. A longer gap or a step back
      // clears it.
      c.prev = (w - c.start == window_ms) ? c.curr : 0;
      c.curr = 0;
      c.start = w;
    }
    c.curr += weight;
    c.last = now;
    const double est = c.curr + c.prev * (1 - static_cast<double>(offset) / static_cast<double>(window_ms));
    // A clock that goes back lengthens the silence, because fired_until is an absolute time.
    if (est > limit && now >= c.fired_until) {
      c.fired_until = now + window_ms;
      return {true, est};
    }
    return {false, est};
  }
  void GC(int64_t now) {
    std::erase_if(m, [&](const auto& kv) { return now - kv.second.last > 2 * window_ms && now >= kv.second.fired_until; });
  }
};

TEST(Table, AgreesWithAPlainMap) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const int64_t window_ms = 1 + static_cast<int64_t>(rng() % 5000);
    const double limit = static_cast<double>(rng() % 20);
    // Bounds reach 3000 and pools 6000, so many rounds refuse keys.
    const int64_t max_keys = rng() % 3 == 0 ? 0 : 1 + static_cast<int64_t>(rng() % 3000);
    const size_t pool = 1 + rng() % 6000;
    const uint64_t gc_every = std::array<uint64_t, 4>{2, 7, 50, 500}[rng() % 4];
    SCOPED_TRACE(::testing::Message() << "round " << round << " window " << window_ms << " limit " << limit
                                      << " max_keys " << max_keys << " gc_every " << gc_every);
    Table t(milliseconds(window_ms), limit, max_keys);
    Model model{window_ms, limit, max_keys};
    std::vector<Key> keys;
    // Duplicates may occur in the pool; they simply share a counter.
    for (size_t i = 0; i < pool; ++i) {
      Key k;
      const uint64_t r = rng();
      switch (r % 4) {
        case 0: k.Subject = ipx::Prefix::Single(ipx::Addr::V4(0x0a000000U + static_cast<uint32_t>(rng() % 5000))); break;
        case 1: k.Subject = ipx::Prefix(ipx::Addr::V6(0x20010db800000000ULL + rng() % 3000, 0), 64); break;
        case 2: k.Subject = ipx::Prefix::Single(ipx::Addr::V6(0x20010db8ULL << 32, rng() % 4000)); break;
        default: k.Subject = ipx::Prefix(ipx::Addr::V4(static_cast<uint32_t>(rng() % 50) << 8), 24); break;
      }
      const int extra = (r >> 8) % 3 == 0 ? 0 : static_cast<int>((r >> 16) % 20);
      for (int j = 0; j < extra; ++j) k.Extra.push_back(static_cast<char>(rng() % 3));
      keys.push_back(std::move(k));
    }
    int64_t now = static_cast<int64_t>(rng() % 2000000) - 1000000;
    for (int op = 0; op < 5000; ++op) {
      const uint64_t r = rng();
      if (r % gc_every == 0) {
        t.GC(now);
        model.GC(now);
      } else {
        const Key& k = keys[rng() % keys.size()];
        const double weight = 1 + static_cast<double>(r % 3);
        const HitResult got = t.Hit(k, now, weight);
        const HitResult want = model.Hit(k, now, weight);
        ASSERT_EQ(got.fired, want.fired) << "op " << op;
        // This compares doubles exactly, so the model's estimate must round just as the table's
        // does.
        ASSERT_EQ(got.estimate, want.estimate) << "op " << op;
      }
      ASSERT_EQ(t.Len(), model.m.size()) << "op " << op;
      ASSERT_EQ(t.Dropped(), model.dropped) << "op " << op;
      // About one step in a hundred goes back, by less than three windows. The others advance by
      // at most a quarter window plus 1 ms: 0 to 251 for a window of 1000.
      const int64_t step = (r >> 20) % 100 == 0 ? -static_cast<int64_t>((r >> 30) % (3 * window_ms))
                                                : static_cast<int64_t>((r >> 30) % (window_ms / 4 + 2));
      now += step;
    }
    t.GC(now + 10 * window_ms);
    model.GC(now + 10 * window_ms);
    ASSERT_EQ(t.Len(), model.m.size());
  }
}

}  // namespace
}  // namespace kelbo::window
