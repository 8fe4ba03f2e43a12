// UTF-8 decoding with the rules of the system's quoting and JSON writing:
// overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences are invalid, and each offending byte counts on its own.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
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

// Whether every byte of text belongs to valid UTF-8.
bool IsValidUTF8(std::string_view text);

// A copy of text with each byte that is not part of valid UTF-8 replaced by
// U+FFFD: regular expressions do not match "." across such a byte, so rules
// match the copy while what they report keeps the bytes as they came.
std::string ValidUTF8(std::string_view text);

// Appends the UTF-8 encoding of a valid rune.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace kelbo::quote
