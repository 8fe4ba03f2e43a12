#include "config/duration.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <variant>

#include "jsonw/writer.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::config {

namespace {

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kSecond = 1'000'000'000;
constexpr double kMaxDays = 3650;
// The largest whole number of seconds that fits in nanoseconds.
constexpr int64_t kMaxSeconds = kMaxNanos / kSecond;

// The text in quotes, cut after 64 bytes (at a character boundary) so that
// a runaway value does not flood the message.
// The first 64 bytes of text on a character boundary, and whether that cut
// anything off.
std::pair<std::string_view, bool> CutShort(std::string_view text) {
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return {text, false};
  size_t n = kMax;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return {text.substr(0, n), true};
}

std::string QuoteShort(std::string_view text) {
  const auto [head, cut] = CutShort(text);
  return quote::Quote(head) + (cut ? "…" : "");
}

Error Invalid(std::string_view text) { return errs::Error(msg::F(msg::kNeispravnoTrajanje, CutShort(text).first) + (CutShort(text).second ? "…" : "")); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of days ("1.5", "-0", "2e1", ".5"), 0..3650.
bool ParseDays(std::string_view num, int64_t* out) {
  // strtod also reads hex, "inf", "nan" and leading blanks: only the
  // characters of a decimal number get that far.
  if (num.empty() || num.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  size_t sign = num.front() == '+' || num.front() == '-' ? 1 : 0;
  if (sign == num.size() || (!IsDigit(num[sign]) && num[sign] != '.')) return false;
  static const locale_t kC = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(num);
  char* end = nullptr;
  errno = 0;
  // An underflow reads as 0 (fine); an overflow as HUGE_VAL, out of range.
  double days = strtod_l(text.c_str(), &end, kC);
  if (end != text.c_str() + text.size()) return false;
  if (!(days >= 0 && days <= kMaxDays)) return false;
  *out = static_cast<int64_t>(days * 86400.0 * static_cast<double>(kSecond));
  return true;
}

// A sequence of numbers with units ("1h30m", "1.5h", "250ms"), with an
// optional sign; the total must not be negative.
bool ParseUnits(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return false;
  uint64_t total = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(kMaxNanos);
  while (!s.empty()) {
    if (s.front() != '.' && !IsDigit(s.front())) return false;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (v > (kLimit - digit) / 10) return false;
      v = v * 10 + digit;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits only lose precision.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (full) continue;
        uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (frac > (kLimit - digit) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + digit;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return false;
    // Unit.
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    std::string_view unit = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t scale_ns;
    if (unit == "ns") {
      scale_ns = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale_ns = 1'000;
    } else if (unit == "ms") {
      scale_ns = 1'000'000;
    } else if (unit == "s") {
      scale_ns = kSecond;
    } else if (unit == "m") {
      scale_ns = 60 * kSecond;
    } else if (unit == "h") {
      scale_ns = 3600 * kSecond;
    } else {
      return false;  // missing or unknown unit
    }
    if (v > kLimit / scale_ns) return false;
    v *= scale_ns;
    if (frac > 0) {
      double part = static_cast<double>(frac) * (static_cast<double>(scale_ns) / scale);
      if (part >= static_cast<double>(kLimit)) return false;
      v += static_cast<uint64_t>(part);
      if (v > kLimit) return false;
    }
    if (v > kLimit - total) return false;
    total += v;
  }
  if (neg && total > 0) return false;
  *out = static_cast<int64_t>(total);
  return true;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view whole = strs::Trim(text);
  std::string_view s = whole;
  int64_t total = 0;
  // "1d12h" is one day plus what follows the first "d"; the rest is read
  // again by the same rules, so "2d3d" is five days and "1d0" one.
  for (;;) {
    if (s.empty() || s == "0" || s == msg::kTrajno || s == "permanent") break;
    size_t d = s.find('d');
    std::string_view piece = s;
    std::string_view rest;
    if (d != std::string_view::npos && d > 0 && d + 1 < s.size()) {
      piece = s.substr(0, d + 1);
      rest = strs::Trim(s.substr(d + 1));
    }
    int64_t v = 0;
    bool ok = piece.back() == 'd' ? ParseDays(piece.substr(0, piece.size() - 1), &v) : ParseUnits(piece, &v);
    if (!ok) return Fail(Invalid(piece));
    if (v > kMaxNanos - total) return Fail(Invalid(whole));
    total += v;
    if (rest.empty()) break;
    s = rest;
  }
  return Duration(std::chrono::nanoseconds(total));
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.Nanos();
  if (ns <= 0) return std::string(msg::kTrajno);
  int64_t secs = ns / kSecond + (ns % kSecond >= kSecond / 2 ? 1 : 0);
  std::string out;
  constexpr std::pair<int64_t, char> kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (auto [size, letter] : kUnits) {
    int64_t n = secs / size;
    secs %= size;
    if (n > 0) {
      out += std::to_string(n);
      out += letter;
    }
  }
  return out.empty() ? "0s" : out;
}

Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path& path, Duration& out) {
  switch (v.kind()) {
    case jsonr::Kind::kString: {
      Result<Duration> d = ParseDuration(v.String());
      if (!d) return Fail(d.error());
      out = *d;
      return Ok();
    }
    case jsonr::Kind::kNull:
      out = Duration();
      return Ok();
    case jsonr::Kind::kNumber: {
      // Whole seconds; the fraction is dropped.
      const jsonr::Number n = v.number();
      double secs = std::holds_alternative<double>(n) ? std::trunc(std::get<double>(n))
                    : std::holds_alternative<int64_t>(n) ? static_cast<double>(std::get<int64_t>(n))
                                                          : static_cast<double>(std::get<uint64_t>(n));
      if (!(secs >= 0 && secs <= static_cast<double>(kMaxSeconds))) {
        return Fail(errs::Errorf("linija {}: neispravno trajanje {}: broj sekundi mora biti između 0 i {}", v.end_line(),
                                 QuoteShort(v.bytes()), kMaxSeconds));
      }
      out = Duration(std::chrono::seconds(static_cast<int64_t>(secs)));
      return Ok();
    }
    default:
      return Fail(errs::Errorf("linija {}: trajanje mora biti string, npr. \"10m\": {}", v.end_line(),
                               jsonr::MistypedText(v, path, "string")));
  }
}

void ToJson(jsonw::Writer& w, const Duration& d) { w.String(FormatDuration(d)); }

}  // namespace kelbo::config
