#include "client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli.h"
#include "commands.h"
#include "config/duration.h"
#include "control/client.h"
#include "engine/entry.h"
#include "jsonw/writer.h"
#include "quote/quote.h"
#include "tabw/writer.h"

namespace kelbo::cli {
namespace {

namespace json = boost::json;

// Reads members of the reply's objects the way a strict decoder would: an
// absent or null member is its zero value, a member of another type is an
// error. Only the first problem is kept, so reading goes on and the caller
// tests ok() once at the end.
class Fields {
 public:
  bool ok() const { return problem_.empty(); }
  Error error() const { return Error("neispravan odgovor daemona: " + problem_); }

  std::string Str(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Bad(key, "tekst");
      return std::string();
    }
    return std::string(v->get_string());
  }
  // The decimal text of an integer member, "0" when absent.
  std::string Num(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return "0";
    if (v->is_int64()) return std::to_string(v->get_int64());
    if (v->is_uint64()) return std::to_string(v->get_uint64());
    Bad(key, "ceo broj");
    return "0";
  }
  bool Bool(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return false;
    if (!v->is_bool()) {
      Bad(key, "logička vrednost");
      return false;
    }
    return v->get_bool();
  }
  const json::object* Obj(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      Bad(key, "objekat");
      return nullptr;
    }
    return &v->get_object();
  }
  // Null when absent; an empty array stands for no elements either way.
  const json::array* Arr(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      Bad(key, "niz");
      return nullptr;
    }
    return &v->get_array();
  }
  // An element that must be an object.
  const json::object* Elem(const json::value& v, std::string_view what) {
    if (!v.is_object()) {
      Bad(what, "objekat");
      return nullptr;
    }
    return &v.get_object();
  }
  std::string ElemStr(const json::value& v, std::string_view what) {
    if (!v.is_string()) {
      Bad(what, "tekst");
      return std::string();
    }
    return std::string(v.get_string());
  }
  // The zero time when absent.
  timex::Time Time(const json::object* o, std::string_view key) {
    const json::value* v = Get(o, key);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Bad(key, "vreme");
      return timex::Time();
    }
    Result<timex::Time> t = timex::ParseRFC3339(v->get_string());
    if (!t) {
      Bad(key, "vreme (" + t.error().message() + ")");
      return timex::Time();
    }
    return *t;
  }
  ipx::Prefix Prefix(const json::object* o, std::string_view key) {
    std::string text = Str(o, key);
    Result<ipx::Prefix> p = ipx::ParsePrefix(text);
    if (!p) {
      Bad(key, "prefiks");
      return ipx::Prefix();
    }
    return *p;
  }

 private:
  static const json::value* Get(const json::object* o, std::string_view key) {
    if (o == nullptr) return nullptr;
    const json::value* v = o->if_contains(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Bad(std::string_view key, std::string_view what) {
    if (problem_.empty()) problem_ = fmt::format("{} mora biti {}", quote::Quote(key), what);
  }

  std::string problem_;
};

Result<json::value> Parse(std::string_view data) {
  if (data.empty()) return Error("neispravan odgovor daemona: nema podataka");
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec) return Errorf("neispravan odgovor daemona: {}", ec.message());
  return v;
}

Result<const json::object*> ParseObject(std::string_view data, json::value* holder) {
  Result<json::value> v = Parse(data);
  if (!v) return v.error();
  *holder = std::move(*v);
  if (!holder->is_object()) return Error("neispravan odgovor daemona: očekivan objekat");
  return &holder->get_object();
}

Result<const json::array*> ParseArray(std::string_view data, json::value* holder) {
  Result<json::value> v = Parse(data);
  if (!v) return v.error();
  *holder = std::move(*v);
  if (!holder->is_array()) return Error("neispravan odgovor daemona: očekivan niz");
  return &holder->get_array();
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
  if (minutes) {
    using std::chrono::minutes;
    const int64_t ns = d.count(), unit = std::chrono::nanoseconds(minutes(1)).count();
    int64_t m = ns / unit;
    const int64_t rest = ns % unit;
    if (rest >= unit / 2) ++m;
    if (rest <= -unit / 2) --m;
    d = minutes(m);
  }
  return engine::FormatUptime(d) + " ranije";
}

