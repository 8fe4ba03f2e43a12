/*
 * Turns the configuration, the server's environment and the daemon's status report into module
 * cards. A builder starts from Card, then picks the status text, level, metric and problems from
 * its inputs; it sets state itself only where the general rule would say the wrong thing.
 * BuildCards runs the builders in the order of the module table and fills the empty states through
 * DeriveState, which reads level, on, blocked and toggle, so a builder must have settled these
 * when it returns. Cards, CardsFor and ModulesCmd collect the live inputs from the Host and go
 * through the same path.
 */
#include "modules/cards.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "config/load.h"
#include "daystats/report.h"
#include "version/version.h"
#include "ipx/addr.h"
#include "jsonw/encode.h"
#include "modules/builders.h"
#include "modules/edits.h"
#include "modules/table.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "update/source.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// An input without a label of its own, such as "nginx", is shown under its plain name.
std::string WebInputLabel(std::string_view name) {
  if (name == "apache") return std::string(msg::kApacheGlobalLog);
  if (name == "litespeed") return std::string(msg::kLiteSpeedDomlogs);
  return std::string(name);
}

bool Contains(const std::vector<std::string>& list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// An empty list gives an empty JSON array, not null.
json::value TextList(const std::vector<std::string>& list) {
  json::array a;
  for (const std::string& t : list) a.emplace_back(t);
  return a;
}

// The challenge server's served and passed counters from the status
// report; absent while the challenge server does not run.
std::optional<std::pair<uint64_t, uint64_t>> ChallengeCounters(const status::Data& s) {
  if (!s.challenge) return std::nullopt;
  return std::pair{s.challenge->served, s.challenge->passed};
}

// Fills only the fixed fields. State stays empty, which is the sign for BuildCards to derive it.
ModuleInfo Card(std::string_view id, std::string_view name, std::string_view desc, bool toggle) {
  ModuleInfo m;
  m.id = id;
  m.name = name;
  m.desc = desc;
  m.toggle = toggle;
  return m;
}

}  // namespace

ModuleInfo ModeCard(const config::Config& c, const integrate::Env& env) {
  ModuleInfo m = Card("mode", msg::kRezim,
                      msg::kBlokiraAutomatskeOdlukeIdu,
                      true);
  // Any mode other than "enforce" is shown as detection only.
  m.on = c.mode == "enforce";
  if (m.on) {
    m.status = std::string(msg::kBlokira);
    m.level = "ok";
    m.state = "active";
    // Reported only while Kelbo blocks; in detect mode the card lists no such problem.
    if (env.imunify) {
      m.problems.push_back(std::string(msg::kImunify360JeInstaliranI));
    }
  } else {
    m.status = std::string(msg::kSamoBeleziNistaSe);
    m.level = "info";
    // Set here because DeriveState would call a switched-off card "off", while this mode still
    // records.
    m.state = "detect";
  }
  return m;
}

ModuleInfo FirewallCard(const config::Config& c, const engine::StatusInfo& e) {
  ModuleInfo m = Card("firewall", std::string(msg::kFirewallNftables),
                      msg::F(msg::kBlokadeGreylistCaptchaPreusmeravanje, c.firewall.table),
                      true);
  m.on = c.firewall.enabled;
  if (!m.on) {
    m.status = std::string(msg::kIskljucenNistaOdKelbo);
    m.level = "warn";
    return m;
  }
  // What the kernel holds, beside what only the table does: an entry of
  // mode "log" or behind a proxy is listed but blocks nothing.
  m.status = msg::F(msg::kRadiUFirewallSamoZabelezeno, e.enforced, e.log_only, e.proxied);
  m.level = "ok";
  // The metric is unsigned: without the clamp a count of -1 would show as 18446744073709551615.
  m.metric = ModuleMetric{static_cast<uint64_t>(std::max<int64_t>(e.enforced, 0)), std::string(msg::kUFirewallU)};
  // Replaces the whole list, so it has to come before the heals message is appended.
  m.problems = e.warnings;
  if (e.heals > 0) {
    m.problems.push_back(msg::F(msg::kNekoJePutA, e.heals));
  }
  return m;
}

