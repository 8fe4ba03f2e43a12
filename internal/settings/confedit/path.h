// Paths into the configuration text: which value an edit reads or changes.
//
// A Path is a list of Steps from the top-level object: a key step names an
// object member, a selector step picks the element of an array that is an
// object whose member Field is the string Value (feeds[name=abuseipdb]).
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelbo::confedit {

struct Step {
  // When not empty: the member of an object with this key (the last one
  // when the key stands twice).
  std::string Key;
  // Used when Key is empty: the first array element that is an object whose
  // member Field is the JSON string Value.
  std::string Field;
  std::string Value;
};

using Path = std::vector<Step>;

// A key step.
inline Step K(std::string_view key) { return Step{std::string(key), {}, {}}; }

// A selector step.
inline Step Where(std::string_view field, std::string_view value) {
  return Step{{}, std::string(field), std::string(value)};
}

// One key step per key, in order: P("waf", "engine") is waf.engine.
template <typename... Keys>
Path P(const Keys&... keys) {
  return Path{K(keys)...};
}

// The path as people read it: key steps joined with ".", a selector written
// "[field=value]" without a dot before it (http_rules[name=wp_login].enabled).
std::string String(const Path& path);

}  // namespace kelbo::confedit