std::string State(Fields& f, const json::object* entry) {
  if (f.Bool(entry, "enforced")) return "sprovedeno";
  if (f.Bool(entry, "proxied")) return "L7 (proxy)";
  return "samo log";
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Result<void> PrintList(tabw::Writer& w, std::string_view data, timex::Time now) {
  json::value holder;
  Result<const json::array*> a = ParseArray(data, &holder);
  if (!a) return a.error();
  if ((*a)->empty()) {
    w.Write("Nema aktivnih unosa.\n");
    return Ok();
  }
  Fields f;
  std::string text = "SUBJEKAT\tLISTA\tSTANJE\tPRAVILO\tPREKRŠAJ\tISTIČE\tNAPOMENA\n";
  for (const json::value& v : **a) {
    const json::object* e = f.Elem(v, "unos");
    text +=
        fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", SubjectStr(f.Prefix(e, "subject")), f.Str(e, "list"), State(f, e),
                    f.Str(e, "rule"), f.Num(e, "offense"), ExpiresStr(f.Time(e, "expires"), now), f.Str(e, "reason"));
  }
  if (!f.ok()) return f.error();
  w.Write(text);
  return Ok();
}

Result<void> PrintEntry(tabw::Writer& w, std::string_view data, timex::Time now) {
  json::value holder;
  Result<const json::object*> e = ParseObject(data, &holder);
  if (!e) return e.error();
  Fields f;
  std::string text = fmt::format("{} dodat na {} listu, ističe {}\n", SubjectStr(f.Prefix(*e, "subject")),
                                 f.Str(*e, "list"), ExpiresStr(f.Time(*e, "expires"), now));
  if (!f.ok()) return f.error();
  w.Write(text);
  return Ok();
}

Result<void> PrintCheck(tabw::Writer& w, std::string_view data, timex::Time now) {
  json::value holder;
  Result<const json::object*> parsed = ParseObject(data, &holder);
  if (!parsed) return parsed.error();
  const json::object* c = *parsed;
  Fields f;
  std::string text = fmt::format("Adresa:\t{} (subjekat {})\n", f.Str(c, "addr"), f.Str(c, "subject"));
  if (const json::object* e = f.Obj(c, "entry")) {
    text += fmt::format("Unos:\t{}, {}, pravilo {}, prekršaj {}, ističe {}\n", f.Str(e, "list"), State(f, e),
                        f.Str(e, "rule"), f.Num(e, "offense"), ExpiresStr(f.Time(e, "expires"), now));
    if (std::string reason = f.Str(e, "reason"); !reason.empty()) text += fmt::format("Napomena:\t{}\n", reason);
  } else {
    text += "Unos:\tnema\n";
  }
  if (std::string ex = f.Str(c, "exemption"); !ex.empty()) {
    text += fmt::format("Izuzeće:\t{} (nikad se ne blokira)\n", ex);
  }
  text += fmt::format("Prekršaja u prozoru eskalacije:\t{}\n", f.Num(c, "offenses"));
  if (std::string bot = f.Str(c, "bot"); !bot.empty()) text += fmt::format("Bot:\t{}\n", bot);
  if (std::string feed = f.Str(c, "feed"); !feed.empty()) {
    text += fmt::format("Spoljna lista:\t{} ({})\n", feed, f.Str(c, "feed_list"));
  }
  if (std::string passed = f.Str(c, "passed"); !passed.empty()) {
    // An unreadable time only leaves the line out.
    if (Result<timex::Time> t = timex::ParseRFC3339(passed); t) {
      text += fmt::format("Captcha:\tprošao proveru, greylist ne važi do {}\n", LocalShort(*t));
    }
  }
  if (!f.ok()) return f.error();
  w.Write(text);
  return Ok();
}

