/*
 * Gives values of a read JSON tree their meaning from the text they came from, and words the
 * decoder's errors. A value holds only pointers to its node and its source, so strings and numbers
 * are decoded again on each call, while the table of line starts is built once and kept in the
 * source. For an error, the templates in decode.h name the kind they wanted, Word turns that into
 * a phrase for the rules in use, and Problem joins it to the place, which comes from the path and
 * the value's offsets.
 */
#include "jsonr/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "quote/quote.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::jsonr {

namespace json = boost::json;

const std::vector<size_t>& Source::Starts() const {
  // Offset 0 is stored even for an empty text, so an empty vector can only mean "not counted yet".
  if (starts_.empty()) {
    starts_.push_back(0);
    for (size_t i = text_.find('\n'); i != std::string_view::npos; i = text_.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
  }
  return starts_;
}

int Source::Line(size_t offset) const {
  const std::vector<size_t>& s = Starts();
  return static_cast<int>(std::upper_bound(s.begin(), s.end(), offset) - s.begin());
}

// Counted in bytes, not characters. Line is at least 1 because the first start is 0, so the index
// cannot go below zero.
size_t Source::Column(size_t offset) const { return offset - Starts()[Line(offset) - 1] + 1; }

std::optional<Number> Source::NumberAt(size_t offset) const {
  if (!by_lines_) return DecodeNumber(text_.substr(offset), false);
  // With the rest of its line, as the parser held it.
  const std::vector<size_t>& s = Starts();
  // Line is 1-based and the table 0-based, so s[line] is the start of the following line and the
  // slice includes the newline.
  const size_t line = static_cast<size_t>(Line(offset));
  const size_t end = line < s.size() ? s[line] : text_.size();
  return DecodeNumber(text_.substr(offset, end - offset), true);
}

std::string Value::String() const {
  if (!is_string()) return {};
  // The reader has accepted the string, so it decodes.
  return DecodeString(bytes()).value_or(std::string());
}

std::string_view Value::Text(std::string& buffer) const {
  if (!is_string()) return {};
  const std::string_view b = bytes();
  // The bytes of a string include its two quotes.
  const std::string_view inner = b.substr(1, b.size() - 2);
  if (PlainLength(inner) == inner.size()) return inner;
  // From here the view points into the buffer, so it lasts only as long as the buffer stays alive
  // and unchanged.
  buffer = String();
  return buffer;
}

Number Value::number() const {
  if (!is_number()) return Number(int64_t{0});
  return source_->NumberAt(node_->start).value_or(Number(int64_t{0}));
}

bool Value::is_integer() const {
  if (!is_number()) return false;
  const Number n = number();
  // The written form decides: 64.0 decodes to a double and is not an integer, though its value is
  // whole.
  return !std::holds_alternative<double>(n);
}

std::vector<std::pair<std::string_view, Value>> Value::Members() const {
  std::vector<std::pair<std::string_view, Value>> out;
  const std::vector<Member>& members = node_->members;
  out.reserve(members.size());
  // ForEachMember calls back here for objects above its own limit of 16. This limit must not be
  // greater than that one, or the two would call each other without end.
  if (members.size() <= 16) {
    ForEachMember([&](std::string_view key, const Value& value) {
      out.emplace_back(key, value);
      return true;
    });
    return out;
  }
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(members.size());
  for (const Member& m : members) {
    // A new key records the position its entry is about to take; a repeated one finds that
    // position and replaces only the value. With more than 16 members, b:1, a:2, b:3 begins as
    // b:3, a:2.
    auto [it, fresh] = at.try_emplace(m.key, out.size());
    if (fresh) {
      out.emplace_back(m.key, Value(m.value, *source_));
    } else {
      out[it->second].second = Value(m.value, *source_);
    }
  }
  return out;
}

std::optional<Value> Value::Find(std::string_view key) const {
  const std::vector<Member>& members = node_->members;
  // Searching from the back makes the last of several equal keys win, in agreement with Members.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return Value(it->value, *source_);
  }
  return std::nullopt;
}

tl::expected<Tree, Failure> ReadWhole(std::string_view text, size_t max_depth) {
  tl::expected<Document, Failure> doc = Read(text, {.strict = true, .max_depth = max_depth, .whole = true});
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // The tree's source keeps a view of the text, so the caller's text must outlive the tree.
  return Tree(std::move(*doc), text);
}

tl::expected<Tree, Failure> ReadChecked(std::string_view text) {
  tl::expected<Document, Failure> doc = Read(text, {.strict = true, .whole = true, .checked = true});
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return Tree(std::move(*doc), text);
}

