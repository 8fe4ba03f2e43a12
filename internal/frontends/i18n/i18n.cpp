/*
 * Turns Serbian texts into English through a pair table that Build indexes once: whole rows for
 * direct lookup, and rows with verbs as patterns that recognise an already formatted message. T
 * and TFormat look up a format before it is filled, Text passes a finished message to English, and
 * JSON lets Walk do so for string values while copying the rest. English asks the exact rows, then
 * the cache, then Step, which recurses into captures and split pieces. The tables are read without
 * a lock after the build; the cache and the set of reported texts have a mutex each, and the two
 * are not held together.
 */
#include "i18n/i18n.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "i18n/table.h"
#include "jsonr/reader.h"
#include "jsonw/writer.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "sync/mutex.h"

namespace kelbo::i18n {
namespace {

constexpr size_t kCacheMax = 20000;
constexpr size_t kMissingMax = 5000;
constexpr size_t kLongest = 4000;  // longer texts are translated only whole
// Step counts one level for a line, a capture or a split. A list of 100 parts joined by ", " that
// fits no format is split 65 times, at depths 0 to 64; what is left at depth 65 is only looked up
// whole.
constexpr int kDeepest = 64;
// Tried in this order, and the first one present decides the split: "a: b; c" is cut at "; "
// before the ": " in its left half is considered.
constexpr std::string_view kSeparators[] = {"; ", " — ", ": ", ", "};
constexpr std::string_view kReasonKey = "why";

// Members whose string values are names, addresses, times, modes and the
// like: they stay as they are.
constexpr std::string_view kNeverTranslated[] = {
    "id", "ip", "subject", "client", "addr", "prefix", "uri", "ua", "line", "host", "vhost", "path", "target",
    "method", "user", "version", "current", "from", "to", "url", "file", "log", "config", "hostname", "unit",
    "sub", "time", "started", "finished", "checked", "next", "since", "day", "key", "rule", "node",
    "fingerprint", "input", "recommended", "running", "engine", "server", "crs", "level", "state", "health",
    "mode", "list", "action", "source", "outcome", "by", "contact", "comment", "allow", "syn_rate", "csrf",
    "token", "rule_file", "server_rule_file", "include", "panel_id", "os", "panel", "waf_server", "modsec",
    "connected", "name_id", "top_hosts", "notes", "periods_key", "icon", "group", "kind", "test", "reload",
    "severity", "tags", "pattern", "contains", "domains", "methods", "table", "server_rule_engine", "cidr",
    "type", "plugin_dir", "data", "uptime", "listen", "files", "dirs", "users", "running_as", "created",
    "expires", "updated", "last_seen", "date", "applied", "last_sync", "last_modified", "reloaded", "until",
    "seen"
};

// A formatting verb at s[i] ("%" already seen there): its length, or 0.
size_t VerbAt(std::string_view s, size_t i) {
  // A blank counts as a flag, so "% d" is a verb too. For "%5.2d" at i = 0 the width moves j to 2,
  // the precision to 4, and the result is 5, percent sign included.
  size_t j = i + 1;
  while (j < s.size() && (s[j] == '-' || s[j] == '+' || s[j] == '#' || s[j] == ' ' || s[j] == '0')) ++j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j < s.size() && s[j] == '.') {
    size_t k = j + 1;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k > j + 1) j = k;  // "." without digits is no precision
  }
  if (j < s.size() && (s[j] == 's' || s[j] == 'd' || s[j] == 'q' || s[j] == 'v' || s[j] == 'x')) return j + 1 - i;
  return 0;
}

// A format split at its verbs: literal pieces ("%%" turned into "%") and,
// between them, whether each verb captures a whole number.
struct Split {
  std::vector<std::string> pieces;  // one more than digits
  std::vector<bool> digits;
};