Result<void> PrintAllowList(tabw::Writer& w, std::string_view data, timex::Time now) {
  json::value holder;
  Result<const json::object*> parsed = ParseObject(data, &holder);
  if (!parsed) return parsed.error();
  const json::object* o = *parsed;
  Fields f;
  std::string text = "IZVOR\tADRESA\tISTIČE\tKOMENTAR\n";
  if (const json::array* a = f.Arr(o, "config")) {
    for (const json::value& v : *a) text += fmt::format("konfiguracija\t{}\t-\t\n", f.ElemStr(v, "config"));
  }
  if (const json::array* a = f.Arr(o, "runtime")) {
    for (const json::value& v : *a) {
      const json::object* e = f.Elem(v, "runtime");
      text += fmt::format("ručno\t{}\t{}\t{}\n", f.Prefix(e, "prefix").String(), ExpiresStr(f.Time(e, "expires"), now),
                          f.Str(e, "comment"));
    }
  }
  if (const json::array* a = f.Arr(o, "local")) {
    for (const json::value& v : *a) text += fmt::format("server\t{}\t-\t\n", f.ElemStr(v, "local"));
  }
  if (!f.ok()) return f.error();
  w.Write(text);
  return Ok();
}

std::string DroppedText(Fields& f, const json::object* dropped) {
  std::map<std::string, std::string> counts;  // sorted by name
  for (const auto& member : *dropped) {
    std::string n = f.Num(dropped, member.key());
    if (n != "0") counts[std::string(member.key())] = n;
  }
  if (counts.empty()) return "0";
  std::vector<std::string> parts;
  for (const auto& [name, n] : counts) parts.push_back(name + "=" + n);
  return Join(parts, ", ");
}

