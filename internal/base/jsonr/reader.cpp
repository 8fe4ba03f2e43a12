#include "jsonr/reader.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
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
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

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
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    const quote::Rune r = quote::DecodeRune(text.substr(i));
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

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;

// Whether one of the eight bytes of `w` is `b` (a word-wide test, exact).
constexpr uint64_t HasByte(uint64_t w, uint8_t b) {
  const uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the longest prefix of `s` that follows the JSON number
// grammar, or 0 when none does.
size_t NumberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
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
// own, so that deep nesting costs no call stack, and their members and
// elements on two more, where each value is read in place, until the
// container closes: it then gets vectors of exactly its size.
class Scanner {
 public:
  Scanner(std::string_view text, const Options& options) : text_(text), options_(options) {
    // Room for a small object at once: a text of one object gets it whole.
    members_.reserve(8);
  }

  tl::expected<Node, Failure> Root() {
    Node root;
    std::vector<Open> open;
    for (;;) {
      // A value begins here, inside open.size() containers.
      if (!options_.strict && open.size() > options_.max_depth) return Fail(Fault::kTooDeep);
      SkipBlanks();
      if (pos_ >= text_.size()) return Fail(Fault::kEnd);
      const char c = text_[pos_];
      if (c == '[' || c == '{') {
        const Kind kind = c == '[' ? Kind::kArray : Kind::kObject;
        const size_t start = pos_;
        ++pos_;
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == (c == '[' ? ']' : '}')) {
          Node& n = Slot(open, root);
          n.kind = kind;
          n.start = start;
          n.end = ++pos_;
        } else {
          open.push_back(Open{Node(kind, start), c == '[' ? elems_.size() : members_.size()});
          if (c == '[') continue;
          if (tl::expected<void, Failure> k = Key(); !k) return tl::unexpected(std::move(k.error()));
          continue;
        }
      } else {
        Node& n = Slot(open, root);
        tl::expected<void, Failure> v;
        if (c == '"') {
          n.kind = Kind::kString;
          n.start = pos_;
          v = String(&n.end);
        } else if (c == '-' || IsDigit(c)) {
          v = NumberRun(n);
        } else if (c == 't') {
          v = Literal("true", Kind::kTrue, n);
        } else if (c == 'f') {
          v = Literal("false", Kind::kFalse, n);
        } else if (c == 'n') {
          v = Literal("null", Kind::kNull, n);
        } else {
          return Fail(Fault::kBadChar);
        }
        if (!v) return tl::unexpected(std::move(v.error()));
      }

      // After a value: the next one of its container, or the containers it
      // closes.
      for (;;) {
        if (open.empty()) return root;
        Open& top = open.back();
        const bool object = top.node.kind == Kind::kObject;
        SkipBlanks();
        if (pos_ >= text_.size()) return Fail(object ? Fault::kOpenObject : Fault::kOpenArray);
        const char next = text_[pos_];
        if (next == ',') {
          ++pos_;
          if (object) {
            if (tl::expected<void, Failure> k = Key(); !k) return tl::unexpected(std::move(k.error()));
          }
          break;
        }
        if (next != (object ? '}' : ']')) return Fail(object ? Fault::kCommaOrBrace : Fault::kCommaOrBracket);
        top.node.end = ++pos_;
        // The root takes what is left on the stack as it is.
        const bool root_closes = open.size() == 1;
        if (object) {
          MoveTail(members_, top.first, top.node.members, root_closes);
        } else {
          MoveTail(elems_, top.first, top.node.elems, root_closes);
        }
        Node& slot = root_closes                                         ? root
                     : open[open.size() - 2].node.kind == Kind::kObject ? members_.back().value
                                                                         : elems_.emplace_back();
        slot = std::move(top.node);
        open.pop_back();
      }
    }
  }

 private:
  // A container being read.
  struct Open {
    Node node;
    size_t first;  // where its members or elements begin on their stack
  };

  // Where the value beginning now goes: the member Key has opened, a new
  // element, or the root.
  Node& Slot(const std::vector<Open>& open, Node& root) {
    if (open.empty()) return root;
    if (open.back().node.kind == Kind::kObject) return members_.back().value;
    return elems_.emplace_back();
  }

  // Moves the items of `stack` from `first` on into `out`, sized to fit,
  // or with `whole` the whole stack as it is.
  template <typename T>
  static void MoveTail(std::vector<T>& stack, size_t first, std::vector<T>& out, bool whole) {
    if (whole) {
      out.swap(stack);
      return;
    }
    out.reserve(stack.size() - first);
    out.insert(out.end(), std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(first)),
               std::make_move_iterator(stack.end()));
    stack.resize(first);
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  tl::unexpected<Failure> Fail(Fault fault, std::string key = {}) const {
    return tl::unexpected<Failure>(Failure{fault, std::min(pos_, text_.size()), std::move(key)});
  }

  // A member's key and its ':'; opens the member on the stack.
  tl::expected<void, Failure> Key() {
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Fault::kKeyExpected);
    const size_t key_start = pos_;
    size_t key_end = 0;
    if (tl::expected<void, Failure> k = String(&key_end); !k) return k;
    const std::string_view quoted = text_.substr(key_start, key_end - key_start);
    Member& m = members_.emplace_back();
    m.key_start = key_start;
    m.key_end = key_end;
    if (PlainLength(quoted.substr(1, quoted.size() - 2)) == quoted.size() - 2) {
      m.key.assign(quoted.substr(1, quoted.size() - 2));
    } else if (std::optional<std::string> key = DecodeString(quoted)) {
      m.key = std::move(*key);
    } else {
      return Fail(Fault::kBadKey);
    }
    SkipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(Fault::kColonExpected, m.key);
    ++pos_;
    return {};
  }

  // A string from its opening quote at pos_; *end is set just after its
  // closing one.
  tl::expected<void, Failure> String(size_t* end) {
    ++pos_;
    if (options_.strict) {
      // The parser has seen the closing quote: the first quote after an
      // even run of backslashes.
      const size_t start = pos_ - 1;
      for (;;) {
        const void* q = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
        if (q == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
        size_t backslashes = 0;
        while (at - backslashes > start + 1 && text_[at - backslashes - 1] == '\\') ++backslashes;
        pos_ = at + 1;
        if (backslashes % 2 == 0) {
          *end = pos_;
          return {};
        }
      }
      pos_ = text_.size();
      return Fail(Fault::kOpenString);
    }
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') return Fail(Fault::kLineFeedInString);
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '"') {
        *end = pos_;
        return {};
      }
    }
    pos_ = text_.size();
    return Fail(Fault::kOpenString);
  }

  tl::expected<void, Failure> NumberRun(Node& n) {
    n.kind = Kind::kNumber;
    n.start = pos_;
    if (options_.strict) {
      // As the parser reads it: the longest number, whatever follows.
      pos_ += NumberLength(text_.substr(pos_));
      n.end = pos_;
      return {};
    }
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    n.end = pos_;
    if (NumberLength(n.bytes(text_)) != n.end - n.start) return Fail(Fault::kBadNumber);
    return {};
  }

  tl::expected<void, Failure> Literal(std::string_view word, Kind kind, Node& n) {
    if (text_.substr(pos_, word.size()) != word) return Fail(Fault::kBadLiteral);
    n.kind = kind;
    n.start = pos_;
    n.end = pos_ + word.size();
    pos_ = n.end;
    return {};
  }

  std::string_view text_;
  const Options& options_;
  size_t pos_ = 0;
  std::vector<Member> members_;  // of the open objects, innermost last
  std::vector<Node> elems_;      // of the open arrays, innermost last
};

}  // namespace