// The inputs are the feeds installed in the web servers, and LiteSpeed's
// domain logs while the access-log follower may run; their counters come
// from the web part of the status report.
ModuleInfo WebCard(const config::Config& c, const config::Config& raw, const integrate::Env& env,
                   const status::Data& s, timex::Time now) {
  ModuleInfo m = Card("web", msg::kZastitaSajtova,
                      msg::kWebServerSaljeKelbo,
                      true);
  std::vector<std::string> inputs = env.connected;
  // Followed log files are no installed feed, so they are missing from env.connected and are added
  // here: the server must run and the follower must not be "off".
  if (c.access_logs.mode != "off" && Contains(env.running, "litespeed")) inputs.push_back("litespeed");
  std::vector<std::string> texts;
  uint64_t lines = 0;
  bool fresh = false;
  for (const std::string& in : inputs) {
    // The status report counts the followed files under the source "fajlovi", not under the
    // server's name. An nginx or apache input is looked up as it is.
    const std::string_view source = in == "litespeed" ? "fajlovi" : std::string_view(in);
    const webin::SourceStatus* src = nullptr;
    if (s.web) {
      for (const webin::SourceStatus& x : s.web->sources) {
        if (x.name == source) src = &x;
      }
    }
    std::string text = WebInputLabel(in);
    if (src != nullptr && src->lines > 0) text += ": " + msg::F(msg::kZahteva, src->lines);
    if (src != nullptr) {
      lines += src->lines;
      // One recent input is enough to make the whole card fresh. A source last seen 299 s ago
      // counts, one at 300 s does not, and a zero time means it was never seen.
      if (!src->last_seen.IsZero() && now.Sub(src->last_seen) < 300s) fresh = true;
    }
    texts.push_back(std::move(text));
  }
  // On follows from what is connected, not from a switch in the configuration.
  m.on = !inputs.empty();
  // Records that came all the same (kelbo logpipe by hand, a feed set up
  // outside kelbo): the card counts them rather than deny them.
  uint64_t received = 0;
  // Sums over each source in the report, also those that match no input; lines above covers only
  // the inputs.
  if (s.web) {
    for (const webin::SourceStatus& x : s.web->sources) received += x.lines;
  }
  // The order of the branches matters: records without an input come first, then plain off, then
  // fresh, and what remains is an input that has been silent for five minutes. With no inputs and
  // 12 records received the card says so at level "info" instead of "off".
  if (!m.on && received > 0) {
    m.status = msg::F(msg::kNijeUkljucenoUWebServeru, received);
    m.level = "info";
    // With no web server to connect, the switch cannot work; blocked then turns the derived state
    // from "off" into "unavailable".
    if (env.input.empty()) m.blocked = msg::kNijedanWebServerApache;
  } else if (!m.on) {
    m.status = std::string(msg::kIskljucenoWebServerNe);
    m.level = "off";
    if (env.input.empty()) m.blocked = msg::kNijedanWebServerApache;
  } else if (fresh) {
    m.status = strs::Join(texts, ", ");
    m.level = "ok";
    // The total of all inputs, so an input that is silent now still adds the lines it sent before.
    m.metric = ModuleMetric{lines, std::string(msg::kZahtevaOdStarta)};
  } else {
    m.status = msg::F(msg::kUPoslednjih5Minuta, strs::Join(texts, ", "));
    m.level = "warn";
  }
  if (m.on) {
    if (s.web) {
      for (const std::string& w : s.web->warnings) {
        // Dropped because the card is on and so has an input. Both warnings are known here by a
        // piece of their text: a change of their wording must be made here too.
        if (w.find("nijedan web ulaz") != std::string::npos) continue;
        // Both inputs counting the same requests is news only while both are in.
        if (inputs.size() == 1 && w.find("i Apache i nginx") != std::string::npos) continue;
        m.problems.push_back(w);
      }
    }
    if (Contains(inputs, "nginx") && env.nginx_manual) {
      m.problems.push_back(
          std::string(msg::kNginxNijeCPanelEa));
    }
  }
  // A single input is named, anything else is "auto": {"apache"} gives "apache", while {"apache",
  // "litespeed"} and an empty list both give "auto".
  m.options = {{"input", json::value(inputs.size() == 1 ? inputs[0] : "auto")},
               {"recommended", json::value(env.input)},
               {"running", TextList(env.running)}};
  for (const config::HTTPRule& r : raw.http_rules) {
    ModuleItem it{r.name, daystats::RuleLabel(r.name), config::isOn(r.enabled), {}, false};
    it.note = msg::F(msg::kU, r.limit, config::FormatDuration(r.window), r.action, config::FormatDuration(r.duration));
    // The running counters are matched to the file's rules by name; a rule that is off or has not
    // fired keeps the note without a count.
    for (const httpin::RuleStat& st : s.http_rules) {
      if (st.name == r.name && st.hits > 0) it.note += "; " + msg::F(msg::kOkinuloPuta, st.hits);
    }
    m.items.push_back(std::move(it));
  }
  return m;
}

