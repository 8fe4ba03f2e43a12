/*
 * Runs the "waf" subcommands of the command line: turns the arguments into a control request,
 * sends it to the daemon and prints the JSON reply as an aligned table. RunWaf is the way in; it
 * handles enable, generate and probe itself, before WafRequest, which would refuse them as
 * unknown. The other words become a request with a "waf_" command, and the reply goes out as JSON
 * or through PrintWaf, which decodes it into row structs. The text builders separate cells with
 * tabs and leave the alignment to one tabw::Writer at the end of PrintWaf.
 */
#include "waf.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "cli.h"
#include "client.h"
#include "config/duration.h"
#include "control/deadline.h"
#include "jsonr/decode.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "tabw/writer.h"
#include "timex/time.h"
#include "waf/apply.h"
#include "waf/exclusion.h"
#include "waf/generate.h"
#include "wafcli/wafcli.h"
#include "wafmanager/manager.h"
#include "msg/msg.h"

namespace kelbo::cli {

// The "waf_events" reply as the printer reads it.
struct WafHitRow {
  int64_t id = 0;
};
// Boost.Describe sees just the members listed here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(WafHitRow, (), (id))

struct WafTxRow {
  timex::Time time;
  std::string client;
  std::string host;
  std::string uri;
  // "blocked" and "detected" have their own labels in EventsText; any other value is shown as a
  // warning.
  std::string outcome;
  // Zero means that no single rule is named, and EventsText then adds no rule note.
  int64_t rule = 0;
  int64_t score = 0;
  std::vector<WafHitRow> hits;
  bool proxied = false;
  // Changes the label of a "blocked" row; EventsText ignores it for the other outcomes.
  bool unconfirmed = false;
};
BOOST_DESCRIBE_STRUCT(WafTxRow, (), (time, client, host, uri, outcome, rule, score, hits, proxied, unconfirmed))

namespace {

// Synopsis and description of each usage line; an empty description puts
// the continuation lines under the synopsis instead.
struct UsageLine {
  std::string_view synopsis;
  std::vector<std::string_view> text;
};

// Width in bytes of the synopsis part, with its indent of two counted in.
constexpr size_t kUsageColumn = 41;

// The command line after "waf", sorted by kind but not yet checked against the subcommand;
// WafRequest and the probe branch of RunWaf pick out what they need.
struct Args {
  std::string sub;
  std::vector<std::string> pos;
  std::string path, target;
  bool force = false, blocked = false, detected = false;
};

// The first word is the subcommand, and options may stand anywhere after it, mixed with positional
// words. No arguments at all is not an error here: sub stays empty and WafRequest answers with the
// usage text.
Result<Args> Split(const std::vector<std::string>& args) {
  Args a;
  if (args.empty()) return a;
  a.sub = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--path" || s == "--target") {
      // The next word is taken as the value whatever it looks like, and the ++i below keeps it out
      // of pos. When an option is repeated, the last value stays.
      if (i + 1 >= args.size()) return Errorf("{} traži vrednost", s);
      (s == "--path" ? a.path : a.target) = args[++i];
    } else if (s == "--force") {
      a.force = true;
    } else if (s == "--blocked") {
      a.blocked = true;
    } else if (s == "--detected") {
      a.detected = true;
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

// The leading whole number (optional sign, decimal digits) of text.
std::optional<int64_t> Leading(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // A bare sign, an empty string or a leading letter ends here, while "12abc" goes on and gives
  // 12.
  if (i == digits) return std::nullopt;
  int64_t v = 0;
  for (size_t j = digits; j < i; ++j) {
    // Tests v * 10 + digit against the maximum without computing it, as signed overflow is
    // undefined. With v at 922337203685477580 a next digit of 7 just fits, and 8 returns nullopt.
    if (v > (INT64_MAX - (text[j] - '0')) / 10) return std::nullopt;
    v = v * 10 + (text[j] - '0');
  }
  // Reading text[0] is fine because at least one digit was found. The magnitude is limited to
  // INT64_MAX, so the lowest int64_t value is refused.
  return text[0] == '-' ? -v : v;
}

std::string Esc(std::string_view text) { return quote::Escape(text); }

// Empty pieces are kept: "1,,2" gives three and an empty string gives one, which lets WafRequest
// refuse them. The pieces are views into the caller's string and must not outlive it.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    // This has to come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would not end.
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The first n bytes of text, backed off to a UTF-8 character boundary,
// and "…" when it was longer.
std::string Cut(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[n] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so i moves back to that character's lead byte. Cutting "aš" (3 bytes) at 2
  // gives "a…". The ellipsis comes on top of n.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return std::string(text.substr(0, i)) + "…";
}

std::string HitIDs(const std::vector<WafHitRow>& hits, size_t n) {
  std::string out;
  for (size_t i = 0; i < hits.size() && i < n; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(hits[i].id);
  }
  if (hits.size() > n) out += "…";
  return out;
}

// The order decides: off wins over detect, and the rule list and target are shown when neither is
// set.
std::string What(const wafmanager::ExclusionRow& e) {
  if (e.off) return "bez WAF-a";
  if (e.detect) return "samo beleži";
  std::string out = "pravila ";
  for (size_t i = 0; i < e.rules.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(e.rules[i]);
  }
  if (!e.target.empty()) out += " za " + e.target;
  return out;
}

// Both ranges include their ends: 942100 and 999999 are inside, 1000000 is not. EventsText marks a
// nonzero id outside them as a rule of the server itself.
bool CRSRule(int64_t id) { return (id >= 900000 && id <= 999999) || (id >= 9500000 && id <= 9999999); }

// Parsing and mapping to T are separate steps, and a failure in either gets the same prefix. The
// tree is gone on return, so T must own its data, as the rows with std::string members do.
template <typename T>
Result<T> Decode(std::string_view data) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data);
  if (!tree) return Errorf("neispravan odgovor daemona: {}", tree.error().what);
  Result<T> r = jsonr::Decode<T>(tree->root());
  if (!r) return Error("neispravan odgovor daemona: " + r.error().message());
  return r;
}

std::string LocalLong(timex::Time t) {
  const timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute, c.second);
}

