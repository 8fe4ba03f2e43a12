/*
 * Converts between Unix nanoseconds, calendar fields and RFC 3339 text. Formatting goes from a
 * Time through Civil to text; parsing checks the fields, counts days and seconds, and only then
 * multiplies up to nanoseconds. The zero Time is handled ahead of the arithmetic in each
 * conversion, as its year 1 lies outside the int64 range. Factories and arithmetic clamp on
 * overflow, whereas parsing reports an error.
 */
#include "timex/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "quote/quote.h"

namespace kelbo::timex {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kNanosPerMilli = 1'000'000;
// 0001-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kZeroUnix = -62135596800;

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

// C++ division rounds toward zero, which would put instants before 1970 in the wrong second. Here
// -1 ns over a second gives -1: the quotient 0 is lowered because a remainder is left and the
// signs differ.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The remainder that goes with FloorDiv, in [0, b) for b > 0.
int64_t FloorMod(int64_t a, int64_t b) {
  // -1 modulo 1000000000 gives 999999999, which added to FloorDiv's -1 second makes -1 ns again.
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

Civil ZeroCivil() { return Civil{1, 1, 1, 0, 0, 0, 0, 0}; }

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseRFC3339 tests the month before it calls this.
int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string Format(const Civil& c) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year,
                                c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    // 500000000 becomes "5". The test for nonzero nanos ensures that a digit remains after the
    // point.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (c.offset_seconds == 0) {
    out += 'Z';
  } else {
    // Seconds of an offset are dropped, as RFC 3339 has no place for them.
    int minutes = c.offset_seconds / 60;
    // The sign comes off before the split into hours and minutes, since both parts would otherwise
    // be negative: -12600 s is -210 minutes, written "-03:30".
    char sign = '+';
    if (minutes < 0) {
      sign = '-';
      minutes = -minutes;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// Reads exactly n decimal digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& value) {
  // On false, value may be unset or hold only some of the digits, so callers must test the result
  // before they read it.
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char ch = text[i];
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  return true;
}

// Quoting makes control characters visible: a trailing line feed shows as \n in the message.
Error Invalid(std::string_view text) {
  return errs::Errorf("neispravno vreme {}", quote::Quote(text));
}

}  // namespace

Time Time::Now() {
  return FromTimePoint(std::chrono::system_clock::now());
}

Time Time::FromUnixMillis(int64_t millis) {
  int64_t nanos;
  // On overflow nanos holds a wrapped product, so the sign of the input picks the end to clamp to.
  if (__builtin_mul_overflow(millis, kNanosPerMilli, &nanos)) {
    nanos = millis < 0 ? kMinNanos : kMaxNanos;
  }
  return Time(nanos);
}

Time Time::FromUnix(int64_t seconds) {
  int64_t nanos;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos)) {
    nanos = seconds < 0 ? kMinNanos : kMaxNanos;
  }
  return Time(nanos);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  // Tested before the conversion, which would turn this mark for "no time" into a set Time.
  if (tp == std::chrono::system_clock::time_point::min()) return Time();
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Time(since.count());
}

int64_t Time::UnixMillis() const {
  if (!set_) return kZeroUnix * 1000;
  // Floors, so -1 ns lies in millisecond -1, not 0.
  return FloorDiv(nanos_, kNanosPerMilli);
}

int64_t Time::Unix() const {
  if (!set_) return kZeroUnix;
  return FloorDiv(nanos_, kNanosPerSecond);
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  if (!set_) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanos_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  if (!set_) return *this;
  int64_t nanos;
  // A sum can overflow only in the direction of d, so its sign alone picks the end.
  if (__builtin_add_overflow(nanos_, d.count(), &nanos)) {
    nanos = d.count() < 0 ? kMinNanos : kMaxNanos;
  }
  return Time(nanos);
}