ModuleInfo LoginsCard(const config::Config& raw, const status::Data& s) {
  ModuleInfo m = Card("logins", msg::kZastitaPrijava,
                      msg::kPogadjanjeLozinkiIzSistemskih,
                      true);
  uint64_t active = 0, hits = 0;
  for (const config::LogRule& r : raw.log_rules) {
    ModuleItem it{r.name, daystats::RuleLabel(r.name), config::isOn(r.enabled), {}, false};
    uint64_t rule_hits = 0;
    std::string warning;
    if (s.log_rules) {
      for (const logwatch::RuleStat& st : *s.log_rules) {
        // Several entries may carry one rule's name: their hits add up, and the first warning that
        // is not empty is kept.
        if (st.name != r.name) continue;
        rule_hits += st.hits;
        if (warning.empty()) warning = st.warning;
      }
    }
    // A warning goes before the check of the file, so the note tells the reported cause even when
    // the file is missing too.
    if (!warning.empty()) {
      // Its lines can be forged, or it is not read: said once per file.
      it.note = warning;
      it.bad = it.on;
      if (std::find(m.problems.begin(), m.problems.end(), warning) == m.problems.end()) m.problems.push_back(warning);
    } else if (!Exists(r.file)) {
      it.note = msg::F(msg::kNePostojiServisSe, r.file);
      // A missing file marks the item only while the rule is on, and adds nothing to the card's
      // problems, so the level can stay "ok".
      it.bad = it.on;
    } else {
      it.note = r.file;
      if (rule_hits > 0) it.note += "; " + msg::F(msg::kOkinuloPuta, rule_hits);
    }
    // A rule whose file is missing is still on: it starts counting once
    // the service writes its log.
    if (it.on) {
      ++active;
      hits += rule_hits;
    }
    m.items.push_back(std::move(it));
  }
  // One active rule is enough. With 3 of 5 rules on and 2, 0 and 4 hits, the status is given 3, 5
  // and 6; hits of switched-off rules are left out.
  m.on = active > 0;
  if (m.on) {
    m.status = msg::F(msg::kOdServisaOkinuloPuta, active, raw.log_rules.size(), hits);
    m.level = m.problems.empty() ? "ok" : "warn";
    m.metric = ModuleMetric{hits, std::string(msg::kOkidanjaOdStarta)};
  } else {
    m.status = std::string(msg::kIskljuceno);
    m.level = "off";
  }
  return m;
}

