// Parsing and filtering of block lists.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "feeds/feeds.h"
#include "jsonr/decode.h"
#include "strs/strs.h"

namespace kelbo::feeds {
namespace {

// A JSON line: the first of "cidr", "ip", "ipAddress" (any letter case) that
// holds a usable prefix.
bool ParseJSONLine(std::string_view line, ipx::Prefix* out) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(line);
  if (!tree || !tree->root().is_object()) return false;
  static constexpr std::string_view kKeys[] = {"cidr", "ip", "ipAddress"};
  // Of each key the first member in order that holds one; one pass.
  std::optional<ipx::Prefix> found[std::size(kKeys)];
  tree->root().ForEachMember([&](std::string_view name, const jsonr::Value& value) {
    for (size_t k = 0; k < std::size(kKeys); ++k) {
      if (found[k] || !strs::EqualFold(name, kKeys[k]) || !value.is_string()) continue;
      std::string buffer;
      const std::string_view text = value.Text(buffer);
      if (text.empty()) continue;
      if (auto p = ipx::ParsePrefix(text)) found[k] = *p;
    }
    return true;
  });
  for (const std::optional<ipx::Prefix>& p : found) {
    if (p) {
      *out = *p;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<ipx::Prefix> Parse(std::string_view body) {
  std::vector<ipx::Prefix> out;
  // One prefix a line at most, and no usable line is shorter than about
  // eight bytes: room for the whole list at once, without the doubling.
  const size_t lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  out.reserve(std::min(lines, body.size() / 8 + 1));
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One overlong line ends the list: what follows cannot be trusted to be
    // cut where its author meant.
    if (line.size() > kMaxLine) break;
    line = strs::Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line.starts_with("//")) continue;
    if (line[0] == '{') {
      ipx::Prefix p;
      if (ParseJSONLine(line, &p)) out.push_back(p);
      continue;
    }
    line = line.substr(0, line.find_first_of(" \t;,#"));
    auto p = ipx::ParsePrefix(line);
    if (p) out.push_back(*p);
  }
  return out;
}

const ipx::SetPtr& Reserved() {
  static const ipx::SetPtr set = [] {
    static constexpr const char* kNets[] = {
        "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",   "169.254.0.0/16", "172.16.0.0/12",
        "192.0.0.0/24",   "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4",   "240.0.0.0/4",    "::/8",
        "64:ff9b::/96",   "fc00::/7",       "fe80::/10",     "ff00::/8"};
    std::vector<ipx::Prefix> list;
    for (const char* n : kNets) {
      auto p = ipx::ParsePrefix(n);
      if (!p) {
        std::fprintf(stderr, "feeds: neispravna rezervisana mreža %s\n", n);
        std::abort();
      }
      list.push_back(*p);
    }
    return ipx::NewSet(list);
  }();
  return set;
}

std::vector<ipx::Prefix> Filter(std::vector<ipx::Prefix> list, const ipx::SetPtr& protect) {
  const ipx::SetPtr& reserved = Reserved();
  // In place, so a large list is never held twice.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].valid()) continue;
    ipx::Prefix p = list[i].Masked();
    if (p.bits() < (p.is4() ? 8 : 20)) continue;
    if (ipx::Overlaps(reserved, p) || ipx::Overlaps(protect, p)) continue;
    list[kept++] = p;
  }
  list.resize(kept);
  return ipx::Compact(std::move(list));
}

bool Suspicious(size_t old_count, size_t new_count) { return old_count >= 100 && new_count < old_count / 2; }

}  // namespace kelbo::feeds
