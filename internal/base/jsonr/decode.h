// Values of a read tree, and their decoding into C++ values.
//
// A Value is a node of a tree (reader.h) with the Source it was read from:
// its kind, its offsets and, counted from them, its lines; its decoded text
// or number. Decode fills a C++ value from one under a set of Rules. It
// knows the types jsonw writes (jsonw/encode.h): bool, integers, floating
// point, texts, enums described with BOOST_DESCRIBE_ENUM (by the names of
// their enumerators), timex::Time (RFC 3339), ipx::Prefix, Boost.JSON
// values (ToBoost), optionals, vectors, maps with text keys and records
// described with BOOST_DESCRIBE_STRUCT, each member under its
// jsonw::KeyOf key. A type reads itself by declaring, in its namespace,
//   Result<void> DecodeJson(const jsonr::Value&, const jsonr::Path&, T&);
// found by argument-dependent lookup (see config::Duration); its failure
// ends the decoding and is the one reported, whatever was found before.
//
// Sources and values are views: the text and the tree must outlive them.
// A Source counts lines on first use, so it and its values are used by one
// thread at a time; Decode is safe from any thread on distinct trees.
#pragma once

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"
#include "jsonr/reader.h"
#include "jsonw/encode.h"
#include "timex/time.h"

namespace kelbo::jsonr {

// The text a tree was read from, and how it was read.
class Source {
 public:
  // by_lines: the tree was read with Options::by_lines; else the text was
  // read whole, as one buffer.
  explicit Source(std::string_view text, bool by_lines = false) : text_(text), by_lines_(by_lines) {}

  std::string_view text() const { return text_; }
  // 1-based line and column of the byte at `offset` (up to the text's size).
  int Line(size_t offset) const;
  size_t Column(size_t offset) const;
  // The number that begins at `offset`, as the parser decoded it while
  // reading (see DecodeNumber).
  std::optional<Number> NumberAt(size_t offset) const;

 private:
  // Offsets where lines begin, counted once.
  const std::vector<size_t>& Starts() const;

  std::string_view text_;
  bool by_lines_;
  mutable std::vector<size_t> starts_;
};

// One value of a tree.
class Value {
 public:
  Value(const Node& node, const Source& source) : node_(&node), source_(&source) {}

  Kind kind() const { return node_->kind; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kTrue || kind() == Kind::kFalse; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Offset of the first byte; lines of the first and of the last byte.
  size_t offset() const { return node_->start; }
  int line() const { return source_->Line(node_->start); }
  int end_line() const { return source_->Line(node_->end - 1); }
  // The value as written.
  std::string_view bytes() const { return node_->bytes(source_->text()); }

  // A boolean's value; false for every other kind.
  bool boolean() const { return kind() == Kind::kTrue; }
  // A string's decoded text (see DecodeString); empty for every other kind.
  std::string String() const;
  // The same text without a copy when the string's bytes are its text (no
  // escape, ASCII only); else decoded into `buffer`.
  std::string_view Text(std::string& buffer) const;
  // A number as the parser decoded it; 0 for every other kind.
  Number number() const;
  // Whether a number is whole (int64_t or uint64_t).
  bool is_integer() const;

  // An array's elements, in text order.
  size_t size() const { return node_->elems.size(); }
  Value operator[](size_t i) const { return Value(node_->elems[i], *source_); }
  // Calls f(key, value) for an object's members as a parsed JSON object
  // holds them (Boost.JSON's parse): each key once, where it first stands,
  // with its last value; until f returns false. Whether it went through.
  template <typename F>
  bool ForEachMember(F f) const;
  // The same members in a vector.
  std::vector<std::pair<std::string_view, Value>> Members() const;
  // The last value under `key` in an object; nullopt when there is none or
  // this is no object.
  std::optional<Value> Find(std::string_view key) const;

  const Node& node() const { return *node_; }
  const Source& source() const { return *source_; }

 private:
  const Node* node_;
  const Source* source_;
};

template <typename F>
bool Value::ForEachMember(F f) const {
  const std::vector<Member>& members = node_->members;
  // Small objects are searched, large ones indexed.
  if (members.size() <= 16) {
    for (size_t i = 0; i < members.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = members[j].key == members[i].key;
      if (seen) continue;
      size_t last = i;
      for (size_t j = i + 1; j < members.size(); ++j) {
        if (members[j].key == members[i].key) last = j;
      }
      if (!f(std::string_view(members[i].key), Value(members[last].value, *source_))) return false;
    }
    return true;
  }
  for (const auto& [key, value] : Members()) {
    if (!f(key, value)) return false;
  }
  return true;
}

// A text read whole: its tree and source.
class Tree {
 public:
  Tree(Document doc, std::string_view text) : doc_(std::move(doc)), source_(text) {}
  // Values point into the tree: it must not move while they are used.
  Value root() const { return Value(doc_.root, source_); }