ModuleInfo WafCard(const config::Config& c, const integrate::Env& env, const wafmanager::WafStatus* w) {
  ModuleInfo m = Card("waf", msg::kWAFModSecurityOWASPCRS,
                      msg::kOWASPCoreRuleSet,
                      true);
  // The status report carries the manager's status while waf.enabled;
  // before that no rules were generated and there is no version to show.
  const std::string crs = w != nullptr ? w->crs : "";
  // An outcome that was never counted is missing from the map and reads as 0, as does a manager
  // without status.
  const auto count = [w](const char* outcome) -> uint64_t {
    if (w == nullptr) return 0;
    const auto it = w->counts.find(outcome);
    return it == w->counts.end() ? 0 : it->second;
  };
  // Both are needed: the configuration asks for the WAF, and the web server has its rules
  // included.
  m.on = c.waf.enabled && env.waf_included;
  m.options = {{"engine", json::value(c.waf.engine)},
               {"paranoia", json::value(c.waf.paranoia)},
               {"server", json::value(env.waf_server)},
               {"crs", json::value(crs)}};
  // Switched on in the configuration but not included in the server: a warning instead of plain
  // "off", although on is false.
  if (c.waf.enabled && !env.waf_included) {
    m.status = msg::kUkljucenUKonfiguracijiAli;
    m.level = "warn";
  } else if (m.on && c.waf.engine == "block") {
    const uint64_t blocked = count("blocked");
    m.status = msg::F(msg::kBlokiraCRSParanojaBlokirano, crs, c.waf.paranoia, blocked);
    m.level = "ok";
    m.metric = ModuleMetric{blocked, std::string(msg::kBlokiranihZahteva)};
  } else if (m.on) {
    const uint64_t detected = count("detected");
    m.status = msg::F(msg::kSamoBeleziCRSParanoja, crs, c.waf.paranoia, detected);
    m.level = "info";
    // The card is on at level "info", which DeriveState would turn into "active"; the state has to
    // tell that nothing is blocked.
    m.state = "detect";
    m.metric = ModuleMetric{detected, std::string(msg::kBiBlokiralo)};
  } else {
    m.status = std::string(msg::kIskljucen);
    m.level = "off";
  }
  // Comes after the branches above because it overrides their level; their status text and metric
  // stay. It also applies when the WAF is not on.
  if (w != nullptr && !w->apply_error.empty()) {
    m.level = "error";
    m.problems.push_back(msg::F(msg::kPoslednjaPrimenaNijeUspela, w->apply_error));
  }
  if (m.on && w != nullptr) {
    // A WAF that is on but whose rules the server keeps from acting is a
    // fault of the whole protection, first among the card's problems.
    if (!waf::EngineActs(w->server_rule_engine, c.waf.engine)) {
      m.level = "error";
      // The message depends on the server's setting: "off" in any letter case has its own text,
      // another value that keeps the rules from acting gets the general one.
      m.problems.insert(m.problems.begin(), msg::F(strs::EqualFold(w->server_rule_engine, "off")
                                                       ? msg::kModSecurityJeIskljucenU
                                                       : msg::kServerJePodesenNa,
                                                   w->server_rule_file));
    }
    if (!w->note.empty()) m.problems.push_back(w->note);
    if (w->unparsed > 0) {
      m.problems.push_back(msg::F(msg::kErrorLogImaModSecurity, w->unparsed));
    }
    if (w->unverified > 0) m.problems.push_back(msg::F(msg::kModSecurityOdbijanjaBezPotvrde, w->unverified));
  }
  // Blockers are told only while the WAF is off, where they make the derived state "unavailable".
  if (!m.on && !env.waf_blockers.empty()) m.blocked = strs::Join(env.waf_blockers, "; ");
  return m;
}

ModuleInfo CaptchaCard(const config::Config& c, const status::Data& s) {
  ModuleInfo m = Card("captcha", std::string(msg::kCaptchaZaGreylist),
                      std::string(msg::kAdresaNaGreylistiUmesto),
                      true);
  m.on = c.challenge.enabled;
  m.options = {{"contact", json::value(c.challenge.contact)}, {"difficulty", json::value(c.challenge.difficulty)}};
  if (!m.on) {
    m.status = std::string(msg::kIskljucenaGreylistZatvaraWeb);
    // Enabled and with counters: the challenge server runs. With 40 served and 25 passed the
    // status shows both and the metric is 25.
    m.level = "off";
  } else if (std::optional<std::pair<uint64_t, uint64_t>> counters = ChallengeCounters(s)) {
    m.status = msg::F(msg::kPrikazanoProslo, counters->first, counters->second);
    m.level = "ok";
    m.metric = ModuleMetric{counters->second, std::string(msg::kProsloProveru)};
    // A problem without a change of level: the challenge itself works, so the card stays "ok".
    if (!c.firewall.enabled) m.problems.push_back(std::string(msg::kFirewallJeIskljucenPa));
  } else {
    // Enabled in the configuration, yet the status report has no challenge part, so the server is
    // not running.
    m.status = std::string(msg::kUkljucenaAliServerZa);
    m.level = "error";
  }
  return m;
}

