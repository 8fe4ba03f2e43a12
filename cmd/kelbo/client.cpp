/*
 * Sends a command to the daemon over its control socket and turns the reply into text or JSON.
 * ClientOutput is the main path: it builds the request, finds the socket, makes the call and then
 * uses ClientJson or PrintResult, which takes the printer from the command table. Most printers
 * decode the reply with Read and build tab-separated text for the writer that OnWriter sets up.
 * Output gathers in a string and reaches standard output only after success. Statistics, the WAF
 * apply and the removal of the nftables table have entry points of their own, and the last two
 * also work without a daemon.
 */
#include "client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe/class.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "config/duration.h"
#include "config/load.h"
#include "control/client.h"
#include "control/deadline.h"
#include "control/words.h"
#include "daemon/replies.h"
#include "daystats/report.h"
#include "status/status.h"
#include "engine/entry.h"
#include "events/events.h"
#include "report/report.h"
#include "jsonr/decode.h"
#include "jsonw/writer.h"
#include "nft/nft.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "tabw/writer.h"
#include "waf/apply.h"
#include "msg/msg.h"

namespace kelbo::cli {
namespace {

namespace json = boost::json;

// Every text of a reply that came from outside (reasons, comments, rule,
// feed and file names, errors, anything the daemon passes on) goes through
// Esc before it reaches the text output: a line feed, tab, ESC or NUL in it
// would break the table or drive the operator's terminal.
std::string Esc(std::string_view text) { return quote::Escape(text); }

// The status reply as the daemon writes it; `challenge`, `waf`, `update`
// and `master` are read only when present.
using StatusReply = status::Data;

Result<jsonr::Tree> Parse(std::string_view data) {
  // No data at all gets its own message, so that it is not reported as a JSON syntax error.
  if (data.empty()) return Error("neispravan odgovor daemona: nema podataka");
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data);
  if (!tree) return Errorf("neispravan odgovor daemona: {}", tree.error().what);
  return std::move(*tree);
}

// The reply as a T; `array` says whether it must be a JSON array (else an
// object), and `name` stands for the whole reply in a problem.
template <typename T>
Result<T> Read(std::string_view data, bool array, std::string_view name = "") {
  Result<jsonr::Tree> tree = Parse(data);
  if (!tree) return tree.error();
  const jsonr::Value v = tree->root();
  // The outer shape is checked before decoding, so a reply of "null" is refused here with the
  // expected shape named. Printers that accept "null" must not come through Read.
  if (array && !v.is_array()) return Error("neispravan odgovor daemona: očekivan niz");
  if (!array && !v.is_object()) return Error("neispravan odgovor daemona: očekivan objekat");
  Result<T> r = jsonr::Decode<T>(v, name);
  if (!r) return Error("neispravan odgovor daemona: " + r.error().message());
  return r;
}

// "05.03. 14:20" in local time.
std::string LocalShort(timex::Time t) {
  timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:02d}.{:02d}. {:02d}:{:02d}", c.day, c.month, c.hour, c.minute);
}

// "2m5s ranije": the time since t, to the nearest second (or whole minute);
// "-" for the zero time.
std::string Elapsed(timex::Time t, timex::Time now, bool minutes) {
  if (t.IsZero()) return "-";
  std::chrono::nanoseconds d = now.Sub(t);
  // The using-declaration hides the bool parameter inside this block: there, minutes(1) is a
  // duration.
  if (minutes) {
    using std::chrono::minutes;
    const int64_t ns = d.count(), unit = std::chrono::nanoseconds(minutes(1)).count();
    // Integer division cuts toward zero and the remainder keeps the sign of d, so halves round
    // away from zero: 149 s gives 2 with 29 s left and stays 2, 150 s gives 2 with 30 s left and
    // becomes 3, and -90 s gives -1 with -30 s left and becomes -2.
    int64_t m = ns / unit;
    const int64_t rest = ns % unit;
    if (rest >= unit / 2) ++m;
    if (rest <= -unit / 2) --m;
    d = minutes(m);
  }
  return engine::FormatUptime(d) + " ranije";
}

// The order matters: an entry that is both enforced and proxied counts as enforced, and "samo log"
// is what remains when neither flag is set.
std::string State(const engine::Entry& e) {
  if (e.enforced) return "sprovedeno";
  if (e.proxied) return "L7 (proxy)";
  return "samo log";
}

