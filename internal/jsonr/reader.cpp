/*
 * Reads JSON text into a tree of nodes that mark where each value starts and ends, and decodes
 * strings and numbers from those bytes when asked. For the strict grammar, Read first runs the
 * Boost.JSON parser over the text and then lets Scanner build the tree; under the loose one
 * Scanner alone judges it. Validator offers the parser's check for text that arrives in pieces.
 * Member keys are decoded during the scan but string values are not, so a bad escape in a loose
 * value shows only in DecodeString.
 */
#include "jsonr/reader.h"

#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "quote/utf8.h"

namespace kelbo::jsonr {

namespace {

namespace json = boost::json;

// Handler of a basic_parser that only checks.
struct NullHandler {
  using error_code = json::error_code;
  using string_view = json::string_view;
  // The parser requires these four limits of its handler; the largest size_t means that no size is
  // refused here, only depth.
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  // True tells the parser to go on. A false would stop it, and would need the error code set.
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

// Strings may hold bytes that are no UTF-8: DecodeString reads each as
// U+FFFD, as the configuration editor writes it.
json::parse_options ParseOptions(size_t max_depth) {
  json::parse_options o;
  o.max_depth = max_depth;
  o.allow_invalid_utf8 = true;
  return o;
}

// `text` with each byte that begins no valid UTF-8 sequence replaced by
// U+FFFD.
std::string WithReplacements(std::string_view text) {
  std::string out;
  // Only a starting size: U+FFFD takes three bytes where the bad byte took one, so the result may
  // grow past it.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const quote::Rune r = quote::DecodeRune(text.substr(i));
    // The width tells a bad byte from a U+FFFD really present in the text, which is three bytes
    // wide and is copied as it stands.
    if (r.value == quote::kRuneError && r.width == 1) {
      quote::AppendRune(out, quote::kRuneError);
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

bool IsASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Codes not singled out here fall to kSyntax, so a new Fault needs its own test above the last
// return.
Fault FaultOf(const json::error_code& ec) {
  if (ec == json::error::too_deep) return Fault::kTooDeep;
  if (ec == json::error::exponent_overflow) return Fault::kExponent;
  if (ec == json::error::incomplete) return Fault::kIncomplete;
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
      ec == json::error::expected_hex_digit || ec == json::error::expected_utf16_escape) {
    return Fault::kBadEscape;
  }
  return Fault::kSyntax;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the longest prefix of `s` that follows the JSON number
// grammar, or 0 when none does.
size_t NumberLength(std::string_view s) {
  // "12.5e" gives 4, since the exponent has no digits and the length falls back to the last
  // complete number; "1.x" gives 1 and "-" gives 0.
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: "01" gives 1, which makes NumberRun refuse it under the loose
  // grammar.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  size_t whole = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return whole;
    whole = i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return whole;
    whole = i;
  }
  return whole;
}

// Builds the tree. Under the loose grammar it is the whole reader; under
// the strict one it walks text the parser has already accepted, where none
// of its checks can fail. The open containers are kept on a stack of its
// own, so that deep nesting costs no call stack.
class Scanner {
 public:
  // Both the text and the options are held by reference, not copied, so they must outlive the
  // scanner.
  Scanner(std::string_view text, const Options& options) : text_(text), options_(options) {}

  tl::expected<Node, Failure> Root() {
    std::vector<Open> open;
    Node done;  // the value just completed
    // Each round reads one value. The loose depth test counts the containers around it: with
    // max_depth 1, "[1]" passes, while in "[[1]]" the 1 stands inside two and fails.
    for (;;) {
      // A value begins here, inside open.size() containers.
      if (!options_.strict && open.size() > options_.max_depth) return Fail(Fault::kTooDeep);
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail(Fault::kEnd);
      const char c = text_[pos_];
      tl::expected<Node, Failure> v;
      if (c == '"') {
        v = String();
      } else if (c == '-' || IsDigit(c)) {
        v = NumberRun();
      } else if (c == 't') {
        v = Literal("true", Kind::kTrue);
      } else if (c == 'f') {
        v = Literal("false", Kind::kFalse);
      } else if (c == 'n') {
        v = Literal("null", Kind::kNull);
      } else if (c == '[' || c == '{') {
        const char close = c == '[' ? ']' : '}';
        Node n{.kind = c == '[' ? Kind::kArray : Kind::kObject, .start = pos_};
        ++pos_;
        SkipBlanks();
        // An empty container is complete at once and never goes on the stack. Testing for it only
        // here is what makes "[1,]" fail: after a comma a value must follow, and ']' begins none.
        if (pos_ < text_.size() && text_[pos_] == close) {
          n.end = ++pos_;
          v = std::move(n);
        } else {
          // The container waits on the stack while its contents are read. An object needs its
          // first key before the next round can read a value.
          open.push_back(Open{std::move(n), {}, 0, 0});
          if (c == '[') continue;
          if (tl::expected<void, Failure> k = Key(open.back()); !k) return tl::unexpected(std::move(k.error()));
          continue;
        }
      } else {
        return Fail(Fault::kBadChar);
      }
      if (!v) return v;
      done = std::move(*v);

      // Hand the value to its container; close the containers it ends.
      for (;;) {
        if (open.empty()) return done;
        // The reference holds until pop_back, as nothing is pushed inside this loop.
        Open& top = open.back();
        const bool object = top.node.kind == Kind::kObject;
        if (object) {
          // Members are appended in text order, and a repeated key is kept as another member
          // rather than replacing the earlier one.
          top.node.members.push_back(Member{std::move(top.key), top.key_start, top.key_end, std::move(done)});
        } else {
          top.node.elems.push_back(std::move(done));
        }
        SkipBlanks();
        if (pos_ >= text_.size()) return Fail(object ? Fault::kOpenObject : Fault::kOpenArray);
        const char next = text_[pos_];
        if (next == ',') {
          ++pos_;
          if (object) {
            if (tl::expected<void, Failure> k = Key(top); !k) return tl::unexpected(std::move(k.error()));
          }
          // Leaves only the inner loop, so the outer one reads the next value of the same
          // container.
          break;
        }
        if (next != (object ? '}' : ']')) return Fail(object ? Fault::kCommaOrBrace : Fault::kCommaOrBracket);
        top.node.end = ++pos_;
        // The closed container becomes the value just completed and goes to its own parent in the
        // next round. It must be moved out before the pop destroys it.
        done = std::move(top.node);
        open.pop_back();
      }
    }
  }

 private:
  // A container being read.
  struct Open {
    Node node;
    std::string key;  // objects: the member being read
    size_t key_start;
    size_t key_end;
  };

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  // The offset is the current position, so each caller's place in the scan decides what a failure
  // points at. It is capped at the end of the text.
  tl::unexpected<Failure> Fail(Fault fault, std::string key = {}) const {
    return tl::unexpected<Failure>(Failure{fault, std::min(pos_, text_.size()), std::move(key)});
  }

  // A member's key and its ':'.
  tl::expected<void, Failure> Key(Open& o) {
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Fault::kKeyExpected);
    const size_t key_start = pos_;
    tl::expected<Node, Failure> key_node = String();
    if (!key_node) return tl::unexpected(std::move(key_node.error()));
    // Decoding can fail although String accepted the bytes, for example on the escape "\q" or a
    // raw tab, because String only looks for the closing quote.
    std::optional<std::string> key = DecodeString(key_node->bytes(text_));
    if (!key) return Fail(Fault::kBadKey);
    SkipBlanks();
    // The decoded key travels with this failure, so that a message can name the member.
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(Fault::kColonExpected, std::move(*key));
    ++pos_;
    o.key = std::move(*key);
    o.key_start = key_start;
    o.key_end = key_node->end;
    return {};
  }

  // Expects the position on the opening quote. The node's range includes both quotes, the form
  // that DecodeString takes.
  tl::expected<Node, Failure> String() {
    Node n{.kind = Kind::kString, .start = pos_};
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') return Fail(Fault::kLineFeedInString);
      if (c == '\\') {
        // Skips the escaped byte unseen, so that \" does not end the string. After a backslash at
        // the very end the position passes the text, which the reset below the loop repairs.
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '"') {
        n.end = pos_;
        return n;
      }
    }
    pos_ = text_.size();
    return Fail(Fault::kOpenString);
  }