 private:
  Document doc_;
  Source source_;
};

// Reads `text` as Boost.JSON's parse takes one: one value under the strict
// grammar with nothing but blanks around it, nested at most max_depth deep
// (32 as there). The failure's `what` holds that parser's own words.
tl::expected<Tree, Failure> ReadWhole(std::string_view text, size_t max_depth = 32);
// The same for text already checked so (Options::checked): a piece of a
// text that a Validator took, holding one whole value.
tl::expected<Tree, Failure> ReadChecked(std::string_view text);

// The value as Boost.JSON's parse builds it: numbers of the same kinds and
// values, objects holding each key once where it first stands with its last
// value, strings decoded.
boost::json::value ToBoost(const Value& v);

// Where a value stands, from the top value: a chain of keys and indexes
// kept on the decoder's stack, put into words only for a message.
class Path {
 public:
  // The top value; `name` stands for it in kRecord messages.
  explicit Path(std::string_view name = {}) : name_(name) {}

  // The value under `key` or at `index` of this one, which must outlive it.
  Path Key(std::string_view key) const { return Path(this, key, 0, true); }
  Path Index(size_t index) const { return Path(this, {}, index, false); }

  bool top() const { return up_ == nullptr; }
  // Keys joined by dots, indexes in brackets ("inner.tags[1]"); empty for
  // the top value.
  std::string String() const;
  // The key nearest above (an element of a list goes by the list's key),
  // or the top value's name.
  std::string_view Name() const;

 private:
  Path(const Path* up, std::string_view key, size_t index, bool is_key)
      : up_(up), name_(key), index_(index), is_key_(is_key) {}

