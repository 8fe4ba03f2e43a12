/*
 * Converts between Unix seconds and local calendar fields, with the C library supplying the zone
 * rules. Day steps are taken on the date alone and only then turned back into seconds, so days of
 * 23 or 25 hours come out right.
 */
#include "daystats/local.h"

#include <time.h>

#include <cstdio>

namespace kelbo::daystats::local {

Broken At(int64_t secs) {
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  Broken b;
  if (localtime_r(&tt, &tm) == nullptr) {
    // Beyond what the C library can break down: the UTC calendar.
    const int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    // days is rounded down, so rest stays within 0 to 86399 before 1970 too: -1 gives day -1 and
    // rest 86399, which is 23:59:59.
    const int64_t rest = secs - days * 86400;
    b.date = timex::CivilFromDays(days);
    b.hour = static_cast<int>(rest / 3600);
    b.minute = static_cast<int>(rest / 60 % 60);
    b.second = static_cast<int>(rest % 60);
    return b;
  }
  b.date = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  b.hour = tm.tm_hour;
  b.minute = tm.tm_min;
  b.second = tm.tm_sec;
  b.offset = tm.tm_gmtoff;
  return b;
}

Date AddDays(Date d, int64_t n) { return timex::CivilFromDays(timex::DaysFromCivil(d.year, d.month, d.day) + n); }

std::string DayKey(const Date& d) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return std::string(buf, static_cast<size_t>(n));
}

std::string HourKey(const Date& d, int hour) {
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d", d.year, d.month, d.day, hour);
  return std::string(buf, static_cast<size_t>(n));
}

int64_t Midnight(const Date& d) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  // With -1 mktime works out itself whether summer time holds on that date; 0 would shift summer
  // midnights by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

int64_t HourStart(int64_t secs) {
  const Broken b = At(secs);
  // Subtracting from secs keeps the two passes of a repeated hour apart.
  return secs - b.minute * 60 - b.second;
}

int64_t MinusDays(int64_t secs, int n) {
  const Broken b = At(secs);
  const Date d = AddDays(b.date, -n);
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = b.hour;
  tm.tm_min = b.minute;
  tm.tm_sec = b.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace kelbo::daystats::local
