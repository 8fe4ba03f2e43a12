#include "confedit/edit.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <algorithm>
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

// The node at the end of the path, or null when a step finds nothing.
const Node* Walk(std::string_view masked, const Node& root, const Path& path) {
  const Node* cur = &root;
  for (const Step& s : path) {
    cur = cur->step(masked, s);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

bool CommentLine(std::string_view line) {
  const std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  line.remove_prefix(i);
  return line.starts_with('#') || line.starts_with("//");
}

// The start of the line holding offset `at`.
std::size_t LineStart(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  const std::size_t nl = text.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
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

Result<std::optional<std::string>> GetLines(std::string_view text, const Path& path) {
  const std::string masked = mask(text);
  auto root = parse(masked);
  if (!root) return root.error();
  const Node* node = Walk(masked, *root, path);
  if (node == nullptr) return std::optional<std::string>();
  std::size_t from = LineStart(text, node->start);
  // A value that shares its first line with something before it starts at
  // its own first byte.
  if (text.substr(from, node->start - from).find_first_not_of(" \t") != std::string_view::npos) from = node->start;
  while (from > 0 && from == LineStart(text, from)) {
    const std::size_t above = LineStart(text, from - 1);
    std::string_view line = text.substr(above, from - 1 - above);
    if (!CommentLine(line)) break;
    from = above;
  }
  return std::optional<std::string>(std::string(text.substr(from, node->end - from)));
}

Result<std::string> Append(std::string_view text, const Path& path, std::string_view lines) {
  const std::string masked = mask(text);
  auto root = parse(masked);
  if (!root) return root.error();
  const Node* arr = Walk(masked, *root, path);
  if (arr == nullptr) return errs::Error(msg::F(msg::kNePostoji, String(path)));
  if (arr->kind != '[') return errs::Error(msg::F(msg::kNijeNiz, String(path)));
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string indent =
      arr->elems.empty() ? indentAt(text, arr->start) + "  " : indentAt(text, arr->elems.back().start);
  // The block's own indentation is its first line's; lines indented less
  // (blank ones) are kept as they are.
  const std::size_t own = std::min(lines.find_first_not_of(" \t"), lines.size());
  const std::string_view from_indent = lines.substr(0, own);
  std::string block;
  for (std::size_t at = 0; at <= lines.size();) {
    std::size_t nl = lines.find('\n', at);
    if (nl == std::string_view::npos) nl = lines.size();
    std::string_view line = lines.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!block.empty()) block += eol;
    if (line.starts_with(from_indent)) {
      block += indent;
      line.remove_prefix(from_indent.size());
    }
    block += line;
    at = nl + 1;
  }
  if (!arr->elems.empty()) return splice(text, arr->elems.back().end, arr->elems.back().end, "," + eol + block);
  const std::string_view inside = text.substr(arr->start + 1, arr->end - 1 - (arr->start + 1));
  if (inside.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return splice(text, arr->start + 1, arr->end - 1, eol + block + eol + indentAt(text, arr->start));
  }
  // Comment lines inside an empty array stay above the new element.
  const std::size_t close = arr->end - 1;
  const std::size_t line = LineStart(text, close);
  if (text.substr(line, close - line).find_first_not_of(" \t") == std::string_view::npos) {
    return splice(text, line, line, block + eol);
  }
  return splice(text, close, close, eol + block + eol + indentAt(text, arr->start));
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
