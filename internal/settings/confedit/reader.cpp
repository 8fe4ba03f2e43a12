/*
 * Turns configuration text with comment lines into a tree of values that carry byte offsets. Two
 * calls do it in order: mask() blanks what is not JSON, then parse() hands the result to
 * jsonr::Read and converts its tree, or its failure into a message with a line number. Since
 * masking keeps the length, the offsets fit the unmasked text too. Node::step() walks the tree and
 * needs the text again, because a string node holds only its offsets.
 */
#include "confedit/reader.h"

#include <algorithm>
#include <string>
#include <utility>

#include "jsonr/reader.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::confedit {

namespace {

// An object holding 64 nested arrays still reads and one holding 65 fails; the limit also bounds
// the recursion of Convert().
constexpr int kMaxDepth = 64;

// The reader's fault in the editor's words.
std::string Message(std::string_view text, const jsonr::Failure& f) {
  switch (f.fault) {
    case jsonr::Fault::kTooDeep:
      return std::string(msg::kPreviseUgnezdjeno);
    case jsonr::Fault::kEnd:
      return std::string(msg::kNeocekivanKraj);
    case jsonr::Fault::kBadChar:
      // The cast keeps a byte above 0x7F from turning negative where char is signed.
      return "neočekivan znak " + quote::QuoteRune(static_cast<unsigned char>(text[f.offset]));
    case jsonr::Fault::kLineFeedInString:
      return std::string(msg::kStringPrekoKrajaReda);
    case jsonr::Fault::kOpenString:
      return "nezatvoren string";
    case jsonr::Fault::kBadNumber:
      return std::string(msg::kNeispravanBroj);
    case jsonr::Fault::kBadLiteral:
      return std::string(msg::kNeocekivanTekst);
    case jsonr::Fault::kKeyExpected:
      return std::string(msg::kOcekujemImeKljuca);
    case jsonr::Fault::kBadKey:
      return std::string(msg::kNeispravanKljuc);
    case jsonr::Fault::kColonExpected:
      return msg::F(msg::kOcekujemPosle, f.key);
    case jsonr::Fault::kOpenObject:
      return std::string(msg::kNezatvorenObjekat);
    case jsonr::Fault::kCommaOrBrace:
      return std::string(msg::kOcekujemZarezIliVitica);
    case jsonr::Fault::kOpenArray:
      return std::string(msg::kNezatvorenNiz);
    case jsonr::Fault::kCommaOrBracket:
      return std::string(msg::kOcekujemZarezIliUglasta);
    default:  // strict reading only
      return "neispravan JSON";
  }
}

// "linija N: message" for the line of `offset`.
Error At(std::string_view text, size_t offset, std::string_view message) {
  const auto before = text.substr(0, std::min(offset, text.size()));
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  return errs::Error(msg::F(msg::kLinija, line, message));
}

char KindOf(jsonr::Kind k) {
  switch (k) {
    case jsonr::Kind::kObject:
      return '{';
    case jsonr::Kind::kArray:
      return '[';
    case jsonr::Kind::kString:
      return '"';
    case jsonr::Kind::kNumber:
      return '0';
    case jsonr::Kind::kTrue:
      return 't';
    case jsonr::Kind::kFalse:
      return 'f';
    case jsonr::Kind::kNull:
      return 'n';
  }
  // Reached only by a value outside the enum; 0 is also the kind of an unset Node.
  return 0;
}

// Recursive, and it moves the keys out, so the jsonr tree is spent afterwards.
Node Convert(jsonr::Node&& in) {
  Node n{.kind = KindOf(in.kind), .start = in.start, .end = in.end};
  n.members.reserve(in.members.size());
  for (jsonr::Member& m : in.members) n.members.push_back(Member{std::move(m.key), m.key_start, Convert(std::move(m.value))});
  n.elems.reserve(in.elems.size());
  for (jsonr::Node& e : in.elems) n.elems.push_back(Convert(std::move(e)));
  return n;
}

}  // namespace

const Member* Node::member(std::string_view key) const {
  if (kind != '{') return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

const Node* Node::step(std::string_view text, const Step& s) const {
  if (!s.Key.empty()) {
    const Member* m = member(s.Key);
    return m ? &m->val : nullptr;
  }
  if (kind != '[') return nullptr;
  for (const Node& e : elems) {
    const Member* m = e.member(s.Field);
    // Skips elements that are no objects, lack the field or hold another kind there: "name": 5
    // does not match the value "5".
    if (m == nullptr || m->val.kind != '"') continue;
    auto v = decodeString(text.substr(m->val.start, m->val.end - m->val.start));
    if (v && *v == s.Value) return &e;
  }
  return nullptr;
}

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
    // The start of a line is enough to judge it, because the reader refuses strings that run over
    // a line end. Filling stops before the line feed, which keeps line numbers right.
    if (rest.starts_with('#') || rest.starts_with("//")) std::fill(out.begin() + line, out.begin() + eol, ' ');
    line = eol + 1;
  }
  return out;
}

Result<Node> parse(std::string_view masked) {
  auto doc = jsonr::Read(masked, {.strict = false, .max_depth = kMaxDepth});
  if (!doc) return At(masked, doc.error().offset, Message(masked, doc.error()));
  size_t end = doc->end;
  while (end < masked.size() && (masked[end] == ' ' || masked[end] == '\t' || masked[end] == '\n' || masked[end] == '\r')) {
    ++end;
  }
  // Checked before the kind of the top value, so "[1] x" is reported as extra text and not as a
  // missing object.
  if (end < masked.size()) return At(masked, end, std::string(msg::kVisakTekstaPosleKonfiguracije));
  if (doc->root.kind != jsonr::Kind::kObject) return Error(std::string(msg::kKonfiguracijaNijeJSONObjekat));
  return Convert(std::move(doc->root));
}

std::optional<std::string> decodeString(std::string_view quoted) {
  // As the configuration loader reads texts: a stray byte is no reason to
  // refuse a key.
  return jsonr::DecodeString(quoted);
}

}  // namespace kelbo::confedit
