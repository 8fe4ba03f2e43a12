// Local calendar arithmetic of the day statistics: local dates and hours of
// instants through localtime_r, local midnights through mktime, and whole
// days added to a date by the calendar alone.
//
// Stateless functions; any thread may call them. They read the C library's
// time-zone rules as they stand (a test that changes TZ calls tzset).
#pragma once

#include <cstdint>
#include <string>

#include "timex/time.h"

namespace kelbo::daystats::local {

using Date = timex::Date;

// An instant (Unix seconds) in local time.
struct Broken {
  Date date;
  int hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC
};

Broken At(int64_t secs);

// The date n days later (earlier for n below 0).
Date AddDays(Date d, int64_t n);

// "2025-03-01" and "2025-03-01T17".
std::string DayKey(const Date& d);
std::string HourKey(const Date& d, int hour);

// Unix seconds of the local midnight that begins d (the first instant of d
// where midnight itself does not exist).
int64_t Midnight(const Date& d);

// Unix seconds of the start of the local hour that holds secs.
int64_t HourStart(int64_t secs);

// secs moved back by n local calendar days, at the same local time of day
// (normalised by mktime where that time does not exist on the day).
int64_t MinusDays(int64_t secs, int n);

}  // namespace kelbo::daystats::local
