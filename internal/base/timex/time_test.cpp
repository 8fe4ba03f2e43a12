/*
 * Tests Time and its texts against fixed instants, mainly one winter and one summer moment and the
 * two ends of the int64 range. Rows pair exact nanoseconds with exact text, so both directions are
 * checked to the last digit. Local-time tests use a fixture that changes the process-wide TZ and
 * restores it afterwards, and they are skipped where the zone files they look for are absent. The
 * zero Time is tested in each operation, as it follows its own rules.
 */
#include "timex/time.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::timex {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSec = 1'000'000'000;
// 2026-12-15T07:32:06Z
constexpr int64_t kWinter = 1797319926;
// 2026-07-01T10:00:00Z
constexpr int64_t kSummer = 1782900000;

// An unknown zone name makes the C library fall back to UTC, so without these files the local-time
// tests would fail for reasons outside the code.
bool HaveZoneInfo() {
  struct stat st;
  return stat("/usr/share/zoneinfo/Europe/Belgrade", &st) == 0 &&
         stat("/usr/share/zoneinfo/Asia/Kolkata", &st) == 0;
}

// Sets TZ for one test and puts the old value back.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the text, as the pointer from getenv may not survive the setenv calls in the test.
    // had_ tells an empty TZ from one that was not set.
    if (const char* tz = getenv("TZ")) saved_ = tz, had_ = true;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Needed after either branch, so that the C library drops the test's zone before the next test
    // runs.
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the new zone take effect.
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Nanosecond 0 is 1970-01-01, a real instant, so it must differ from the zero Time although both
  // hold 0 in nanos_.
  EXPECT_FALSE(Time::FromUnixNanos(0).IsZero());
  EXPECT_EQ(zero, Time());
  // Both sides report INT64_MIN from UnixNanos, so only the set_ flag, compared first, puts the
  // zero Time ahead.
  EXPECT_LT(zero, Time::FromUnixNanos(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.UnixMillis(), -62135596800000);
  EXPECT_TRUE(zero.Add(nanoseconds(5)).IsZero());
  EXPECT_EQ(zero.ToTimePoint(), std::chrono::system_clock::time_point::min());
  EXPECT_TRUE(Time::FromTimePoint(zero.ToTimePoint()).IsZero());
  EXPECT_EQ(FormatRFC3339UTC(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Local(zero), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, UnitsFloorBeforeEpoch) {
  Time t = Time::FromUnixNanos(-1);
  // Rounding toward zero would give 0 here and place the instant after the epoch.
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.UnixMillis(), -1);
  EXPECT_EQ(FormatRFC3339UTC(t), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixMillis(1500).UnixNanos(), 1500 * 1'000'000);
  EXPECT_EQ(Time::FromUnix(kWinter).UnixMillis(), kWinter * 1000);
}

TEST(TimeTest, FactoriesClampToRange) {
  // The input is far beyond the roughly 9.2 billion seconds that fit as nanoseconds; a wrapped
  // product would land on an arbitrary date.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<int64_t>::max()).UnixNanos(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time::FromUnixMillis(std::numeric_limits<int64_t>::min()).UnixNanos(),
            std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::FromUnix(kWinter);
  EXPECT_EQ(t.Add(nanoseconds(kSec / 2)).UnixNanos(), kWinter * kSec + kSec / 2);
  EXPECT_EQ(t.Add(nanoseconds(kSec)).Sub(t), nanoseconds(kSec));
  // Spans are signed: an earlier instant minus a later one is negative.
  EXPECT_EQ(t.Sub(t.Add(nanoseconds(3))), nanoseconds(-3));
  // Spans beyond 292 years clamp instead of wrapping.
  Time lo = Time::FromUnixNanos(std::numeric_limits<int64_t>::min());
  Time hi = Time::FromUnixNanos(std::numeric_limits<int64_t>::max());
  // The true distance is 2^64 - 1 ns, about twice what a signed span can hold.
  EXPECT_EQ(hi.Sub(lo), nanoseconds::max());
  EXPECT_EQ(lo.Sub(hi), nanoseconds::min());
  // At the ends of the range a further step stays put, with no wrap to the other end.
  EXPECT_EQ(hi.Add(nanoseconds(1)), hi);
  EXPECT_EQ(lo.Add(nanoseconds(-1)), lo);
  // A span from the zero Time reads as the longest possible, so "never happened" compares as
  // longer ago than any real instant.
  EXPECT_EQ(t.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(t), nanoseconds::min());
  EXPECT_EQ(Time().Sub(Time()), nanoseconds(0));
}

TEST(TimeTest, TimePointRoundTrip) {
  Time t = Time::FromUnixNanos(kWinter * kSec + 123);
  // The odd 123 ns survive only where the system clock counts in nanoseconds, as libstdc++'s does.
  EXPECT_EQ(Time::FromTimePoint(t.ToTimePoint()), t);
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  // The bound lies ten years before kWinter, in late 2016, loose enough to catch only a badly
  // wrong clock or unit.
  EXPECT_GT(now.Unix(), kWinter - 86400 * 365 * 10);
}

TEST(TimeTest, FormatUTC) {
  struct Row {
    int64_t nanos;
    const char* want;
  };
  // The fraction rows cover none, a trimmed one, leading zeros and all nine digits. The two limits
  // show that even the extreme values are split correctly, the lower one with a floored, positive
  // fraction.
  const std::vector<Row> rows = {
      {kWinter * kSec, "2026-12-15T07:32:06Z"},
      {kWinter * kSec + kSec / 2, "2026-12-15T07:32:06.5Z"},
      {kWinter * kSec + 1, "2026-12-15T07:32:06.000000001Z"},
      {kWinter * kSec + 123456789, "2026-12-15T07:32:06.123456789Z"},
      {kWinter * kSec + 120000000, "2026-12-15T07:32:06.12Z"},
      {0, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      // 2024-02-29, a leap day.
      {1709164800 * kSec, "2024-02-29T00:00:00Z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatRFC3339UTC(Time::FromUnixNanos(r.nanos)), r.want);
  }
}

TEST_F(LocalZone, FormatLocal) {
  if (!HaveZoneInfo()) GTEST_SKIP() << "no /usr/share/zoneinfo";
  struct Row {
    const char* zone;
    int64_t nanos;
    const char* want;
    int offset;
  };
  // The rows cover winter and summer time in one zone, half-hour offsets on both sides of UTC, and
  // offset zero, which is written "Z" and not "+00:00".
  const std::vector<Row> rows = {
      {"Europe/Belgrade", kWinter * kSec + kSec / 2, "2026-12-15T08:32:06.5+01:00", 3600},
      {"Europe/Belgrade", kSummer * kSec, "2026-07-01T12:00:00+02:00", 7200},
      {"Asia/Kolkata", kWinter * kSec + 1, "2026-12-15T13:02:06.000000001+05:30", 19800},
      {"America/St_Johns", kWinter * kSec, "2026-12-15T04:02:06-03:30", -12600},
      {"UTC", kWinter * kSec, "2026-12-15T07:32:06Z", 0},
      // Just before the epoch in a zone east of UTC: the second must floor.
      {"Europe/Belgrade", -1, "1970-01-01T00:59:59.999999999+01:00", 3600},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.zone) + " " + r.want);
    // Must precede CivilLocal and the formatting, which read the zone at the time of the call.
    Use(r.zone);
    Time t = Time::FromUnixNanos(r.nanos);
    EXPECT_EQ(FormatRFC3339Local(t), r.want);
    EXPECT_EQ(CivilLocal(t).offset_seconds, r.offset);
    // Parsing relies on the offset in the text, not on TZ, so the local text must lead back to the
    // same nanosecond.
    Result<Time> back = ParseRFC3339(r.want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, t);
  }
}

TEST_F(LocalZone, Civil) {
  if (!HaveZoneInfo()) GTEST_SKIP() << "no /usr/share/zoneinfo";
  Use("Europe/Belgrade");
  // The 42 ns check that the fraction passes through the C library's whole-second conversion
  // unharmed.
  Time t = Time::FromUnixNanos(kWinter * kSec + 42);
  Civil l = CivilLocal(t);
  EXPECT_EQ(l.year, 2026);
  EXPECT_EQ(l.month, 12);
  EXPECT_EQ(l.day, 15);
  EXPECT_EQ(l.hour, 8);
  EXPECT_EQ(l.minute, 32);
  EXPECT_EQ(l.second, 6);
  EXPECT_EQ(l.nanos, 42);
  Civil u = CivilUTC(t);
  EXPECT_EQ(u.hour, 7);
  EXPECT_EQ(u.offset_seconds, 0);
  // Belgrade is still in force here, yet the zero Time must not be shifted by its offset.
  Civil z = CivilLocal(Time());
  EXPECT_EQ(z.year, 1);
  EXPECT_EQ(z.month, 1);
  EXPECT_EQ(z.day, 1);
  EXPECT_EQ(z.hour, 0);
  EXPECT_EQ(z.offset_seconds, 0);
}

TEST(TimeTest, Parse) {
  struct Row {
    const char* text;
    int64_t nanos;
  };
  // Several texts name the same instant with different offsets or trailing zeros and must give
  // equal nanoseconds. The two range ends must still be accepted, the lower one only because its
  // fraction is counted down from the next second.
  const std::vector<Row> rows = {
      {"2026-12-15T07:32:06Z", kWinter * kSec},
      {"2026-12-15T07:32:06.5Z", kWinter * kSec + kSec / 2},
      {"2026-12-15T07:32:06.500000000Z", kWinter * kSec + kSec / 2},
      {"2026-12-15T07:32:06.000000001Z", kWinter * kSec + 1},
      {"2026-12-15T08:32:06.123456789+01:00", kWinter * kSec + 123456789},
      {"2026-12-15T02:02:06-05:30", kWinter * kSec},
      {"2026-12-15T07:32:06+00:00", kWinter * kSec},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max()},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<int64_t>::min()},
      {"2024-02-29T00:00:00Z", 1709164800 * kSec},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Result<Time> t = ParseRFC3339(r.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_FALSE(t->IsZero());
    EXPECT_EQ(t->UnixNanos(), r.nanos);
  }
}

