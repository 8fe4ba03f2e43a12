#include "quote/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "quote/utf8.h"

namespace kelbo::quote {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo;
  char32_t hi;
};

// Non-printable runes, sorted and disjoint. The split follows the usual
// printable/non-printable one (letters, marks, numbers, punctuation,
// symbols and U+0020 print): controls, separators other than the ASCII
// space, format characters, private use and noncharacters do not. Full
// Unicode tables would be far heavier than what messages need, so code
// points that are not assigned yet count as printable.
constexpr Range kNotPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
    {0x3FFFE, 0x3FFFF}, {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF},
    {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF}, {0x8FFFE, 0x8FFFF},
    {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF}, {0xBFFFE, 0xBFFFF},
    {0xCFFFE, 0xCFFFF}, {0xDFFFE, 0xDFFFF}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xEFFFE, 0x10FFFF},
};

bool InPrintTable(char32_t r) {
  // The first range whose end is not below r is the only one that can hold it.
  const Range* it = std::lower_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                                     [](const Range& range, char32_t v) { return range.hi < v; });
  return it == std::end(kNotPrint) || r < it->lo;
}

bool IsValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// `quote` 0: no quote character, and a backslash stays as it is.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (quote != 0 && (r == static_cast<char32_t>(quote) || r == '\\')) {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsValidRune(r) && InPrintTable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

Rune DecodeRune(std::string_view text) {
  if (text.empty()) return {kRuneError, 0};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kInvalid{kRuneError, 1};
  std::size_t width;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0xC2) {
    return kInvalid;  // continuation byte or overlong two-byte lead
  } else if (b0 < 0xE0) {
    width = 2;
  } else if (b0 < 0xF0) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  if (text.size() < width) return kInvalid;
  if (byte(1) < lo || byte(1) > hi) return kInvalid;
  for (std::size_t i = 2; i < width; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return kInvalid;
  }
  char32_t r = b0 & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) r = (r << 6) | (byte(i) & 0x3F);
  return {r, width};
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    if (r.value == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    if (r.value == kRuneError && r.width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

namespace {

void AppendEscaped(std::string& out, std::string_view text, char quote) {
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (r.value == kRuneError && r.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<std::uint8_t>(text[0]), 2);
    } else {
      AppendEscapedRune(out, r.value, quote);
    }
    text.remove_prefix(r.width);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendEscaped(out, text, '"');
  out += '"';
  return out;
}

std::string Escape(std::string_view text) {
  // Most texts are printable ASCII and come back as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7F; })) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text, 0);
  return out;
}

std::string QuoteRune(char32_t rune) {
  if (!IsValidRune(rune)) rune = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, rune, '\'');
  out += '\'';
  return out;
}

bool IsPrint(char32_t r) { return IsValidRune(r) && InPrintTable(r); }

}  // namespace kelbo::quote
