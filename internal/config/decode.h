// Strict decoding of JSON with comment lines into described records.
//
// DecodeStrict fills any record described with BOOST_DESCRIBE_STRUCT (the
// configuration and the master's own file alike) over the values it
// already holds: a member the text names is set, a missing one keeps its
// value, a nested object merges member by member, a list replaces the old
// one whole. Keys are the member names less one trailing underscore; a key
// matches exactly or else without regard to ASCII letter case; any other
// key is an error. null empties a list, makes an optional absent, gives a
// Duration 0 and leaves everything else unchanged; a text that is only null
// is refused like any other value that is no object.
//
// A type reads itself from JSON by declaring, in its namespace,
//   Result<void> DecodeJson(const JsonValue&, std::string_view path, T&);
// found by argument-dependent lookup (see Duration). Its failure ends the
// decoding and is the one reported.
//
// Pure templates over the caller's record; safe from any thread on
// distinct records.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/jsontree.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "strs/strs.h"

namespace kelbo::config {

// The text with comment lines emptied and line numbers kept: a leading
// UTF-8 byte order mark is dropped, every line (split at line feeds, a
// carriage return before the line feed dropped) whose trimmed text starts
// with "#" or "//" becomes empty, and every line ends with one line feed.
// Reading stops before a line that takes more than 4 MiB with its line feed.
std::string StripComments(std::string_view text);

// Strips comments, reads the first JSON value and decodes it into `target`.
// One error is reported, in this order: a line over 4 MiB with its line
// feed ("linija %d: red je duži od 4 MiB (%d bajtova)"); a syntax error;
// an undefined key ("nepoznat ključ %q" with its dotted path, no line) or a value of the
// wrong type ("linija %d: ..."), whichever comes first in the text; any
// failure of a member's own reader (a bad duration) ends the decoding and
// wins over both. Only blank and comment lines may follow the value; other
// text fails with "linija %d: višak teksta posle zatvorene glavne vitičaste
// zagrade". On failure `target` is left as it was.
template <typename T>
Result<void> DecodeStrict(std::string_view text, T& target);

// DecodeStrict that skips keys the record does not define (for readers that
// must find one setting even in a file written for another version).
template <typename T>
Result<void> DecodeLenient(std::string_view text, T& target);

namespace decode_detail {

// Hides any DecodeJson of enclosing namespaces, so that only
// argument-dependent lookup finds one.
void DecodeJson() = delete;

template <typename T>
concept HasDecodeJson = requires(const JsonValue& v, std::string_view path, T& out) {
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
inline constexpr bool kDependentFalse = false;

struct Context {
  std::optional<Error> first;  // the first undefined key or mistyped value
  std::optional<Error> fatal;  // a member's own reader failed
  bool lenient = false;        // undefined keys are skipped

  void Note(Error e) {
    if (!first) first = std::move(e);
  }
  bool stopped() const { return fatal.has_value(); }
};

std::string MemberPath(std::string_view path, std::string_view key);
std::string ElementPath(std::string_view path, size_t index);
Error UnknownKey(std::string_view path);
Result<void> CheckTrailing(std::string_view stripped, size_t end);
// "linija N: red je duži od 4 MiB (B bajtova)" for the first line that
// StripComments would stop before (B counts its line feed).
Result<void> CheckLineLengths(std::string_view text);

template <typename T>
void Decode(const JsonValue& v, const std::string& path, T& out, Context& c);

// Decodes into the member of `out` whose key is `key`; false when there is
// none.
template <typename T>
bool DecodeMember(const JsonMember& m, const std::string& path, T& out, Context& c, bool fold) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  bool found = false;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (found) return;
    std::string_view key = jsonw::KeyOf(member.name);
    if (fold ? strs::EqualFold(key, m.key) : key == m.key) {
      found = true;
      Decode(m.value, MemberPath(path, key), out.*member.pointer, c);
    }
  });
  return found;
}