TEST(TimeTest, ParseZero) {
  // The second text is the same instant written one hour east of UTC, and the third has a fraction
  // of zero; what counts is the instant, not the spelling.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T01:00:00+01:00",
                           "0001-01-01T00:00:00.000Z"}) {
    SCOPED_TRACE(text);
    Result<Time> t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_TRUE(t->IsZero());
  }
  // The zero Time survives a round trip through its text, so "no time" can be stored and read
  // back.
  Result<Time> t = ParseRFC3339(FormatRFC3339UTC(Time()));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->IsZero());
}

TEST(TimeTest, ParseErrors) {
  struct Row {
    const char* text;
    const char* want;
  };
  // Malformed text and instants out of range have different messages. The "+026" row shows that a
  // sign is not taken as part of the year, and the 23-digit fraction that a long run is refused
  // without overflow. The rows for 2262 and 1677 lie one nanosecond beyond the ends, and the one
  // for year 1 a second after the zero Time.
  const std::vector<Row> rows = {
      {"", "neispravno vreme \"\""},
      {"2026-12-15 07:32:06Z", "neispravno vreme \"2026-12-15 07:32:06Z\""},
      {"2026-13-15T07:32:06Z", "neispravno vreme \"2026-13-15T07:32:06Z\""},
      {"2026-02-29T07:32:06Z", "neispravno vreme \"2026-02-29T07:32:06Z\""},
      {"2026-12-15T24:00:00Z", "neispravno vreme \"2026-12-15T24:00:00Z\""},
      {"2026-12-15T07:60:00Z", "neispravno vreme \"2026-12-15T07:60:00Z\""},
      {"2026-12-15T07:32:60Z", "neispravno vreme \"2026-12-15T07:32:60Z\""},
      {"2026-12-15T07:32:06", "neispravno vreme \"2026-12-15T07:32:06\""},
      {"2026-12-15T07:32:06+0100", "neispravno vreme \"2026-12-15T07:32:06+0100\""},
      {"2026-12-15T07:32:06+01:60", "neispravno vreme \"2026-12-15T07:32:06+01:60\""},
      {"2026-12-15T07:32:06+1:00", "neispravno vreme \"2026-12-15T07:32:06+1:00\""},
      {"2026-12-15T07:32:06z", "neispravno vreme \"2026-12-15T07:32:06z\""},
      {"2026-12-15T07:32:06ZZ", "neispravno vreme \"2026-12-15T07:32:06ZZ\""},
      {"2026-12-15T07:32:06Z\n", "neispravno vreme \"2026-12-15T07:32:06Z\\n\""},
      {"2026-12-15T07:32:06.Z", "neispravno vreme \"2026-12-15T07:32:06.Z\""},
      {"2026-12-15T07:32:06.1234567890Z",
       "neispravno vreme \"2026-12-15T07:32:06.1234567890Z\""},
      {"2026-12-15T07:32:06.12345678901234567890123Z",
       "neispravno vreme \"2026-12-15T07:32:06.12345678901234567890123Z\""},
      {"+026-12-15T07:32:06Z", "neispravno vreme \"+026-12-15T07:32:06Z\""},
      {"2262-04-11T23:47:16.854775808Z", "vreme van opsega \"2262-04-11T23:47:16.854775808Z\""},
      {"1677-09-21T00:12:43.145224191Z", "vreme van opsega \"1677-09-21T00:12:43.145224191Z\""},
      {"0001-01-01T00:00:01Z", "vreme van opsega \"0001-01-01T00:00:01Z\""},
      {"9999-12-31T23:59:59Z", "vreme van opsega \"9999-12-31T23:59:59Z\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Result<Time> t = ParseRFC3339(r.text);
    // If a bad text is accepted, the failure shows the instant it was read as.
    ASSERT_FALSE(t.has_value()) << FormatRFC3339UTC(*t);
    EXPECT_EQ(t.error().message(), r.want);
  }
}

}  // namespace
}  // namespace kelbo::timex