// "linija %d: kraj" gives the pieces "linija " and ": kraj" and the digits {true}. A verb at
// either end, or two adjacent verbs, leave an empty piece in that place.
Split SplitFormat(std::string_view f) {
  Split out;
  std::string cur;
  for (size_t i = 0; i < f.size();) {
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
      cur += '%';
      i += 2;
      continue;
    }
    const size_t n = f[i] == '%' ? VerbAt(f, i) : 0;
    if (n == 0) {
      cur += f[i++];
      continue;
    }
    out.pieces.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next piece is
    // gathered.
    cur.clear();
    out.digits.push_back(f[i + n - 1] == 'd');
    i += n;
  }
  // Pushed even when empty: Pattern reads lits[ci + 1] for capture ci and relies on there being
  // one piece more than captures.
  out.pieces.push_back(std::move(cur));
  return out;
}

// The first word of a text: up to the first blank, ":", ",", ";", "(",
// double quote or "„"; none when the text holds none of them or begins
// with one.
std::string_view FirstWord(std::string_view s) {
  static constexpr std::string_view kStops = " :,;(\"";
  // Several bytes long in UTF-8, so it cannot join kStops: find_first_of would match its bytes
  // singly and could stop inside other characters.
  static constexpr std::string_view kLowQuote = "„";
  size_t end = s.find_first_of(kStops);
  const size_t q = s.find(kLowQuote);
  if (q < end) end = q;
  // Without a stop the word may be unfinished: a literal "node-" before a verb is continued by the
  // captured text, so such a pattern cannot be filed under a word.
  if (end == std::string_view::npos || end == 0) return {};
  return s.substr(0, end);
}

// One format row as a recogniser of formatted messages: the anchored
// expression "^lit(.*?)lit(-?[0-9]+)...lit$", matched here by hand with
// the same preferences (the lazy capture as short as possible, the number
// as long as possible, the earlier capture decided first).
struct Pattern {
  std::string_view sr;
  std::string_view en;
  std::vector<std::string> lits;
  std::vector<bool> digits;
  std::string prefix;
  std::string need;  // the longest literal piece, the first of equals
  size_t literal = 0;

  // On success caps holds one view into s per verb, valid as long as the text of s. After a
  // failure it may hold leftovers of abandoned attempts.
  bool Match(std::string_view s, std::vector<std::string_view>& caps) const {
    if (!s.starts_with(lits[0])) return false;
    caps.assign(digits.size(), {});
    return From(s, 0, lits[0].size(), caps);
  }

 private:
  // Capture ci begins at pos.
  bool From(std::string_view s, size_t ci, size_t pos, std::vector<std::string_view>& caps) const {
    if (ci == digits.size()) return pos == s.size();
    const std::string& next = lits[ci + 1];
    const bool last = ci + 1 == digits.size();
    if (!digits[ci]) {
      if (last) {
        // The length check keeps the literal from overlapping what is already matched: "x%sx"
        // against "x" has 0 bytes left for a 1-byte literal and is refused. Without it the
        // subtraction below would wrap around.
        if (s.size() - pos < next.size() || !s.ends_with(next)) return false;
        caps[ci] = s.substr(pos, s.size() - next.size() - pos);
        return true;
      }
      // Starts with the shortest capture and moves to the next occurrence of the literal when the
      // rest of the message does not fit; later captures are then overwritten.
      for (size_t q = s.find(next, pos); q != std::string_view::npos; q = s.find(next, q + 1)) {
        caps[ci] = s.substr(pos, q - pos);
        if (From(s, ci + 1, q + next.size(), caps)) return true;
      }
      return false;
    }
    // (-?[0-9]+), the sign taken when it is there.
    size_t start = pos;
    if (start < s.size() && s[start] == '-') ++start;
    size_t end = start;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // Gives digits back one at a time when the next literal needs them: "%d0" against "100" fails
    // at e = 3 and captures "10" at e = 2. With no digit at all the loop does not run.
    for (size_t e = end; e > start; --e) {
      if (s.compare(e, next.size(), next) != 0) continue;
      caps[ci] = s.substr(pos, e - pos);
      if (From(s, ci + 1, e + next.size(), caps)) return true;
    }
    return false;
  }
};