std::string LocalDayTime(timex::Time t) {
  const timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:02d}.{:02d}. {:02d}:{:02d}:{:02d}", c.day, c.month, c.hour, c.minute, c.second);
}

// A missing key counts as zero, so the daemon may leave out counters, and the map is not changed
// by the lookup.
uint64_t CountOf(const std::map<std::string, uint64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

std::string StatusText(const wafmanager::WafStatus& s) {
  // Off, the engine setting waits for the next switch-on: nothing blocks.
  const std::string label = !s.enabled              ? std::string(msg::kIskljucen)
                            : s.engine == "block"  ? "BLOKIRA"
                            : s.engine == "detect" ? "samo beleži (detect)"
                                                   : "";
  // What was not found is said so, never printed as an empty field.
  std::string t = fmt::format("WAF:\tModSecurity + OWASP CRS{}{}, paranoja {}\n",
                              s.crs.empty() ? "" : " " + Esc(s.crs), label.empty() ? "" : ", " + label, s.paranoia);
  // Any other kind, an empty one included, is reported as not found; the include state is still
  // printed beside it.
  const bool found = s.server.kind == "apache" || s.server.kind == "nginx" || s.server.kind == "litespeed";
  t += fmt::format("Web server:\t{}; include: {}\n", found ? Esc(s.server.kind) : std::string(msg::kWebServerNijePronadjen),
                   s.server.include.empty()
                       ? "NIJE uključen u web server (Podešavanja u web interfejsu ili kelbo module waf on)"
                       : Esc(s.server.include));
  if (!s.module.empty()) {
    t += fmt::format("ModSecurity modul:\t{}\n", s.module == "da" ? "učitan" : s.module == "ne" ? "NIJE učitan" : "");
  }
  // Three cases: a known value is shown with its file, an unknown one is explained while the WAF
  // is on, and with the WAF off the row is left out.
  if (!s.server_rule_engine.empty()) {
    t += fmt::format("SecRuleEngine servera:\t{}{}\n", Esc(s.server_rule_engine),
                     s.server_rule_file.empty() ? "" : " (" + Esc(s.server_rule_file) + ")");
  } else if (s.enabled) {
    t += fmt::format("SecRuleEngine servera:\t{}\n", Esc(msg::kServerNePostavljaEngine));
  }
  std::string logs;
  for (const std::string& l : s.server.error_logs) logs += (logs.empty() ? "" : ", ") + Esc(l);
  t += fmt::format("Logovi:\t{}\n", logs.empty() ? std::string(msg::kNijedanErrorLog) : logs);
  t += fmt::format("Zahtevi:\tblokirano {}, bi blokiralo {}, upozorenja {} (linija {})\n", CountOf(s.counts, "blocked"),
                   CountOf(s.counts, "detected"), CountOf(s.counts, "warning"), s.lines);
  // The row reads as a rule: this many blocked requests within the window lead to the action for
  // the duration. A threshold of zero or less hides it.
  if (s.ban.blocked > 0) {
    t += fmt::format("Firewall:\t{} blokiranih zahteva u {} → {} {}\n", s.ban.blocked,
                     config::FormatDuration(s.ban.window), Esc(s.ban.action), config::FormatDuration(s.ban.duration));
  }
  if (!s.applied.IsZero()) t += fmt::format("Primenjeno:\t{}\n", LocalLong(s.applied));
  if (!s.apply_error.empty()) t += fmt::format("GREŠKA:\t{}\n", Esc(s.apply_error));
  if (!s.note.empty()) t += fmt::format("NAPOMENA:\t{}\n", Esc(s.note));
  // Compares what the server has set with the engine wanted here. The server's value is matched
  // without regard to case, so "Off" and "off" pick the same message; both messages take the file
  // name.
  if (!waf::EngineActs(s.server_rule_engine, s.engine)) {
    t += fmt::format("UPOZORENJE:\t{}\n",
                     Esc(msg::F(strs::EqualFold(s.server_rule_engine, "off") ? msg::kModSecurityJeIskljucenU
                                                                             : msg::kServerJePodesenNa,
                                s.server_rule_file)));
  }
  for (const std::string& c : s.conflicts) t += fmt::format("UPOZORENJE:\t{}\n", Esc(c));
  if (s.unparsed > 0) {
    t += fmt::format(
        "UPOZORENJE:\terror log ima {} ModSecurity linija koje kelbo ne prepoznaje, pa se WAF događaji ne vide "
        "(kelbo waf probe pokazuje primer)\n",
        s.unparsed);
  }
  if (s.unverified > 0) {
    t += fmt::format("UPOZORENJE:\t{}\n", msg::F(msg::kModSecurityOdbijanjaBezPotvrde, s.unverified));
  }
  // The list can be absent as well as empty, and the check for absence must come first because the
  // second test dereferences it.
  if (s.exclusions && !s.exclusions->empty()) {
    t += "\nID\tSAJT\tPUTANJA\tŠTA\tKO\tKOMENTAR\n";
    for (const wafmanager::ExclusionRow& e : *s.exclusions) {
      // Empty id, path and author become "-" so that the cell is visibly empty; the comment is the
      // last column and stays blank.
      t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", e.id.empty() ? "-" : Esc(e.id), Esc(e.host),
                       e.path.empty() ? "-" : Esc(e.path), Esc(What(e)), e.by.empty() ? "-" : Esc(e.by),
                       Esc(e.comment));
    }
  }
  return t;
}