namespace {

// A rate as the cards show it: the configuration's English unit
// ("150/second") shortened to the sign both languages read ("150/s").
std::string RateText(std::string_view rate) {
  static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
      {"/second", "/s"}, {"/minute", "/min"}, {"/hour", "/h"}};
  // Only the ending is replaced: "20/minute" loses its 7 last characters and becomes "20/min". A
  // rate with another unit comes back unchanged.
  for (const auto& [unit, sign] : kUnits) {
    if (rate.ends_with(unit)) return std::string(rate.substr(0, rate.size() - unit.size())) + std::string(sign);
  }
  return std::string(rate);
}

}  // namespace

ModuleInfo NetworkCard(const config::Config& c, const engine::StatusInfo& e) {
  ModuleInfo m = Card("network", std::string(msg::kMreznaZastita),
                      std::string(msg::kKernelOgranicavaNoveKonekcije),
                      true);
  m.on = c.network.enabled;
  // The options keep the rate as the configuration writes it; the short unit is for the status
  // line only.
  m.options = {{"syn_rate", json::value(c.network.syn_rate)}, {"conn_limit", json::value(c.network.conn_limit)}};
  if (m.on) {
    m.status = msg::F(msg::kNovihKonekcijaIstovremenihPrijava, RateText(c.network.syn_rate), c.network.conn_limit,
                      e.net_reports);
    m.level = "ok";
    m.metric = ModuleMetric{e.net_reports, std::string(msg::kPrijavaOdStarta)};
  } else {
    m.status = std::string(msg::kIskljucena);
    m.level = "off";
  }
  return m;
}

ModuleInfo FeedsCard(const config::Config& raw, const engine::StatusInfo& e) {
  ModuleInfo m = Card("feeds", msg::kSpoljneListe,
                      msg::kJavneListeMrezaKoje,
                      true);
  // One result text for each feed name, built first so that the loop over the configured feeds can
  // look it up.
  std::map<std::string, std::string> results;
  uint64_t networks = 0;
  for (const engine::FeedInfo& f : e.feeds) {
    if (!f.error.empty()) {
      results[f.name] = msg::F(msg::kGreska, f.error);
    } else {
      results[f.name] = msg::F(msg::kMreza, f.entries);
      // Only feeds without an error add to the total. A negative count adds 0 instead of wrapping
      // round in the unsigned sum.
      networks += static_cast<uint64_t>(std::max<int64_t>(f.entries, 0));
    }
  }
  uint64_t on = 0;
  bool key_set = false, abuseipdb = false;
  int64_t without_key = 0;  // the lists that the switch turns on as they are
  for (const config::Feed& f : raw.feeds) {
    // The action opens the note, and the result and the key hint are appended behind "; ".
    ModuleItem it{f.name, FeedLabel(f.name), config::isOn(f.enabled), f.action, false};
    // A switched-off feed shows no result, even if the engine still reports one under its name.
    if (auto r = results.find(f.name); it.on && r != results.end()) {
      it.note += "; " + r->second;
      // The error is known by how the text built above begins, so this word must match the start
      // of msg::kGreska.
      it.bad = r->second.starts_with("greška");
    }
    if (f.type == "abuseipdb") {
      abuseipdb = true;
      // Tells only whether a key is there; the key itself does not go into the card.
      key_set = !f.api_key.empty();
      if (f.api_key.empty()) it.note += "; treba (besplatan) API ključ";
    } else {
      without_key++;
    }
    // A bool counts as 1 or 0, so this is the number of feeds switched on.
    on += it.on;
    m.items.push_back(std::move(it));
  }
  m.options = {{"abuseipdb_key_set", json::value(key_set)},
               {"abuseipdb", json::value(abuseipdb)},
               {"without_key", json::value(without_key)}};
  m.on = on > 0;
  // Nothing in the file to switch on: the switch would say "on" and do
  // nothing.
  if (!m.on && raw.feeds.empty()) m.blocked = std::string(msg::kNemaSpoljnihListaUKonfiguraciji);
  if (!m.on) {
    m.status = std::string(msg::kIskljucene);
    m.level = "off";
    // Leaves before the metric and the size warning, which make sense only with a feed on.
    return m;
  }
  m.status = msg::F(msg::kListaMreza, on, networks);
  m.level = "ok";
  m.metric = ModuleMetric{networks, std::string(msg::kMrezaNaListama)};
  // Exactly 100000 networks still gives "ok"; from 100001 on the card warns.
  if (networks > 100000) {
    m.level = "warn";
    m.problems.push_back(msg::F(msg::kListeImajuMrezaSvaka, networks));
  }
  return m;
}

