// Texts of time spans, as messages write them.
//
// Pure function; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace kelbo::timex {

// The span in hours, minutes and seconds with a trimmed fraction ("1h30m0s",
// "2m0s", "12.345s"); below one second in ms, µs (U+00B5) or ns ("12.345ms",
// "1.5µs", "1ns"); "0s" for zero; negative spans lead with "-".
std::string FormatSpan(std::chrono::nanoseconds d);

}  // namespace kelbo::timex