std::string Upper(std::string s) {
  for (char& c : s) {
    // Only ASCII letters change, whatever the locale; the bytes of a multi-byte UTF-8 character
    // lie outside this range and pass untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Result<void> PrintList(tabw::Writer& w, std::string_view data, timex::Time now) {
  Result<std::vector<engine::Entry>> entries = Read<std::vector<engine::Entry>>(data, true, "unos");
  if (!entries) return entries.error();
  // An empty list prints a sentence in place of a header with no rows under it. With --json the
  // printers are not reached, so scripts do not see this text.
  if (entries->empty()) {
    w.Write("Nema aktivnih unosa.\n");
    return Ok();
  }
  std::string text = "SUBJEKAT\tLISTA\tSTANJE\tPRAVILO\tPREKRŠAJ\tISTIČE\tNAPOMENA\n";
  for (const engine::Entry& e : *entries) {
    // Seven fields for the seven headings above; a column added to one must be added to the other.
    // Esc also keeps a tab inside a rule or reason from opening a column of its own.
    text += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", SubjectStr(e.subject), report::Name(e.list), State(e), Esc(e.rule),
                        e.offense, ExpiresStr(e.expires, now), Esc(e.reason));
  }
  w.Write(text);
  return Ok();
}

Result<void> PrintEntry(tabw::Writer& w, std::string_view data, timex::Time now) {
  Result<engine::Entry> e = Read<engine::Entry>(data, false);
  if (!e) return e.error();
  w.Write(fmt::format("{} dodat na {} listu, ističe {}\n", SubjectStr(e->subject), report::Name(e->list),
                      ExpiresStr(e->expires, now)));
  return Ok();
}

Result<void> PrintCheck(tabw::Writer& w, std::string_view data, timex::Time now) {
  Result<engine::CheckResult> c = Read<engine::CheckResult>(data, false);
  if (!c) return c.error();
  // The tab after each label is what separates the labels from the values, so a line added here
  // needs one too.
  std::string text = fmt::format("Adresa:\t{} (subjekat {})\n", Esc(c->addr), Esc(c->subject));
  if (const std::optional<engine::Entry>& e = c->entry) {
    text += fmt::format("Unos:\t{}, {}, pravilo {}, prekršaj {}, ističe {}\n", report::Name(e->list), State(*e), Esc(e->rule),
                        e->offense, ExpiresStr(e->expires, now));
    if (!e->reason.empty()) text += fmt::format("Napomena:\t{}\n", Esc(e->reason));
  } else {
    text += "Unos:\tnema\n";
  }
  // From here on, an empty text means that the daemon had nothing to say on the point, and its
  // line is left out. The count of offenses is shown even when it is 0.
  if (!c->exemption.empty()) text += fmt::format("Izuzeće:\t{} (nikad se ne blokira)\n", Esc(c->exemption));
  text += fmt::format("Prekršaja u prozoru eskalacije:\t{}\n", c->offenses);
  if (!c->bot.empty()) text += fmt::format("Bot:\t{}\n", Esc(c->bot));
  if (!c->feed.empty()) text += fmt::format("Spoljna lista:\t{} ({})\n", Esc(c->feed), Esc(c->feed_list));
  if (!c->passed.empty()) {
    // An unreadable time only leaves the line out.
    if (Result<timex::Time> t = timex::ParseRFC3339(c->passed); t) {
      text += fmt::format("Captcha:\tprošao proveru, greylist ne važi do {}\n", LocalShort(*t));
    }
  }
  w.Write(text);
  return Ok();
}

Result<void> PrintAllowList(tabw::Writer& w, std::string_view data, timex::Time now) {
  Result<daemon::AllowListReply> l = Read<daemon::AllowListReply>(data, false);
  if (!l) return l.error();
  // Three sources share one table. Only the runtime entries carry an expiry and a comment; the
  // others show "-" and end with a tab, so that their rows still have four columns.
  std::string text = "IZVOR\tADRESA\tISTIČE\tKOMENTAR\n";
  for (const std::string& p : l->config) text += fmt::format("konfiguracija\t{}\t-\t\n", Esc(p));
  for (const engine::AllowEntry& e : l->runtime) {
    text += fmt::format("ručno\t{}\t{}\t{}\n", e.prefix.String(), ExpiresStr(e.expires, now), Esc(e.comment));
  }
  for (const std::string& p : l->local) text += fmt::format("server\t{}\t-\t\n", Esc(p));
  w.Write(text);
  return Ok();
}

// "drop_block=7, drop_net=2": the counters that are not zero, by name; "0"
// when none is.
std::string DroppedText(const fw::CounterMap& dropped) {
  std::vector<std::string> parts;
  for (const auto& [name, n] : dropped) {
    // Zero counters are skipped, so a map whose counters are all zero leaves parts empty and gives
    // "0", just as an empty map does.
    if (n != 0) parts.push_back(fmt::format("{}={}", Esc(name), n));
  }
  return parts.empty() ? "0" : strs::Join(parts, ", ");
}