ModuleInfo BotsCard(const config::Config& c, const engine::StatusInfo& e) {
  ModuleInfo m = Card("bots", std::string(msg::kProveraBotovaPretrazivaca),
                      std::string(msg::kPreBlokadeSeProverava),
                      true);
  m.on = c.bot_verify.enabled;
  if (m.on) {
    // The count of verified bots appears only while the check is on; otherwise the card has no
    // metric.
    m.status = msg::F(msg::kUkljucenaPotvrdjenihBotova, e.verified_bots);
    m.level = "ok";
    m.metric = ModuleMetric{e.verified_bots, std::string(msg::kPotvrdjenihBotova)};
  } else {
    m.status = std::string(msg::kIskljucena);
    m.level = "off";
  }
  return m;
}

ModuleInfo MasterCard(const config::Config& c, const master::Status* st) {
  ModuleInfo m = Card("master", msg::kDeljenjeIzmedjuServera,
                      msg::kOdlukaJednogServeraVazi,
                      true);
  // There is no separate switch: an address in the configuration is what turns sharing on.
  m.on = !c.master.url.empty();
  // Whether a key is set, never the key.
  m.options = {{"url", json::value(c.master.url)},           {"node", json::value(c.master.node)},
               {"fingerprint", json::value(c.master.fingerprint)}, {"share", json::value(c.master.share)},
               {"apply", json::value(c.master.apply)},       {"key_set", json::value(!c.master.key.empty())}};
  if (!m.on) {
    m.status = msg::kNijePodeseno;
    // The first branch that fits decides. A connection error hides refusals and dropped entries,
    // and both of these go before a good last sync, so an earlier success cannot cover them up.
    m.level = "off";
  } else if (st != nullptr && !st->error.empty()) {
    m.status = msg::kMasterNijeDostupan;
    m.level = "error";
    m.problems.push_back(st->error);
  } else if (st != nullptr && (!st->refusal.empty() || st->dropped > 0)) {
    // Decisions that never became shared: the master refuses them, or the
    // full queue cut them.
    m.status = msg::F(msg::kKaoPoslatoPrimljeno, c.master.url, c.master.node, st->sent, st->received);
    m.level = "error";
    if (!st->refusal.empty()) m.problems.push_back(st->refusal);
    // Separate from the refusal above: a card may list both.
    if (st->dropped > 0) m.problems.push_back(msg::F(msg::kRedJePunOdbaceno, st->dropped));
  } else if (st != nullptr && !st->last_sync.IsZero()) {
    m.status = msg::F(msg::kKaoPoslatoPrimljeno, c.master.url, c.master.node, st->sent, st->received);
    m.level = "ok";
    m.metric = ModuleMetric{st->received, std::string(msg::kPrimljenihOdluka)};
  } else {
    // Reached with an address set but no status yet, or with a status that has neither an error
    // nor a finished sync.
    m.status = msg::F(msg::kCekaPrvuSinhronizaciju, c.master.url);
    m.level = "info";
  }
  return m;
}