// The keys of by_word are views into the prefix strings inside patterns, and by_word and general
// hold indexes into it, so patterns must stay as it is once they are filled.
struct Tables {
  std::unordered_map<std::string_view, std::string_view> exact;  // plain rows
  std::unordered_map<std::string_view, std::string_view> all;    // every row, for T
  std::vector<Pattern> patterns;                                  // largest literal first
  std::unordered_map<std::string_view, std::vector<size_t>> by_word;
  std::vector<size_t> general;
};

// Doubled percent signs are dropped first, so "%%d" leaves "d" and does not count as a verb.
bool HasVerb(std::string_view s) {
  std::string bare;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      ++i;
      continue;
    }
    bare += s[i];
  }
  for (size_t i = 0; i < bare.size(); ++i) {
    if (bare[i] == '%' && VerbAt(bare, i) != 0) return true;
  }
  return false;
}

// emplace keeps an existing entry, so when rows share a Serbian text the first one answers direct
// lookups.
Tables Build() {
  Tables t;
  for (const Pair& p : Pairs()) {
    t.all.emplace(p.sr, p.en);
    if (!HasVerb(p.sr)) {
      t.exact.emplace(p.sr, p.en);
      continue;
    }
    Split sp = SplitFormat(p.sr);
    Pattern pat{.sr = p.sr, .en = p.en, .lits = std::move(sp.pieces), .digits = std::move(sp.digits)};
    pat.prefix = pat.lits[0];
    for (const std::string& l : pat.lits) {
      pat.literal += l.size();
      if (l.size() > pat.need.size()) pat.need = l;
    }
    t.patterns.push_back(std::move(pat));
  }
  // More literal text goes first, so "a %s b" (4 bytes) is tried before "a %s" (2 bytes), which
  // would match the same messages with a longer capture. Ties go by text, to keep the order fixed.
  std::sort(t.patterns.begin(), t.patterns.end(), [](const Pattern& a, const Pattern& b) {
    return a.literal != b.literal ? a.literal > b.literal : a.sr < b.sr;
  });
  // Has to follow the sort, which moves the patterns and with them the indexes and the strings
  // that FirstWord's views point into. Filling in index order keeps both lists sorted as well.
  for (size_t i = 0; i < t.patterns.size(); ++i) {
    const std::string_view w = FirstWord(t.patterns[i].prefix);
    if (w.empty()) {
      t.general.push_back(i);
    } else {
      t.by_word[w].push_back(i);
    }
  }
  return t;
}

const Tables& Get() {
  static const Tables t = Build();  // concurrent first callers wait for the one build
  return t;
}

// Bytes of multi-byte UTF-8 characters count as letters, so "č" does, but so does "—".
bool IsLetter(unsigned char c) { return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool HasLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return IsLetter(static_cast<unsigned char>(c)); });
}

// Whether a text left Serbian is worth telling the table's authors.
bool NeedsTranslation(std::string_view s) {
  static constexpr std::string_view kSerbian[] = {"č", "ć", "ž", "š", "đ", "Č", "Ć", "Ž", "Š", "Đ"};
  for (std::string_view l : kSerbian) {
    if (s.find(l) != std::string_view::npos) return true;
  }
  return s.find(' ') != std::string_view::npos && HasLetter(s) && !s.starts_with("/");
}

