/*
 * Turns control requests and responses into single lines of JSON and back, and collects one
 * message from a stream of bytes. Encoding checks and compacts the raw `data` first, then writes
 * the described fields of the record. Decoding validates the whole text, splits the top-level
 * object into members without parsing their values, and decodes only those whose key matches a
 * field. The scanners do no syntax checks of their own, so validation has to come before them.
 * Reader keeps a parser between calls and uses it only to find where the message ends.
 */
#include "control/message.h"

#include <type_traits>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "jsonw/encode.h"

namespace kelbo::control {

namespace {

// Deeper nesting than any command needs, well short of what the parsers'
// own stacks could hold.
constexpr size_t kMaxDepth = 1000;

// Shared by the validator and by Parse, so a value that passed validation is not refused later for
// its depth. The other options keep Boost's defaults, which refuse comments and trailing commas.
boost::json::parse_options ParseOptions() {
  boost::json::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

// Handler of a basic_parser that only validates.
struct NullHandler {
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;
  // basic_parser requires these limits from its handler. The largest size_t switches them off; the
  // size of a message is bounded by Reader instead.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  // Returning true lets the parser go on. No callback keeps anything, so validating builds no
  // tree.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(size_t, error_code&) { return true; }
  bool on_string_part(string_view, size_t, error_code&) { return true; }
  bool on_string(string_view, size_t, error_code&) { return true; }
  bool on_key_part(string_view, size_t, error_code&) { return true; }
  bool on_key(string_view, size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

using Validator = boost::json::basic_parser<NullHandler>;

// Offsets count from 0, messages from 1: offset 0 is reported as byte 1.
Error SyntaxError(size_t offset) { return Errorf("neispravan JSON na bajtu {}", offset + 1); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// The scanners below read text that has already been validated.

// From the opening quote to just past the closing one.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return i;
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of brackets, since validated text pairs them correctly.
    // Strings are jumped over whole: in [1,{"a":"]"}] the depth goes 1, 2, 1, 0, and the quoted
    // bracket does not count.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }
  while (i < s.size() && !IsBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Escapes for the wire: the HTML-sensitive characters and the two
// separators that some JavaScript readers take for line ends.
void CompactValid(std::string_view s, std::string& out) {
  // Appends to `out`. The reserve is only an estimate: dropped blanks shorten the text, while
  // escapes lengthen it, '<' growing from one byte to six.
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
      // Copies an escape as a pair, so \" does not end the string and an escape already in the
      // text is not escaped again.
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
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Other characters that start
      // with E2 are copied byte by byte. After a match i moves 2 further and the loop adds the
      // third step.
      case '\xe2':
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// One member of the top-level object: its key and the bytes of its value.
struct Member {
  std::string key;
  size_t offset;  // of the value in the whole text
  // Points into the text given to Members, so it must not outlive that text; the key is a copy
  // because it is decoded.
  std::string_view value;
};

// In {"a": 1} the key spans offsets 1 to 3, the colon is at 4 and the value at 6, giving the
// member a, 6, "1". Duplicate keys stay separate entries in text order.
Result<std::vector<Member>> Members(std::string_view s) {
  size_t i = SkipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return Errorf("na bajtu {}: očekivan JSON objekat", i + 1);
  std::vector<Member> members;
  i = SkipBlanks(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = SkipString(s, i);
    boost::system::error_code ec;
    boost::json::value key = boost::json::parse(s.substr(i, key_end - i), ec);
    if (ec || !key.is_string()) return SyntaxError(i);
    i = SkipBlanks(s, key_end);
    i = SkipBlanks(s, i + 1);  // past ':'
    size_t end = SkipValue(s, i);
    members.push_back({std::string(key.get_string()), i, s.substr(i, end - i)});
    i = SkipBlanks(s, end);
    if (i < s.size() && s[i] == ',') i = SkipBlanks(s, i + 1);
  }
  return members;
}

Error TypeError(const Member& m, std::string_view want) {
  return Errorf("na bajtu {}: \"{}\" mora biti {}", m.offset + 1, m.key, want);
}

// Decoding of one member's value into its field; null leaves it empty.
// The first byte tells the kind, so a wrong value is never parsed whole.
bool IsNull(const Member& m) { return m.value == "null"; }

// A failed parse gives null, which the callers' type checks then refuse, so no separate error path
// is needed.
boost::json::value Parse(const Member& m) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(m.value, ec, {}, ParseOptions());
  return ec ? boost::json::value() : v;
}

Result<void> DecodeField(const Member& m, std::string& out) {
  if (IsNull(m)) {
    out.clear();
    return Ok();
  }
  // front() needs a non-empty value; validation ensures it, as a member without a value is a
  // syntax error.
  boost::json::value v = m.value.front() == '"' ? Parse(m) : boost::json::value();
  if (!v.is_string()) return TypeError(m, "tekst");
  out = v.get_string();
  return Ok();
}

Result<void> DecodeField(const Member& m, int64_t& out) {
  if (IsNull(m)) {
    out = 0;
    return Ok();
  }
  char c = m.value.front();
  if (c != '-' && (c < '0' || c > '9')) return TypeError(m, "ceo broj");
  boost::json::value v = Parse(m);
  // 9223372036854775808 is one above the int64 range and parses as uint64, hence the message about
  // the range. A fraction such as 1.5 parses as a double and gets the plain one.
  if (!v.is_int64()) return TypeError(m, v.is_uint64() ? "ceo broj u opsegu" : "ceo broj");
  out = v.get_int64();
  return Ok();
}

Result<void> DecodeField(const Member& m, bool& out) {
  // Comparing bytes is enough, because JSON has only one spelling for each of these words. Null
  // gives false.
  if (m.value == "true" || m.value == "false" || IsNull(m)) {
    out = m.value == "true";
    return Ok();
  }
  return TypeError(m, "true ili false");
}

Result<void> DecodeField(const Member& m, std::vector<int64_t>& out) {
  if (IsNull(m)) {
    out.clear();
    return Ok();
  }
  boost::json::value v = m.value.front() == '[' ? Parse(m) : boost::json::value();
  if (!v.is_array()) return TypeError(m, "lista celih brojeva");
  // Collected apart from `out`, so a wrong element, as in [1,"x"], leaves the field as it was.
  std::vector<int64_t> list;
  for (const boost::json::value& e : v.get_array()) {
    if (!e.is_int64()) return TypeError(m, "lista celih brojeva");
    list.push_back(e.get_int64());
  }
  out = std::move(list);
  return Ok();
}

Result<void> DecodeField(const Member& m, RawJson& out) {
  out.text.clear();
  // The value stays JSON text, compacted but not decoded. Null becomes empty text, which ToJson
  // writes as null again.
  if (!IsNull(m)) CompactValid(m.value, out.text);
  return Ok();
}

// Works for any record whose public members are described to Boost.Describe: the field's type
// picks the DecodeField overload.
template <typename T>
Result<T> DecodeRecord(std::string_view json) {
  {
    // The reader has checked a value read from a socket; a caller's text
    // is checked here, as the scanners rely on it.
    Validator p(ParseOptions());
    boost::system::error_code ec;
    // The argument false says that no more input follows, so a text that stops inside a value is
    // an error here.
    size_t n = p.write_some(false, json.data(), json.size(), ec);
    if (ec) return SyntaxError(n);
    // Only blanks may follow the value: "{} x" is refused at byte 4.
    if (SkipBlanks(json, n) != json.size()) return SyntaxError(SkipBlanks(json, n));
  }
  Result<std::vector<Member>> members = Members(json);
  if (!members) return members.error();
  T out;
  using Described = boost::describe::describe_members<T, boost::describe::mod_public>;
  // Members are applied in text order, so the last of several equal keys wins, and the first value
  // of a wrong type ends the decoding.
  for (const Member& m : *members) {
    Result<void> r;
    boost::mp11::mp_for_each<Described>([&](auto d) {
      // A key without a matching field decodes nothing and is passed over.
      if (jsonw::KeyOf(d.name) == m.key) r = DecodeField(m, out.*d.pointer);
    });
    if (!r) return r.error();
  }
  return out;
}

bool IsEmpty(const std::string& v) { return v.empty(); }
// Zero, and false below, count as empty, so WriteRecord leaves them out unless they are the first
// member.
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
    // `first` holds only until the leading member is written. A false there still appears, while a
    // false in a later field is dropped.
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
  // CompactValid relies on correct quotes and escapes, so the text is checked first. The result
  // holds no raw line feed: those between tokens are dropped, and JSON forbids them inside
  // strings.
  Validator p(ParseOptions());
  boost::system::error_code ec;
  size_t n = p.write_some(false, json.data(), json.size(), ec);
  if (ec) return SyntaxError(n);
  size_t rest = SkipBlanks(json, n);
  if (rest != json.size()) return SyntaxError(rest);
  std::string out;
  CompactValid(json, out);
  return out;
}

template <typename T>
Result<std::string> Line(T msg) {
  // Works on its own copy of the record, so replacing `data` does not touch the caller's. Invalid
  // `data` is refused here, before it could spoil the whole line.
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

void ToJson(jsonw::Writer& w, const RawJson& v) {
  if (v.empty()) {
    w.Null();
  } else {
    // Raw text goes out unchecked, so it must already be valid JSON; EncodeLine sees to that
    // through Compact.
    w.Raw(v.text);
  }
}

void ToJson(jsonw::Writer& w, const Request& v) { WriteRecord(w, v); }
void ToJson(jsonw::Writer& w, const Response& v) { WriteRecord(w, v); }

Result<std::string> EncodeLine(const Request& r) { return Line(r); }
Result<std::string> EncodeLine(const Response& r) { return Line(r); }

Result<Request> DecodeRequest(std::string_view json) { return DecodeRecord<Request>(json); }
Result<Response> DecodeResponse(std::string_view json) { return DecodeRecord<Response>(json); }

struct Reader::Parser {
  Parser() : p(ParseOptions()) {}
  Validator p;
};

Reader::Reader(size_t max_bytes) : max_(max_bytes), parser_(std::make_unique<Parser>()) {}
// Defined here, below Parser, because destroying or moving the unique_ptr needs the complete type.
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<bool> Reader::Feed(std::string_view bytes) {
  // Once the message is complete, further bytes are ignored.
  if (done_) return true;
  if (text_.size() > max_) return Errorf("poruka je duža od {} bajtova", max_);
  // Never hold more than one byte past the limit.
  size_t room = max_ - text_.size();
  // With a limit of 10 and 8 bytes held, room is 2 and at most 3 bytes are taken. The extra one
  // lets the size check below notice a message that is too long.
  if (room < bytes.size()) bytes = bytes.substr(0, room + 1);
  boost::system::error_code ec;
  // The argument true says that more may follow, so an unfinished value is no error yet. The
  // parser may stop before the end of `bytes`; only the n bytes it took are kept.
  size_t n = parser_->p.write_some(true, bytes.data(), bytes.size(), ec);
  // text_ does not hold this chunk yet, so its size plus n counts from the start of the message:
  // 100 bytes held and n of 4 give byte 105.
  if (ec) return SyntaxError(text_.size() + n);
  text_.append(bytes.substr(0, n));
  done_ = parser_->p.done();
  if (text_.size() > max_) return Errorf("poruka je duža od {} bajtova", max_);
  return done_;
}

Result<void> Reader::End() {
  if (done_) return Ok();
  // Nothing but blanks arrived, which gets its own message, apart from a message that was cut off.
  if (SkipBlanks(text_, 0) == text_.size()) return Error("veza zatvorena pre poruke");
  boost::system::error_code ec;
  // Tells the parser that the input is over. A top-level number needs this: after "12" another
  // digit could still come, so Feed cannot call it complete.
  parser_->p.write_some(false, nullptr, 0, ec);
  if (ec || !parser_->p.done()) {
    return Errorf("nepotpun JSON (veza zatvorena posle {} bajtova)", text_.size());
  }
  done_ = true;
  return Ok();
}

}  // namespace kelbo::control
