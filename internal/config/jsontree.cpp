/*
 * Turns JSON text into a tree of JsonValue that remembers line numbers, and words the errors about
 * it. ReadJson leaves the parsing to jsonr::Read and builds one Lines table from the same text. It
 * then either maps the failure's offset to a line and column, or lets Build convert the reader's
 * nodes recursively. Offsets mean something only against that one text, so it is passed along at
 * each step. JsonTypeError works later, during decoding, from the end_line and text that Build
 * stored.
 */
#include "config/jsontree.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "jsonr/reader.h"

namespace kelbo::config {

namespace {

// Line numbers of offsets, from a table of where each line starts.
class Lines {
 public:
  // Each line feed records the offset after it, so "a\nb" gives {0, 2}. The table is ascending,
  // which the binary search in Of relies on.
  explicit Lines(std::string_view text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  // 1-based line of the byte at `offset`.
  int Of(size_t offset) const {
    return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }
  // 1-based column of the byte at `offset` on its line.
  size_t Column(size_t offset) const { return offset - starts_[Of(offset) - 1] + 1; }
  // The bytes from `offset` to the end of its line, line feed included.
  std::string_view Rest(std::string_view text, size_t offset) const {
    // The 1-based number of this line is also the 0-based index of the next line's start; the last
    // line has no such entry and runs to the end of the text.
    size_t line = static_cast<size_t>(Of(offset));
    size_t end = line < starts_.size() ? starts_[line] : text.size();
    return text.substr(offset, end - offset);
  }

 private:
  std::vector<size_t> starts_;
};

// Copies what it needs out of the text, so the result owns its strings. The recursion goes no
// deeper than the max_depth given to the reader.
JsonValue Build(std::string_view text, const jsonr::Node& n, const Lines& lines) {
  JsonValue v;
  v.line = lines.Of(n.start);
  // The end offset is one past the value, so the last byte is at end - 1. For "[1,\n2]" line is 1
  // and end_line is 2.
  v.end_line = lines.Of(n.end - 1);
  switch (n.kind) {
    case jsonr::Kind::kNull:
      v.kind = JsonValue::Kind::kNull;
      break;
    case jsonr::Kind::kTrue:
    case jsonr::Kind::kFalse:
      v.kind = JsonValue::Kind::kBool;
      v.boolean = n.kind == jsonr::Kind::kTrue;
      break;
    case jsonr::Kind::kNumber: {
      // Keeps the number as it was spelled, so that error messages can quote it unchanged.
      v.text = std::string(n.bytes(text));
      // With the rest of its line, as the reader's parser held it; the
      // reader has accepted the number, so it decodes.
      jsonr::Number num = jsonr::DecodeNumber(lines.Rest(text, n.start)).value_or(jsonr::Number(0.0));
      if (const int64_t* i = std::get_if<int64_t>(&num)) {
        v.kind = JsonValue::Kind::kInt;
        v.int_value = *i;
      } else if (const uint64_t* u = std::get_if<uint64_t>(&num)) {
        v.kind = JsonValue::Kind::kUint;
        v.uint_value = *u;
      } else {
        // Relies on double being the only alternative left; std::get throws if Number holds
        // anything else.
        v.kind = JsonValue::Kind::kDouble;
        v.double_value = std::get<double>(num);
      }
      break;
    }
    case jsonr::Kind::kString:
      v.kind = JsonValue::Kind::kString;
      v.text = jsonr::DecodeString(n.bytes(text)).value_or(std::string());
      break;
    case jsonr::Kind::kArray:
      v.kind = JsonValue::Kind::kArray;
      v.elems.reserve(n.elems.size());
      for (const jsonr::Node& e : n.elems) v.elems.push_back(Build(text, e, lines));
      break;
    case jsonr::Kind::kObject:
      v.kind = JsonValue::Kind::kObject;
      v.members.reserve(n.members.size());
      for (const jsonr::Member& m : n.members) {
        // Keeps the reader's order. Decoding applies members in that order, so a later member that
        // sets the same field has the last word.
        v.members.push_back(JsonMember{m.key, lines.Of(m.key_start), Build(text, m.value, lines)});
      }
      break;
  }
  return v;
}

std::string SyntaxText(jsonr::Fault fault, size_t column) {
  switch (fault) {
    case jsonr::Fault::kTooDeep:
      // The 64 repeats the max_depth that ReadJson passes; change both together.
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
  tl::expected<jsonr::Document, jsonr::Failure> doc = jsonr::Read(text, {.strict = true, .max_depth = 64, .by_lines = true});
  Lines lines(text);
  if (!doc) {
    const jsonr::Failure& f = doc.error();
    if (f.offset < text.size()) {
      return Fail(errs::Errorf("linija {}: {}", lines.Of(f.offset), SyntaxText(f.fault, lines.Column(f.offset))));
    }
    // At the end of the text. Only a container begun counts as a value
    // seen; a scalar cut short is no value.
    size_t first = text.find_first_not_of(" \t\n\r");
    bool begun = first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
    if (!begun) return Fail(Error("nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"));
    if (f.fault == jsonr::Fault::kIncomplete) return Fail(Error("neočekivan kraj JSON teksta"));
    return Fail(errs::Errorf("linija {}: {}", lines.Of(text.size() - 1), SyntaxText(f.fault, 0)));
  }
  // The blanks after the value on its last line belong to it.
  size_t end = doc->end;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r')) ++end;
  if (end < text.size() && text[end] == '\n') ++end;
  return JsonDocument{Build(text, doc->root, lines), end};
}

// Numbers are quoted from the source text, while strings, lists and objects are named by kind
// alone, which keeps their contents out of messages.
std::string DescribeJson(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return v.boolean ? "true" : "false";
    case JsonValue::Kind::kInt:
    case JsonValue::Kind::kUint:
      return "ceo broj " + v.text;
    case JsonValue::Kind::kDouble:
      return "broj " + v.text;
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "lista";
    case JsonValue::Kind::kObject:
      return "objekat";
  }
  return "?";
}

std::string JsonTypeText(const JsonValue& v, std::string_view path, std::string_view want) {
  // An empty path stands for the root value, which has no key to name.
  if (path.empty()) return fmt::format("glavna vrednost mora biti {}, a ne {}", want, DescribeJson(v));
  return fmt::format("vrednost {} mora biti {}, a ne {}", path, want, DescribeJson(v));
}

Error JsonTypeError(const JsonValue& v, std::string_view path, std::string_view want) {
  // Names the line where the value ends, which for a list or object over several lines is that of
  // its closing bracket.
  return errs::Errorf("linija {}: {}", v.end_line, JsonTypeText(v, path, want));
}

}  // namespace kelbo::config