std::string EventsText(const std::vector<WafTxRow>& txs) {
  if (txs.empty()) return "Nema događaja.\n";
  std::string t = "VREME\tISHOD\tADRESA\tSAJT\tURI\tSKOR\tPRAVILA\n";
  for (const WafTxRow& tx : txs) {
    // Starts with the label for detected or for a warning; the next line overwrites it for
    // "blocked".
    std::string outcome = tx.outcome == "detected" ? std::string(msg::kBiBlokiralo) : "upozorenje";
    if (tx.outcome == "blocked") outcome = tx.unconfirmed ? msg::kOdbijenoNepotvrdjeno : "blokirano";
    // Rule 942100 adds nothing, while rule 1234 adds " (pravilo servera 1234)" to whichever label
    // was chosen.
    if (tx.rule != 0 && !CRSRule(tx.rule)) outcome += " (pravilo servera " + std::to_string(tx.rule) + ")";
    // The URI is cut before it is escaped, so the cut cannot fall inside an escape sequence. The
    // limit of 60 therefore applies to the raw bytes, not to the printed width.
    t += fmt::format("{}\t{}\t{}{}\t{}\t{}\t{}\t{}\n", LocalDayTime(tx.time), outcome, Esc(tx.client),
                     tx.proxied ? " (proxy)" : "", Esc(tx.host), Esc(Cut(tx.uri, 60)), tx.score, HitIDs(tx.hits, 5));
  }
  return t;
}

// An empty list still prints the header row, unlike EventsText, which answers with a sentence.
std::string RulesText(const std::vector<wafmanager::RuleOut>& rules) {
  std::string t = "PRAVILO\tBLOK.\tBI BLOK.\tUPOZ.\tSAJTOVI\tPORUKA\n";
  for (const wafmanager::RuleOut& r : rules) {
    std::string hosts;
    for (const wafmanager::HostCount& h : r.top_hosts) {
      hosts += fmt::format("{}{} ({})", hosts.empty() ? "" : ", ", Esc(h.host), h.count);
    }
    t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", r.id, r.blocked, r.detected, r.warning, hosts, Esc(Cut(r.msg, 70)));
  }
  return t;
}

}  // namespace