  tl::expected<Node, Failure> NumberRun() {
    Node n{.kind = Kind::kNumber, .start = pos_};
    if (options_.strict) {
      // As the parser reads it: the longest number, whatever follows.
      pos_ += NumberLength(text_.substr(pos_));
      n.end = pos_;
      return n;
    }
    // Takes every byte that could belong to a number and then demands that the whole run is one.
    // "1.5.2" is a run of 5 with a number of 3, so it fails as one bad number, with the offset
    // after the run.
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    n.end = pos_;
    if (NumberLength(n.bytes(text_)) != n.end - n.start) return Fail(Fault::kBadNumber);
    return n;
  }

  // Compares only the word's own bytes: in "[truex]" the literal is read, and the x then fails as
  // a missing comma or bracket.
  tl::expected<Node, Failure> Literal(std::string_view word, Kind kind) {
    if (text_.substr(pos_, word.size()) != word) return Fail(Fault::kBadLiteral);
    Node n{.kind = kind, .start = pos_, .end = pos_ + word.size()};
    pos_ = n.end;
    return n;
  }

  std::string_view text_;
  const Options& options_;
  size_t pos_ = 0;
};

}  // namespace

// Keeps the Boost.JSON parser type within this source file.
struct Validator::Parser {
  explicit Parser(size_t max_depth) : p(ParseOptions(max_depth)) {}
  json::basic_parser<NullHandler> p;
};

Validator::Validator(size_t max_depth) : parser_(std::make_unique<Parser>(max_depth)) {}
// The destructor and the moves are defaulted here, where Parser is a complete type, as the owning
// pointer needs. A moved-from Validator has no parser, so neither Write nor done may be called on
// it.
Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

// Returns how many bytes were consumed, which can be fewer than given once the document is
// complete. On failure the offset counts from the start of this piece, not of the whole text.
tl::expected<size_t, Failure> Validator::Write(std::string_view bytes, bool more) {
  json::error_code ec;
  size_t n = parser_->p.write_some(more, bytes.data(), bytes.size(), ec);
  if (ec) return tl::unexpected(Failure{FaultOf(ec), n, {}});
  return n;
}

bool Validator::done() const { return parser_->p.done(); }

namespace {

tl::expected<void, Failure> Check(std::string_view text, const Options& options) {
  Validator v(options.max_depth);
  if (!options.by_lines) {
    tl::expected<size_t, Failure> n = v.Write(text, false);
    if (!n) return tl::unexpected(std::move(n.error()));
    return {};
  }
  // Feeds one line at a time, line feed included, and stops after the line that completes the
  // document, so later lines are never looked at.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t len = (nl == std::string_view::npos ? text.size() : nl + 1) - pos;
    tl::expected<size_t, Failure> n = v.Write(text.substr(pos, len), true);
    if (!n) {
      // Turns the offset within the line into one within the text: in "[1,\nx]" the second line
      // starts at 4, so a fault at its first byte becomes 4.
      n.error().offset += pos;
      return tl::unexpected(std::move(n.error()));
    }
    if (v.done()) return {};
    pos += len;
  }
  // Tells the parser that the text is over. This fails an unclosed document or an empty text, and
  // completes a bare number such as 12, which more digits could have extended.
  tl::expected<size_t, Failure> n = v.Write({}, false);
  if (!n) {
    n.error().offset = text.size();
    return tl::unexpected(std::move(n.error()));
  }
  return {};
}

// Keeps the first number the parser meets.
struct NumberHandler : NullHandler {
  std::optional<Number> number;