Result<void> PrintStatus(tabw::Writer& w, std::string_view data, timex::Time now) {
  // Decoding comes first and the text is written in one piece at the end, so a reply that fails to
  // decode prints no half-finished status.
  Result<StatusReply> reply = Read<StatusReply>(data, false);
  if (!reply) return reply.error();
  const StatusReply& s = *reply;
  const engine::StatusInfo& e = s.engine;
  std::string t;
  t += fmt::format("kelbo {}\trežim: {}\tradi: {}\n", Esc(s.version), Esc(Upper(e.mode)), Esc(e.uptime));
  t += fmt::format("Unosi:\tblock {}, grey {}\t(sprovedeno {}, samo log {}, iza proxy-ja {})\n", e.block, e.grey,
                   e.enforced, e.log_only, e.proxied);
  t += fmt::format("Liste:\tallow {}, proxy {}\n", e.allow, e.proxies);
  t += fmt::format("Odluke:\t{} (prijava {}, izuzeto {}, verifikovanih botova {}, zadržano sigurnosnim limitom {})\n",
                   e.decisions, e.reports, e.exempt, e.verified_bots, e.safety_held);
  // An absent map and an empty one both drop the line, while a map with only zero counters prints
  // "0".
  if (e.dropped_packets && !e.dropped_packets->empty()) {
    t += fmt::format("Odbačeni paketi:\t{}\n", DroppedText(*e.dropped_packets));
  }
  if (e.heals > 0) t += fmt::format("Tabela vraćena:\t{} puta (neko je brisao nftables pravila)\n", e.heals);
  // Counters from the captcha server win. Without them, the engine's own flag tells a captcha that
  // is configured but not running from one that is not configured, which gets no line at all.
  if (const std::optional<guard::ChallengeStatus>& ch = s.challenge) {
    t += fmt::format("Captcha:\tprikazano {}, prošlo {}, neuspešno {}, flood {}; važećih prolaza {}; sertifikata {}\n",
                     ch->served, ch->passed, ch->failed, ch->flooded, e.passed, ch->cert_files);
  } else if (e.challenge) {
    t += "Captcha:\tuključena u konfiguraciji, ali server ne radi (vidi journalctl -u kelbo)\n";
  }
  if (e.network) {
    t += fmt::format("Mreža:\t{} prijava (SYN flood, konekcije, skeniranje portova)\n", e.net_reports);
  }
  if (const std::optional<wafmanager::WafStatus>& waf = s.waf) {
    // An engine value other than these two leaves the label empty rather than showing the raw
    // word.
    const std::string_view label = waf->engine == "block" ? "blokira" : waf->engine == "detect" ? "samo beleži" : "";
    std::string tail;
    if (!waf->apply_error.empty()) {
      // A failed apply is named before a missing include, so only one of the two remarks follows
      // the counts.
      tail = "; GREŠKA: " + Esc(waf->apply_error);
    } else if (waf->server.include.empty()) {
      tail = "; NIJE uključen u web server (kelbo module waf on)";
    }
    auto count = [&](const std::string& outcome) {
      // The map is const here and an outcome may be missing from it; find lets a missing one count
      // as 0.
      auto it = waf->counts.find(outcome);
      return it != waf->counts.end() ? it->second : 0;
    };
    t += fmt::format("WAF:\tCRS {}, {}; blokirano {}, bi blokiralo {}{}\n", Esc(waf->crs), label, count("blocked"),
                     count("detected"), tail);
  }
  if (const std::optional<master::Status>& m = s.master) {
    std::string state;
    // The first matching state wins, from the most serious down. Entries dropped from the queue
    // keep the line at an error even when the last synchronization is recent, and "OK" needs all
    // the tests before it to fail.
    if (!m->error.empty()) {
      state = "GREŠKA: " + Esc(m->error);
    } else if (!m->refusal.empty()) {
      state = "GREŠKA: " + Esc(m->refusal);
    } else if (m->dropped > 0) {
      state = "GREŠKA: " + msg::F(msg::kRedJePunOdbaceno, m->dropped);
    } else if (m->last_sync.IsZero()) {
      state = "još nije sinhronizovano";
    } else {
      state = "OK, poslednja sinhronizacija " + Elapsed(m->last_sync, now, false);
    }
    t += fmt::format("Master:\t{} kao {} — {}\n", Esc(m->url), quote::Quote(m->node), state);
    std::string lost;
    // Losses appear only when there are some: with 2 refused and 3 dropped, the text after the
    // sent count is ", odbijeno 2, odbačeno iz reda 3".
    if (m->refused > 0) lost += fmt::format(", odbijeno {}", m->refused);
    if (m->dropped > 0) lost += fmt::format(", odbačeno iz reda {}", m->dropped);
    // The leading tab leaves the label column empty, so this line continues the one above under
    // its value.
    t += fmt::format("\tposlato {}{}, primljeno {}, uklonjeno {}, u redu {}; deljenih unosa aktivno {}\n", m->sent, lost,
                     m->received, m->removed, m->pending, e.shared);
  }
  if (const std::optional<update::Status>& u = s.update) {
    // At most one version line is shown. A running update hides an available one, and an available
    // one hides the failure of an earlier attempt. The optionals are tested along with the flags
    // because the branches read through them.
    if (u->running && u->last) {
      t += fmt::format("Verzija:\tažuriranje na {} je u toku\n", Esc(u->last->to));
    } else if (u->available && u->latest) {
      t += fmt::format("Verzija:\tdostupna je {} (kelbo update start)\n", Esc(u->latest->version));
    } else if (u->last && u->last->state == "failed") {
      // 604800 s is seven days, counted from the start of the attempt; an older failure is no
      // longer mentioned.
      if (now.Sub(u->last->started) < std::chrono::seconds(604800)) {
        t += fmt::format("Verzija:\tažuriranje na {} nije uspelo: {}\n", Esc(u->last->to), Esc(u->last->error));
      }
    }
  }
  for (const std::string& warning : e.warnings) t += fmt::format("UPOZORENJE:\t{}\n", Esc(warning));
  if (!e.feeds.empty()) {
    t += "\nSPOLJNA LISTA\tAKCIJA\tMREŽA\tOSVEŽENA\tSTANJE\n";
    for (const engine::FeedInfo& feed : e.feeds) {
      t += fmt::format("{}\t{}\t{}\t{}\t{}\n", Esc(feed.name), Esc(feed.action), feed.entries,
                       Elapsed(feed.updated, now, true), feed.error.empty() ? "ok" : Esc(feed.error));
    }
  }
  // This header and the one for HTTP rules are printed even with no rows below them, unlike the
  // feed and log rule tables, which vanish when empty.
  t += "\nWEB ULAZ\tLINIJA\tNEISPRAVNIH\tIZGUBLJENIH\tODBIJENIH\tPOSLEDNJI ZAHTEV\tSTANJE\n";
  if (s.web) {
    for (const webin::SourceStatus& src : s.web->sources) {
      t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", Esc(src.name), src.lines, src.bad_lines, src.dropped,
                       src.rejected, Elapsed(src.last_seen, now, false), Esc(src.state));
    }
    for (const std::string& warning : s.web->warnings) t += fmt::format("UPOZORENJE:\t{}\n", Esc(warning));
  }
  t += "\nHTTP PRAVILO\tOKIDANJA\tPRAĆENO KLJUČEVA\tIZBAČENO KLJUČEVA\n";
  for (const httpin::RuleStat& r : s.http_rules) {
    t += fmt::format("{}\t{}\t{}\t{}\n", Esc(r.name), r.hits, r.tracked, r.evicted_keys);
  }
  if (s.log_rules && !s.log_rules->empty()) {
    t += "\nLOG PRAVILO\tPOGODAKA\tOKIDANJA\tPRAĆENO KLJUČEVA\tIZBAČENO KLJUČEVA\tFAJL\n";
    for (const logwatch::RuleStat& r : *s.log_rules) {
      t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", Esc(r.name), r.matches, r.hits, r.tracked, r.evicted_keys,
                       Esc(r.file));
    }
    // Once per file, though several rules read it.
    std::set<std::string> warned;
    for (const logwatch::RuleStat& r : *s.log_rules) {
      // The set is keyed by the warning's text: insert reports true only on its first appearance,
      // so a text repeated by several rules gives one line.
      if (!r.warning.empty() && warned.insert(r.warning).second) t += fmt::format("UPOZORENJE:\t{}\n", Esc(r.warning));
    }
  }
  w.Write(t);
  return Ok();
}

