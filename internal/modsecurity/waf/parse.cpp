#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "ipx/addr.h"
#include "strs/strs.h"
#include "waf/internal.h"
#include "waf/logline.h"

namespace kelbo::waf {
namespace {

struct Patterns {
  RE2 apache{R"re(^\[[^\[\]]{10,40}\] \[(?:security2)?:[a-z]+[0-9]?\] \[pid [0-9]+(?::tid [0-9]+)?\] \[(?:client|remote) ([0-9A-Fa-f:.]+)\] (?:\[client ([0-9A-Fa-f:.]+)\] )?ModSecurity: )re"};
  RE2 nginx{R"re(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \[[a-z]+\] [0-9]+#[0-9]+: \*([0-9]+) (?:\[client ([0-9A-Fa-f:.]+)\] )?ModSecurity: )re"};
  // The nginx connector names the client after the message, as nginx does
  // for every request's line.
  RE2 nginx_client{R"re("\], client: ([0-9A-Fa-f:.]+), server: )re"};
  RE2 litespeed{R"re(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{8,16} \[[A-Z]+\] \[[0-9]+\] \[([0-9A-Fa-f.]+|\[?[0-9A-Fa-f:]+\]?):[0-9]+[^\]\s]*\] \[(?:MODSEC|ModSecurity)\] )re"};
  RE2 nginx_host{R"re(, host: "([^"]*)"(?:, referrer: "[^"]*")?$)re"};
  RE2 nginx_method{R"re(, request: "([A-Z]+) )re"};
  // mod_security2's word that a rule failed to run (a PCRE limit): the
  // rule did not match.
  RE2 exec_error{R"re(^Rule [0-9A-Fa-fx]+ \[id "[^"]*"\]\[file "[^"]*"\]\[line "[0-9]*"\] - Execution error - )re"};
  RE2 status{R"re(with code ([0-9]{3}))re"};
  RE2 phase{R"re(\(phase ([0-9])\))re"};
  RE2 score1{R"re(Total Score: ([0-9]+))re"};
  RE2 score2{R"re(blocking=([0-9]+))re"};
  RE2 score3{R"re(BLOCKING_INBOUND_ANOMALY_SCORE' \(Value: `([0-9]+)')re"};
  RE2 target1{R"re( at ([A-Z_]+(?::[^\s\[\]]*?)?)\. \[file )re"};
  RE2 target2{R"re(found within ([A-Z_]+(?::[^:\s]+)?):)re"};
};

// Compiled by the first use: at start-up every command of the program
// would pay for them.
const Patterns& P() {
  static const Patterns* p = new Patterns;
  return *p;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decimal digits only, fitting int64; -1 otherwise.
int64_t Decimal(std::string_view s) {
  if (s.empty()) return -1;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || s[0] == '+') return -1;
  return v;
}

// Group 1 of the first match of re in s, as a number; 0 when none. The
// literal `hint` must occur for the pattern to match, and is far cheaper
// to look for.
int64_t FirstNumber(const RE2& re, std::string_view s, std::string_view hint) {
  if (!Contains(s, hint)) return 0;
  re2::StringPiece g;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &g)) return 0;
  const int64_t v = Decimal(std::string_view(g.data(), g.size()));
  return v < 0 ? 0 : v;
}

// A quote as the servers escape it: mod_security2 writes \" and Apache
// doubles its backslash (\\"); a lone \" is the others' form.
std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t at; (at = v.find("\\\"")) != std::string_view::npos; v.remove_prefix(at + 2)) {
    out.append(v.substr(0, at > 0 && v[at - 1] == '\\' ? at - 1 : at));
    out += '"';
  }
  out.append(v);
  return out;
}

// A tag value as stored: escaped quotes plain, then capped.
std::string Field(std::string_view raw, size_t cap) {
  std::string v = Unescape(raw);
  if (v.size() <= cap) return v;
  v.resize(cutText(v, cap).size());
  v += "\xE2\x80\xA6";
  return v;
}

// The length of the character at the start of s as RE2's UTF-8 ranges
// read it: a lead byte C2-DF, E0-EF or F0-F4 with one, two or three
// continuation bytes of any value; 0 for a byte that starts none.
size_t CharLen(std::string_view s) {
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The client of the nginx connector's form, from the member nginx writes
// after the message. The message and the request's own members (request
// line, host, referrer) can carry the client's text: a line naming two
// different clients there has no client (*client left empty) rather than
// one credited to either. False when the line names none.
bool ConnectorClient(re2::StringPiece tail, re2::StringPiece* client) {
  const RE2& re = P().nginx_client;
  re2::StringPiece in = tail, g;
  bool found = false;
  while (RE2::FindAndConsume(&in, re, &g)) {
    if (found && g != *client) {
      *client = re2::StringPiece();
      return true;
    }
    *client = g;
    found = true;
  }
  return found;
}

}  // namespace

