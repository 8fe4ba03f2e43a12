/*
 * Implements byte-wise text helpers that share a few building blocks: Trim hands its work to
 * TrimChars, and Lower and EqualFold both fold letters through LowerByte. DecodeBase64 checks the
 * text itself and rewrites it to the padded standard form before OpenSSL decodes it. CleanPath
 * keeps the path's elements on a stack and joins what is left.
 */
#include "strs/strs.h"

#include <openssl/evp.h>

#include <cstdint>
#include <utility>

namespace kelbo::strs {
namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Trim(std::string_view s) { return TrimChars(s, kSpace); }

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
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

bool DecodeBase64(std::string_view text, std::string& out, Base64 form) {
  // Cleared first so that each early return leaves out empty; text must therefore not be a view
  // into out.
  out.clear();
  const bool padded = form == Base64::kPadded;
  if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1) return false;
  // Stops at two, so a third "=" stays in the body and is refused there as a byte outside the
  // alphabet.
  size_t pad = 0;
  while (padded && pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // OpenSSL takes only the padded standard form, and also skips white
  // space and takes "=" anywhere: the text is checked here first.
  std::string block(body);
  for (char& c : block) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (form == Base64::kRawUrl ? c == '-' : c == '+') {
      c = '+';
    } else if (form == Base64::kRawUrl ? c == '_' : c == '/') {
      c = '/';
    } else {
      return false;
    }
  }
  // The bits after the last byte: 4 of the last sextet after two, 2 after
  // three.
  if (const size_t tail = body.size() % 4; tail != 0) {
    const char last = block.back();
    const int v = last >= 'A' && last <= 'Z'   ? last - 'A'
                  : last >= 'a' && last <= 'z' ? last - 'a' + 26
                  : last >= '0' && last <= '9' ? last - '0' + 52
                  : last == '+'                ? 62
                                               : 63;
    // "QQ" passes and gives "A": Q is 16, and 16 & 15 is 0. "QR" would stand for the same byte,
    // but R is 17 and 17 & 15 is 1.
    if ((v & (tail == 2 ? 15 : 3)) != 0) return false;
    pad = 4 - tail;
    block.append(pad, '=');
  }
  std::string bytes(block.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
  // n counts the zero bytes the padding stands for too.
  if (n < 0 || static_cast<size_t>(n) != bytes.size()) return false;
  // Drops one zero byte for each "=", whether it came with the text or was appended above.
  bytes.resize(bytes.size() - pad);
  out = std::move(bytes);
  return true;
}

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it but not an earlier "..": "a/../../b" pushes a, drops it,
      // keeps the second ".." and ends as "../b". With a root, "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, such as "a/..".
  return out.empty() ? "." : out;
}

}  // namespace kelbo::strs
