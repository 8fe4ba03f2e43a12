#include "config/jsontree.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <limits>
#include <utility>

namespace kelbo::config {

namespace {

namespace json = boost::json;

// Builds the tree from the parser's events. The reader feeds one line per
// write, so `line` is the line of every event.
class Builder {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  int line = 1;
  bool seen_value = false;
  JsonValue root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return Open(JsonValue::Kind::kObject); }
  bool on_object_end(size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code&) { return Open(JsonValue::Kind::kArray); }
  bool on_array_end(size_t, json::error_code&) { return Close(); }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    Frame& top = stack_.back();
    top.key = std::move(part_);
    top.key.append(s.data(), s.size());
    top.key_line = line;
    part_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    JsonValue v = Scalar(JsonValue::Kind::kString);
    v.text = std::move(part_);
    v.text.append(s.data(), s.size());
    part_.clear();
    return Add(std::move(v));
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view s, json::error_code&) {
    JsonValue v = Number(JsonValue::Kind::kInt, s);
    v.int_value = i;
    return Add(std::move(v));
  }
  bool on_uint64(uint64_t u, json::string_view s, json::error_code&) {
    JsonValue v = Number(JsonValue::Kind::kUint, s);
    v.uint_value = u;
    return Add(std::move(v));
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    JsonValue v = Number(JsonValue::Kind::kDouble, s);
    v.double_value = d;
    return Add(std::move(v));
  }

  bool on_bool(bool b, json::error_code&) {
    JsonValue v = Scalar(JsonValue::Kind::kBool);
    v.boolean = b;
    return Add(std::move(v));
  }
  bool on_null(json::error_code&) { return Add(Scalar(JsonValue::Kind::kNull)); }

  // Comments are off in the parser options; these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    JsonValue value;
    std::string key;  // the member being read, in an object
    int key_line = 0;
  };

  JsonValue Scalar(JsonValue::Kind kind) {
    seen_value = true;
    JsonValue v;
    v.kind = kind;
    v.line = line;
    v.end_line = line;
    return v;
  }

  JsonValue Number(JsonValue::Kind kind, json::string_view s) {
    JsonValue v = Scalar(kind);
    v.text = std::move(part_);
    v.text.append(s.data(), s.size());
    part_.clear();
    return v;
  }

  bool Open(JsonValue::Kind kind) {
    stack_.push_back(Frame{Scalar(kind), {}, 0});
    return true;
  }

  bool Close() {
    JsonValue v = std::move(stack_.back().value);
    stack_.pop_back();
    v.end_line = line;
    return Add(std::move(v));
  }

  bool Add(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.kind == JsonValue::Kind::kObject) {
      top.value.members.push_back(JsonMember{std::move(top.key), top.key_line, std::move(v)});
      top.key.clear();
    } else {
      top.value.elems.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string part_;  // pieces of a key, string or number split across writes
};

std::string SyntaxText(const json::error_code& ec, size_t column) {
  if (ec == json::error::too_deep) return "previše ugnežđeno (najviše 64 nivoa)";
  if (ec == json::error::exponent_overflow) return fmt::format("prevelik eksponent broja (kolona {})", column);
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
      ec == json::error::expected_hex_digit || ec == json::error::expected_utf16_escape) {
    return fmt::format("neispravan \\u escape u stringu (kolona {})", column);
  }
  return fmt::format("neispravan JSON kod kolone {}", column);
}

}  // namespace

Result<JsonDocument> ReadJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = 64;
  json::basic_parser<Builder> parser(options);
  Builder& b = parser.handler();
  json::error_code ec;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t len = (nl == std::string_view::npos ? text.size() : nl + 1) - pos;
    size_t n = parser.write_some(true, text.data() + pos, len, ec);
    if (ec) return Fail(errs::Errorf("linija {}: {}", b.line, SyntaxText(ec, n + 1)));
    if (parser.done()) return JsonDocument{std::move(b.root), pos + n};
    pos += len;
    if (nl != std::string_view::npos) ++b.line;
  }
  if (b.line > 1 && (text.empty() || text.back() == '\n')) --b.line;  // stay on the last line
  parser.write_some(false, nullptr, 0, ec);
  if (parser.done()) return JsonDocument{std::move(b.root), text.size()};
  if (!b.seen_value) return Fail(Error("nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"));
  if (ec == json::error::incomplete || !ec) return Fail(Error("neočekivan kraj JSON teksta"));
  return Fail(errs::Errorf("linija {}: {}", b.line, SyntaxText(ec, 0)));
}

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
  if (path.empty()) return fmt::format("glavna vrednost mora biti {}, a ne {}", want, DescribeJson(v));
  return fmt::format("vrednost {} mora biti {}, a ne {}", path, want, DescribeJson(v));
}

Error JsonTypeError(const JsonValue& v, std::string_view path, std::string_view want) {
  return errs::Errorf("linija {}: {}", v.end_line, JsonTypeText(v, path, want));
}

}  // namespace kelbo::config