std::chrono::nanoseconds Time::Sub(Time other) const {
  using std::chrono::nanoseconds;
  // This case must come first, or two zero Times would be taken for a span from zero to a later
  // instant.
  if (!set_ && !other.set_) return nanoseconds(0);
  // The zero Time lies far more than 292 years before any other.
  if (!set_) return nanoseconds::min();
  if (!other.set_) return nanoseconds::max();
  int64_t d;
  // The difference can overflow only when the operands have opposite signs; comparing them then
  // tells which end was passed.
  if (__builtin_sub_overflow(nanos_, other.nanos_, &d)) {
    return nanos_ < other.nanos_ ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(d);
}

Civil CivilUTC(Time t) {
  if (t.IsZero()) return ZeroCivil();
  int64_t ns = t.UnixNanos();
  // Flooring at both steps keeps rest within 0..86399 before 1970 too: -1 ns gives second -1, day
  // -1 and rest 86399, that is 23:59:59 on 1969-12-31.
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  int64_t days = FloorDiv(secs, 86400);
  int64_t rest = secs - days * 86400;
  Civil c{};
  const Date date = CivilFromDays(days);
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.nanos = FloorMod(ns, kNanosPerSecond);
  c.offset_seconds = 0;
  return c;
}

Civil CivilLocal(Time t) {
  if (t.IsZero()) return ZeroCivil();
  int64_t ns = t.UnixNanos();
  int64_t secs = FloorDiv(ns, kNanosPerSecond);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // The fallback carries offset 0, so the fields still name the same instant.
  if (localtime_r(&tt, &tm) == nullptr) return CivilUTC(t);
  Civil c{};
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  // A leap second from the zone rules ("right/" zones) is folded into 59.
  c.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  // The C library works in whole seconds, so the fraction comes from ns; zone offsets are whole
  // seconds and leave it unchanged.
  c.nanos = FloorMod(ns, kNanosPerSecond);
  c.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

std::string FormatRFC3339UTC(Time t) { return Format(CivilUTC(t)); }

std::string FormatRFC3339Local(Time t) { return Format(CivilLocal(t)); }

Result<Time> ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // The size test comes before text[4] is read, and 19 characters cover each later index in this
  // condition. It also ensures that all six fields are set once the condition has passed.
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) ||
      text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
      !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return Invalid(text);
  }
  // Second 60 is refused, so a leap second cannot be parsed.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return Invalid(text);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // Digits past the ninth make the text invalid below; they are not
    // added up, so that a long run of them cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n < 1 || n > 9) return Invalid(text);
    // Scales the digits to nanoseconds: ".5" is read as 5 and multiplied by ten eight times, to
    // 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The bounds test precedes the read of the colon, as Digits has vouched only for the two hour
    // digits.
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Invalid(text);
    }
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Invalid(text);
  }
  if (pos != text.size()) return Invalid(text);

  // The offset is taken away to reach UTC: 08:32:06 at +01:00 is 07:32:06Z.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                 second - offset;
  // Must precede the multiplication below, which would report year 1 as out of range.
  if (secs == kZeroUnix && nanos == 0) return Time();
  // Before 1970 count a fraction down from the next second, so that the
  // earliest instant (whose second alone is out of range) still fits.
  if (secs < 0 && nanos > 0) {
    // The earliest instant is second -9223372037 plus 145224192 ns. It becomes second -9223372036
    // minus 854775808 ns, and both the product and the sum then fit.
    secs += 1;
    nanos -= kNanosPerSecond;
  }
  int64_t total;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return errs::Errorf("vreme van opsega {}", quote::Quote(text));
  }
  return Time::FromUnixNanos(total);
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Floors to 400-year eras, after which the leap pattern repeats, and leaves yoe in 0..399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Days since 1 March; the fraction 153/5 yields the 31 and 30 day months in turn: March starts
  // at 0, April at 31, May at 61.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the March year is 1969: era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Date CivilFromDays(int64_t z) {
  Date c;
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the end of an
  // era, in year 399 instead of 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based count: January and February go back to the next calendar year.
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

void PutCivilSeconds(const Civil& c, char* out) {
  // Fills the field from its right end, with leading zeros: 7 in width 2 gives "07". Digits beyond
  // the width are dropped, and v must not be negative.
  auto put = [out](int at, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, c.year, 4);
  out[4] = '-';
  put(5, c.month, 2);
  out[7] = '-';
  put(8, c.day, 2);
  out[10] = 'T';
  put(11, c.hour, 2);
  out[13] = ':';
  put(14, c.minute, 2);
  out[16] = ':';
  put(17, c.second, 2);
}

}  // namespace kelbo::timex