void PrintUnblock(tabw::Writer& w, std::string_view data) {
  // A reply that does not read as a list of texts prints an empty list.
  std::vector<std::string> removed;
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data);
  if (tree && tree->root().is_array()) {
    const jsonr::Value v = tree->root();
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        removed.clear();
        break;
      }
      removed.push_back(Esc(v[i].String()));
    }
  }
  w.Write(fmt::format("Uklonjeno: {}\n", strs::Join(removed, ", ")));
}

// The part of the statistics report that the text shows.
struct StatsText {
  // The column headings. Rows hold their numbers by position, so the order here and in each row's
  // values must agree.
  std::vector<std::string> periods;
  std::vector<daystats::StatRow> main;
  std::vector<daystats::StatRow> by_source;
  std::vector<daystats::StatRow> rules;
  std::string since;
};
// Lists the members for reflection; a field added to the struct must be named here as well to be
// seen through it.
BOOST_DESCRIBE_STRUCT(StatsText, (), (periods, main, by_source, rules, since))

// Characters, not bytes, of a UTF-8 text.
size_t Chars(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, and all other bytes start a character.
  // "NAJČEŠĆA" has 11 bytes but counts as 8, which keeps columns straight where a byte count would
  // shift them.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// s and blanks up to `width` characters.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // A text already wider than the column is returned whole, never cut.
  for (size_t n = Chars(s); n < width; ++n) out += ' ';
  return out;
}

