// Instants of time and their RFC 3339 texts.
//
// A Time is an immutable value; any thread may use any Time. The local-time
// functions read the C library's time-zone rules (TZ, /etc/localtime).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::timex {

// An instant with nanosecond precision, held as Unix nanoseconds, or the
// zero Time. The zero Time stands for "no time" and is written as
// "0001-01-01T00:00:00Z"; it sorts before every other Time.
class Time {
 public:
  // The zero Time.
  constexpr Time() = default;

  // The system clock now.
  static Time Now();

  static constexpr Time FromUnixNanos(int64_t nanos) { return Time(nanos); }
  // Values beyond the range of int64 nanoseconds (years 1677 to 2262) are
  // clamped to its ends.
  static Time FromUnixMillis(int64_t millis);
  static Time FromUnix(int64_t seconds);
  // time_point::min() gives the zero Time, the inverse of ToTimePoint.
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  constexpr bool IsZero() const { return !set_; }

  // Unix() and UnixMillis() of the zero Time are those of 0001-01-01 UTC
  // (-62135596800 s); UnixNanos() of the zero Time is INT64_MIN.
  int64_t UnixNanos() const { return set_ ? nanos_ : INT64_MIN; }
  int64_t UnixMillis() const;
  int64_t Unix() const;
  // The zero Time gives time_point::min().
  std::chrono::system_clock::time_point ToTimePoint() const;

  // The instant d later, clamped to the range of int64 nanoseconds. The zero
  // Time stays zero.
  Time Add(std::chrono::nanoseconds d) const;
  // *this minus other, clamped to the range of nanoseconds (so a span from
  // or to the zero Time is the largest or smallest one).
  std::chrono::nanoseconds Sub(Time other) const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  constexpr explicit Time(int64_t nanos) : set_(true), nanos_(nanos) {}

  bool set_ = false;  // first: the zero Time sorts first
  int64_t nanos_ = 0;
};

// RFC 3339 with the fraction of a second trimmed of trailing zeros (none
// when it is zero): "2026-12-15T07:32:06.5Z". The local form carries the
// zone offset of that instant, "Z" for offset zero:
// "2026-12-15T08:32:06.5+01:00". The zero Time gives "0001-01-01T00:00:00Z"
// in both.
std::string FormatRFC3339UTC(Time t);
std::string FormatRFC3339Local(Time t);

// Reads RFC 3339 ("2026-12-15T08:32:06.5+01:00"): a fraction of 1 to 9
// digits is optional, the zone is "Z" or "+hh:mm"/"-hh:mm". A text naming
// 0001-01-01T00:00:00Z gives the zero Time; other instants outside the
// range of int64 nanoseconds are errors.
Result<Time> ParseRFC3339(std::string_view text);

// A Time broken down into calendar fields, for texts in other layouts.
struct Civil {
  int year, month, day;      // month 1..12, day 1..31
  int hour, minute, second;  // 0..23, 0..59, 0..59
  int64_t nanos;             // 0..999999999
  int offset_seconds;        // east of UTC
};

// The zero Time gives 0001-01-01 00:00:00 with offset 0 in both.
Civil CivilUTC(Time t);
Civil CivilLocal(Time t);

// "YYYY-MM-DDTHH:MM:SS" of c into out[0..18], no terminator; by hand, as
// every events-file and log line carries one.
void PutCivilSeconds(const Civil& c, char* out);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and
// the date of such a day number (H. Hinnant's method; any int64 range a
// calendar can hold).
int64_t DaysFromCivil(int64_t y, int m, int d);
struct Date {
  int year = 1970, month = 1, day = 1;
  friend bool operator==(const Date&, const Date&) = default;
};
Date CivilFromDays(int64_t days);

}  // namespace kelbo::timex
