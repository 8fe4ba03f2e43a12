#include "confedit/edit.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>

#include "confedit/reader.h"
#include "jsonr/decode.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::confedit {

namespace {

// The first n steps of the path, as messages name them.
std::string Prefix(const Path& path, std::size_t n) { return String(Path(path.begin(), path.begin() + n)); }

// A key as a JSON string, with '<', '>' and '&' left as they are.
std::string KeyJson(std::string_view key) {
  jsonw::Writer w(jsonw::Options{.indent = false, .escape_html = false});
  w.String(key);
  return w.Take();
}

// Compact JSON in the layout the file uses for values on one line: a blank
// after every comma and colon, and inside braces that are not empty.
// Strings are copied as they are.
std::string OneLine(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '}' && i > 0 && compact[i - 1] != '{') out += ' ';
    out += c;
    if (c == '"') in_string = true;
    if (c == ',' || c == ':') out += ' ';
    if (c == '{' && (i + 1 >= compact.size() || compact[i + 1] != '}')) out += ' ';
  }
  return out;
}

Result<std::string> format(const Json& value) {
  auto compact = value.Compact();
  if (!compact) return compact.error();
  return OneLine(*compact);
}

// Deep equality of parsed values with every number as a double, so 1
// equals 1.0, and objects as unordered mappings.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::object: {
      const auto& ao = a.get_object();
      const auto& bo = b.get_object();
      if (ao.size() != bo.size()) return false;
      for (const auto& kv : ao) {
        const auto* other = bo.if_contains(kv.key());
        if (other == nullptr || !Same(kv.value(), *other)) return false;
      }
      return true;
    }
    case boost::json::kind::array: {
      const auto& aa = a.get_array();
      const auto& ba = b.get_array();
      if (aa.size() != ba.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!Same(aa[i], ba[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool sameJSON(std::string_view raw, const Json& value) {
  auto compact = value.Compact();
  if (!compact) return false;
  const tl::expected<jsonr::Tree, jsonr::Failure> a = jsonr::ReadWhole(raw);
  if (!a) return false;
  const tl::expected<jsonr::Tree, jsonr::Failure> b = jsonr::ReadWhole(*compact);
  if (!b) return false;
  return Same(jsonr::ToBoost(a->root()), jsonr::ToBoost(b->root()));
}

std::string splice(std::string_view text, std::size_t start, std::size_t end, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (end - start) + with.size());
  out.append(text.substr(0, start));
  out.append(with);
  out.append(text.substr(end));
  return out;
}

// The blanks and tabs at the start of the line holding offset `at`, not
// beyond it.
std::string indentAt(std::string_view text, std::size_t at) {
  std::size_t from = 0;
  if (at > 0) {
    const std::size_t nl = text.rfind('\n', at - 1);
    if (nl != std::string_view::npos) from = nl + 1;
  }
  std::size_t i = from;
  while (i < at && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(from, i - from));
}

// Inserts the member `key: rendered` into the object `obj` after its last
// member, in the object's own layout: on the same line for a one-line
// object, on a line of its own under the last member otherwise.
Result<std::string> insert(std::string_view text, std::string_view masked, const Node& obj, std::string_view key,
                           std::string_view rendered) {
  if (obj.kind != '{' || obj.end < obj.start + 2) return Error(std::string(msg::kNedostizno));
  const std::string member = fmt::format("{}: {}", KeyJson(key), rendered);
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const bool one_line = masked.substr(obj.start, obj.end - obj.start).find('\n') == std::string_view::npos;
  if (!obj.members.empty()) {
    const Member& last = obj.members.back();
    if (one_line) return splice(text, last.val.end, last.val.end, fmt::format(", {}", member));
    return splice(text, last.val.end, last.val.end, fmt::format(",{}{}{}", eol, indentAt(text, last.keyStart), member));
  }
  if (one_line) return splice(text, obj.start + 1, obj.end - 1, fmt::format(" {} ", member));
  return splice(text, obj.start + 1, obj.start + 1, fmt::format("{}{}  {}", eol, indentAt(text, obj.start), member));
}

Result<std::string> set(std::string_view text, const Path& path, const Json& value) {
  if (path.empty()) return Error(std::string(msg::kPraznaPutanja));
  auto rendered = format(value);
  if (!rendered) return rendered.error();
  const std::string masked = mask(text);
  auto root = parse(masked);
  if (!root) return root.error();

  const Node* cur = &*root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Step& s = path[i];
    const bool last = i + 1 == path.size();
    if (!s.Key.empty()) {
      if (cur->kind != '{') return errs::Error(msg::F(msg::kNijeObjekat, Prefix(path, i)));
      const Member* m = cur->member(s.Key);
      if (m != nullptr && last) return splice(text, m->val.start, m->val.end, *rendered);
      if (m != nullptr) {
        cur = &m->val;
        continue;
      }
      // The key is missing: insert it with the rest of the path built as
      // nested objects around the value. Array elements cannot be made up.
      std::string compact = *value.Compact();
      for (std::size_t j = path.size() - 1; j > i; --j) {
        if (path[j].Key.empty()) return errs::Error(msg::F(msg::kNePostoji, Prefix(path, j + 1)));
        compact = fmt::format("{{{}:{}}}", KeyJson(path[j].Key), compact);
      }
      return insert(text, masked, *cur, s.Key, OneLine(compact));
    }
    if (cur->kind != '[') return errs::Error(msg::F(msg::kNijeNiz, Prefix(path, i)));
    // Checked before the lookup: a whole element is refused whether it
    // exists or not.
    if (last) return Error(std::string(msg::kStavkaNizaSeNe));
    const Node* elem = cur->step(masked, s);
    if (elem == nullptr) return errs::Error(msg::F(msg::kNemaStavke, s.Field, s.Value));
    cur = elem;
  }
  return Error(std::string(msg::kNedostizno));
}

}  // namespace

std::string String(const Edit& edit) { return String(edit.Path) + " = " + OneLine(edit.Value.text()); }

Result<std::optional<std::string>> Get(std::string_view text, const Path& path) {
  const std::string masked = mask(text);
  auto root = parse(masked);
  if (!root) return root.error();
  const Node* cur = &*root;
  for (const Step& s : path) {
    cur = cur->step(masked, s);
    if (cur == nullptr) return std::optional<std::string>();
  }
  return std::optional<std::string>(masked.substr(cur->start, cur->end - cur->start));
}

Result<std::string> Apply(std::string_view text, const std::vector<Edit>& edits) {
  std::string cur(text);
  for (const Edit& e : edits) {
    auto next = set(cur, e.Path, e.Value);
    if (!next) return errs::Wrap(String(e.Path), next.error());
    auto back = Get(*next, e.Path);
    if (!back || !*back || !sameJSON(**back, e.Value)) {
      return errs::Error(msg::F(msg::kIzmenaNijeProslaProveru, String(e.Path)));
    }
    cur = std::move(*next);
  }
  return cur;
}

}  // namespace kelbo::confedit