// Blanks and s, up to `width` characters.
std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = Chars(s);
  // The comparison guards the subtraction: both numbers are unsigned, and a text wider than the
  // column would otherwise ask for an enormous run of blanks.
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

// Lines the columns up itself, so it appends straight to the string and needs no tabw writer.
Result<void> PrintStats(std::string* out, std::string_view data) {
  Result<StatsText> r = Read<StatsText>(data, false);
  if (!r) return r.error();
  // A rule's label is outside text (a shared entry's "node/rule" comes from
  // another server): shown escaped, and measured as shown.
  for (auto* rows : {&r->main, &r->by_source, &r->rules}) {
    for (daystats::StatRow& row : *rows) row.label = Esc(row.label);
  }
  // One width for all three sections, so their numbers stand in the same columns from top to
  // bottom. It must be measured after the escaping above, which can lengthen a label.
  size_t width = 0;
  for (const auto* rows : {&r->main, &r->by_source, &r->rules}) {
    for (const daystats::StatRow& row : *rows) width = std::max(width, Chars(row.label));
  }
  auto section = [&](std::string_view title, const std::vector<daystats::StatRow>& rows) {
    // A section without rows disappears along with its title and the blank line after it.
    if (rows.empty()) return;
    *out += PadRight(title, width);
    // Two blanks and eight characters, the same as the "  {:>8}" of the numbers below; change both
    // together.
    for (const std::string& p : r->periods) *out += "  " + PadLeft(p, 8);
    *out += "\n";
    for (const daystats::StatRow& row : rows) {
      *out += PadRight(row.label, width);
      // Prints five numbers for every row. Missing ones become 0, so a row with three values ends
      // in two zeros, and values past the fifth are not shown.
      for (size_t i = 0; i < 5; ++i) *out += fmt::format("  {:>8}", i < row.values.size() ? row.values[i] : 0);
      *out += "\n";
    }
    *out += "\n";
  };
  section("UKUPNO", r->main);
  section("PO VRSTI", r->by_source);
  section("NAJČEŠĆA PRAVILA", r->rules);
  if (!r->since.empty()) *out += fmt::format("Statistika od {}.\n", r->since);
  return Ok();
}

// "09.03. 14:05:07" in local time; a time that does not read is shown as
// it stands.
std::string EventTime(std::string_view text) {
  Result<timex::Time> t = timex::ParseRFC3339(text);
  if (!t) return Esc(text);
  timex::Civil c = timex::CivilLocal(*t);
  return fmt::format("{:02d}.{:02d}. {:02d}:{:02d}:{:02d}", c.day, c.month, c.hour, c.minute, c.second);
}

// The request line of a web event, else its reason (or its log line), cut
// to 100 bytes without splitting a character.
std::string EventDetail(const jsonr::Value& e) {
  std::string detail;
  if (const std::string uri = events::Str(e.Find("uri")); !uri.empty()) {
    // Absent parts come back as empty texts and still get their separating blank. Trim removes
    // those at the ends: with "GET", "/a", "x.example" and no reason, the result is "GET /a
    // x.example".
    detail = std::string(strs::Trim(strs::Join({events::Str(e.Find("method")), uri, events::Str(e.Find("vhost")),
                                                events::Str(e.Find("reason"))},
                                               " ")));
  } else {
    // The log line serves only when there is no reason either; an event with none of these gives
    // an empty detail.
    detail = events::Str(e.Find("reason"));
    if (detail.empty()) detail = events::Str(e.Find("line"));
  }
  if (detail.size() > 100) {
    // Byte 100 exists because the size is above 100. If it is a continuation byte, the cut moves
    // back to the start of its character: when a two-byte letter takes bytes 99 and 100, the cut
    // is at 99 and the whole letter goes. The ellipsis is added after the cut, and the caller's
    // escaping comes later still, so the shown text can be longer than 100 bytes.
    size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(detail[cut]) & 0xC0) == 0x80) --cut;
    detail = detail.substr(0, cut) + "…";
  }
  return detail;
}

