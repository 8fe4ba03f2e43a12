/*
 * Trims, joins and compares byte strings; case folding changes only ASCII A to Z, so UTF-8 bytes
 * pass through untouched.
 */
#include "strs/strs.h"

namespace kelbo::strs {
namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Trim(std::string_view s) { return TrimChars(s, kSpace); }

// The result is a view into s and must not outlive its buffer.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // A kept byte exists here, so the search succeeds: trimming spaces from "  ab " gives 3 - 2 + 1
  // = 2 bytes.
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

}  // namespace kelbo::strs
