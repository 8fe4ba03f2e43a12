// Decoding of parsed JSON into the values encode.h writes: the same types,
// the same keys and the same described records, read back strictly.
//
// An absent or null member, element or value is the zero value of its type
// (an empty text, 0, false, an absent optional, the zero time, an invalid
// prefix); members the record does not describe are ignored. A value of
// another type is an error naming the key it was found under (an element
// under the key of its array or, for a map, its own key; the top value
// under the `name` given to Decode) and what it had to be:
//   "offense" mora biti ceo broj
// with "tekst", "ceo broj" (an integer that fits the member), "broj",
// "logička vrednost", "objekat", "niz", "vreme" (not a text; with the
// reason in parentheses when the text does not parse), "prefiks" (for a
// text that is no prefix) or "jedno od: block, grey" for a described enum.
// Decoding stops at the first such error.
//
// Pure templates; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "errs/error.h"
#include "jsonw/encode.h"

namespace kelbo::jsonw {

namespace detail {

// The first problem met: what the value under key had to be.
struct DecodeState {
  std::string problem;

  // Keeps the first problem; always false, so a reader can return it.
  bool Bad(std::string_view key, std::string_view what);
};

template <typename T>
bool Read(const boost::json::value& v, std::string_view key, T& out, DecodeState& st) {
  namespace json = boost::json;
  if (v.is_null()) {
    out = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return st.Bad(key, "logička vrednost");
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64() && std::in_range<T>(v.get_int64())) {
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
      out = static_cast<T>(v.get_uint64());
    } else {
      return st.Bad(key, "ceo broj");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return st.Bad(key, "broj");
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return st.Bad(key, "tekst");
    out = std::string(v.get_string());
  } else if constexpr (DescribedEnum<T>) {
    if (v.is_string()) {
      bool found = false;
      boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
        if (!found && KeyOf(e.name) == v.get_string()) {
          out = e.value;
          found = true;
        }
      });
      if (found) return true;
    }
    std::string choices;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
      choices += choices.empty() ? "jedno od: " : ", ";
      choices += KeyOf(e.name);
    });
    return st.Bad(key, choices);
  } else if constexpr (std::is_same_v<T, timex::Time>) {
    if (!v.is_string()) return st.Bad(key, "vreme");
    Result<timex::Time> t = timex::ParseRFC3339(v.get_string());
    if (!t) return st.Bad(key, "vreme (" + t.error().message() + ")");
    out = *t;
  } else if constexpr (std::is_same_v<T, ipx::Prefix>) {
    if (!v.is_string()) return st.Bad(key, "tekst");
    Result<ipx::Prefix> p = ipx::ParsePrefix(v.get_string());
    if (!p) return st.Bad(key, "prefiks");
    out = *p;
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    return Read(v, key, *out, st);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return st.Bad(key, "niz");
    out.clear();
    out.reserve(v.get_array().size());
    for (const json::value& e : v.get_array()) {
      if (!Read(e, key, out.emplace_back(), st)) return false;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return st.Bad(key, "objekat");
    out.clear();
    for (const auto& m : v.get_object()) {
      if (!Read(m.value(), m.key(), out[std::string(m.key())], st)) return false;
    }
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    if (!v.is_object()) return st.Bad(key, "objekat");
    const json::object& o = v.get_object();
    out = T{};
    bool ok = true;
    using Members =
        boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (!ok) return;
      constexpr std::string_view member_key = KeyOf(decltype(member)::name);
      if (const json::value* m = o.if_contains(member_key)) ok = Read(*m, member_key, out.*member.pointer, st);
    });
    return ok;
  } else {
    static_assert(kDependentFalse<T>, "no JSON decoding for this type");
  }
  return true;
}

}  // namespace detail

// `v` as a T, or the first problem as the error (see above); name is the
// key that stands for the top value in it.
template <typename T>
Result<T> Decode(const boost::json::value& v, std::string_view name = "") {
  T out{};
  detail::DecodeState st;
  if (!detail::Read(v, name, out, st)) return Error(std::move(st.problem));
  return out;
}

}  // namespace kelbo::jsonw
