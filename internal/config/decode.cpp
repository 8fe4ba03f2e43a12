/*
 * Prepares configuration text for the JSON reader and supplies the checks and messages that the
 * decoding templates share. DecodeInto calls CheckLineLengths on the raw text, then StripComments,
 * and after decoding CheckTrailing on the stripped text. The three have to split lines the same
 * way, or the line numbers in errors would drift apart.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include "quote/quote.h"
#include "strs/strs.h"

namespace kelbo::config {

namespace {

// 4,194,304 bytes, so a line may hold at most 4,194,303 before its line feed.
constexpr size_t kMaxLine = 4 << 20;  // with its line feed

bool IsComment(std::string_view line) {
  std::string_view t = strs::Trim(line);
  return t.starts_with("#") || t.starts_with("//");
}

}  // namespace

std::string StripComments(std::string_view text) {
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Drops this line and everything after it without a sign; DecodeInto has already turned such a
    // text into an error through CheckLineLengths.
    if (next - pos > kMaxLine) break;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!IsComment(line)) out.append(line);
    // Written for comment lines too, which keeps later line numbers right. A last line without a
    // line feed gains one, hence the extra byte reserved.
    out.push_back('\n');
    pos = next;
  }
  return out;
}

namespace decode_detail {

Result<void> CheckLineLengths(std::string_view text) {
  // Measured as StripComments measures them.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t pos = 0;
  for (int line = 1; pos < text.size(); ++line) {
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    if (next - pos > kMaxLine) {
      return Fail(errs::Errorf("linija {}: red je duži od 4 MiB ({} bajtova)", line, next - pos));
    }
    pos = next;
  }
  return Ok();
}

std::string MemberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string ElementPath(std::string_view path, size_t index) { return fmt::format("{}[{}]", path, index); }

Error UnknownKey(std::string_view path) { return errs::Errorf("nepoznat ključ {}", quote::Quote(path)); }

Result<void> CheckTrailing(std::string_view stripped, size_t end) {
  int line = 1;
  for (size_t i = 0; i < end && i < stripped.size(); ++i) {
    if (stripped[i] == '\n') ++line;
  }
  std::string_view rest = stripped.substr(std::min(end, stripped.size()));
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!strs::Trim(piece).empty() && !IsComment(piece)) {
      return Fail(errs::Errorf("linija {}: višak teksta posle zatvorene glavne vitičaste zagrade", line));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    ++line;
  }
  return Ok();
}

}  // namespace decode_detail

}  // namespace kelbo::config