// The events reply, oldest first.
Result<void> PrintEvents(tabw::Writer& w, std::string_view data) {
  std::optional<jsonr::Tree> tree;
  // No data and "null" both stand for no events, and only the header is printed. Read would refuse
  // either one, hence the direct parsing.
  if (!data.empty() && data != "null") {
    Result<jsonr::Tree> t = Parse(data);
    if (!t) return t.error();
    if (!t->root().is_array()) return Error("neispravan odgovor daemona: očekivan niz");
    // All events are checked before any text is built, so a wrong one late in the array refuses
    // the reply as a whole.
    for (size_t i = 0; i < t->root().size(); ++i) {
      if (!t->root()[i].is_object()) return Error("neispravan odgovor daemona: događaj nije objekat");
    }
    tree = std::move(*t);
  }
  std::string text = "VREME\tAKCIJA\tADRESA\tPRAVILO\tDETALJ\n";
  if (tree) {
    const jsonr::Value list = tree->root();
    // Walks the array from its end. The index is tested before it is lowered, so three events are
    // visited as 2, 1, 0 and an empty array not at all, without the unsigned index wrapping inside
    // the body.
    for (size_t i = list.size(); i-- > 0;) {
      const jsonr::Value e = list[i];
      // EventTime escapes a time it cannot read by itself and so stands here without Esc;
      // EventDetail returns raw text and needs it.
      text += fmt::format("{}\t{}\t{}\t{}\t{}\n", EventTime(events::Str(e.Find("time"))),
                          Esc(report::ActionWord(events::Str(e.Find("action")))), Esc(events::Str(e.Find("subject"))),
                          Esc(events::Str(e.Find("rule"))), Esc(EventDetail(e)));
    }
  }
  w.Write(text);
  return Ok();
}

}  // namespace

Result<control::Request> BuildRequest(const std::string& word, const std::vector<std::string>& args,
                                      std::string_view ssh_client) {
  return control::BuildFor(word, args, ssh_client);
}

Error WithSshHint(const Error& err, const control::Request& req) {
  // The hint is for a request that carries the SSH client and was not forced already. The refusal
  // is recognized by its words, so "tvoju adresu" must stay in the daemon's message for the hint
  // to appear.
  if (req.client.empty() || req.force || err.message().find("tvoju adresu") == std::string::npos) return err;
  std::string text = fmt::format("{} (SSH sesija sa {}; ako baš to želiš: --force)", err.message(), req.client);
  // The kind is carried over to the new error because Die chooses the exit status by it;
  // rebuilding from the text alone would turn a usage error's 2 into 1.
  return err.kind() != nullptr ? Error(*err.kind(), std::move(text)) : Error(std::move(text));
}

std::string JsonText(std::string_view data) {
  json::value v;  // null unless the data parses
  if (!data.empty()) {
    // The reply is parsed and written again to indent it. Data that does not parse leaves v as it
    // is, and the output is "null" and a line feed, still valid JSON for a script.
    if (tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(data)) v = jsonr::ToBoost(tree->root());
  }
  jsonw::Writer w(jsonw::Options{.indent = true});
  jsonw::WriteValue(w, v);
  return w.Take() + "\n";
}

std::string ClientJson(std::string_view word, std::string_view data, const control::Request& req) {
  if (!data.empty() && data != "null") return JsonText(data);
  // The daemon answers allow, unallow and reload with no data: what was
  // done is what was asked, and it was done.
  json::object done;
  if (word == "allow") {
    done["allowed"] = req.subject;
    // Only what was given appears: a permanent entry without a remark yields just "allowed". The
    // request's reason is the list entry's comment, hence the different key.
    if (!req.duration.empty()) done["duration"] = req.duration;
    if (!req.reason.empty()) done["comment"] = req.reason;
  } else if (word == "unallow") {
    done["unallowed"] = req.subject;
  } else if (word == "reload") {
    done["reloaded"] = true;
  } else {
    // For any other word the missing data is not explained away; JsonText writes it as null.
    return JsonText(data);
  }
  jsonw::Writer w(jsonw::Options{.indent = true});
  jsonw::WriteValue(w, json::value(std::move(done)));
  return w.Take() + "\n";
}

std::string SubjectStr(const ipx::Prefix& p) {
  if (p.IsSingle()) return p.addr().String();
  return p.String();
}

std::string ExpiresStr(timex::Time t, timex::Time now) {
  // The zero time means no expiry and must be caught before the subtraction, which would make it
  // look long past.
  if (t.IsZero()) return std::string(msg::kTrajno);
  const std::chrono::nanoseconds left = t.Sub(now);
  // An entry can run out between the daemon's reply and the printing; it then shows "0s" instead
  // of a negative term, still followed by the clock time.
  const std::string term = left.count() <= 0 ? "0s" : config::FormatDuration(left);
  return fmt::format("za {} ({})", term, LocalShort(t));
}

