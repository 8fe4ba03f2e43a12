/*
 * Turns the unconditional rules of a plugin's file that only remove CRS rules or targets into
 * start-up directives. hoistText cuts the text into logical lines, picks candidate rules by
 * pattern and hands their action lists to hoistActions, which passes each ctl value to Control. A
 * line that is not hoisted feeds the Switches gathered so far, so lines must be taken in file
 * order: whether a rule can move depends on what stands before it. The set from crsRuleIDs has to
 * be built first, because it decides which single-id removals yield a directive.
 */
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "files/files.h"
#include "strs/strs.h"
#include "waf/internal.h"

namespace kelbo::waf {
namespace {

struct Patterns {
  // The greedy group runs to the last double quote, which must end the line, so the action list is
  // captured without its outer quotes.
  RE2 unconditional{R"re(^(?:SecRule\s+REQUEST_FILENAME\s+"@unconditionalMatch"|SecAction)\s+"(.*)"$)re"};
  RE2 marker{R"re(^SecMarker\s+["']?([^"'\s]+))re"};
  RE2 skip{R"re(\bskipAfter:['"]?([^,"'\s]+))re"};
  RE2 id_or_range{R"re(^[0-9]{1,9}(?:-[0-9]{1,9})?$)re"};
  RE2 id{R"re(^[0-9]{1,9}$)re"};
  RE2 tag{R"re(^[A-Za-z0-9_]{1,64}$)re"};
  RE2 variable{R"re(^[A-Z_]{2,40}(?::[A-Za-z0-9_.\-\[\]]{1,100})?$)re"};
  RE2 crs_id{R"re(\bid:([0-9]+))re"};
  // What an earlier rule of the plugin can switch off for the request.
  RE2 remove_id{R"re(\bctl:ruleRemoveById=([0-9]{1,9})(?:-([0-9]{1,9}))?)re"};
  RE2 remove_tag{R"re(\bctl:ruleRemoveByTag=['"]?([^,"'\s]+))re"};
  RE2 engine_off{R"re(\bctl:ruleEngine=)re"};
  RE2 own_tag{R"re((?:^|,)\s*tag:'([^']*)')re"};
};

// Compiled by the first use: at start-up every command of the program
// would pay for them.
const Patterns& P() {
  // Initialised once even when several threads arrive together, and never deleted, so no
  // destructor runs at exit.
  static const Patterns* p = new Patterns;
  return *p;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Decimal digits only, fitting int64; -1 otherwise.
int64_t Decimal(std::string_view s) {
  // from_chars accepts a leading minus, so "-5" has to be refused here; the end check below
  // refuses a number with a tail, such as "12a".
  if (s.empty() || s[0] == '-' || s[0] == '+') return -1;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return -1;
  return v;
}

// The size check matters for a lone quote, whose first and last character are the same one.
bool SingleQuoted(std::string_view v) { return v.size() >= 2 && v.front() == '\'' && v.back() == '\''; }

// The directives of one "ctl:" value, or false when it is not a removal
// that can be made at start-up.
bool Control(std::string_view v, const RuleIDs& crs, std::vector<std::string>* out) {
  const Patterns& p = P();
  if (v.starts_with("ruleRemoveById=")) {
    const std::string_view ids = v.substr(15);
    if (!RE2::FullMatch(Piece(ids), p.id_or_range)) return false;
    // A range goes out without a look at the set. A single id the set lacks is accepted but adds
    // nothing, so the rule's other removals can still be hoisted.
    if (ids.find('-') != std::string_view::npos) {
      out->push_back("SecRuleRemoveById " + std::string(ids));
    } else if (crs.contains(Decimal(ids))) {
      out->push_back("SecRuleRemoveById " + std::string(ids));
    }
    return true;
  }
  const bool by_id = v.starts_with("ruleRemoveTargetById=");
  const bool by_tag = v.starts_with("ruleRemoveTargetByTag=");
  if (!by_id && !by_tag) return false;
  const std::string_view arg = v.substr(v.find('=') + 1);
  const size_t semi = arg.find(';');
  if (semi == std::string_view::npos) return false;
  const std::string_view what = arg.substr(0, semi);
  const std::string_view variable = arg.substr(semi + 1);
  // The value is pasted between double quotes below; the pattern admits no quote, blank or control
  // character, so it cannot end that argument early. A second semicolon lands in this part and is
  // refused too.
  if (!RE2::FullMatch(Piece(variable), p.variable)) return false;
  if (by_id) {
    if (!RE2::FullMatch(Piece(what), p.id)) return false;
    if (crs.contains(Decimal(what))) {
      out->push_back("SecRuleUpdateTargetById " + std::string(what) + " \"!" + std::string(variable) + "\"");
    }
    return true;
  }
  // The set holds ids only, so a tag is checked for its form alone. A hyphen is outside the
  // pattern: "attack-sqli" keeps the whole rule from being hoisted.
  if (!RE2::FullMatch(Piece(what), p.tag)) return false;
  out->push_back("SecRuleUpdateTargetByTag \"" + std::string(what) + "\" \"!" + std::string(variable) + "\"");
  return true;
}

}  // namespace

std::vector<std::string> ruleFiles(const std::string& crs_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(crs_dir) / "rules";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".conf")) out.push_back((dir / name).string());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Result<RuleIDs> crsRuleIDs(const std::string& crs_dir) {
  const Patterns& p = P();
  RuleIDs ids;
  for (const std::string& path : ruleFiles(crs_dir)) {
    Result<std::string> text = files::Read(path);
    if (!text) return Fail(text.error());
    re2::StringPiece in(*text);
    re2::StringPiece g;
    // The raw text is scanned, not logical lines, so an id on a continuation line is found as
    // well. Each match moves the input past itself, which is what ends the loop.
    while (RE2::FindAndConsume(&in, p.crs_id, &g)) {
      const int64_t id = Decimal(std::string_view(g.data(), g.size()));
      if (id >= 0) ids.insert(id);
    }
  }
  return ids;
}

std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool continued = false;
  size_t start = 0;
  // The bound is inclusive so that the piece after a final line feed is visited too: it is empty,
  // and it completes a line whose backslash stood just before that line feed.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    line = strs::Trim(line);
    start = end + 1;
    // Inside a continuation a blank or "#" line belongs to the directive, and having no backslash
    // it also ends it.
    if (!continued && (line.empty() || line[0] == '#')) continue;
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      current += line;
      continued = true;
      continue;
    }
    current += line;
    out.push_back(std::move(current));
    current.clear();
    continued = false;
  }
  // Reached when the text's last line ends in a backslash with no line feed after it.
  if (continued) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> splitActions(std::string_view actions) {
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i] == '\'') {
      quoted = !quoted;
    } else if (actions[i] == ',' && !quoted) {
      out.emplace_back(strs::Trim(actions.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.emplace_back(strs::Trim(actions.substr(start)));
  return out;
}

Hoisted hoistActions(std::string_view actions, const RuleIDs& crs) {
  Hoisted h;
  for (const std::string& action : splitActions(actions)) {
    const size_t colon = action.find(':');
    const std::string_view name = std::string_view(action).substr(0, colon);
    const std::string_view value =
        colon == std::string::npos ? std::string_view() : std::string_view(action).substr(colon + 1);
    // Starts false for each action, so a name not listed below, such as chain or setvar, refuses
    // the whole rule. So does the empty piece left by a trailing comma.
    bool pass = false;
    if (name == "id") {
      const int64_t id = Decimal(value);
      pass = id >= 0;
      if (pass) h.id = id;
    } else if (name == "phase") {
      pass = value == "1";
    } else if (name == "pass" || name == "nolog") {
      pass = colon == std::string::npos;
    } else if (name == "t") {
      pass = value == "none";
    } else if (name == "msg" || name == "tag" || name == "ver") {
      pass = SingleQuoted(value);
    } else if (name == "ctl") {
      pass = Control(value, crs, &h.directives);
    }
    // A fresh value is returned because h may already hold directives from earlier ctl actions; a
    // rule is hoisted whole or not at all.
    if (!pass) return Hoisted{};
  }
  // Id 0 doubles as "no id given". The directives are empty when each removal named a single id
  // outside the CRS.
  h.ok = h.id != 0 && !h.directives.empty();
  if (!h.ok) return Hoisted{};
  return h;
}

namespace {

// What the rules read so far can switch off for a request: a start-up
// directive cannot be undone by them, so a rule they reach stays a rule
// (the plugin's own off switch removes its rules by id range).
struct Switches {
  // Inclusive bounds; a single id is stored as a range with both ends equal.
  std::vector<std::pair<int64_t, int64_t>> ids;
  std::set<std::string> tags;
  bool engine = false;  // a ctl:ruleEngine reaches every later rule

  void Add(std::string_view line) {
    const Patterns& p = P();
    re2::StringPiece in(line.data(), line.size()), a, b;
    // FindAndConsume advances the input, so it is set back to the full line before the tags are
    // searched.
    while (RE2::FindAndConsume(&in, p.remove_id, &a, &b)) {
      const int64_t lo = Decimal(std::string_view(a.data(), a.size()));
      const int64_t hi = b.empty() ? lo : Decimal(std::string_view(b.data(), b.size()));
      ids.emplace_back(lo, hi);
    }
    in = re2::StringPiece(line.data(), line.size());
    while (RE2::FindAndConsume(&in, p.remove_tag, &a)) tags.emplace(a.data(), a.size());
    engine = engine || RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), p.engine_off);
  }
  bool Reach(int64_t id, std::string_view actions) const {
    if (engine) return true;
    for (const auto& [lo, hi] : ids) {
      if (id >= lo && id <= hi) return true;
    }
    // Looks only for tags in single quotes, which suffices because hoistActions has already
    // refused a tag written otherwise.
    re2::StringPiece in(actions.data(), actions.size()), t;
    while (RE2::FindAndConsume(&in, P().own_tag, &t)) {
      if (tags.count(std::string(t.data(), t.size())) > 0) return true;
    }
    return false;
  }
};

}  // namespace

