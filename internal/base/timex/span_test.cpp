/*
 * Checks the exact text of spans from zero, across the borders between units, to both ends of
 * int64.
 */
#include "timex/span.h"

#include <vector>

#include <gtest/gtest.h>

namespace kelbo::timex {
namespace {

using std::chrono::nanoseconds;

TEST(SpanTest, FormatSpan) {
  struct Row {
    int64_t nanos;
    const char* want;
  };
  // Hours do not roll over into days: 90061 s is 25 * 3600 + 60 + 1. The last two rows differ in
  // their final digit because the smallest int64 has a magnitude one above the largest.
  const std::vector<Row> rows = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {1'000'000, "1ms"},
      {12'345'678, "12.345678ms"},
      {12'345'000, "12.345ms"},
      {-1'500, "-1.5µs"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {59'000'000'001, "59.000000001s"},
      {120'000'000'000, "2m0s"},
      {-90'000'000'000, "-1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {90'061'000'000'000, "25h1m1s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatSpan(nanoseconds(r.nanos)), r.want);
  }
}

}  // namespace
}  // namespace kelbo::timex