  // These three hide the base's versions by name, with no virtual call, so the parser must be
  // instantiated with NumberHandler itself. 5 arrives as int64, 9223372036854775808 as uint64 and
  // 1.5 as double.
  bool on_int64(int64_t i, string_view, error_code&) {
    number = i;
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number = u;
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    number = d;
    return true;
  }
};

}  // namespace

// Bytes after the top value are not a failure: for "{} x" the document's end is 2, and the caller
// decides what the rest means.
tl::expected<Document, Failure> Read(std::string_view text, const Options& options) {
  if (options.strict) {
    if (tl::expected<void, Failure> ok = Check(text, options); !ok) return tl::unexpected(std::move(ok.error()));
  }
  Scanner s(text, options);
  tl::expected<Node, Failure> root = s.Root();
  if (!root) return tl::unexpected(std::move(root.error()));
  size_t end = root->end;
  return Document{std::move(*root), end};
}

std::optional<std::string> DecodeString(std::string_view quoted) {
  // Most strings hold no escape: their bytes are their text.
  bool plain = quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"';
  std::string_view inner = plain ? quoted.substr(1, quoted.size() - 2) : std::string_view();
  // A backslash, an inner quote or a control character sends the text to the full parser, which
  // decodes the first and refuses the other two.
  for (char c : inner) {
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (plain) return IsASCII(inner) ? std::string(inner) : WithReplacements(inner);
  json::error_code ec;
  json::value v = json::parse(quoted, ec, {}, ParseOptions(1));
  if (ec || !v.is_string()) return std::nullopt;
  // Escapes decode to whole UTF-8 sequences, so what is invalid here was
  // invalid in the text.
  const json::string& decoded = v.get_string();
  std::string_view text(decoded.data(), decoded.size());
  return IsASCII(text) ? std::string(text) : WithReplacements(text);
}

std::optional<Number> DecodeNumber(std::string_view text) {
  // The parser alone would also skip leading blanks and accept other kinds of value, so the first
  // byte is checked here.
  if (text.empty() || (text.front() != '-' && !IsDigit(text.front()))) return std::nullopt;
  json::basic_parser<NumberHandler> p(json::parse_options{});
  json::error_code ec;
  p.write_some(true, text.data(), text.size(), ec);
  // A number that reaches the end of the text is still open, as more digits might come; this empty
  // last write closes it and delivers the value.
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) return std::nullopt;
  return p.handler().number;
}

}  // namespace kelbo::jsonr
