/*
 * Turns configuration text with comment lines into a JSON tree and words the errors for what
 * cannot be read. The header's DecodeInto drives the steps in order: CheckLineLengths on the raw
 * text, StripComments, ReadJson on the stripped text, then CheckTrailing from the offset ReadJson
 * returned. Stripping keeps one output line per input line, so line numbers found in the stripped
 * text also hold for the original.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include <utility>

#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::config {

namespace {

constexpr size_t kMaxLine = 4 << 20;  // with its line feed

// Judges a whole line, so a comment after JSON on the same line is not stripped and reaches the
// reader.
bool IsComment(std::string_view line) {
  std::string_view t = strs::Trim(line);
  return t.starts_with("#") || t.starts_with("//");
}

}  // namespace

std::string StripComments(std::string_view text) {
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  // The one extra byte is for the line feed added to a last line that lacks one; nothing else
  // makes the output longer than the input.
  out.reserve(text.size() + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // Ends without an error and drops the rest of the text, which is why DecodeInto calls
    // CheckLineLengths first.
    if (next - pos > kMaxLine) break;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!IsComment(line)) out.append(line);
    out.push_back('\n');
    pos = next;
  }
  return out;
}

namespace {

std::string SyntaxText(jsonr::Fault fault, size_t column) {
  switch (fault) {
    case jsonr::Fault::kTooDeep:
      return "previše ugnežđeno (najviše 64 nivoa)";
    case jsonr::Fault::kExponent:
      return fmt::format("prevelik eksponent broja (kolona {})", column);
    case jsonr::Fault::kBadEscape:
      return fmt::format("neispravan \\u escape u stringu (kolona {})", column);
    default:
      return fmt::format("neispravan JSON kod kolone {}", column);
  }
}

}  // namespace

Result<JsonDocument> ReadJson(std::string_view text) {
  tl::expected<jsonr::Document, jsonr::Failure> doc =
      jsonr::Read(text, {.strict = true, .max_depth = 64, .by_lines = true});
  if (!doc) {
    // Must use the same text and line mode as the read above, or the offset would map to another
    // line.
    const jsonr::Source lines(text, true);
    const jsonr::Failure& f = doc.error();
    if (f.offset < text.size()) {
      return Fail(errs::Error(msg::F(msg::kLinija, lines.Line(f.offset), SyntaxText(f.fault, lines.Column(f.offset)))));
    }
    // At the end of the text. Only a container begun counts as a value
    // seen; a scalar cut short is no value.
    size_t first = text.find_first_not_of(" \t\n\r");
    bool begun = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    if (!begun) return Fail(Error("nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"));
    if (f.fault == jsonr::Fault::kIncomplete) return Fail(Error("neočekivan kraj JSON teksta"));
    // A container has begun, so the text is not empty and the subtraction cannot wrap. Taking the
    // last byte keeps a final line feed from counting as one more line.
    return Fail(errs::Error(msg::F(msg::kLinija, lines.Line(text.size() - 1), SyntaxText(f.fault, 0))));
  }
  // The blanks after the value on its last line belong to it.
  size_t end = doc->end;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r')) ++end;
  if (end < text.size() && text[end] == '\n') ++end;
  return JsonDocument{std::move(doc->root), end};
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

Result<void> CheckTrailing(std::string_view stripped, size_t end) {
  int line = 1;
  for (size_t i = 0; i < end && i < stripped.size(); ++i) {
    if (stripped[i] == '\n') ++line;
  }
  // substr throws when its start is past the size, hence the clamp.
  std::string_view rest = stripped.substr(std::min(end, stripped.size()));
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    // The comment test still matters on stripped text: in "{} // note" the line starts with a
    // brace, so the note was kept, and it is accepted here.
    if (!strs::Trim(piece).empty() && !IsComment(piece)) {
      return Fail(errs::Error(msg::F(msg::kLinijaVisakTekstaPosle, line)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    ++line;
  }
  return Ok();
}

}  // namespace decode_detail

}  // namespace kelbo::config