// The English format filled with the translated pieces, each verb as %s.
std::string Fill(std::string_view en, const std::vector<std::string>& parts) {
  std::string out;
  size_t k = 0;
  for (size_t i = 0; i < en.size();) {
    if (en[i] == '%' && i + 1 < en.size() && en[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    const size_t n = en[i] == '%' ? VerbAt(en, i) : 0;
    if (n == 0) {
      out += en[i++];
      continue;
    }
    // Captures go to the English verbs by position, so both texts of a row need their verbs in the
    // same order. A verb beyond the captures yields nothing.
    if (k < parts.size()) out += parts[k++];
    i += n;
  }
  return out;
}

// Tries the whole text, its lines, the formats and the separators, in that order; the first that
// applies is final, even if its pieces stay Serbian. The whole lookup precedes the limits, so a
// long text can still match a plain row.
std::string Step(const Tables& t, std::string_view s, int depth) {
  if (auto it = t.exact.find(s); it != t.exact.end()) return std::string(it->second);
  if (!HasLetter(s) || depth > kDeepest || s.size() > kLongest) return std::string(s);
  // Done before the patterns, so a capture cannot run across lines.
  if (s.find('\n') != std::string_view::npos) {
    std::string out;
    size_t from = 0;
    while (true) {
      const size_t nl = s.find('\n', from);
      out += Step(t, s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from), depth + 1);
      if (nl == std::string_view::npos) break;
      out += '\n';
      from = nl + 1;
    }
    return out;
  }
  // Reused from one pattern to the next; the recursion in try_one has a vector of its own and does
  // not disturb the loop over this one.
  std::vector<std::string_view> caps;
  const auto try_one = [&](size_t i) -> std::optional<std::string> {
    const Pattern& p = t.patterns[i];
    // need is a cheap filter that spares the backtracking in Match; an empty one passes.
    if (s.find(p.need) == std::string_view::npos || !p.Match(s, caps)) return std::nullopt;
    std::vector<std::string> parts;
    parts.reserve(caps.size());
    for (std::string_view c : caps) parts.push_back(Step(t, c, depth + 1));
    return Fill(p.en, parts);
  };
  // A pattern filed under a word has that word and its stop in its prefix, so a message it matches
  // yields the same word and other words' lists can be skipped.
  if (const std::string_view w = FirstWord(s); !w.empty()) {
    if (auto it = t.by_word.find(w); it != t.by_word.end()) {
      for (size_t i : it->second) {
        if (auto r = try_one(i)) return std::move(*r);
      }
    }
  }
  for (size_t i : t.general) {
    if (auto r = try_one(i)) return std::move(*r);
  }
  for (std::string_view sep : kSeparators) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) continue;
    return Step(t, s.substr(0, at), depth + 1) + std::string(sep) + Step(t, s.substr(at + sep.size()), depth + 1);
  }
  return std::string(s);
}

// Keyed by the Serbian text. Texts that came out unchanged are stored too, which spares them
// another search.
struct Cache {
  sync::Mutex mu;
  std::unordered_map<std::string, std::string> entries KELBO_GUARDED_BY(mu);
};

Cache& TheCache() {
  static Cache* c = new Cache;  // lives to the end of the process, used by any thread
  return *c;
}

struct Missing {
  sync::Mutex mu;
  std::unordered_set<std::string> seen KELBO_GUARDED_BY(mu);
};

Missing& TheMissing() {
  static Missing* m = new Missing;
  return *m;
}