// Builds the help as one string without a final newline; WafRequest returns it as the message of a
// usage error.
std::string WafUsage() {
  const UsageLine lines[] = {
      {"status", {"režim, CRS, web server, brojači, upozorenja"}},
      {"events [filter] [--blocked|--detected]", {"poslednji zahtevi koje je WAF blokirao (ili bi blokirao)"}},
      {"rules [broj]", {"pravila koja se najčešće okidaju (za podešavanje)"}},
      {"exclude <sajt|*> <pravila|off|detect> [--path /putanja/] [--target ARGS:ime] [komentar]",
       {"", "izuzetak: pravila 942100,941100 ne važe za sajt;", "off = bez WAF-a; detect = samo beleži"}},
      {"unexclude <id>", {"uklanja izuzetak (id iz \"waf status\")"}},
      {"apply [--force]", {"generiše konfiguraciju, proverava je i radi graceful reload"}},
      {"generate", {"ispisuje konfiguraciju koju bi kelbo upisao"}},
      {"probe [broj_linija]", {"pušta poslednje linije error loga kroz parser (bez daemona)"}},
      {"enable", {"upisuje \"waf\": {\"enabled\": true} u kelbo.conf (bez include-a u web serveru; sve: kelbo module waf on)"}},
  };
  std::string out = "upotreba: kelbo waf <komanda>";
  for (const UsageLine& l : lines) {
    out += "\n  ";
    out += l.synopsis;
    for (size_t i = 0; i < l.text.size(); ++i) {
      // An empty first entry leaves the synopsis alone on its line. The exclude synopsis is wider
      // than the column, so its two descriptions follow on lines of their own.
      if (i == 0 && l.text[0].empty()) continue;
      if (i > 0) out += "\n";
      // The first description shares the line with the indent and synopsis: "status" uses 2 + 6 =
      // 8, so 33 spaces follow. Continuation lines start from 0 and get all 41. A synopsis that
      // reaches the column still gets one space.
      const size_t used = i == 0 ? 2 + l.synopsis.size() : 0;
      out.append(used < kUsageColumn ? kUsageColumn - used : 1, ' ');
      out += l.text[i];
    }
  }
  return out;
}

// Checks the words for the chosen subcommand and fills in the request fields it uses. The command
// name is set at the end, after the chain has refused an unknown or missing subcommand.
Result<control::Request> WafRequest(const std::vector<std::string>& args) {
  Result<Args> a = Split(args);
  if (!a) return Fail(a.error());
  control::Request req;
  if (a->sub == "status") {
  } else if (a->sub == "events") {
    if (!a->pos.empty()) req.subject = a->pos[0];
    // With both flags given, --blocked wins; with neither, mode is empty.
    req.mode = a->blocked ? "blocked" : a->detected ? "detected" : "";
    req.limit = 100;
  } else if (a->sub == "rules") {
    // "20" gives 20 and a word that is not a number gives 0; without an argument the field keeps
    // its default.
    if (!a->pos.empty()) req.limit = Leading(a->pos[0]).value_or(0);
  } else if (a->sub == "exclude") {
    if (a->pos.size() < 2) return Error(errs::kUsage, WafUsage());
    req.host = a->pos[0];
    const std::string& what = a->pos[1];
    // The second word has two forms: a keyword goes into mode, anything else must be a list of
    // rule numbers and goes into rules.
    if (what == "off" || what == "detect") {
      req.mode = what;
    } else {
      for (std::string_view piece : SplitComma(what)) {
        const std::string p(strs::TrimChars(piece, " "));
        const std::optional<int64_t> id = Leading(p);
        // Leading would accept "+5" and "942100x", so the digit check is needed to refuse them;
        // !id still catches a number too large for int64_t. Spaces around a piece are trimmed
        // first, so a quoted "942100, 941100" passes.
        if (p.empty() || !id || p.find_first_not_of("0123456789") != std::string::npos) {
          return Errorf("{} nije broj pravila (npr. 942100,941100), off ili detect", quote::Quote(what));
        }
        req.rules.push_back(*id);
      }
    }
    req.path = a->path;
    req.target = a->target;
    // Words from the third on are joined with single spaces, so a comment of several words needs
    // no quotes.
    for (size_t i = 2; i < a->pos.size(); ++i) req.reason += (i > 2 ? " " : "") + a->pos[i];
  } else if (a->sub == "unexclude") {
    if (a->pos.empty()) return Error(errs::kUsage, "upotreba: kelbo waf unexclude <id>");
    req.id = a->pos[0];
  } else if (a->sub == "apply") {
    req.force = a->force;
  } else {
    return Error(errs::kUsage, WafUsage());
  }
  req.cmd = "waf_" + a->sub;
  return req;
}

