/*
 * Reads a configuration text into a tree of nodes that hold byte offsets rather than values, so an
 * edit can cut into the original text and leave the rest as it was. The order is mask, then parse,
 * then lookups through Node::step or Node::member. mask blanks comment lines without changing the
 * length, and Parser descends recursively through the result with one cursor that its methods
 * share. Keys are decoded while parsing, string values only when step compares them. The first
 * error ends the parse.
 */
#include "confedit/reader.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "quote/quote.h"

namespace kelbo::confedit {

namespace {

// The root has depth 0, so 65 nested arrays pass if the innermost is empty; a value inside that
// one would have depth 65 and is refused.
constexpr int kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar over the whole text.
bool ValidNumber(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the index stops at 1 while the size is 2, so the
  // final comparison fails.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser; the nodes it returns hold offsets and
  // decoded keys and do not depend on it.
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Node> value(int depth) {
    if (depth > kMaxDepth) return errf("previše ugnežđeno");
    ws();
    if (pos_ >= text_.size()) return errf("neočekivan kraj");
    const char c = text_[pos_];
    if (c == '"') return str();
    if (c == '-' || IsDigit(c)) return number();
    if (c == '[') return array(depth);
    if (c == '{') return object(depth);
    if (c == 't') return lit("true");
    if (c == 'f') return lit("false");
    if (c == 'n') return lit("null");
    return errf("neočekivan znak " + quote::QuoteRune(static_cast<unsigned char>(c)));
  }

  void ws() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // "linija N: message" for the line of the current offset.
  Error errf(std::string_view message) const {
    const auto before = text_.substr(0, std::min(pos_, text_.size()));
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    return Errorf("linija {}: {}", line, message);
  }

 private:
  Result<Node> str() {
    Node n{.kind = '"', .start = pos_};
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') return errf("string preko kraja reda");
      if (c == '\\') {
        // Steps over the escaped byte too, so \" does not end the string. A backslash as the very
        // last byte puts the cursor one past the end, which the assignment after the loop
        // corrects.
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
    return errf("nezatvoren string");
  }

  Result<Node> number() {
    Node n{.kind = '0', .start = pos_};
    // Takes the longest run of number characters before checking it, so "1.2.3" fails as one bad
    // number instead of as 1.2 followed by stray text.
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    n.end = pos_;
    if (!ValidNumber(text_.substr(n.start, n.end - n.start))) return errf("neispravan broj");
    return n;
  }

  // Compares just the word's length, so "truex" passes here and the caller then refuses the x,
  // where it expects a comma, a closing bracket or the end.
  Result<Node> lit(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return errf("neočekivan tekst");
    Node n{.kind = word[0], .start = pos_, .end = pos_ + word.size()};
    pos_ = n.end;
    return n;
  }

  Result<Node> object(int depth) {
    Node n{.kind = '{', .start = pos_};
    ++pos_;
    ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      n.end = ++pos_;
      return n;
    }
    for (;;) {
      ws();
      // Also reached after a comma, which is why {"a":1,} is refused: a closing brace is accepted
      // only straight after the opening one or after a value.
      if (pos_ >= text_.size() || text_[pos_] != '"') return errf("očekujem ime ključa");
      const std::size_t key_start = pos_;
      auto key_node = str();
      if (!key_node) return key_node.error();
      auto key = decodeString(text_.substr(key_start, key_node->end - key_start));
      if (!key) return errf("neispravan ključ");
      ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return errf("očekujem ':' posle " + quote::Quote(*key));
      ++pos_;
      auto val = value(depth + 1);
      if (!val) return val.error();
      // Repeated keys are all kept, in text order. key_start is the offset of the key's opening
      // quote, from which an insertion copies the indentation.
      n.members.push_back(Member{std::move(*key), key_start, std::move(*val)});
      ws();
      if (pos_ >= text_.size()) return errf("nezatvoren objekat");
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        n.end = ++pos_;
        return n;
      }
      return errf("očekujem ',' ili '}'");
    }
  }

  Result<Node> array(int depth) {
    Node n{.kind = '[', .start = pos_};
    ++pos_;
    ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      n.end = ++pos_;
      return n;
    }
    for (;;) {
      auto elem = value(depth + 1);
      if (!elem) return elem.error();
      n.elems.push_back(std::move(*elem));
      ws();
      if (pos_ >= text_.size()) return errf("nezatvoren niz");
      const char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') {
        n.end = ++pos_;
        return n;
      }
      return errf("očekujem ',' ili ']'");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Searches from the back so that the last of several equal keys wins: in {"a":1,"a":2} the key a
// leads to 2.
const Member* Node::member(std::string_view key) const {
  if (kind != '{') return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// A step with a key goes into an object; one without picks the first array element whose Field is
// a string equal to Value, passing over elements that are no objects. The text must be the one the
// offsets were taken from, and the pointer returned is valid only while the tree lives.
const Node* Node::step(std::string_view text, const Step& s) const {
  if (!s.Key.empty()) {
    const Member* m = member(s.Key);
    return m ? &m->val : nullptr;
  }
  if (kind != '[') return nullptr;
  for (const Node& e : elems) {
    const Member* m = e.member(s.Field);
    if (m == nullptr || m->val.kind != '"') continue;
    auto v = decodeString(text.substr(m->val.start, m->val.end - m->val.start));
    if (v && *v == s.Value) return &e;
  }
  return nullptr;
}

// Replaces bytes one for one and keeps line feeds, so offsets and line numbers found in the result
// hold for the original text as well.
std::string mask(std::string_view text) {
  std::string out(text);
  // The loader drops a byte-order mark; blanking it keeps offsets while the
  // reader sees white space.
  if (out.size() >= 3 && out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.replace(0, 3, 3, ' ');
  std::size_t line = 0;
  while (line < out.size()) {
    std::size_t eol = out.find('\n', line);
    if (eol == std::string::npos) eol = out.size();
    std::size_t first = line;
    while (first < eol && (out[first] == ' ' || out[first] == '\t' || out[first] == '\r' || out[first] == '\v' ||
                           out[first] == '\f')) {
      ++first;
    }
    const std::string_view rest(out.data() + first, eol - first);
    // Only a line that begins with the mark is blanked, so "//" inside a URL value stays. The fill
    // starts at the line's first byte because \v and \f before the mark are no white space to the
    // parser.
    if (rest.starts_with('#') || rest.starts_with("//")) std::fill(out.begin() + line, out.begin() + eol, ' ');
    line = eol + 1;
  }
  return out;
}

Result<Node> parse(std::string_view masked) {
  Parser p(masked);
  auto root = p.value(0);
  if (!root) return root.error();
  p.ws();
  // Checked before the kind of the root, so "[1] x" is reported for its extra text and not for
  // being an array.
  if (!p.at_end()) return p.errf("višak teksta posle konfiguracije");
  if (root->kind != '{') return Error("konfiguracija nije JSON objekat");
  return root;
}

// Expects the surrounding quotes to be included, and gives nullopt for a bad escape or anything
// that is not a single JSON string.
std::optional<std::string> decodeString(std::string_view quoted) {
  boost::json::parse_options opts;
  // As the configuration loader reads texts: a stray byte is no reason to
  // refuse a key.
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(quoted, ec, {}, opts);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

}  // namespace kelbo::confedit
