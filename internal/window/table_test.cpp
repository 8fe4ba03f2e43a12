#include "window/table.h"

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

TEST(Table, KeyBoundRefusesNewKeys) {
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
  t.GC(28999 + 12000);  // third idle long enough, and its silence is over
  EXPECT_EQ(t.Len(), 0u);
}

TEST(Table, WeightCountsAsThatManyHits) {
  Table t(seconds(60), 4, 0);
  HitResult r = t.Hit(K("192.0.2.9"), 60000, 5);
  EXPECT_TRUE(r.fired);
  EXPECT_DOUBLE_EQ(r.estimate, 5);
}

}  // namespace
}  // namespace kelbo::window