ModuleInfo UpdateCard(const config::Config& c, const update::Status* u) {
  // A local record, so that the code below reads one source whether or not there is an updater.
  // Without one it holds only the version and the settings, which ends in the "not checked yet"
  // branch, or in "off" when the address is empty.
  update::Status st;
  if (u != nullptr) {
    st = *u;
  } else {
    st.current = std::string(kVersion);
    st.auto_ = c.update.auto_;
    // Masked here as well, because the address goes into the description and the options.
    st.url = update::MaskURL(c.update.url);
  }
  // The updater's address has its password masked; an empty one turns the
  // checks off, and a check would fail with the text below.
  const std::string desc =
      st.url.empty() ? std::string(msg::kNoveVerzijeSeNeProveravaju)
                     : msg::F(msg::kNoveVerzijeSaSe, st.url, config::FormatDuration(c.update.interval));
  ModuleInfo m = Card("update", msg::kAzuriranje, desc, true);
  m.on = st.auto_;
  // Encoded and parsed again, so the option has the very members that the encoder writes. If
  // encoding fails, whole is null and ec stays clear; if parsing fails, ec makes the option null.
  Result<std::string> text = jsonw::Encode(st);
  boost::system::error_code ec;
  json::value whole = text ? json::parse(*text, ec) : json::value();
  m.options = {{"status", ec ? json::value() : std::move(whole)}};
  // Without an address nothing is checked: that is a setting, not a failed
  // check, and automatic updates cannot be switched on.
  // (The updater reports the missing address as its error.)
  const bool off = st.url.empty() && (st.error.empty() || st.error == msg::kUpdateUrlNijePodesen);
  const std::string check_error = off ? "" : st.error;
  if (st.url.empty() && !m.on) m.blocked = std::string(msg::kAutomatskoAzuriranjeTraziAdresu);
  // Each branch sets its own state, so DeriveState is not used for this card. A running update
  // goes before all else, and a failed check before a known newer version, whose data may be old.
  if (st.running) {
    // The target version comes from the last update record; "?" stands in while there is none.
    m.status = msg::F(msg::kAzuriranjeNaJeU, st.last ? st.last->to : std::string("?"));
    m.level = "info";
    m.state = "active";
  } else if (off) {
    m.status = msg::F(msg::kVerzijaProvereSuIskljucene, st.current);
    m.level = "info";
    m.state = "off";
  } else if (!check_error.empty()) {
    m.status = msg::F(msg::kVerzijaProveraNijeUspela, st.current);
    m.level = "warn";
    m.state = "warn";
    m.problems.push_back(check_error);
  } else if (st.available && st.latest) {
    m.status = msg::F(msg::kVerzijaDostupnaJe, st.current, st.latest->version);
    m.level = "warn";
    m.state = "warn";
  } else if (st.latest) {
    m.status = msg::F(msg::kVerzijaJeNajnovija, st.current);
    m.level = "ok";
    m.state = "active";
  } else {
    m.status = msg::F(msg::kVerzijaProveraJosNije, st.current);
    m.level = "info";
    m.state = "active";
  }
  // Independent of the branches above: a failed installation is listed even when the last check
  // went well, and leaves level and state alone.
  if (st.last && st.last->state == "failed") {
    m.problems.push_back(msg::F(msg::kPoslednjeAzuriranjeNijeUspelo, st.last->from, st.last->to, st.last->error));
  }
  return m;
}

ModuleInfo AccessCard(const config::Config& c) {
  // No switch: with toggle false and blocked empty, DeriveState gives "active" whatever on holds.
  ModuleInfo m = Card("access", msg::kPristupInterfejsu,
                      msg::kSaKojihAdresaSe, false);
  // A list even when empty: the panel's form edits it as one.
  m.options = {{"allow", TextList(c.web.allow)}};
  if (!c.web.allow.empty()) {
    m.status = msg::F(msg::kSamoSa, strs::Join(c.web.allow, ", "));
    m.level = "ok";
  } else {
    m.status = std::string(msg::kSaSvihAdresa);
    m.level = "info";
  }
  return m;
}

