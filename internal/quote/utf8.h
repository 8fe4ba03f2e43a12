// UTF-8 decoding with the rules of the system's quoting and JSON writing:
// overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences are invalid, and each offending byte counts on its own.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelbo::quote {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // bytes taken from the text; 0 only for an empty text
};

// The first rune of `text`. An invalid byte gives {kRuneError, 1}, which a
// correctly encoded U+FFFD (width 3) never does; an empty text gives
// {kRuneError, 0}.
Rune DecodeRune(std::string_view text);

}  // namespace kelbo::quote