Result<void> PrintStatus(tabw::Writer& w, std::string_view data, timex::Time now) {
  json::value holder;
  Result<const json::object*> parsed = ParseObject(data, &holder);
  if (!parsed) return parsed.error();
  const json::object* s = *parsed;
  Fields f;
  const json::object* e = f.Obj(s, "engine");
  std::string t;
  t += fmt::format("kelbo {}\trežim: {}\tradi: {}\n", f.Str(s, "version"), Upper(f.Str(e, "mode")), f.Str(e, "uptime"));
  t += fmt::format("Unosi:\tblock {}, grey {}\t(sprovedeno {}, samo log {}, iza proxy-ja {})\n", f.Num(e, "block"),
                   f.Num(e, "grey"), f.Num(e, "enforced"), f.Num(e, "log_only"), f.Num(e, "proxied"));
  t += fmt::format("Liste:\tallow {}, proxy {}\n", f.Num(e, "allow"), f.Num(e, "proxies"));
  t += fmt::format("Odluke:\t{} (prijava {}, izuzeto {}, verifikovanih botova {}, zadržano sigurnosnim limitom {})\n",
                   f.Num(e, "decisions"), f.Num(e, "reports"), f.Num(e, "exempt"), f.Num(e, "verified_bots"),
                   f.Num(e, "safety_held"));
  if (const json::object* dropped = f.Obj(e, "dropped_packets"); dropped != nullptr && !dropped->empty()) {
    t += fmt::format("Odbačeni paketi:\t{}\n", DroppedText(f, dropped));
  }
  if (std::string heals = f.Num(e, "heals"); heals != "0" && heals[0] != '-') {
    t += fmt::format("Tabela vraćena:\t{} puta (neko je brisao nftables pravila)\n", heals);
  }
  if (const json::object* ch = f.Obj(s, "challenge")) {
    t += fmt::format("Captcha:\tprikazano {}, prošlo {}, neuspešno {}, flood {}; važećih prolaza {}; sertifikata {}\n",
                     f.Num(ch, "served"), f.Num(ch, "passed"), f.Num(ch, "failed"), f.Num(ch, "flooded"),
                     f.Num(e, "passed"), f.Num(ch, "cert_files"));
  } else if (f.Bool(e, "challenge")) {
    t += "Captcha:\tuključena u konfiguraciji, ali server ne radi (vidi journalctl -u kelbo)\n";
  }
  if (f.Bool(e, "network")) {
    t += fmt::format("Mreža:\t{} prijava (SYN flood, konekcije, skeniranje portova)\n", f.Num(e, "net_reports"));
  }
  if (const json::object* waf = f.Obj(s, "waf")) {
    const std::string engine = f.Str(waf, "engine");
    const std::string label = engine == "block" ? "blokira" : engine == "detect" ? "samo beleži" : "";
    const json::object* counts = f.Obj(waf, "counts");
    std::string tail;
    if (std::string err = f.Str(waf, "apply_error"); !err.empty()) {
      tail = "; GREŠKA: " + err;
    } else if (f.Str(f.Obj(waf, "server"), "include").empty()) {
      tail = "; NIJE uključen u web server (kelbo module waf on)";
    }
    t += fmt::format("WAF:\tCRS {}, {}; blokirano {}, bi blokiralo {}{}\n", f.Str(waf, "crs"), label,
                     f.Num(counts, "blocked"), f.Num(counts, "detected"), tail);
  }
  if (const json::object* m = f.Obj(s, "master")) {
    std::string state;
    const timex::Time last = f.Time(m, "last_sync");
    if (std::string err = f.Str(m, "error"); !err.empty()) {
      state = "GREŠKA: " + err;
    } else if (last.IsZero()) {
      state = "još nije sinhronizovano";
    } else {
      state = "OK, poslednja sinhronizacija " + Elapsed(last, now, false);
    }
    t += fmt::format("Master:\t{} kao {} — {}\n", f.Str(m, "url"), quote::Quote(f.Str(m, "node")), state);
    t += fmt::format("\tposlato {}, primljeno {}, uklonjeno {}, u redu {}; deljenih unosa aktivno {}\n",
                     f.Num(m, "sent"), f.Num(m, "received"), f.Num(m, "removed"), f.Num(m, "pending"),
                     f.Num(e, "shared"));
  }
  if (const json::object* u = f.Obj(s, "update")) {
    const json::object* last = f.Obj(u, "last");
    const json::object* latest = f.Obj(u, "latest");
    if (f.Bool(u, "running") && last != nullptr) {
      t += fmt::format("Verzija:\tažuriranje na {} je u toku\n", f.Str(last, "to"));
    } else if (f.Bool(u, "available") && latest != nullptr) {
      t += fmt::format("Verzija:\tdostupna je {} (kelbo update start)\n", f.Str(latest, "version"));
    } else if (last != nullptr && f.Str(last, "state") == "failed") {
      const timex::Time started = f.Time(last, "started");
      if (now.Sub(started) < std::chrono::seconds(604800)) {
        t += fmt::format("Verzija:\tažuriranje na {} nije uspelo: {}\n", f.Str(last, "to"), f.Str(last, "error"));
      }
    }
  }
  if (const json::array* warnings = f.Arr(e, "warnings")) {
    for (const json::value& v : *warnings) t += fmt::format("UPOZORENJE:\t{}\n", f.ElemStr(v, "warnings"));
  }
  if (const json::array* feeds = f.Arr(e, "feeds"); feeds != nullptr && !feeds->empty()) {
    t += "\nSPOLJNA LISTA\tAKCIJA\tMREŽA\tOSVEŽENA\tSTANJE\n";
    for (const json::value& v : *feeds) {
      const json::object* feed = f.Elem(v, "feeds");
      std::string err = f.Str(feed, "error");
      t += fmt::format("{}\t{}\t{}\t{}\t{}\n", f.Str(feed, "name"), f.Str(feed, "action"), f.Num(feed, "entries"),
                       Elapsed(f.Time(feed, "updated"), now, true), err.empty() ? "ok" : err);
    }
  }
  const json::object* web = f.Obj(s, "web");
  t += "\nWEB ULAZ\tLINIJA\tNEISPRAVNIH\tIZGUBLJENIH\tODBIJENIH\tPOSLEDNJI ZAHTEV\tSTANJE\n";
  if (const json::array* sources = f.Arr(web, "sources")) {
    for (const json::value& v : *sources) {
      const json::object* src = f.Elem(v, "sources");
      t += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", f.Str(src, "name"), f.Num(src, "lines"), f.Num(src, "bad_lines"),
                       f.Num(src, "dropped"), f.Num(src, "rejected"), Elapsed(f.Time(src, "last_seen"), now, false),
                       f.Str(src, "state"));
    }
  }
  if (const json::array* warnings = f.Arr(web, "warnings")) {
    for (const json::value& v : *warnings) t += fmt::format("UPOZORENJE:\t{}\n", f.ElemStr(v, "warnings"));
  }
  t += "\nHTTP PRAVILO\tOKIDANJA\tPRAĆENO KLJUČEVA\n";
  if (const json::array* rules = f.Arr(s, "http_rules")) {
    for (const json::value& v : *rules) {
      const json::object* r = f.Elem(v, "http_rules");
      t += fmt::format("{}\t{}\t{}\n", f.Str(r, "name"), f.Num(r, "hits"), f.Num(r, "tracked"));
    }
  }
  if (const json::array* rules = f.Arr(s, "log_rules"); rules != nullptr && !rules->empty()) {
    t += "\nLOG PRAVILO\tPOGODAKA\tOKIDANJA\tFAJL\n";
    for (const json::value& v : *rules) {
      const json::object* r = f.Elem(v, "log_rules");
      t += fmt::format("{}\t{}\t{}\t{}\n", f.Str(r, "name"), f.Num(r, "matches"), f.Num(r, "hits"), f.Str(r, "file"));
    }
  }
  if (!f.ok()) return f.error();
  w.Write(t);
  return Ok();
}