namespace {

// The state of a card that did not set its own.
std::string DeriveState(const ModuleInfo& m) {
  // The order is the rule: an error shows even on a switched-off card, a blocked card is
  // "unavailable" before it is "off", and "warn" counts only after the switch. So a switched-off
  // firewall with level "warn" is "off", while a feeds card that is on with level "warn" is
  // "warn". Level "info" on a running card ends as "active".
  if (m.level == "error") return "error";
  if (!m.on && !m.blocked.empty()) return "unavailable";
  if (!m.on && m.toggle) return "off";
  if (m.level == "warn") return "warn";
  return "active";
}

}  // namespace

std::vector<ModuleInfo> BuildCards(const CardInputs& in) {
  // Lives as long as the program, so src can refer to it when the caller gives no environment.
  static const integrate::Env kNoEnv;
  // cfg and status are required and read without a null check; raw falls back to the running
  // configuration, env to an empty one.
  const CardSources src{.cfg = *in.cfg,
                        .raw = in.raw != nullptr ? *in.raw : *in.cfg,
                        .env = in.env != nullptr ? *in.env : kNoEnv,
                        .status = *in.status,
                        .now = in.now};
  std::vector<ModuleInfo> cards;
  for (const Module& row : Table()) {
    ModuleInfo m = row.card(src);
    // Only empty states are filled, so a "detect" set by a builder stays.
    if (m.state.empty()) m.state = DeriveState(m);
    cards.push_back(std::move(m));
  }
  return cards;
}

namespace {

std::vector<ModuleInfo> CardsOf(const Host& d, const config::Config& cfg, const integrate::Env& env) {
  // Switched-off rules and feeds are items too; validation drops them from
  // the running configuration.
  Result<config::Config> raw = config::LoadRaw(d.cfg_path);
  const status::Data status = d.Status();
  // The pointers lead to locals and to the caller's arguments; that holds because BuildCards
  // returns finished values before they go.
  return BuildCards({.cfg = &cfg, .raw = raw ? &*raw : nullptr, .env = &env, .status = &status,
                     .now = timex::Time::Now()});
}

}  // namespace

std::vector<ModuleInfo> Cards(const Host& d, const integrate::Env& env) {
  // Held for the whole call, so the configuration stays alive even if the daemon takes a new one
  // meanwhile.
  std::shared_ptr<const config::Config> cfg = d.Config();
  if (!cfg) return {};
  return CardsOf(d, *cfg, env);
}

std::vector<ModuleInfo> Cards(const Host& d) { return Cards(d, d.Environment(false)); }

std::string ClientNet(const std::string& client, int64_t v6bits) {
  // Text that is no address comes back unchanged. An IPv4 address in mapped IPv6 form is unmapped
  // first, so it is treated as IPv4 and not cut by an IPv6 prefix.
  Result<ipx::Addr> a = ipx::ParseAddr(client);
  if (!a) return client;
  return ipx::String(ipx::Subject(a->Unmap(), static_cast<int>(v6bits)));
}

std::vector<ModuleInfo> CardsFor(const Host& d, const std::string& client) {
  std::shared_ptr<const config::Config> cfg = d.Config();
  if (!cfg) return {};
  // Built from the same snapshot that gives ipv6_prefix below, so the client's network and the
  // cards agree on the configuration.
  std::vector<ModuleInfo> cards = CardsOf(d, *cfg, d.Environment(false));
  if (client.empty()) return cards;
  for (ModuleInfo& m : cards) {
    // Only the access card learns who asks; the client is added beside its "allow" list.
    if (m.id == "access") m.options["client"] = json::value(ClientNet(client, cfg->ipv6_prefix));
  }
  return cards;
}

Result<control::Value> ModulesCmd(const Host& d, const control::Request& req) {
  // A request without a client still gets the cards, only without that option; the command itself
  // has no error path.
  return control::Value(CardsFor(d, req.client));
}

}  // namespace kelbo::modules