json::value ToBoost(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return nullptr;
    case Kind::kTrue:
    case Kind::kFalse:
      return v.boolean();
    case Kind::kNumber:
      // Visiting keeps the alternative the number was decoded to, so signed, unsigned and double
      // stay distinct in the result.
      return std::visit([](auto n) { return json::value(n); }, v.number());
    case Kind::kString: {
      const std::string text = v.String();
      return json::value(json::string_view(text.data(), text.size()));
    }
    case Kind::kArray: {
      json::array a;
      a.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) a.push_back(ToBoost(v[i]));
      return a;
    }
    case Kind::kObject: {
      json::object o;
      for (const Member& m : v.node().members) {
        // The first assignment under a key inserts it and later ones overwrite it in place, which
        // gives first position and last value without a separate check.
        o[json::string_view(m.key.data(), m.key.size())] = ToBoost(Value(m.value, v.source()));
      }
      return o;
    }
  }
  return nullptr;
}

std::string Path::String() const {
  std::vector<const Path*> chain;
  // Stops before the top path, so its name does not appear in the result. The links run from the
  // inside out, hence the reversed walk below.
  for (const Path* p = this; p->up_ != nullptr; p = p->up_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path& p = **it;
    if (p.is_key_) {
      // No dot leads the text, but one follows an index: name in element 0 of a top-level list
      // gives "[0].name".
      if (!out.empty()) out += '.';
      out += p.name_;
    } else {
      out += fmt::format("[{}]", p.index_);
    }
  }
  return out;
}

std::string_view Path::Name() const {
  const Path* p = this;
  while (p->up_ != nullptr && !p->is_key_) p = p->up_;
  return p->name_;
}

namespace {

// How the configuration's messages name what a value is: "string",
// "ceo broj 5", "broj 6.5", "true", "null", "lista", "objekat".
std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kTrue:
      return "true";
    case Kind::kFalse:
      return "false";
    case Kind::kNumber:
      // The number is quoted as written, so 64.0 reads "broj 64.0" and not "broj 64".
      return (v.is_integer() ? "ceo broj " : "broj ") + std::string(v.bytes());
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "lista";
    case Kind::kObject:
      return "objekat";
  }
  return "?";
}

}  // namespace

std::string MistypedText(const Value& v, const Path& path, std::string_view want) {
  if (path.top()) return fmt::format("glavna vrednost mora biti {}, a ne {}", want, Describe(v));
  return fmt::format("vrednost {} mora biti {}, a ne {}", path.String(), want, Describe(v));
}

namespace decode_detail {

std::string_view Word(const Rules& rules, Want want) {
  using W = Rules::Words;
  // Only the configuration and message wordings tell a value out of range from one of the wrong
  // type; for records both are the same phrase.
  const W w = rules.words;
  switch (want) {
    case Want::kBool:
      return w == W::kRecord ? "logička vrednost" : "true ili false";
    case Want::kInt:
      return "ceo broj";
    case Want::kIntInRange:
      return w == W::kRecord ? "ceo broj" : "ceo broj u opsegu";
    case Want::kNumber:
      return "broj";
    case Want::kNumberInRange:
      return w == W::kRecord ? "broj" : "broj u opsegu";
    case Want::kString:
      return w == W::kConfig ? "string" : "tekst";
    case Want::kList:
      return w == W::kConfig ? "lista" : w == W::kRecord ? "niz" : "lista celih brojeva";
    case Want::kObject:
      return "objekat";
    case Want::kTime:
      return "vreme";
    case Want::kPrefix:
      return "prefiks";
  }
  return "?";
}

Error Problem(const Rules& rules, const Value& v, const Path& path, std::string_view word) {
  // The word comes from the caller because it is not always one of Word's: enums pass their list
  // of choices and times add the parser's reason.
  switch (rules.words) {
    case Rules::Words::kConfig:
      return Error(msg::F(msg::kLinija, v.end_line(), MistypedText(v, path, word)));
    case Rules::Words::kRecord:
      return Error(quote::Quote(path.Name()) + " mora biti " + std::string(word));
    case Rules::Words::kMessage:
      return errs::Errorf("na bajtu {}: {} mora biti {}", v.offset() + 1, quote::Quote(path.Name()), word);
  }
  return Error(std::string(word));
}

Error UnknownKey(const Path& path) { return errs::Errorf("nepoznat ključ {}", quote::Quote(path.String())); }

bool FoldEqual(std::string_view a, std::string_view b) { return strs::EqualFold(a, b); }

double AsDouble(const Number& n) {
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  return std::visit([](auto x) { return static_cast<double>(x); }, n);
}

}  // namespace decode_detail

}  // namespace kelbo::jsonr