namespace {

// What follows a field's closing `"]`: the next field, nginx's client
// member, Apache's referer member, or the line's end. Any other `"]` is
// the request's own text (libmodsecurity writes its quotes raw), which
// must not end the value and make the rest of it look like fields.
bool ValueEnds(std::string_view after) {
  return after.empty() || after.starts_with(" [") || after.starts_with(", client: ") ||
         after.starts_with(", referer: ");
}

}  // namespace

// The tag pattern by hand: at a '[', a name of [a-z_], a blank, a quote,
// then characters, a backslash taking the next one (but a line feed) with
// it, up to the first quote not so taken that is followed by ']' and then
// by what ends a field (ValueEnds); any other quote belongs to the value.
// Where that fails, the next '[' is tried. This is the one match the
// pattern allows at each position, at a fraction of the cost.
bool nextTag(std::string_view s, size_t* pos, std::string_view* name, std::string_view* value) {
  for (size_t p = s.find('[', *pos); p != std::string_view::npos; p = s.find('[', p + 1)) {
    size_t i = p + 1;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '_')) ++i;
    if (i == p + 1 || i + 1 >= s.size() || s[i] != ' ' || s[i + 1] != '"') continue;
    const size_t name_end = i;
    i += 2;
    const size_t value_start = i;
    bool ok = false;
    while (i < s.size()) {
      const char c = s[i];
      if (static_cast<unsigned char>(c) < 0x80 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == ']' && ValueEnds(s.substr(i + 2))) {
          ok = true;
          break;
        }
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= s.size() || s[i + 1] == '\n') break;
        const size_t n = CharLen(s.substr(i + 1));
        if (n == 0) break;
        i += 1 + n;
        continue;
      }
      const size_t n = CharLen(s.substr(i));
      if (n == 0) break;
      i += n;
    }
    if (!ok) continue;
    *name = s.substr(p + 1, name_end - p - 1);
    *value = s.substr(value_start, i - value_start);
    *pos = i + 2;
    return true;
  }
  *pos = s.size();
  return false;
}

namespace {

constexpr std::array<std::string_view, 20> kUserCollections = {
    "ARGS",          "ARGS_GET",        "ARGS_POST",       "ARGS_NAMES",           "ARGS_GET_NAMES",
    "ARGS_POST_NAMES", "FILES",         "FILES_NAMES",     "XML",                  "QUERY_STRING",
    "REQUEST_BODY",  "REQUEST_LINE",    "REQUEST_URI",     "REQUEST_URI_RAW",      "REQUEST_COOKIES",
    "REQUEST_COOKIES_NAMES", "REQUEST_HEADERS", "REQUEST_HEADERS_NAMES", "REQUEST_BASENAME", "REQUEST_FILENAME",
};

enum class Dialect { kNone, kApache, kNginx, kLiteSpeed };

Dialect Choose(std::string_view line) {
  if (Contains(line, "] [security2:") || (!line.empty() && line[0] == '[' && Contains(line, "] [:"))) {
    return Dialect::kApache;
  }
  if (Contains(line, " ModSecurity: ")) return Dialect::kNginx;
  if (Contains(line, "[MODSEC]") || Contains(line, "[ModSecurity]")) return Dialect::kLiteSpeed;
  return Dialect::kNone;
}

bool Parse(std::string_view line, LogLine* out) {
  const Patterns& p = P();
  const Dialect dialect = Choose(line);
  if (dialect == Dialect::kNone) return false;

  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece g1, g2;
  Result<ipx::Addr> client = Error("");
  switch (dialect) {
    case Dialect::kApache:
      if (!RE2::Consume(&rest, p.apache, &g1, &g2)) return false;
      out->Engine = "apache";
      client = g2.empty() ? addrWithPort(std::string_view(g1.data(), g1.size()))
                          : ipx::ParseAddr(std::string_view(g2.data(), g2.size()));
      break;
    case Dialect::kNginx: {
      re2::StringPiece conn;
      if (!RE2::Consume(&rest, p.nginx, &conn, &g1)) return false;
      out->Engine = "nginx";
      out->Conn = std::max<int64_t>(Decimal(std::string_view(conn.data(), conn.size())), 0);
      if (g1.empty()) {
        if (!ConnectorClient(rest, &g1)) return false;
        // Named twice: the line counts, without an address.
        if (g1.empty()) client = ipx::Addr();
      }
      if (!g1.empty()) client = ipx::ParseAddr(strs::TrimChars(std::string_view(g1.data(), g1.size()), "[]"));
      break;
    }
    case Dialect::kLiteSpeed:
      if (!RE2::Consume(&rest, p.litespeed, &g1)) return false;
      out->Engine = "litespeed";
      client = ipx::ParseAddr(strs::TrimChars(std::string_view(g1.data(), g1.size()), "[]"));
      break;
    case Dialect::kNone:
      return false;
  }
  if (!client) return false;
  out->Client = client->Unmap();

  const std::string_view tail(rest.data(), rest.size());
  if (tail.starts_with("Rule ") && RE2::PartialMatch(rest, p.exec_error)) return false;
  std::string_view body = tail;
  if (size_t at = tail.find(" [file "); at != std::string_view::npos) {
    body = tail.substr(0, at);
  } else if (size_t at2 = tail.find(" ["); at2 != std::string_view::npos) {
    body = tail.substr(0, at2);
  }

  if (body.starts_with("Access denied")) {
    out->Blocked = true;
    out->Status = static_cast<int>(FirstNumber(p.status, body, "with code "));
    out->Phase = static_cast<int>(FirstNumber(p.phase, body, "(phase "));
  }

  size_t pos = 0;
  std::string_view n, raw;
  while (nextTag(tail, &pos, &n, &raw)) {
    if (n == "id") {
      if (out->Hit.ID == 0) {
        const int64_t id = Decimal(raw);
        out->Hit.ID = id < 0 ? 0 : id;
      }
    } else if (n == "msg") {
      out->Hit.Msg = Field(raw, 200);
    } else if (n == "tag") {
      if (out->Hit.Tags.size() < 12) out->Hit.Tags.push_back(Field(raw, 80));
    } else if (n == "uri") {
      out->URI = Field(raw, 1000);
    } else if (n == "data") {
      out->Hit.Data = Field(raw, 300);
    } else if (n == "hostname") {
      out->Host = Field(raw, 255);
    } else if (n == "severity") {
      out->Hit.Severity = Unescape(raw);
    } else if (n == "unique_id") {
      out->UniqueID = Field(raw, 64);
    }
  }
  if (out->Hit.ID == 0) return false;

  if (dialect == Dialect::kNginx) {
    re2::StringPiece g;
    if (RE2::PartialMatch(rest, p.nginx_host, &g)) out->Host = capText(std::string_view(g.data(), g.size()), 255);
    if (RE2::PartialMatch(rest, p.nginx_method, &g)) out->Method.assign(g.data(), g.size());
  }
  for (char& c : out->Host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The first of the three patterns that matches gives the score.
  re2::StringPiece g;
  const std::string_view msg = out->Hit.Msg;
  if ((Contains(msg, "Total Score: ") && RE2::PartialMatch(msg, p.score1, &g)) ||
      (Contains(msg, "blocking=") && RE2::PartialMatch(msg, p.score2, &g)) ||
      (Contains(body, "BLOCKING_INBOUND_ANOMALY_SCORE") &&
       RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), p.score3, &g))) {
    const int64_t v = Decimal(std::string_view(g.data(), g.size()));
    out->Score = v < 0 ? 0 : v;
  }