// Appends text, quoted, to the file of untranslated texts: once per
// process, at most 5001 texts. Errors are ignored: the panel answers
// whatever becomes of the file.
void Report(std::string_view text) {
  const char* path = std::getenv("KELBO_I18N_MISSING");
  if (path == nullptr || *path == '\0' || !NeedsTranslation(text)) return;
  Missing& m = TheMissing();
  sync::MutexLock lock(m.mu);
  // The size is read before the insertion: at 5000 the text still goes in, at 5001 it is refused.
  if (m.seen.size() > kMissingMax || m.seen.contains(std::string(text))) return;
  // Recorded before the file is opened, so a text whose write fails is not tried again.
  m.seen.emplace(text);
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = quote::Quote(text) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string English(std::string_view text) {
  const Tables& t = Get();
  if (auto it = t.exact.find(text); it != t.exact.end()) return std::string(it->second);
  Cache& c = TheCache();
  const std::string key(text);
  {
    // Covers the lookup and the copy of the result, but not Step. Two threads may translate the
    // same new text at once; Step depends on the tables alone, so it does not matter whose result
    // is stored.
    sync::MutexLock lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  std::string out = Step(t, text, 0);
  // A partly translated text differs from its source and is not reported.
  if (out == text) Report(text);
  sync::MutexLock lock(c.mu);
  if (c.entries.size() >= kCacheMax) c.entries = {};
  c.entries.emplace(key, out);
  return out;
}

bool NeverTranslated(std::string_view name) {
  return std::find(std::begin(kNeverTranslated), std::end(kNeverTranslated), name) != std::end(kNeverTranslated);
}

// Writes node compactly, string values translated by the rules of JSON.
void Walk(std::string_view doc, const jsonr::Node& n, std::string_view name, std::string& out) {
  switch (n.kind) {
    case jsonr::Kind::kString: {
      const std::string_view raw = n.bytes(doc);
      if (NeverTranslated(name)) {
        out += raw;
        return;
      }
      const std::optional<std::string> text = jsonr::DecodeString(raw);
      if (!text) {
        out += raw;
        return;
      }
      const std::string en = English(*text);
      if (en == *text) {
        out += raw;
      } else {
        jsonw::AppendQuoted(out, en);
      }
      return;
    }
    case jsonr::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const jsonr::Member& m : n.members) {
        if (!first) out += ',';
        first = false;
        out += doc.substr(m.key_start, m.key_end - m.key_start);
        out += ':';
        // Direct members of "why" get an empty name, which is not in the list of protected ones.
        // Deeper down names count again: in {"why":{"a":{"mode":"x"}}} the mode stays as it is.
        Walk(doc, m.value, name == kReasonKey ? std::string_view() : std::string_view(m.key), out);
      }
      out += '}';
      return;
    }
    case jsonr::Kind::kArray: {
      out += '[';
      for (size_t i = 0; i < n.elems.size(); ++i) {
        if (i > 0) out += ',';
        // Elements take the name of the member holding the array, so the strings in
        // {"ip":["završen"]} stay.
        Walk(doc, n.elems[i], name, out);
      }
      out += ']';
      return;
    }
    default:  // numbers exactly as written (a double would change integers above 2^53), literals
      out += n.bytes(doc);
      return;
  }
}

}  // namespace

// The other functions compare lang with exactly "en", so a raw code such as "EN" has to pass
// through here first or it gives Serbian.
std::string Norm(std::string_view code) {
  return strs::Lower(strs::Trim(code)).starts_with("en") ? "en" : "sr";
}

std::string T(std::string_view lang, std::string_view format) {
  if (lang != "en") return std::string(format);
  const Tables& t = Get();
  if (auto it = t.all.find(format); it != t.all.end()) return std::string(it->second);
  Report(format);
  return std::string(format);
}

std::string TFormat(std::string_view lang, std::string_view format, std::initializer_list<msg::Arg> args) {
  if (lang != "en") return msg::Format(format, args);
  const Tables& t = Get();
  if (auto it = t.all.find(format); it != t.all.end()) return msg::Format(it->second, args);
  // Reports the format, not the filled text, so differing arguments do not add lines to the file.
  Report(format);
  return msg::Format(format, args);
}

std::string Text(std::string_view lang, std::string_view message) {
  if (lang != "en" || message.empty()) return std::string(message);
  return English(message);
}

std::string JSON(std::string_view lang, std::string_view doc) {
  if (lang != "en" || doc.empty()) return std::string(doc);
  jsonr::Options o;
  o.whole = true;
  // Walk recurses once per nesting level, so this limit bounds its stack as well.
  o.max_depth = 1000;
  auto d = jsonr::Read(doc, o);
  if (!d) return std::string(doc);
  std::string out;
  out.reserve(doc.size() + doc.size() / 4);
  Walk(doc, d->root, "", out);
  return out;
}

}  // namespace kelbo::i18n