// Here sub selects the type the reply is decoded into, so it must be the word the request was made
// from. An unknown word gives empty output, not an error.
Result<std::string> PrintWaf(std::string_view sub, std::string_view data) {
  std::string text;
  if (sub == "status") {
    Result<wafmanager::WafStatus> s = Decode<wafmanager::WafStatus>(data);
    if (!s) return Fail(s.error());
    text = StatusText(*s);
  } else if (sub == "events") {
    Result<std::vector<WafTxRow>> txs = Decode<std::vector<WafTxRow>>(data);
    if (!txs) return Fail(txs.error());
    text = EventsText(*txs);
  } else if (sub == "rules") {
    Result<std::vector<wafmanager::RuleOut>> rules = Decode<std::vector<wafmanager::RuleOut>>(data);
    if (!rules) return Fail(rules.error());
    text = RulesText(*rules);
  } else if (sub == "exclude") {
    Result<wafmanager::ExclusionRow> e = Decode<wafmanager::ExclusionRow>(data);
    // RunWaf gets here after the daemon call has succeeded, so a reply that does not decode leaves
    // the fields empty instead of failing the command.
    const wafmanager::ExclusionRow row = e ? *e : wafmanager::ExclusionRow{};
    text = fmt::format("Izuzetak {} dodat i primenjen: {} {} {}\n", Esc(row.id), Esc(row.host), Esc(row.path),
                       Esc(What(row)));
  } else if (sub == "unexclude") {
    text = "Izuzetak uklonjen i konfiguracija primenjena.\n";
  } else if (sub == "apply") {
    Result<waf::ApplyResult> r = Decode<waf::ApplyResult>(data);
    const waf::ApplyResult res = r ? *r : waf::ApplyResult{};
    text = waf::PrintApply(res, res.crs, "web server");
  }
  std::string out;
  // The writer fills out through the pointer, so Flush must come before out is returned.
  tabw::Writer w(&out);
  w.Write(text);
  w.Flush();
  return out;
}

Result<void> RunWaf(const std::string& cfg_path, const std::vector<std::string>& args, bool json) {
  const std::string sub = args.empty() ? "" : args[0];
  // The offline tools print text only.
  if (json && (sub == "enable" || sub == "generate" || sub == "probe")) {
    // Refused before any subcommand has started, so a wrong --json has no side effects.
    return Error(errs::kUsage, fmt::format("kelbo waf {} nema mašinski izlaz (--json)", sub));
  }
  if (sub == "enable") return wafcli::WafEnable(cfg_path, stdout);
  if (sub == "generate") {
    Result<std::string> text = waf::GenerateText(cfg_path);
    if (!text) return Fail(text.error());
    Print(stdout, *text);
    return Ok();
  }
  if (sub == "probe") {
    Result<Args> a = Split(args);
    if (!a) return Fail(a.error());
    // The default applies both without an argument and when the argument does not start with a
    // number.
    int64_t lines = 20000;
    if (!a->pos.empty()) lines = Leading(a->pos[0]).value_or(20000);
    return wafcli::WafProbe(cfg_path, lines, stdout);
  }
  // Runs for apply too, even though its request is not sent from here: this is where --force is
  // parsed and a missing option value is reported.
  Result<control::Request> req = WafRequest(args);
  if (!req) return Fail(req.error());
  if (sub == "apply") {
    Result<std::string> out = WafApplyOutput(cfg_path, req->force, json);
    if (!out) return Fail(out.error());
    Print(stdout, *out);
    return Ok();
  }
  const std::string socket =
      control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  Result<std::string> data = control::CallWord(socket, *req);
  if (!data) return Fail(data.error());
  // The reply skips PrintWaf, so with --json it is not checked against the row structs.
  if (json) {
    Print(stdout, JsonText(*data));
    return Ok();
  }
  Result<std::string> out = PrintWaf(sub, *data);
  if (!out) return Fail(out.error());
  Print(stdout, *out);
  return Ok();
}

}  // namespace kelbo::cli