struct Validator::Parser {
  explicit Parser(size_t max_depth) : p(ParseOptions(max_depth)) {}
  json::basic_parser<NullHandler> p;
};

Validator::Validator(size_t max_depth) : parser_(std::make_unique<Parser>(max_depth)) {}
Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

tl::expected<size_t, Failure> Validator::Write(std::string_view bytes, bool more) {
  json::error_code ec;
  size_t n = parser_->p.write_some(more, bytes.data(), bytes.size(), ec);
  if (ec) return tl::unexpected(Failure{FaultOf(ec), n, {}, ec.message()});
  return n;
}

bool Validator::done() const { return parser_->p.done(); }

namespace {

tl::expected<void, Failure> Check(std::string_view text, const Options& options) {
  if (!options.by_lines) {
    // The whole text at once: a parser of its own, without the heap.
    json::basic_parser<NullHandler> p(ParseOptions(options.max_depth));
    json::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return tl::unexpected(Failure{FaultOf(ec), n, {}, ec.message()});
    return {};
  }
  Validator v(options.max_depth);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t len = (nl == std::string_view::npos ? text.size() : nl + 1) - pos;
    tl::expected<size_t, Failure> n = v.Write(text.substr(pos, len), true);
    if (!n) {
      n.error().offset += pos;
      return tl::unexpected(std::move(n.error()));
    }
    if (v.done()) return {};
    pos += len;
  }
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

Node::~Node() {
  if (members.empty() && elems.empty()) return;
  // Containers below are moved onto the stack before each node goes, so
  // every node is destroyed with only leaves (or nothing) left under it.
  std::vector<Node> stack;
  auto detach = [&stack](Node& n) {
    for (Member& m : n.members) {
      if (!m.value.members.empty() || !m.value.elems.empty()) stack.push_back(std::move(m.value));
    }
    for (Node& e : n.elems) {
      if (!e.members.empty() || !e.elems.empty()) stack.push_back(std::move(e));
    }
  };
  detach(*this);
  while (!stack.empty()) {
    Node n = std::move(stack.back());
    stack.pop_back();
    detach(n);
  }
}

tl::expected<Document, Failure> Read(std::string_view text, const Options& options) {
  if (options.strict && !options.checked) {
    if (tl::expected<void, Failure> ok = Check(text, options); !ok) return tl::unexpected(std::move(ok.error()));
  }
  Scanner s(text, options);
  tl::expected<Node, Failure> root = s.Root();
  if (!root) return tl::unexpected(std::move(root.error()));
  size_t end = root->end;
  if (options.whole) {
    size_t rest = end;
    while (rest < text.size() && IsBlank(text[rest])) ++rest;
    if (rest < text.size()) return tl::unexpected(Failure{Fault::kExtraData, rest, {}, "extra data"});
  }
  return Document{std::move(*root), end};
}

namespace {

constexpr std::array<bool, 256> PlainBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlainByte = PlainBytes();

}  // namespace

size_t PlainLength(std::string_view inner) {
  // Eight bytes at a time: a word holds none of them when no byte is below
  // 0x20, a quote or a backslash, or has its high bit set.
  size_t i = 0;
  for (; i + 8 <= inner.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, inner.data() + i, 8);
    if ((((w - kOnes * 0x20) | w) & kHigh) | HasByte(w, '"') | HasByte(w, '\\')) break;
  }
  while (i < inner.size() && kPlainByte[static_cast<unsigned char>(inner[i])]) ++i;
  return i;
}

