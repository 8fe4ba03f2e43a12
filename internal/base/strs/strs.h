// The small text helpers every package needs: trimming, joining, ASCII
// letter case, base64 decoding and lexical path cleaning.
//
// Byte-wise and locale-free: only the ASCII letters A-Z and a-z have a case,
// every other byte (also UTF-8) compares and copies as it is. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelbo::strs {

// The white space Trim removes: space, tab, line feed, carriage return,
// vertical tab and form feed (the C locale's isspace).
inline constexpr std::string_view kSpace = " \t\n\r\v\f";

// `s` without the kSpace bytes at its start and its end; empty when it holds
// nothing else. A view into `s`.
std::string_view Trim(std::string_view s);

// `s` without the bytes of `chars` at its start and its end; empty when it
// holds nothing else. A view into `s`.
std::string_view TrimChars(std::string_view s, std::string_view chars);

// The parts in order with `sep` between each two ("" for no parts).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A copy of `s` with A-Z turned into a-z.
std::string Lower(std::string_view s);

// Whether `a` and `b` are equal when A-Z and a-z count as the same letter.
bool EqualFold(std::string_view a, std::string_view b);

// The forms of base64 that are read: the standard alphabet ("A-Z a-z 0-9
// + /") with "=" padding to a multiple of four or without it, and the
// URL-safe one ("-" and "_" for "+" and "/") without it.
enum class Base64 : uint8_t { kPadded, kRaw, kRawUrl };

// The bytes of base64 in `form`; false (and `out` empty) for any other
// text: a byte outside the alphabet (white space too), padding where the
// form has none or in the wrong place, a length no encoding has, or bits
// after the last byte that are not zero, so that each text has one
// decoding.
bool DecodeBase64(std::string_view text, std::string& out, Base64 form = Base64::kPadded);

// The path lexically cleaned as Go's path.Clean does it: one slash between
// elements, no "." element, no ".." that a name before it cancels (nor one
// right after the root, where it stays at the root); "." for a path left
// empty. Two spellings of one file give one text; the disk is not asked.
std::string CleanPath(std::string_view path);

}  // namespace kelbo::strs