  const Path* up_ = nullptr;
  std::string_view name_;
  size_t index_ = 0;
  bool is_key_ = false;
};

// How Decode reads and words. Use one of the sets below.
struct Rules {
  enum class Words : uint8_t { kConfig, kRecord, kMessage };
  Words words;
  // Over the target's values: a member the text names is set, a missing
  // one keeps its value, a nested object merges member by member; null
  // empties a list or map, makes an optional absent, goes to a type's own
  // reader and leaves everything else as it was, but a top value that is
  // no object (null too) is refused. Without it, decoding starts from zero
  // values: an absent or null value is the zero value of its type (a type's
  // own reader is not asked), an object sets a fresh record.
  bool merge;
  // A record's members in text order, every occurrence in turn; else in
  // declared order, each from the last member with its key.
  bool text_order;
  // A key that matches no member exactly matches one without regard to
  // ASCII letter case.
  bool fold_case;
  // A key that matches no member is an error ("nepoznat ključ %q").
  bool refuse_unknown;
  // Decoding goes on after a problem, so that the first one in text order
  // is reported unless a type's own reader fails after it; else the first
  // problem ends it.
  bool keep_going;
  // An element of the wrong type (null too) fails its list as a whole.
  bool whole_lists;
  // A floating-point number must be finite and fit its type.
  bool finite;
};

// The configuration file's: merged over the defaults, keys folded,
// undefined keys refused; messages with the line where the value ends and
// its dotted path: "linija 3: vrednost number mora biti ceo broj, a ne broj
// 64.0" ("glavna vrednost ..." for the top value), with "true ili false",
// "ceo broj", "ceo broj u opsegu", "broj", "broj u opsegu", "string",
// "lista", "objekat".
inline constexpr Rules kConfig{Rules::Words::kConfig, true, true, true, true, true, false, true};
// kConfig that skips undefined keys (for readers that must find one setting
// even in a file written for another version).
inline constexpr Rules kConfigLenient{Rules::Words::kConfig, true, true, true, false, true, false, true};
// The records jsonw writes: from zero values, undefined keys ignored, the
// first problem ends it; messages name the key the value stands under (an
// element under its list's key, a map's value under its own key, the top
// value under the name given) and what it had to be: "\"offense\" mora
// biti ceo broj", with "tekst", "ceo broj", "broj", "logička vrednost",
// "objekat", "niz", "vreme" (with the reason in parentheses for a text that
// does not parse), "prefiks" (a text that is no prefix) or "jedno od:
// block, grey".
inline constexpr Rules kRecord{Rules::Words::kRecord, false, false, false, false, false, false, false};
// The control messages: kRecord with members in text order and messages
// naming the byte where the value begins: "na bajtu 10: \"force\" mora biti
// true ili false", with "tekst", "ceo broj", "ceo broj u opsegu", "true ili
// false" and, for a list of the wrong kind or with any element of the wrong
// type, "lista celih brojeva" (the only list of a message).
inline constexpr Rules kMessage{Rules::Words::kMessage, false, true, false, false, false, true, false};

// Decodes `v` into `out` under `rules`; `name` stands for the top value in
// kRecord messages. On failure `out` holds what was decoded before the
// problem: a caller that must keep the old value decodes into a copy.
template <typename T>
Result<void> Decode(const Value& v, T& out, const Rules& rules, std::string_view name = "");

// `v` as a T under kRecord.
template <typename T>
Result<T> Decode(const Value& v, std::string_view name = "");

// The kConfig wording of a value that is not of the type wanted, without
// its line: "vrednost inner.tags[1] mora biti string, a ne ceo broj 5".
std::string MistypedText(const Value& v, const Path& path, std::string_view want);

namespace decode_detail {

// Hides any DecodeJson of enclosing namespaces, so that only
// argument-dependent lookup finds one.
void DecodeJson() = delete;

template <typename T>
concept HasDecodeJson = requires(const Value& v, const Path& path, T& out) {
  { DecodeJson(v, path, out) } -> std::same_as<Result<void>>;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kDependentFalse = false;

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

enum class Want : uint8_t {
  kBool,
  kInt,
  kIntInRange,
  kNumber,
  kNumberInRange,
  kString,
  kList,
  kObject,
  kTime,
  kPrefix,
};

std::string_view Word(const Rules& rules, Want want);
Error Problem(const Rules& rules, const Value& v, const Path& path, std::string_view word);
Error UnknownKey(const Path& path);
bool FoldEqual(std::string_view a, std::string_view b);
double AsDouble(const Number& n);

struct State {
  const Rules& rules;
  std::optional<Error> first;  // the first problem met
  std::optional<Error> fatal;  // a type's own reader failed

  void Note(Error e) {
    if (!first) first = std::move(e);
  }
  void Expect(const Value& v, const Path& path, decode_detail::Want want) {
    if (!first) first = Problem(rules, v, path, Word(rules, want));
  }
  bool stopped() const { return fatal.has_value() || (first.has_value() && !rules.keep_going); }
};

template <typename T>
void Read(const Value& v, const Path& path, T& out, State& st);

template <typename T>
using Described = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// Decodes one member of the text into the member of `out` its key names;
// false when none does.
template <typename T>
bool ReadMember(const Member& m, const Source& src, const Path& path, T& out, State& st, bool fold) {
  bool found = false;
  boost::mp11::mp_for_each<Described<T>>([&](auto member) {
    if (found) return;
    constexpr std::string_view key = jsonw::KeyOf(decltype(member)::name);
    if (fold ? FoldEqual(key, m.key) : key == m.key) {
      found = true;
      Read(Value(m.value, src), path.Key(key), out.*member.pointer, st);
    }
  });
  return found;
}

// The keys of a record's members, in declared order.
template <typename T>
constexpr std::array<std::string_view, boost::mp11::mp_size<Described<T>>::value> KeysOf() {
  std::array<std::string_view, boost::mp11::mp_size<Described<T>>::value> keys{};
  size_t i = 0;
  boost::mp11::mp_for_each<Described<T>>([&](auto member) { keys[i++] = jsonw::KeyOf(decltype(member)::name); });
  return keys;
}

template <typename T>
void ReadRecord(const Value& v, const Path& path, T& out, State& st) {
  const Rules& r = st.rules;
  if (v.is_null() && !path.top()) return;  // merge: the record keeps its values
  if (!v.is_object()) return st.Expect(v, path, Want::kObject);
  const std::vector<Member>& members = v.node().members;
  if (r.text_order) {
    for (const Member& m : members) {
      if (st.stopped()) return;
      if (ReadMember(m, v.source(), path, out, st, false)) continue;
      if (r.fold_case && ReadMember(m, v.source(), path, out, st, true)) continue;
      if (r.refuse_unknown) st.Note(UnknownKey(path.Key(m.key)));
    }
    return;
  }
  // Declared order, each member from the last of its key. The members of
  // a text jsonw wrote stand in declared order, so the search for a key
  // begins after the one found before.
  constexpr size_t n = boost::mp11::mp_size<Described<T>>::value;
  static constexpr std::array<std::string_view, n> keys = KeysOf<T>();
  const Member* last[n > 0 ? n : 1] = {};
  size_t next = 0;
  for (const Member& m : members) {
    for (size_t k = 0; k < n; ++k) {
      const size_t i = next + k < n ? next + k : next + k - n;
      if (keys[i] == m.key) {
        last[i] = &m;
        next = i + 1;
        break;
      }
    }
  }
  if (!r.merge) out = T{};
  size_t i = 0;
  boost::mp11::mp_for_each<Described<T>>([&](auto member) {
    const Member* m = last[i++];
    if (m == nullptr || st.stopped()) return;
    Read(Value(m->value, v.source()), path.Key(jsonw::KeyOf(decltype(member)::name)), out.*member.pointer, st);
  });
}

template <typename T>
void ReadInteger(const Value& v, const Path& path, T& out, State& st) {
  if (!v.is_number()) return st.Expect(v, path, Want::kInt);
  const Number n = v.number();
  if (const int64_t* i = std::get_if<int64_t>(&n)) {
    if (!std::in_range<T>(*i)) return st.Expect(v, path, Want::kIntInRange);
    out = static_cast<T>(*i);
  } else if (const uint64_t* u = std::get_if<uint64_t>(&n)) {
    if (!std::in_range<T>(*u)) return st.Expect(v, path, Want::kIntInRange);
    out = static_cast<T>(*u);
  } else {
    st.Expect(v, path, Want::kInt);
  }
}

template <typename T>
void ReadList(const Value& v, const Path& path, T& out, State& st) {
  if (v.is_null()) return out.clear();
  if (!v.is_array()) return st.Expect(v, path, Want::kList);
  T list;
  list.reserve(v.size());
  if (st.rules.whole_lists) {
    State own{st.rules, {}, {}};
    for (size_t i = 0; i < v.size() && !own.stopped(); ++i) {
      if (v[i].is_null()) return st.Expect(v, path, Want::kList);
      Read(v[i], path.Index(i), list.emplace_back(), own);
    }
    if (own.fatal) st.fatal = std::move(own.fatal);
    if (own.first) return st.Expect(v, path, Want::kList);
  } else {
    for (size_t i = 0; i < v.size() && !st.stopped(); ++i) Read(v[i], path.Index(i), list.emplace_back(), st);
  }
  out = std::move(list);
}

template <typename T>
void ReadMap(const Value& v, const Path& path, T& out, State& st) {
  if (v.is_null()) return out.clear();
  if (!v.is_object()) return st.Expect(v, path, Want::kObject);
  if (!st.rules.merge) out.clear();
  v.ForEachMember([&](std::string_view key, const Value& value) {
    Read(value, path.Key(key), out[std::string(key)], st);
    return !st.stopped();
  });
}

template <typename T>
void Read(const Value& v, const Path& path, T& out, State& st) {
  const Rules& r = st.rules;
  if (v.is_null() && !r.merge) {
    out = T{};
    return;
  }
  if constexpr (HasDecodeJson<T>) {
    Result<void> res = DecodeJson(v, path, out);
    if (!res) st.fatal = std::move(res.error());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_bool()) {
      out = v.boolean();
    } else if (!v.is_null()) {
      st.Expect(v, path, Want::kBool);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_null()) ReadInteger(v, path, out, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return;
    if (!v.is_number()) return st.Expect(v, path, Want::kNumber);
    const double d = AsDouble(v.number());
    if (r.finite && (!std::isfinite(d) || std::abs(d) > std::numeric_limits<T>::max())) {
      return st.Expect(v, path, Want::kNumberInRange);
    }
    out = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.String();
    } else if (!v.is_null()) {
      st.Expect(v, path, Want::kString);
    }
  } else if constexpr (DescribedEnum<T>) {
    if (v.is_null()) return;
    if (v.is_string()) {
      std::string buffer;
      const std::string_view text = v.Text(buffer);
      bool found = false;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
        if (!found && jsonw::KeyOf(e.name) == text) {
          out = e.value;
          found = true;
        }
      });
      if (found) return;
    }
    std::string choices;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
      choices += choices.empty() ? "jedno od: " : ", ";
      choices += jsonw::KeyOf(e.name);
    });
    st.Note(Problem(r, v, path, choices));
  } else if constexpr (std::is_same_v<T, timex::Time>) {
    if (v.is_null()) return;
    if (!v.is_string()) return st.Expect(v, path, Want::kTime);
    std::string buffer;
    Result<timex::Time> t = timex::ParseRFC3339(v.Text(buffer));
    if (!t) return st.Note(Problem(r, v, path, std::string(Word(r, Want::kTime)) + " (" + t.error().message() + ")"));
    out = *t;
  } else if constexpr (std::is_same_v<T, ipx::Prefix>) {
    if (v.is_null()) return;
    if (!v.is_string()) return st.Expect(v, path, Want::kString);
    std::string buffer;
    Result<ipx::Prefix> p = ipx::ParsePrefix(v.Text(buffer));
    if (!p) return st.Expect(v, path, Want::kPrefix);
    out = *p;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = ToBoost(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) return out.reset();
    typename T::value_type inner = r.merge ? out.value_or(typename T::value_type{}) : typename T::value_type{};
    Read(v, path, inner, st);
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    ReadList(v, path, out, st);
  } else if constexpr (IsStringMap<T>::value) {
    ReadMap(v, path, out, st);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    ReadRecord(v, path, out, st);
  } else {
    static_assert(kDependentFalse<T>, "no JSON decoding for this type: describe it or give it a DecodeJson");
  }
}

}  // namespace decode_detail

template <typename T>
Result<void> Decode(const Value& v, T& out, const Rules& rules, std::string_view name) {
  decode_detail::State st{rules, {}, {}};
  decode_detail::Read(v, Path(name), out, st);
  if (st.fatal) return Fail(std::move(*st.fatal));
  if (st.first) return Fail(std::move(*st.first));
  return Ok();
}

template <typename T>
Result<T> Decode(const Value& v, std::string_view name) {
  T out{};
  if (Result<void> r = Decode(v, out, kRecord, name); !r) return Fail(std::move(r.error()));
  return out;
}

}  // namespace kelbo::jsonr