void PrintUnblock(tabw::Writer& w, std::string_view data) {
  // A reply that does not read as a list of texts prints an empty list.
  std::vector<std::string> removed;
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (!ec && v.is_array()) {
    for (const json::value& e : v.get_array()) {
      if (!e.is_string()) {
        removed.clear();
        break;
      }
      removed.emplace_back(e.get_string());
    }
  }
  w.Write(fmt::format("Uklonjeno: {}\n", Join(removed, ", ")));
}

// The first blank-separated field.
std::string FirstField(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_first_of(blanks, b);
  return std::string(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

}  // namespace

Result<control::Request> BuildRequest(const std::string& word, const std::vector<std::string>& args,
                                      std::string_view ssh_client) {
  control::Request req;
  req.cmd = word;
  if (word == "block" || word == "grey" || word == "allow") {
    std::vector<std::string> a = args;
    if (auto it = std::find(a.begin(), a.end(), "--force"); it != a.end()) {
      a.erase(it);
      req.force = true;
    }
    if (a.empty()) return Errorf("upotreba: kelbo {} <ip|cidr> [trajanje] [razlog]", word);
    req.subject = a[0];
    req.client = FirstField(ssh_client);
    if (a.size() > 1) {
      if (Result<config::Duration> d = config::ParseDuration(a[1]); !d) return d.error();
      req.duration = a[1];
    }
    if (a.size() > 2) req.reason = Join(std::vector<std::string>(a.begin() + 2, a.end()), " ");
    return req;
  }
  if (word == "check" || word == "unblock" || word == "unallow") {
    if (args.empty()) return Errorf("upotreba: kelbo {} <ip|cidr>", word);
    req.subject = args[0];
    return req;
  }
  if (word == "list") {
    if (!args.empty()) {
      if (args[0] != "block" && args[0] != "grey") {
        return Errorf("upotreba: kelbo list [block|grey] (a ne {})", quote::Quote(args[0]));
      }
      req.list = args[0];
    }
    return req;
  }
  if (word == "status" || word == "allowlist" || word == "reload") return req;
  return Errorf("nepoznata komanda {}", quote::Quote(word));
}

Error WithSshHint(const Error& err, const control::Request& req) {
  if (req.client.empty() || req.force || err.message().find("tvoju adresu") == std::string::npos) return err;
  std::string text = fmt::format("{} (SSH sesija sa {}; ako baš to želiš: --force)", err.message(), req.client);
  return err.kind() != nullptr ? Error(*err.kind(), std::move(text)) : Error(std::move(text));
}

std::string JsonText(std::string_view data) {
  json::value v;  // null unless the data parses
  if (!data.empty()) {
    boost::system::error_code ec;
    json::value parsed = json::parse(data, ec);
    if (!ec) v = std::move(parsed);
  }
  jsonw::Writer w(jsonw::Options{.indent = true});
  jsonw::WriteValue(w, v);
  return w.Take() + "\n";
}

std::string SubjectStr(const ipx::Prefix& p) {
  if (p.IsSingle()) return p.addr().String();
  return p.String();
}

std::string ExpiresStr(timex::Time t, timex::Time now) {
  if (t.IsZero()) return "trajno";
  const std::chrono::nanoseconds left = t.Sub(now);
  const std::string term = left.count() <= 0 ? "0s" : config::FormatDuration(left);
  return fmt::format("za {} ({})", term, LocalShort(t));
}

namespace {

// A printer of the table over one of the writers above.
template <typename F>
Result<void> OnWriter(std::string* out, F print) {
  tabw::Writer w(out);
  Result<void> r = print(w);
  w.Flush();
  return r;
}

}  // namespace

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
  return OnWriter(out, [&](tabw::Writer& w) {
    PrintUnblock(w, data);
    return Ok();
  });
}

