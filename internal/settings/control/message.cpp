#include "control/message.h"

#include <optional>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "quote/utf8.h"
#include "jsonw/encode.h"

namespace kelbo::control {

namespace {

// Deeper nesting than any command needs, well short of what the parsers'
// own stacks could hold.
constexpr size_t kMaxDepth = 1000;

Error SyntaxError(size_t offset) { return Errorf("neispravan JSON na bajtu {}", offset + 1); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Escapes for the wire: the HTML-sensitive characters, the two separators
// that some JavaScript readers take for line ends, and U+FFFD for each byte
// that is no UTF-8, so that `data` is valid UTF-8 for any reader.
void CompactValid(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (IsBlank(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < s.size()) out += s[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default: {
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
          break;
        }
        const quote::Rune r = quote::DecodeRune(s.substr(i));
        if (r.value == quote::kRuneError && r.width == 1) {
          // Read as U+FFFD, as the JSON reader reads it.
          out += "\\ufffd";
        } else if (r.value == 0x2028 || r.value == 0x2029) {
          out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(s.substr(i, r.width));
        }
        i += r.width - 1;
      }
    }
  }
}

// `json`, one JSON value with nothing but blanks around it.
Result<jsonr::Tree> ReadWhole(std::string_view json) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(json, kMaxDepth);
  if (!tree) return tl::unexpected(SyntaxError(tree.error().offset));
  return std::move(*tree);
}

template <typename T>
Result<T> DecodeRecord(std::string_view json) {
  Result<jsonr::Tree> tree = ReadWhole(json);
  if (!tree) return tree.error();
  const jsonr::Value root = tree->root();
  if (!root.is_object()) return Errorf("na bajtu {}: očekivan JSON objekat", root.offset() + 1);
  T out;
  if (Result<void> r = jsonr::Decode(root, out, jsonr::kMessage); !r) return r.error();
  return out;
}

bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(const std::vector<int64_t>& v) { return v.empty(); }
bool IsEmpty(const RawJson& v) { return v.empty(); }

// A record whose first member is always written and whose other members
// are left out when empty.
template <typename T>
void WriteRecord(jsonw::Writer& w, const T& v) {
  using Described = boost::describe::describe_members<T, boost::describe::mod_public>;
  w.BeginObject();
  bool first = true;
  boost::mp11::mp_for_each<Described>([&](auto d) {
    const auto& field = v.*d.pointer;
    if (!first && IsEmpty(field)) return;
    first = false;
    w.Key(jsonw::KeyOf(d.name));
    jsonw::Write(w, field);
  });
  w.EndObject();
}

// `json`, one valid JSON value, compacted and with the wire's escapes; key
// order and the spelling of numbers stay as they are.
Result<std::string> Compact(std::string_view json) {
  if (Result<jsonr::Tree> tree = ReadWhole(json); !tree) return Fail(tree.error());
  std::string out;
  CompactValid(json, out);
  return out;
}

template <typename T>
Result<std::string> Line(T msg) {
  if (!msg.data.empty()) {
    Result<std::string> data = Compact(msg.data.text);
    if (!data) return errs::Wrap("data", data.error());
    msg.data.text = std::move(*data);
  }
  Result<std::string> text = jsonw::Encode(msg);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace

Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path&, RawJson& out) {
  out.text.clear();
  CompactValid(v.bytes(), out.text);
  return Ok();
}

void ToJson(jsonw::Writer& w, const RawJson& v) {
  if (v.empty()) {
    w.Null();
  } else {
    w.Raw(v.text);
  }
}

void ToJson(jsonw::Writer& w, const Request& v) { WriteRecord(w, v); }
void ToJson(jsonw::Writer& w, const Response& v) { WriteRecord(w, v); }

Result<std::string> EncodeLine(const Request& r) { return Line(r); }

Result<std::string> EncodeLine(const Response& r) { return Line(r); }

std::string Actor(const Request& r) { return r.by.empty() ? "cli" : r.by; }

Result<Request> DecodeRequest(std::string_view json) { return DecodeRecord<Request>(json); }
Result<Response> DecodeResponse(std::string_view json) { return DecodeRecord<Response>(json); }

struct Reader::Parser {
  jsonr::Validator v{kMaxDepth};
};

Reader::Reader(size_t max_bytes) : max_(max_bytes), parser_(std::make_unique<Parser>()) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<bool> Reader::Feed(std::string_view bytes) {
  if (done_) return true;
  if (text_.size() > max_) return Errorf("poruka je duža od {} bajtova", max_);
  // Never hold more than one byte past the limit.
  size_t room = max_ - text_.size();
  if (room < bytes.size()) bytes = bytes.substr(0, room + 1);
  tl::expected<size_t, jsonr::Failure> n = parser_->v.Write(bytes, true);
  if (!n) return SyntaxError(text_.size() + n.error().offset);
  text_.append(bytes.substr(0, *n));
  done_ = parser_->v.done();
  if (text_.size() > max_) return Errorf("poruka je duža od {} bajtova", max_);
  return done_;
}

Result<void> Reader::End() {
  if (done_) return Ok();
  if (SkipBlanks(text_, 0) == text_.size()) return Error("veza zatvorena pre poruke");
  tl::expected<size_t, jsonr::Failure> n = parser_->v.Write({}, false);
  if (!n || !parser_->v.done()) {
    return Errorf("nepotpun JSON (veza zatvorena posle {} bajtova)", text_.size());
  }
  done_ = true;
  return Ok();
}

}  // namespace kelbo::control
