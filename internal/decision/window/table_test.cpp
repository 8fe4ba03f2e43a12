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
    for (int i = 0; i < 20; ++i) t.Hit(K("2001:db8::/64"), base + i * 400, 1);
    EXPECT_DOUBLE_EQ(t.Hit(K("2001:db8::/64"), base + r.next_hit_ms, 1).estimate, r.want);
  }
}

TEST(Table, WindowBelowOneMillisecondBecomesOne) {
  EXPECT_EQ(Table(std::chrono::nanoseconds(0), 1, 0).WindowMS(), 1);
  EXPECT_EQ(Table(std::chrono::microseconds(999), 1, 0).WindowMS(), 1);
  EXPECT_EQ(Table(std::chrono::microseconds(2500), 1, 0).WindowMS(), 2);
  EXPECT_EQ(Table(std::chrono::nanoseconds(-5), 1, 0).WindowMS(), 1);
}

TEST(Table, FullTableEvictsTheLeastRecentlyHitKey) {
  Table t(seconds(60), 2, 3);
  t.Hit(K("192.0.2.1"), 1000, 1);
  t.Hit(K("192.0.2.1", "example.com"), 2000, 1);  // Extra makes a key
  t.Hit(K("192.0.2.3"), 3000, 1);
  t.Hit(K("192.0.2.1"), 4000, 1);  // now the oldest last hit is example.com's
  EXPECT_EQ(t.Evicted(), 0u);

  // A new key is counted in full, not refused.
  HitResult first = t.Hit(K("198.51.100.7"), 5000, 1);
  EXPECT_DOUBLE_EQ(first.estimate, 1);
  EXPECT_EQ(t.Len(), 3u);
  EXPECT_EQ(t.Evicted(), 1u);
  EXPECT_FALSE(t.Tracks(K("192.0.2.1", "example.com")));
  EXPECT_TRUE(t.Tracks(K("192.0.2.1")));
  EXPECT_TRUE(t.Tracks(K("192.0.2.3")));
  EXPECT_TRUE(t.Tracks(K("198.51.100.7")));
  // It goes on counting and fires like any other key.
  EXPECT_FALSE(t.Hit(K("198.51.100.7"), 5001, 1).fired);
  HitResult third = t.Hit(K("198.51.100.7"), 5002, 1);
  EXPECT_TRUE(third.fired);
  EXPECT_DOUBLE_EQ(third.estimate, 3);
  // The evicted key starts afresh; the next oldest (192.0.2.3) makes room.
  EXPECT_DOUBLE_EQ(t.Hit(K("192.0.2.1", "example.com"), 6000, 1).estimate, 1);
  EXPECT_FALSE(t.Tracks(K("192.0.2.3")));
  EXPECT_EQ(t.Evicted(), 2u);
  // Tracked keys keep their counts.
  EXPECT_DOUBLE_EQ(t.Hit(K("192.0.2.1"), 6001, 1).estimate, 3);
  EXPECT_EQ(t.Evicted(), 2u);
}

TEST(Table, EvictionsStartedOncePerSpell) {
  Table t(seconds(60), 100, 1);
  t.Hit(K("192.0.2.1"), 1000, 1);
  EXPECT_FALSE(t.EvictionsStarted()) << "full, nothing evicted yet";
  t.Hit(K("192.0.2.2"), 2000, 1);
  EXPECT_TRUE(t.EvictionsStarted());
  t.Hit(K("192.0.2.3"), 3000, 1);
  EXPECT_FALSE(t.EvictionsStarted()) << "the same spell goes on";
  EXPECT_FALSE(t.EvictionsStarted()) << "a quiet interval ends it";
  t.Hit(K("192.0.2.4"), 4000, 1);
  EXPECT_TRUE(t.EvictionsStarted()) << "a new spell";
}

// A flood of one-off keys that fills the table over and over does not keep
// out a key that comes after it, nor one that keeps coming during it.
TEST(Table, FloodOfOneOffKeysDoesNotBlindTheTable) {
  constexpr int kMax = 1000;
  Table t(seconds(600), 5, kMax);
  int64_t now = 1'800'000'000'000;
  auto flood = [&](uint32_t from, int n) {
    for (int i = 0; i < n; ++i) t.Hit({ipx::Prefix::Single(ipx::Addr::V4(0x0a000000U + from + i)), ""}, ++now, 1);
  };
  flood(0, 3 * kMax);
  int fired = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    fired += t.Hit(K("203.0.113.5"), ++now, 1).fired ? 1 : 0;
    flood(static_cast<uint32_t>(10 * kMax + attempt * kMax / 2), kMax / 2);  // fewer than the table holds
  }
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t.Len(), static_cast<size_t>(kMax));
  EXPECT_EQ(t.Evicted(), static_cast<uint64_t>(3 * kMax + 6 * (kMax / 2) + 1 - kMax));
}