namespace {

// A printer of the table over one of the writers above.
template <typename F>
Result<void> OnWriter(std::string* out, F print) {
  tabw::Writer w(out);
  Result<void> r = print(w);
  // Runs after a failure as well, so whatever the printer wrote is passed on before the result
  // goes back. The printer itself must not flush.
  w.Flush();
  return r;
}

}  // namespace

// The reply printers share one signature, the one PrintResult calls through the command table; a
// parameter that a printer has no use for stays unnamed.
Result<void> PrintListReply(std::string* out, std::string_view data, const control::Request&, timex::Time now) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintList(w, data, now); });
}

Result<void> PrintEntryReply(std::string* out, std::string_view data, const control::Request&, timex::Time now) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintEntry(w, data, now); });
}

Result<void> PrintCheckReply(std::string* out, std::string_view data, const control::Request&, timex::Time now) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintCheck(w, data, now); });
}

Result<void> PrintAllowListReply(std::string* out, std::string_view data, const control::Request&,
                                 timex::Time now) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintAllowList(w, data, now); });
}

Result<void> PrintStatusReply(std::string* out, std::string_view data, const control::Request&, timex::Time now) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintStatus(w, data, now); });
}

Result<void> PrintUnblockReply(std::string* out, std::string_view data, const control::Request&, timex::Time) {
  // PrintUnblock cannot fail, so the lambda supplies the success that OnWriter expects.
  return OnWriter(out, [&](tabw::Writer& w) {
    PrintUnblock(w, data);
    return Ok();
  });
}

// The daemon sends no data for this command, so the confirmation is worded from the request. It is
// reached only after the call succeeded.
Result<void> PrintAllowReply(std::string* out, std::string_view, const control::Request& req, timex::Time) {
  *out += fmt::format("{} dodat na allow listu\n", Esc(req.subject));
  return Ok();
}

Result<void> PrintUnallowReply(std::string* out, std::string_view, const control::Request& req, timex::Time) {
  *out += fmt::format("{} uklonjen sa allow liste\n", Esc(req.subject));
  return Ok();
}

Result<void> PrintReloadReply(std::string* out, std::string_view, const control::Request&, timex::Time) {
  *out += "Konfiguracija ponovo učitana.\n";
  return Ok();
}

Result<void> PrintEventsReply(std::string* out, std::string_view data, const control::Request&, timex::Time) {
  return OnWriter(out, [&](tabw::Writer& w) { return PrintEvents(w, data); });
}

Result<void> PrintStatsReply(std::string* out, std::string_view data, const control::Request&, timex::Time) {
  return PrintStats(out, data);
}

Result<void> PrintResult(std::string* out, const std::string& word, std::string_view data, const control::Request& req,
                         timex::Time now) {
  const Command* c = FindWord(word);
  // A command without a printer is no error: the output stays empty and the run succeeds.
  if (c == nullptr || c->print == nullptr) return Ok();
  return c->print(out, data, req, now);
}

Result<std::string> ClientOutput(const std::string& cfg_path, const std::string& word,
                                 const std::vector<std::string>& args, bool json, std::string_view ssh_client,
                                 timex::Time now, std::FILE* warnings) {
  // Comes before the configuration is read and the daemon called, so a usage error is reported
  // alone, without a warning about the file in front of it.
  Result<control::Request> req = BuildRequest(word, args, ssh_client);
  if (!req) return req.error();
  // Stays in force in two cases: the configuration does not load, which is warned about, or it
  // loads with an empty socket path, which is not.
  std::string socket = "/run/kelbo/control.sock";
  if (Result<std::string> configured = control::ConfiguredSocket(cfg_path, &config::Config::control_socket); !configured) {
    // Without it "daemon nije dostupan" would name a socket the operator
    // never configured and not say why.
    Print(warnings, fmt::format("upozorenje: konfiguracija nije učitana, koristim podrazumevani socket {}: {}\n", socket,
                                Esc(configured.error().message())));
  } else if (!configured->empty()) {
    socket = *configured;
  }
  Result<std::string> data = control::CallWord(socket, *req);
  if (!data) {
    // The daemon's bare refusal, said of what the operator typed.
    if ((word == "unblock" || word == "unallow") && data.error().message() == msg::kNijePronadjeno) {
      return errs::Wrap(Esc(req->subject), data.error());
    }
    return WithSshHint(data.error(), *req);
  }
  // Decided before any printer runs, so a reply that the text printers would refuse to decode can
  // still be shown as JSON.
  if (json) return ClientJson(word, *data, *req);
  std::string out;
  if (Result<void> r = PrintResult(&out, word, *data, *req, now); !r) return r.error();
  return out;
}

