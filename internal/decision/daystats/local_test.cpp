/*
 * Checks the calendar helpers against fixed dates and instants. Plain date steps need no zone,
 * while the clock-change cases set Belgrade first and give the expected instants with explicit
 * offsets, so these do not depend on the code under test.
 */
#include "daystats/local.h"

#include <gtest/gtest.h>

#include "daystats/testutil.h"

namespace kelbo::daystats::local {
namespace {

using testutil::T;

int64_t S(const std::string& rfc3339) { return T(rfc3339).Unix(); }

TEST(Local, DatesAddAcrossMonthsYearsAndLeapDays) {
  struct Row {
    Date from;
    int64_t n;
    Date want;
  };
  // The steps cross leap days, year ends and 1970 in both directions. 62 days back from 1 January
  // pass 31 days of December and 30 of November, which ends on 31 October.
  const Row rows[] = {
      {{2024, 2, 28}, 1, {2024, 2, 29}},  {{2024, 3, 1}, -1, {2024, 2, 29}}, {{2025, 3, 1}, -1, {2025, 2, 28}},
      {{2026, 12, 31}, 1, {2027, 1, 1}},  {{2026, 1, 1}, -62, {2025, 10, 31}}, {{2000, 2, 29}, 365, {2001, 2, 28}},
      {{1970, 1, 1}, -1, {1969, 12, 31}}, {{2026, 5, 10}, 0, {2026, 5, 10}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(DayKey(r.from) + " + " + std::to_string(r.n));
    EXPECT_EQ(AddDays(r.from, r.n), r.want);
  }
  EXPECT_EQ(DayKey({2025, 3, 1}), "2025-03-01");
  EXPECT_EQ(HourKey({2025, 3, 1}, 7), "2025-03-01T07");
}

// Belgrade: 2026-03-29 02:00 CET becomes 03:00 CEST (01:00 UTC), and
// 2026-10-25 03:00 CEST becomes 02:00 CET (01:00 UTC).
TEST(Local, BelgradeAcrossBothClockChanges) {
  testutil::ScopedZone zone("Europe/Belgrade");
  struct Row {
    std::string utc;
    std::string hour_key;
    long offset;
    std::string hour_start;  // UTC
  };
  // In October 00:30Z and 01:30Z share the hour key T02, and only the offset and the hour's start
  // tell them apart. In March the key jumps from T01 to T03.
  const Row rows[] = {
      {"2026-03-29T00:59:59Z", "2026-03-29T01", 3600, "2026-03-29T00:00:00Z"},
      {"2026-03-29T01:00:00Z", "2026-03-29T03", 7200, "2026-03-29T01:00:00Z"},
      {"2026-10-25T00:30:00Z", "2026-10-25T02", 7200, "2026-10-25T00:00:00Z"},
      {"2026-10-25T01:30:00Z", "2026-10-25T02", 3600, "2026-10-25T01:00:00Z"},
      {"2026-10-25T02:00:00Z", "2026-10-25T03", 3600, "2026-10-25T02:00:00Z"},
      {"2026-12-31T23:30:00Z", "2027-01-01T00", 3600, "2026-12-31T23:00:00Z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.utc);
    const Broken b = At(S(r.utc));
    EXPECT_EQ(HourKey(b.date, b.hour), r.hour_key);
    EXPECT_EQ(b.offset, r.offset);
    EXPECT_EQ(HourStart(S(r.utc)), S(r.hour_start));
  }
  // The short and the long day.
  EXPECT_EQ(Midnight({2026, 3, 30}) - Midnight({2026, 3, 29}), 23 * 3600);
  EXPECT_EQ(Midnight({2026, 10, 26}) - Midnight({2026, 10, 25}), 25 * 3600);
  EXPECT_EQ(Midnight({2026, 3, 29}), S("2026-03-28T23:00:00Z"));
  // Calendar days back keep the local time of day over a clock change.
  EXPECT_EQ(MinusDays(S("2026-04-05T12:00:00+02:00"), 10), S("2026-03-26T12:00:00+01:00"));
  // Here the seven calendar days last seven days and one hour, from 10:00Z to 11:00Z.
  EXPECT_EQ(MinusDays(S("2026-10-30T12:00:00+01:00"), 7), S("2026-10-23T12:00:00+02:00"));
}

}  // namespace
}  // namespace kelbo::daystats::local