// The eviction order holds when hits come with clocks that go back: the key
// evicted is always one whose last hit is the oldest.
TEST(Table, EvictionFollowsTheLastHitWhenTheClockGoesBack) {
  Table t(seconds(60), 1000, 3);
  t.Hit(K("192.0.2.1"), 5000, 1);
  t.Hit(K("192.0.2.2"), 6000, 1);
  t.Hit(K("192.0.2.3"), 7000, 1);
  t.Hit(K("192.0.2.4"), 8000, 1);  // evicts .1; the eviction order is now kept
  t.Hit(K("192.0.2.3"), 1000, 1);  // a clock that went back: .3 is the oldest now
  t.Hit(K("192.0.2.5"), 9000, 1);
  EXPECT_FALSE(t.Tracks(K("192.0.2.3")));
  EXPECT_TRUE(t.Tracks(K("192.0.2.2")));
  t.Hit(K("192.0.2.6"), 9500, 1);
  EXPECT_FALSE(t.Tracks(K("192.0.2.2")));
  EXPECT_TRUE(t.Tracks(K("192.0.2.4")));
  EXPECT_TRUE(t.Tracks(K("192.0.2.5")));
  EXPECT_EQ(t.Evicted(), 3u);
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
// so probing, erasing, evicting and rebuilding the index are all
// exercised. On a tie of oldest last hits the model evicts what the table
// evicted, which must be one of them.
struct Model {
  struct Counter {
    int64_t start = 0;
    double prev = 0, curr = 0;
    int64_t last = 0, fired_until = 0;
  };
  int64_t window_ms;
  double limit;
  int64_t max_keys;
  uint64_t evicted = 0;
  std::map<std::pair<std::string, std::string>, Counter> m;
  std::map<std::pair<std::string, std::string>, Key> keys;

  HitResult Hit(const Key& k, int64_t now, double weight, const Table& t) {
    const int64_t offset = now % window_ms, w = now - offset;
    auto key = std::make_pair(k.Subject.String() + "|" + std::to_string(static_cast<int>(k.Subject.family())), k.Extra);
    auto it = m.find(key);
    if (it == m.end()) {
      if (max_keys > 0 && static_cast<int64_t>(m.size()) >= max_keys) {
        // Only keys with the oldest last hit may go; Len, compared after
        // every operation, shows that no other one went too.
        int64_t oldest = m.begin()->second.last;
        for (const auto& kv : m) oldest = std::min(oldest, kv.second.last);
        auto gone = m.end();
        for (auto j = m.begin(); j != m.end(); ++j) {
          if (j->second.last != oldest || t.Tracks(keys.at(j->first))) continue;
          EXPECT_EQ(gone, m.end()) << "two keys evicted for one";
          gone = j;
        }
        if (gone == m.end()) {
          ADD_FAILURE() << "no key with the oldest last hit was evicted";
          return {};
        }
        keys.erase(gone->first);
        m.erase(gone);
        ++evicted;
      }
      it = m.emplace(key, Counter{.start = w}).first;
      keys.emplace(key, k);
    }
    Counter& c = it->second;
    if (c.start != w) {
      c.prev = (w - c.start == window_ms) ? c.curr : 0;
      c.curr = 0;
      c.start = w;
    }
    c.curr += weight;
    c.last = now;
    const double est = c.curr + c.prev * (1 - static_cast<double>(offset) / static_cast<double>(window_ms));
    if (est > limit && now >= c.fired_until) {
      c.fired_until = now + window_ms;
      return {true, est};
    }
    return {false, est};
  }
  void GC(int64_t now) {
    std::erase_if(m, [&](const auto& kv) {
      const bool idle = now - kv.second.last > 2 * window_ms && now >= kv.second.fired_until;
      if (idle) keys.erase(kv.first);
      return idle;
    });
  }
};

TEST(Table, AgreesWithAPlainMap) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const int64_t window_ms = 1 + static_cast<int64_t>(rng() % 5000);
    const double limit = static_cast<double>(rng() % 20);
    const int64_t max_keys = rng() % 3 == 0 ? 0 : 1 + static_cast<int64_t>(rng() % 3000);
    const size_t pool = 1 + rng() % 6000;
    const uint64_t gc_every = std::array<uint64_t, 4>{2, 7, 50, 500}[rng() % 4];
    SCOPED_TRACE(::testing::Message() << "round " << round << " window " << window_ms << " limit " << limit
                                      << " max_keys " << max_keys << " gc_every " << gc_every);
    Table t(milliseconds(window_ms), limit, max_keys);
    Model model{window_ms, limit, max_keys};
    std::vector<Key> keys;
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
        const HitResult want = model.Hit(k, now, weight, t);
        ASSERT_EQ(got.fired, want.fired) << "op " << op;
        ASSERT_EQ(got.estimate, want.estimate) << "op " << op;
      }
      ASSERT_EQ(t.Len(), model.m.size()) << "op " << op;
      ASSERT_EQ(t.Evicted(), model.evicted) << "op " << op;
      if (::testing::Test::HasFailure()) FAIL() << "op " << op;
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
