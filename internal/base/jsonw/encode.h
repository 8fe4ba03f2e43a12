// Encoding of C++ values as JSON through Writer: scalars, strings, vectors,
// maps with text keys (members in ascending byte order), optionals, parsed
// JSON values, enums described with BOOST_DESCRIBE_ENUM (as the name of
// their enumerator), time points (local RFC 3339 with fraction, the zero
// time as "0001-01-01T00:00:00Z"), prefixes (address/bits) and records
// described with BOOST_DESCRIBE_STRUCT (members in declared order).
//
// A record member that is an absent optional is left out. A record may
// widen or narrow that per member, beside its description:
//   KELBO_JSON_OMIT_EMPTY(Entry, rule, reason)  // left out when empty
//   KELBO_JSON_NULL_WHEN_ABSENT(Status, log_rules)  // null, not left out
//   KELBO_JSON_NULL_WHEN_EMPTY(Env, running)  // an empty list as null
// "Empty" is an empty text, vector or map, false, zero, and an absent
// optional or one holding an empty value. jsonr::Decode (jsonr/decode.h)
// reads the same records back.
//
// A type takes over its own encoding by declaring, in its namespace,
//   void ToJson(jsonw::Writer&, const T&);
// found by argument-dependent lookup; it wins over every rule here (a
// duration written as its text, an address).
//
// Pure templates; safe from any thread on distinct writers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "errs/error.h"
#include "ipx/addr.h"
#include "jsonw/writer.h"
#include "timex/time.h"

// In the record's namespace, after its BOOST_DESCRIBE_STRUCT: the listed
// members are left out of the record's JSON when empty.
#define KELBO_JSON_OMIT_EMPTY(T, ...) KELBO_JSON_MARK(T, OmitEmpty, __VA_ARGS__)
// Likewise: the listed optional members are written as null when absent.
#define KELBO_JSON_NULL_WHEN_ABSENT(T, ...) KELBO_JSON_MARK(T, NullWhenAbsent, __VA_ARGS__)
// Likewise: the listed vector members are written as null when empty.
#define KELBO_JSON_NULL_WHEN_EMPTY(T, ...) KELBO_JSON_MARK(T, NullWhenEmpty, __VA_ARGS__)
#define KELBO_JSON_MARK(T, mark, ...)                                                        \
  constexpr std::string_view KelboJsonMarked(const T*, ::kelbo::jsonw::detail::mark) { \
    return #__VA_ARGS__;                                                                     \
  }

namespace kelbo::jsonw {

// The JSON key of a record member: its name with one trailing underscore
// dropped, so a member `default_` (a C++ keyword otherwise) is "default".
// Readers of records use the same rule.
constexpr std::string_view KeyOf(std::string_view member_name) {
  if (!member_name.empty() && member_name.back() == '_') member_name.remove_suffix(1);
  return member_name;
}

namespace detail {

// Hides any ToJson of enclosing namespaces, so only argument-dependent
// lookup can find one.
void ToJson() = delete;

template <typename T>
concept HasToJson = requires(Writer& w, const T& v) { ToJson(w, v); };

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename A>
struct IsStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <typename T, typename A>
struct IsStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
inline constexpr bool kDependentFalse = false;

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

// The kinds of member marks.
struct OmitEmpty {};
struct NullWhenAbsent {};
struct NullWhenEmpty {};

// Hides any marks of enclosing namespaces, as with ToJson.
void KelboJsonMarked() = delete;

// Whether `name` is one of the comma-separated names in `list`.
constexpr bool Listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Whether record T marks its member `key` with Mark.
template <typename T, typename Mark>
constexpr bool Marked(std::string_view key) {
  if constexpr (requires(const T* p) { KelboJsonMarked(p, Mark{}); }) {
    return Listed(KelboJsonMarked(static_cast<const T*>(nullptr), Mark{}), key);
  } else {
    return false;
  }
}

// Values with an empty form; an optional of anything else is empty only
// when absent.
template <typename T>
concept HasEmpty = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || IsVector<T>::value ||
                   IsStringMap<T>::value;

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (HasEmpty<typename T::value_type>) return IsEmpty(*v);
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    static_assert(kDependentFalse<T>, "a member left out when empty must be a text, number, bool, vector, map or optional");
  }
}

}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v);

namespace detail {

template <typename T>
void WriteRecord(Writer& w, const T& v) {
  using Members =
      boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
  w.BeginObject();
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& field = v.*member.pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    constexpr std::string_view key = KeyOf(decltype(member)::name);
    if constexpr (Marked<T, OmitEmpty>(key)) {
      if (IsEmpty(field)) return;
    } else if constexpr (Marked<T, NullWhenEmpty>(key)) {
      static_assert(IsVector<Field>::value, "a member written as null when empty must be a vector");
      if (field.empty()) {
        w.Key(key);
        w.Null();
        return;
      }
    } else if constexpr (IsOptional<Field>::value && !HasToJson<Field> && !Marked<T, NullWhenAbsent>(key)) {
      // An absent optional member is left out rather than written as null.
      if (!field) return;
    }
    w.Key(key);
    Write(w, field);
  });
  w.EndObject();
}

}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v) {
  if constexpr (detail::HasToJson<T>) {
    ToJson(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (detail::DescribedEnum<T>) {
    w.String(KeyOf(boost::describe::enum_to_string(v, "")));
  } else if constexpr (std::is_same_v<T, timex::Time>) {
    w.String(timex::FormatRFC3339Local(v));
  } else if constexpr (std::is_same_v<T, ipx::Prefix>) {
    w.String(v.String());
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::string orders its bytes as unsigned, so the map is already in
    // the wanted key order.
    w.BeginObject();
    for (const auto& [key, value] : v) {
      w.Key(key);
      Write(w, value);
    }
    w.EndObject();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    WriteValue(w, v);
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    detail::WriteRecord(w, v);
  } else {
    static_assert(detail::kDependentFalse<T>, "no JSON encoding for this type: describe it or give it a ToJson");
  }
}

// The JSON text of `v`, or the writer's error (such as a NaN inside it, or
// a ToJson that left its value unfinished).
template <typename T>
Result<std::string> Encode(const T& v, Options options = {}) {
  Writer w(options);
  Write(w, v);
  if (!w.ok()) return w.error();
  if (!w.complete()) return Error("json: nepotpuna vrednost");
  return w.Take();
}

}  // namespace kelbo::jsonw