  re2::StringPiece t;
  // A match of target 1 ends with its last ". [file ": the search need not
  // run past it.
  const size_t file = tail.rfind(". [file ");
  if (file != std::string_view::npos && RE2::PartialMatch(re2::StringPiece(tail.data(), file + 8), p.target1, &t) &&
      userTarget(std::string_view(t.data(), t.size()))) {
    out->Hit.Target = capText(std::string_view(t.data(), t.size()), 120);
  } else if (Contains(out->Hit.Data, "found within ") && RE2::PartialMatch(out->Hit.Data, p.target2, &t) &&
             userTarget(std::string_view(t.data(), t.size()))) {
    out->Hit.Target = capText(std::string_view(t.data(), t.size()), 120);
  }
  return true;
}

}  // namespace

std::string cutText(std::string_view s, size_t cap) {
  if (s.size() <= cap) return std::string(s);
  size_t n = cap;
  // A character is at most four bytes: never walk back further, over bytes
  // that are no UTF-8 anyway.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = cap;
  return std::string(s.substr(0, n));
}

std::string capText(std::string_view s, size_t cap) {
  if (s.size() <= cap) return std::string(s);
  std::string out = cutText(s, cap);
  out += "\xE2\x80\xA6";
  return out;
}

Result<ipx::Addr> addrWithPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon < 1) return Errorf("nema porta u adresi {}", text);
  const std::string_view port = text.substr(colon + 1);
  const int64_t n = Decimal(port);
  if (n < 0 || n > 65535) return Errorf("neispravan port u adresi {}", text);
  Result<ipx::Addr> a = ipx::ParseAddr(text.substr(0, colon));
  if (!a) return a;
  return a->Unmap();
}

bool userTarget(std::string_view variable) {
  const std::string_view collection = variable.substr(0, variable.find(':'));
  for (std::string_view c : kUserCollections) {
    if (c == collection) return true;
  }
  return false;
}

bool ParseLine(std::string_view line, LogLine* out) {
  *out = LogLine{};
  if (Parse(line, out)) return true;
  *out = LogLine{};
  return false;
}

void ToJson(jsonw::Writer& w, const Hit& h) {
  w.BeginObject();
  w.Key("id");
  w.Int(h.ID);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"msg", &h.Msg}, {"severity", &h.Severity}, {"data", &h.Data}, {"target", &h.Target}};
  for (const auto& [key, value] : texts) {
    if (value->empty()) continue;
    w.Key(key);
    w.String(*value);
  }
  if (!h.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string& t : h.Tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace kelbo::waf
