/*
 * Builds log lines in memory and then passes them to a descriptor or a sink. Log checks the level,
 * lets FormatTo build the text and hands it to Write; callers that defer output use FormatTo and
 * later WriteLines. Formatting runs without the mutex, which is held just while text goes out, and
 * the minimum level is atomic so it can change while other threads log.
 */
#include "logx/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "quote/quote.h"
#include "quote/utf8.h"
#include "timex/span.h"

namespace kelbo::logx {
namespace {

// The log tooling splits a line at blanks and '='; a text that could be
// misread, or that holds anything unprintable, goes in quotes. A backslash
// alone needs none.
bool NeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave a bare "k=" and an empty key a bare "=v".
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // The comparison with ' ' takes in the blank and all the controls below it, newline
      // included, so one call cannot spread over two lines.
      if (b <= ' ' || b == '=' || b == '"') return true;
      s.remove_prefix(1);
      continue;
    }
    quote::Rune r = quote::DecodeRune(s);
    // Invalid bytes and a real U+FFFD look the same once written.
    if (r.value == quote::kRuneError) return true;
    if (!quote::IsPrint(r.value)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += quote::Quote(s);
  } else {
    out += s;
  }
}

void AppendTime(std::string& out, timex::Time t) {
  // By hand: the decisions of a flood log a line each.
  timex::Civil c = timex::CivilLocal(t);
  // Room for the longest form, 2026-12-15T08:32:06.123+01:00: 23 characters up to the milliseconds
  // and 6 for the offset.
  char buf[29];
  auto put = [&buf](int at, int v, int width) {
    // Filled from the right, so short numbers get leading zeros: put(20, 6, 3) writes "006".
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  timex::PutCivilSeconds(c, buf);
  buf[19] = '.';
  // Whole division cuts rather than rounds, so 999999999 ns gives 999 and cannot carry into the
  // seconds already written.
  put(20, static_cast<int>(c.nanos / 1'000'000), 3);
  size_t n = 23;
  int minutes = c.offset_seconds / 60;
  if (c.offset_seconds == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = minutes < 0 ? '-' : '+';
    // The sign is written first and then removed, because / and % on a negative number would give
    // negative digits. An offset of -12600 seconds is -210 minutes and becomes "-03:30".
    if (minutes < 0) minutes = -minutes;
    put(static_cast<int>(n), minutes / 60, 2);
    buf[n + 2] = ':';
    put(static_cast<int>(n) + 3, minutes % 60, 2);
    n += 5;
  }
  out.append(buf, n);
}

// Shortest round-trip digits, written in exponent form below 1e-4 and from
// 1e6 on, the way the log tooling prints numbers.
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the shortest digits and the exponent apart, so the code below can place
  // the point itself.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "-d.ddde+XX" or "de-XX".
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    out += fmt::format("{:02d}", a);
    return out;
  }
  // 0.0001 has digits "1" and exp -4, so dp is -3 and the result is "0." + "000" + "1". 120 has
  // digits "12" and dp 3, so one zero is added. 2.25 has dp 1 and is split after the 2.
  int dp = exp + 1;  // digits before the point
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The text is made when the attribute is built, so this work is done even if the level then drops
// the line.
Attr::Attr(std::string_view k, double v) : key(k), value(FormatDouble(v)) {}

Attr::Attr(std::string_view k, std::chrono::nanoseconds d)
    : key(k), value(timex::FormatSpan(d)) {}

Logger::Logger(int fd, Level min, Clock clock)
    : fd_(fd), clock_(std::move(clock)), min_(min) {}

Logger::Logger(Sink sink, Level min, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), min_(min) {}

bool Logger::Enabled(Level level) const {
  // Relaxed order is enough, since the level guards no other data; a change need not be seen by
  // other threads at once.
  return level >= min_.load(std::memory_order_relaxed);
}

void Logger::SetLevel(Level min) { min_.store(min, std::memory_order_relaxed); }

Level Logger::level() const { return min_.load(std::memory_order_relaxed); }

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line;
  line.reserve(128);
  FormatTo(line, level, msg, attrs);
  Write(line);
}

void Logger::FormatTo(std::string& line, Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  // Called without the mutex, so a clock passed in must allow calls from several threads at once.
  timex::Time now = clock_ ? clock_() : timex::Time::Now();
  if (!now.IsZero()) {
    line += "time=";
    AppendTime(line, now);
    line += ' ';
  }
  line += "level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendText(line, a.key);
    line += '=';
    AppendText(line, a.value);
  }
  line += '\n';
}

void Logger::WriteLines(std::string_view lines) {
  // A descriptor can take the block as it is; a sink is promised one call per line, so its block
  // is split below. The mutex is held over the whole loop, which keeps the lines of one block
  // together.
  if (!sink_) return Write(lines);
  sync::MutexLock lock(mu_);
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const size_t n = end == std::string_view::npos ? lines.size() : end + 1;
    sink_(lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

void Logger::Write(std::string_view line) {
  sync::MutexLock lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  // A line the descriptor cannot take has nowhere else to go.
  while (!line.empty()) {
    // The write may take part of the text; the loop sends the rest under the same lock, so no
    // other line gets in between.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Logger& Default() {
  // Never destroyed, so threads still logging at exit find it intact.
  static Logger* logger = new Logger(2, Level::kInfo);
  return *logger;
}

}  // namespace kelbo::logx
