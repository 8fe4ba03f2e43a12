// The small text helpers every package needs: trimming, joining and ASCII
// letter case.
//
// Byte-wise and locale-free: only the ASCII letters A-Z and a-z have a case,
// every other byte (also UTF-8) compares and copies as it is. Pure
// functions; safe from any thread.
#pragma once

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

// The bytes of standard base64 ("A-Z a-z 0-9 + /", "=" padding to a
// multiple of four); false for any other text, also one with white space.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace kelbo::strs
