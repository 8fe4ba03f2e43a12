#include "engine/entry.h"

#include <cstdlib>

#include <fmt/format.h>

namespace kelbo::engine {

std::string UTCSeconds(timex::Time t) {
  std::string out;
  AppendUTCSeconds(out, t);
  return out;
}

void AppendUTCSeconds(std::string& out, timex::Time t) {
  // Written by hand: every events-file line carries one or two of these.
  const timex::Civil c = timex::CivilUTC(t);
  char buf[20];
  timex::PutCivilSeconds(c, buf);
  buf[19] = 'Z';
  out.append(buf, sizeof buf);
}

std::string FormatUptime(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // Halves away from zero, without overflowing at the ends of the range.
  const uint64_t abs = negative ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  const uint64_t total = abs / 1000000000u + (abs % 1000000000u >= 500000000u ? 1 : 0);
  const uint64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  std::string out = negative && total > 0 ? "-" : "";
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

}  // namespace kelbo::engine