Result<void> RunClient(const std::string& cfg_path, const std::string& word, const std::vector<std::string>& args,
                       bool json) {
  const char* ssh = std::getenv("SSH_CLIENT");
  // getenv gives null when the variable is not set, and a string_view cannot be built from null;
  // the empty text stands for a run outside SSH.
  Result<std::string> out = ClientOutput(cfg_path, word, args, json, ssh != nullptr ? ssh : "", timex::Time::Now(), stderr);
  if (!out) return out.error();
  // Written by length, so a NUL byte in the output would not cut it short.
  std::fwrite(out->data(), 1, out->size(), stdout);
  return Ok();
}

Result<std::string> StatsOutput(const std::string& cfg_path, bool json) {
  control::Request req;
  req.cmd = "stats";
  // Unlike ClientOutput, this passes the default socket along as a fallback and prints no warning
  // of its own when the configuration does not load.
  const std::string socket = control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  Result<std::string> data = control::CallWord(socket, req);
  if (!data) return data.error();
  // The daemon's JSON goes out as received, neither parsed nor indented again, with just a line
  // feed added.
  if (json) return *data + "\n";
  std::string out;
  if (Result<void> r = PrintStatsReply(&out, *data, req, timex::Time::Now()); !r) return r.error();
  return out;
}

Result<std::string> WafApplyOutput(const std::string& cfg_path, bool force, bool json) {
  control::Request req;
  req.cmd = "waf_apply";
  req.force = force;
  const std::string socket = control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  // The server's test and reload may take up to 300 s each.
  Result<std::string> data = control::CallTimeout(socket, std::chrono::seconds(1200), req);
  if (!data) {
    // Only a daemon that is not available is replaced by a local apply; an error of another kind
    // is returned, since the daemon may have taken the request. The test is on the message, so the
    // words "nije dostupan" are part of the contract with the control client.
    if (data.error().message().find("nije dostupan") == std::string::npos) return data.error();
    return waf::ApplyLocal(cfg_path, force);
  }
  if (json) return JsonText(*data);
  // A reply that does not decode still says that the apply ran.
  Result<waf::ApplyResult> r = Read<waf::ApplyResult>(*data, false);
  // An empty result stands in for a reply that does not decode, so PrintApply still has something
  // to report on and the command does not fail after the work was done.
  const waf::ApplyResult res = r ? *r : waf::ApplyResult{};
  return waf::PrintApply(res, res.crs, "web server");
}

Result<void> RunStats(const std::string& cfg_path, bool json) {
  Result<std::string> out = StatsOutput(cfg_path, json);
  if (!out) return out.error();
  std::fwrite(out->data(), 1, out->size(), stdout);
  return Ok();
}

Result<std::string> FwOff(const std::string& cfg_path, bool force, bool json, std::FILE* warnings) {
  // The table must go even when the file is broken: the built-in one then.
  Result<config::Config> loaded = config::Load(cfg_path);
  // The defaults are set first and replaced only by a file that loaded in full; settings of a
  // broken file are not mixed in.
  config::Config cfg = config::Default();
  if (loaded) {
    cfg = std::move(*loaded);
  } else {
    Print(warnings, "upozorenje: konfiguracija nije učitana, koristim podrazumevanu tabelu: " +
                        loaded.error().message() + "\n");
  }
  // With force the daemon is not asked at all, and the removal holds only until its next check.
  if (!force) {
    // Any failure (no socket, refused, no answer in time) means no daemon
    // is there to write the table back.
    const std::string socket = control::SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
    control::Request req;
    req.cmd = "status";
    // The status request is only a sign of life: its content is ignored, and any successful reply
    // within 3 seconds stops the removal before nftables is touched.
    if (control::CallTimeout(socket, std::chrono::seconds(3), req)) {
      return Error(
          "daemon radi i vratio bi tabelu za nekoliko sekundi. Prvo:\n"
          "  systemctl stop kelbo kelbo-http.socket kelbo-nginx.socket && kelbo fw-off\n"
          "(ili kelbo fw-off --force, pa tabela ostaje obrisana samo do sledeće provere)");
    }
  }
  nft::Nft::Options o;
  o.binary = cfg.firewall.nft_binary;
  o.table = cfg.firewall.table;
  nft::Nft backend(o);
  // A failed removal returns here, so neither output below can claim that a table is gone when it
  // is not.
  if (Result<void> r = backend.Remove(); !r) return r.error();
  if (json) {
    jsonw::Writer w(jsonw::Options{.indent = true});
    jsonw::WriteValue(w, json::value(json::object{{"removed", true}, {"table", cfg.firewall.table}}));
    return w.Take() + "\n";
  }
  return fmt::format(
      "nftables tabela inet {} je obrisana (blokade, liste, captcha preusmeravanje, mrežni limiti).\n"
      "Daemon je vraća pri sledećem startu.\n",
      cfg.firewall.table);
}

}  // namespace kelbo::cli