Result<void> PrintAllowReply(std::string* out, std::string_view, const control::Request& req, timex::Time) {
  *out += fmt::format("{} dodat na allow listu\n", req.subject);
  return Ok();
}

Result<void> PrintUnallowReply(std::string* out, std::string_view, const control::Request& req, timex::Time) {
  *out += fmt::format("{} uklonjen sa allow liste\n", req.subject);
  return Ok();
}

Result<void> PrintReloadReply(std::string* out, std::string_view, const control::Request&, timex::Time) {
  *out += "Konfiguracija ponovo učitana.\n";
  return Ok();
}

Result<void> PrintResult(std::string* out, const std::string& word, std::string_view data, const control::Request& req,
                         timex::Time now) {
  const Command* c = FindWord(word);
  if (c == nullptr || c->print == nullptr) return Ok();
  return c->print(out, data, req, now);
}

Result<std::string> ClientOutput(const std::string& cfg_path, const std::string& word,
                                 const std::vector<std::string>& args, bool json, std::string_view ssh_client,
                                 timex::Time now) {
  Result<control::Request> req = BuildRequest(word, args, ssh_client);
  if (!req) return req.error();
  const std::string socket = SocketFromConfig(cfg_path, &config::Config::control_socket, "/run/kelbo/control.sock");
  Result<std::string> data = control::CallTimeout(socket, ControlTimeout(req->cmd), *req);
  if (!data) return WithSshHint(data.error(), *req);
  if (json) return JsonText(*data);
  std::string out;
  if (Result<void> r = PrintResult(&out, word, *data, *req, now); !r) return r.error();
  return out;
}

Result<void> RunClient(const std::string& cfg_path, const std::string& word, const std::vector<std::string>& args,
                       bool json) {
  const char* ssh = std::getenv("SSH_CLIENT");
  Result<std::string> out = ClientOutput(cfg_path, word, args, json, ssh != nullptr ? ssh : "", timex::Time::Now());
  if (!out) return out.error();
  std::fwrite(out->data(), 1, out->size(), stdout);
  return Ok();
}

}  // namespace kelbo::cli