std::optional<std::string> DecodeString(std::string_view quoted) {
  // Most strings hold no escape and are ASCII: their bytes are their text.
  // Other strings without escapes need only their bytes checked.
  if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"') {
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (PlainLength(inner) == inner.size()) return std::string(inner);
    bool escaped = false;
    for (char c : inner) {
      if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) {
        escaped = true;
        break;
      }
    }
    if (!escaped) return WithReplacements(inner);
  }
  json::error_code ec;
  json::value v = json::parse(quoted, ec, {}, ParseOptions(1));
  if (ec || !v.is_string()) return std::nullopt;
  // Escapes decode to whole UTF-8 sequences, so what is invalid here was
  // invalid in the text.
  const json::string& decoded = v.get_string();
  std::string_view text(decoded.data(), decoded.size());
  return IsASCII(text) ? std::string(text) : WithReplacements(text);
}

std::optional<Number> DecodeNumber(std::string_view text, bool more) {
  if (text.empty() || (text.front() != '-' && !IsDigit(text.front()))) return std::nullopt;
  // Most numbers are short whole ones, which every way of parsing reads
  // alike: no parser for them. A leading zero, a fraction or an exponent
  // goes to the parser.
  {
    const bool negative = text.front() == '-';
    size_t i = negative ? 1 : 0;
    const size_t first = i;
    int64_t value = 0;
    while (i < text.size() && i - first < 18 && IsDigit(text[i])) value = value * 10 + (text[i++] - '0');
    const bool ends = i == text.size() || !(IsDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E');
    if (i > first && ends && (text[first] != '0' || (i == first + 1 && !negative))) {
      return Number(negative ? -value : value);
    }
  }
  json::basic_parser<NumberHandler> p(json::parse_options{});
  json::error_code ec;
  p.write_some(more, text.data(), text.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) return std::nullopt;
  return p.handler().number;
}

}  // namespace kelbo::jsonr