HoistResult hoistText(std::string_view text, const RuleIDs& crs) {
  const Patterns& p = P();
  HoistResult out;
  // Markers that a skipAfter has named and that have not come yet. While one is open, the rules
  // below may be jumped over for some requests, so none of them is hoisted; a marker that never
  // comes blocks the rest of the text.
  std::set<std::string> skipping;
  Switches earlier;
  for (const std::string& line : logicalLines(text)) {
    re2::StringPiece g;
    if (RE2::PartialMatch(line, p.marker, &g)) {
      skipping.erase(std::string(g.data(), g.size()));
    } else if (RE2::PartialMatch(line, p.skip, &g)) {
      skipping.insert(std::string(g.data(), g.size()));
    } else if (skipping.empty() && RE2::PartialMatch(line, p.unconditional, &g)) {
      const std::string_view actions(g.data(), g.size());
      Hoisted h = hoistActions(actions, crs);
      // With 9507100-9507999 removable by an earlier line, rule 9507100 stays a rule while 9508001
      // can still be hoisted.
      if (h.ok && !earlier.Reach(h.id, actions)) {
        out.ids.push_back(h.id);
        // One rule can give several directives, so ids and directives do not pair up by index.
        for (std::string& d : h.directives) out.directives.push_back(std::move(d));
        continue;
      }
    }
    // Marker and skipAfter lines get here as well, and so do refused candidates: their own ctl
    // actions can still switch off later rules.
    earlier.Add(line);
  }
  return out;
}

Result<HoistResult> hoist(const std::string& path, const RuleIDs& crs) {
  Result<std::string> text = files::Read(path);
  if (!text) return Fail(text.error());
  return hoistText(*text, crs);
}

}  // namespace kelbo::waf
