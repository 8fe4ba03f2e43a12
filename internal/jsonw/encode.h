// Encoding of C++ values as JSON through Writer: scalars, strings, vectors,
// maps with text keys (members in ascending byte order), optionals, parsed
// JSON values and records described with BOOST_DESCRIBE_STRUCT (members in
// declared order).
//
// A type takes over its own encoding by declaring, in its namespace,
//   void ToJson(jsonw::Writer&, const T&);
// found by argument-dependent lookup; it wins over every rule here (a
// duration written as its text, a time, an address).
//
// Pure templates; safe from any thread on distinct writers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "errs/error.h"
#include "jsonw/writer.h"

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
    if constexpr (IsOptional<Field>::value && !HasToJson<Field>) {
      // An absent optional member is left out rather than written as null.
      if (!field) return;
    }
    w.Key(KeyOf(member.name));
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