template <typename T>
void Decode(const JsonValue& v, const std::string& path, T& out, Context& c) {
  using Kind = JsonValue::Kind;
  if constexpr (HasDecodeJson<T>) {
    Result<void> r = DecodeJson(v, path, out);
    if (!r) c.fatal = r.error();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind == Kind::kBool) {
      out = v.boolean;
    } else if (v.kind != Kind::kNull) {
      c.Note(JsonTypeError(v, path, "true ili false"));
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind == Kind::kNull) return;
    bool fits = false;
    if (v.kind == Kind::kInt) {
      fits = std::in_range<T>(v.int_value);
      if (fits) out = static_cast<T>(v.int_value);
    } else if (v.kind == Kind::kUint) {
      fits = std::in_range<T>(v.uint_value);
      if (fits) out = static_cast<T>(v.uint_value);
    }
    if (!fits) {
      c.Note(JsonTypeError(v, path, v.kind == Kind::kInt || v.kind == Kind::kUint ? "ceo broj u opsegu" : "ceo broj"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind == Kind::kNull) return;
    double d = v.kind == Kind::kInt    ? static_cast<double>(v.int_value)
               : v.kind == Kind::kUint ? static_cast<double>(v.uint_value)
                                       : v.double_value;
    if (!v.is_number()) {
      c.Note(JsonTypeError(v, path, "broj"));
    } else if (!std::isfinite(d) || std::abs(d) > std::numeric_limits<T>::max()) {
      c.Note(JsonTypeError(v, path, "broj u opsegu"));
    } else {
      out = static_cast<T>(d);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind == Kind::kString) {
      out = v.text;
    } else if (v.kind != Kind::kNull) {
      c.Note(JsonTypeError(v, path, "string"));
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == Kind::kNull) {
      out.reset();
      return;
    }
    typename T::value_type inner = out.value_or(typename T::value_type{});
    Context own;
    own.lenient = c.lenient;
    Decode(v, path, inner, own);
    if (own.fatal) c.fatal = std::move(own.fatal);
    if (own.first) {
      c.Note(std::move(*own.first));
    } else if (!c.stopped()) {
      out = std::move(inner);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.kind == Kind::kNull) {
      out.clear();
      return;
    }
    if (v.kind != Kind::kArray) {
      c.Note(JsonTypeError(v, path, "lista"));
      return;
    }
    T list;
    list.reserve(v.elems.size());
    for (size_t i = 0; i < v.elems.size() && !c.stopped(); ++i) {
      list.emplace_back();
      Decode(v.elems[i], ElementPath(path, i), list.back(), c);
    }
    out = std::move(list);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    // A null member keeps its defaults; a null file is no configuration.
    if (v.kind == Kind::kNull && !path.empty()) return;
    if (v.kind != Kind::kObject) {
      c.Note(JsonTypeError(v, path, "objekat"));
      return;
    }
    for (const JsonMember& m : v.members) {
      if (c.stopped()) return;
      if (!DecodeMember(m, path, out, c, false) && !DecodeMember(m, path, out, c, true) && !c.lenient) {
        c.Note(UnknownKey(MemberPath(path, m.key)));
      }
    }
  } else {
    static_assert(kDependentFalse<T>, "no JSON decoding for this type: describe it or give it a DecodeJson");
  }
}

template <typename T>
Result<void> DecodeInto(std::string_view text, T& target, bool lenient) {
  if (Result<void> r = CheckLineLengths(text); !r) return r;
  std::string stripped = StripComments(text);
  Result<JsonDocument> doc = ReadJson(stripped);
  if (!doc) return Fail(doc.error());
  T result = target;
  Context c;
  c.lenient = lenient;
  Decode(doc->value, std::string(), result, c);
  if (c.fatal) return Fail(std::move(*c.fatal));
  if (c.first) return Fail(std::move(*c.first));
  if (Result<void> r = decode_detail::CheckTrailing(stripped, doc->end); !r) return r;
  target = std::move(result);
  return Ok();
}

}  // namespace decode_detail

template <typename T>
Result<void> DecodeStrict(std::string_view text, T& target) {
  return decode_detail::DecodeInto(text, target, false);
}

template <typename T>
Result<void> DecodeLenient(std::string_view text, T& target) {
  return decode_detail::DecodeInto(text, target, true);
}

}  // namespace kelbo::config
