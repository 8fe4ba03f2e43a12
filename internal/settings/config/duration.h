// Duration: a span of time as the configuration writes it.
//
// Text forms: numbers with units ("90s", "1h30m", "250ms", "1.5h"),
// days ("7d", "1.5d", "1d12h"), and "", "0", "trajno" or "permanent" for no
// expiry. A Duration is a plain value; the functions are pure and safe from
// any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "jsonr/decode.h"

namespace kelbo::jsonw {
class Writer;
}

namespace kelbo::config {

// A signed count of nanoseconds. Zero means no expiry wherever the term of
// a decision is meant.
class Duration {
 public:
  constexpr Duration() = default;
  // Any std::chrono duration converts, so defaults read as
  // `Duration pass_ttl = std::chrono::hours(6);`. The caller keeps the span
  // within what 64 bits of nanoseconds hold.
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  // The same span as a standard duration.
  constexpr std::chrono::nanoseconds D() const { return std::chrono::nanoseconds(ns_); }
  constexpr int64_t Nanos() const { return ns_; }

  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

// Reads a duration text (trimmed first). Fails with "neispravno trajanje %q"
// naming the part that could not be read: a day count outside 0..3650, a
// negative span, a sum that does not fit 64 bits of nanoseconds, a number
// without unit ("10"), or anything else. Runs in time linear in the text.
Result<Duration> ParseDuration(std::string_view text);

// "trajno" for zero or less; else whole seconds (rounded, halves up) as
// days, hours, minutes and seconds, each only when not zero ("1d12h",
// "1m30s"); "0s" for a span under half a second.
std::string FormatDuration(Duration d);

// The record's JSON reading, used by DecodeStrict: a string is read by
// ParseDuration; null is 0; a number is whole seconds (fraction dropped)
// from 0 up to what fits in nanoseconds; anything else fails with the line
// of the value and "trajanje mora biti string, npr. \"10m\": " in front of
// the type message. Every failure ends the decoding.
Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path& path, Duration& out);

// JSON writing: the string of FormatDuration.
void ToJson(jsonw::Writer& w, const Duration& d);

}  // namespace kelbo::config
