/*
 * Turns configuration and runtime status into the list of module cards, each with a status text, a
 * level, a state and optional metric, options, items and problems. A request goes from ModulesCmd
 * through CardsFor and Cards to BuildCards, which runs each row of the module table and collects
 * the cards in table order. Builders share no mutable state; they take the running configuration,
 * or the raw one where switched-off rules and feeds must stay visible. A builder may leave the
 * state empty, and BuildCards then derives it from the level and the switches, so both must be set
 * before a builder returns.
 */
#include "modules/cards.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string_view>

#include "config/load.h"
#include "daystats/report.h"
#include "version/version.h"
#include "ipx/addr.h"
#include "modules/builders.h"
#include "modules/table.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Any stat failure counts as absent, including a directory that may not be searched. Symbolic
// links are followed, so a dangling link is absent too, while a directory at the path counts as
// present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Maps known feed ids to display labels; an id outside the table is shown as it is, so a custom
// feed still gets a readable item.
std::string FeedLabel(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFeeds = {{
      {"spamhaus-drop", msg::kSpamhausDROPIPv4},
      {"spamhaus-dropv6", msg::kSpamhausDROPIPv6},
      {"firehol-level1", msg::kFireHOLLevel1},
      {"abuseipdb", msg::kAbuseIPDBAdreseSaNajvise},
  }};
  for (const auto& [id, label] : kFeeds) {
    if (id == name) return std::string(label);
  }
  return std::string(name);
}

// Two source names share one label, so a status text can list that label twice when both have
// counted requests.
std::string WebInputLabel(std::string_view name) {
  if (name == "apache") return std::string(msg::kApacheGlobalLog);
  if (name == "litespeed" || name == "fajlovi") return std::string(msg::kLiteSpeedDomlogs);
  return std::string(name);
}

// The challenge server's served and passed counters from the status
// report; absent while the challenge server does not run.
std::optional<std::pair<uint64_t, uint64_t>> ChallengeCounters(const status::Data& s) {
  if (!s.challenge) return std::nullopt;
  return std::pair{s.challenge->served, s.challenge->passed};
}

// Fills only the fixed part of a card. The state stays empty here, which is what tells BuildCards
// to derive it; a builder that sets its own state keeps it.
ModuleInfo Card(std::string_view id, std::string_view name, std::string_view desc, bool toggle) {
  ModuleInfo m;
  m.id = id;
  m.name = name;
  m.desc = desc;
  m.toggle = toggle;
  return m;
}

}  // namespace

ModuleInfo ModeCard(const config::Config& c) {
  ModuleInfo m = Card("mode", std::string(msg::kRezim),
                      std::string(msg::kBlokiraAutomatskeOdlukeIdu),
                      true);
  // Only the exact value "enforce" counts as blocking; any other mode is shown as detection.
  m.on = c.mode == "enforce";
  if (m.on) {
    m.status = std::string(msg::kBlokira);
    m.level = "ok";
    m.state = "active";
  } else {
    m.status = std::string(msg::kSamoBeleziNistaSe);
    m.level = "info";
    m.state = "detect";
  }
  return m;
}

// Returns early when the firewall is disabled, so engine numbers and warnings appear only on an
// enabled card. The disabled card has level "warn", yet its derived state is "off", because
// DeriveState tests the toggle before the level.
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
  m.status = msg::F(msg::kRadiBlokiranoGreylistU, e.block, e.grey, e.enforced);
  m.level = "ok";
  // The clamp comes before the cast: a negative count such as -1 would otherwise wrap to
  // 18446744073709551615.
  m.metric = ModuleMetric{static_cast<uint64_t>(std::max<int64_t>(e.enforced, 0)), std::string(msg::kUFirewallU)};
  // This assignment replaces the whole list, so it has to come before the heal message is
  // appended.
  m.problems = e.warnings;
  if (e.heals > 0) {
    m.problems.push_back(msg::F(msg::kNekoJePutA, e.heals));
  }
  return m;
}

// The web card over the web inputs that have counted requests: which web
// server is connected through an include is known only once the module
// settings detect it.
ModuleInfo WebCard(const config::Config& raw, const status::Data& s, timex::Time now) {
  ModuleInfo m = Card("web", std::string(msg::kZastitaSajtova),
                      std::string(msg::kWebServerSaljeKelbo),
                      false);
  std::vector<std::string> inputs;
  uint64_t lines = 0;
  bool fresh = false;
  if (s.web) {
    for (const webin::SourceStatus& src : s.web->sources) {
      // A source without requests is skipped, so it neither switches the card on nor counts for
      // freshness.
      if (src.lines == 0) continue;
      inputs.push_back(fmt::format("{}: {} zahteva", WebInputLabel(src.name), src.lines));
      lines += src.lines;
      // One recent source is enough for the whole card. A source last seen 299 seconds ago is
      // fresh, one seen exactly 300 seconds ago is not, and a zero time means no request time is
      // known.
      if (!src.last_seen.IsZero() && now.Sub(src.last_seen) < 300s) fresh = true;
    }
  }
  m.on = !inputs.empty();
  if (!m.on) {
    m.status = std::string(msg::kIskljucenoWebServerNe);
    m.level = "off";
  } else if (fresh) {
    m.status = strs::Join(inputs, ", ");
    m.level = "ok";
    m.metric = ModuleMetric{lines, std::string(msg::kZahtevaOdStarta)};
  } else {
    m.status = msg::F(msg::kUPoslednjih5Minuta, strs::Join(inputs, ", "));
    m.level = "warn";
  }
  if (m.on && s.web) {
    for (const std::string& w : s.web->warnings) {
      // The match is on a piece of the warning's text, so rewording that warning where it is
      // produced would let it through here. It is dropped because this branch runs only when some
      // input has already counted requests.
      if (w.find("nijedan web ulaz") == std::string::npos) m.problems.push_back(w);
    }
  }
  // Rules come from the raw configuration and are listed even when the card is off, so
  // switched-off rules stay visible with their limits.
  for (const config::HTTPRule& r : raw.http_rules) {
    ModuleItem it{r.name, daystats::RuleLabel(r.name), config::isOn(r.enabled), {}, false};
    it.note = msg::F(msg::kU, r.limit, config::FormatDuration(r.window), r.action, config::FormatDuration(r.duration));
    for (const httpin::RuleStat& st : s.http_rules) {
      if (st.name == r.name && st.hits > 0) it.note += fmt::format("; okinulo {} puta", st.hits);
    }
    m.items.push_back(std::move(it));
  }
  return m;
}

// Joins the configured rules with the runtime counters by name. Totals cover enabled rules only,
// while the status also gives the number of all configured rules: with 5 rules of which 3 are on,
// it reports 3, 5 and the hits of those 3.
ModuleInfo LoginsCard(const config::Config& raw, const status::Data& s) {
  ModuleInfo m = Card("logins", std::string(msg::kZastitaPrijava),
                      std::string(msg::kPogadjanjeLozinkiIzSistemskih),
                      false);
  uint64_t active = 0, hits = 0;
  for (const config::LogRule& r : raw.log_rules) {
    ModuleItem it{r.name, daystats::RuleLabel(r.name), config::isOn(r.enabled), {}, false};
    uint64_t rule_hits = 0;
    if (s.log_rules) {
      for (const logwatch::RuleStat& st : *s.log_rules) {
        // Counters with the same name are added up, so several entries for one rule give a single
        // number.
        if (st.name == r.name) rule_hits += st.hits;
      }
    }
    if (!Exists(r.file)) {
      it.note = msg::F(msg::kNePostojiServisSe, r.file);
      // A missing file is marked bad only for an enabled rule. The note then omits the hits, but
      // they still enter the total below.
      it.bad = it.on;
    } else {
      it.note = r.file;
      if (rule_hits > 0) it.note += fmt::format("; okinulo {} puta", rule_hits);
    }
    if (it.on) {
      ++active;
      hits += rule_hits;
    }
    m.items.push_back(std::move(it));
  }
  m.on = active > 0;
  if (m.on) {
    m.status = msg::F(msg::kOdServisaOkinuloPuta, active, raw.log_rules.size(), hits);
    m.level = "ok";
    m.metric = ModuleMetric{hits, std::string(msg::kOkidanjaOdStarta)};
  } else {
    m.status = std::string(msg::kIskljuceno);
    m.level = "off";
  }
  return m;
}

// The WAF manager is not part of this build: the card shows what the
// configuration and the files say.
ModuleInfo WafCard(const config::Config& c) {
  ModuleInfo m = Card("waf", std::string(msg::kWAFModSecurityOWASPCRS),
                      std::string(msg::kOWASPCoreRuleSet),
                      false);
  const waf::Server server = waf::WAFServer(c);
  Result<std::string> crs = waf::CRSVersion(c.waf.crs_dir);
  // An unreadable CRS version becomes an empty string; it does not switch the card off or change
  // its level.
  const std::string version = crs ? *crs : "";
  // Enabled in the configuration is not enough: without an include path for the server the card is
  // off and the next branch shows a warning instead of plain "off".
  m.on = c.waf.enabled && !server.include.empty();
  m.options = {{"engine", json::value(c.waf.engine)},
               {"paranoia", json::value(c.waf.paranoia)},
               {"server", json::value(server.kind)},
               {"crs", json::value(version)}};
  if (c.waf.enabled && !m.on) {
    m.status = std::string(msg::kUkljucenUKonfiguracijiAli);
    m.level = "warn";
  } else if (m.on && c.waf.engine == "block") {
    m.status = fmt::format("Blokira (CRS {}, paranoja {})", version, c.waf.paranoia);
    m.level = "ok";
  } else if (m.on) {
    m.status = fmt::format("Samo beleži (CRS {}, paranoja {})", version, c.waf.paranoia);
    m.level = "info";
    // Set explicitly because DeriveState has no "detect" result and would call this card "active".
    m.state = "detect";
  } else {
    m.status = std::string(msg::kIskljucen);
    m.level = "off";
  }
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
    m.level = "off";
  } else if (std::optional<std::pair<uint64_t, uint64_t>> counters = ChallengeCounters(s)) {
    m.status = msg::F(msg::kPrikazanoProslo, counters->first, counters->second);
    m.level = "ok";
    m.metric = ModuleMetric{counters->second, std::string(msg::kProsloProveru)};
    // The level stays "ok" here; the disabled firewall is reported only as a problem beside the
    // counters.
    if (!c.firewall.enabled) m.problems.push_back(std::string(msg::kFirewallJeIskljucenPa));
  } else {
    // Enabled but without challenge data in the status. Level "error" takes precedence in
    // DeriveState, so the state becomes "error" as well.
    m.status = std::string(msg::kUkljucenaAliServerZa);
    m.level = "error";
  }
  return m;
}

ModuleInfo NetworkCard(const config::Config& c, const engine::StatusInfo& e) {
  ModuleInfo m = Card("network", std::string(msg::kMreznaZastita),
                      std::string(msg::kKernelOgranicavaNoveKonekcije),
                      true);
  m.on = c.network.enabled;
  m.options = {{"syn_rate", json::value(c.network.syn_rate)}, {"conn_limit", json::value(c.network.conn_limit)}};
  if (m.on) {
    m.status = msg::F(msg::kNovihKonekcijaIstovremenihPrijava, c.network.syn_rate, c.network.conn_limit, e.net_reports);
    m.level = "ok";
    m.metric = ModuleMetric{e.net_reports, std::string(msg::kPrijavaOdStarta)};
  } else {
    m.status = std::string(msg::kIskljucena);
    m.level = "off";
  }
  return m;
}

// Merges two views by feed name: the engine's load results and the raw configuration's feed list.
// The raw list decides which items exist, and the engine's results only extend their notes.
ModuleInfo FeedsCard(const config::Config& raw, const engine::StatusInfo& e) {
  ModuleInfo m = Card("feeds", std::string(msg::kSpoljneListe),
                      std::string(msg::kJavneListeMrezaKoje),
                      false);
  std::map<std::string, std::string> results;
  uint64_t networks = 0;
  for (const engine::FeedInfo& f : e.feeds) {
    if (!f.error.empty()) {
      // Results are keyed by name, so a later entry for the same feed replaces the earlier text,
      // while the network sum keeps both.
      results[f.name] = msg::F(msg::kGreska, f.error);
    } else {
      results[f.name] = msg::F(msg::kMreza, f.entries);
      // Negative entry counts add nothing; without the clamp the unsigned sum would wrap.
      networks += static_cast<uint64_t>(std::max<int64_t>(f.entries, 0));
    }
  }
  uint64_t on = 0;
  bool key_set = false;
  for (const config::Feed& f : raw.feeds) {
    ModuleItem it{f.name, FeedLabel(f.name), config::isOn(f.enabled), f.action, false};
    // A result left over for a switched-off feed is not shown, so its note keeps just the action.
    if (auto r = results.find(f.name); it.on && r != results.end()) {
      it.note += "; " + r->second;
      it.bad = r->second.starts_with("greška");
    }
    if (f.type == "abuseipdb") {
      key_set = !f.api_key.empty();
      if (f.api_key.empty()) it.note += "; treba (besplatan) API ključ";
    }
    on += it.on;
    m.items.push_back(std::move(it));
  }
  // Only whether a key is present goes into the options, not the key itself.
  m.options = {{"abuseipdb_key_set", json::value(key_set)}};
  m.on = on > 0;
  if (!m.on) {
    m.status = std::string(msg::kIskljucene);
    m.level = "off";
    return m;
  }
  m.status = msg::F(msg::kListaMreza, on, networks);
  m.level = "ok";
  m.metric = ModuleMetric{networks, std::string(msg::kMrezaNaListama)};
  // The limit is exclusive: 100000 networks stay "ok", 100001 give level "warn" and a problem. The
  // status text and metric set above remain.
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
    m.status = msg::F(msg::kUkljucenaPotvrdjenihBotova, e.verified_bots);
    m.level = "ok";
    m.metric = ModuleMetric{e.verified_bots, std::string(msg::kPotvrdjenihBotova)};
  } else {
    m.status = std::string(msg::kIskljucena);
    m.level = "off";
  }
  return m;
}

// The master link is not part of this build: a configured master waits
// for its first synchronisation.
ModuleInfo MasterCard(const config::Config& c) {
  ModuleInfo m = Card("master", std::string(msg::kDeljenjeIzmedjuServera),
                      std::string(msg::kOdlukaJednogServeraVazi),
                      false);
  m.on = !c.master.url.empty();
  // The key is reduced to a yes or no, so the card can be sent out without carrying it; the other
  // link settings are copied as configured.
  m.options = {{"url", json::value(c.master.url)},           {"node", json::value(c.master.node)},
               {"fingerprint", json::value(c.master.fingerprint)}, {"share", json::value(c.master.share)},
               {"apply", json::value(c.master.apply)},       {"key_set", json::value(!c.master.key.empty())}};
  if (m.on) {
    m.status = msg::F(msg::kCekaPrvuSinhronizaciju, c.master.url);
    m.level = "info";
  } else {
    m.status = std::string(msg::kNijePodeseno);
    m.level = "off";
  }
  return m;
}

// The updater is not part of this build: no check has been made.
ModuleInfo UpdateCard(const config::Config& c) {
  ModuleInfo m = Card("update", std::string(msg::kAzuriranje),
                      msg::F(msg::kNoveVerzijeSaSe, c.update.url, config::FormatDuration(c.update.interval)),
                      false);
  m.on = c.update.auto_;
  m.status = msg::F(msg::kVerzijaProveraJosNije, kVersion);
  m.level = "info";
  // With the state fixed here, switching automatic updates off changes only the on flag, not the
  // state.
  m.state = "active";
  return m;
}

ModuleInfo AccessCard(const config::Config& c) {
  ModuleInfo m = Card("access", std::string(msg::kPristupInterfejsu),
                      std::string(msg::kSaKojihAdresaSe), false);
  // An empty allow list stays JSON null rather than becoming an empty array, which matches the
  // status below: no list means access from all addresses.
  json::value allow;  // null when empty
  if (!c.web.allow.empty()) {
    json::array a;
    for (const std::string& p : c.web.allow) a.emplace_back(p);
    allow = std::move(a);
  }
  m.options = {{"allow", std::move(allow)}};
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
  // The order of tests decides the result. A disabled card with a toggle is "off" even at level
  // "warn", while a disabled card without a toggle and with level "off" falls through to "active",
  // so readers of such a card need the on flag or the level too.
  if (m.level == "error") return "error";
  if (!m.on && !m.blocked.empty()) return "unavailable";
  if (!m.on && m.toggle) return "off";
  if (m.level == "warn") return "warn";
  return "active";
}

}  // namespace

// The configuration and status pointers must not be null. A null raw configuration falls back to
// the running one, and a null environment to an empty default that lives for the whole program.
std::vector<ModuleInfo> BuildCards(const CardInputs& in) {
  static const integrate::Env kNoEnv;
  const CardSources src{.cfg = *in.cfg,
                        .raw = in.raw != nullptr ? *in.raw : *in.cfg,
                        .env = in.env != nullptr ? *in.env : kNoEnv,
                        .status = *in.status,
                        .now = in.now};
  std::vector<ModuleInfo> cards;
  for (const Module& row : Table()) {
    ModuleInfo m = row.card(src);
    // A state chosen by the builder, such as "detect", wins over the derived one.
    if (m.state.empty()) m.state = DeriveState(m);
    cards.push_back(std::move(m));
  }
  return cards;
}

std::vector<ModuleInfo> Cards(const Host& d, const integrate::Env& env) {
  // Holding the shared pointer keeps this configuration alive until the cards are built, even if
  // the host switches to a new one meanwhile. Without a configuration the result is an empty list.
  std::shared_ptr<const config::Config> cfg = d.Config();
  if (!cfg) return {};
  // Switched-off rules and feeds are items too; validation drops them from
  // the running configuration.
  Result<config::Config> raw = config::LoadRaw(d.cfg_path);
  // If the raw file cannot be loaded, the null pointer passed below makes the cards use the
  // running configuration, and the list is still built.
  const status::Data status = d.Status();
  return BuildCards({.cfg = cfg.get(), .raw = raw ? &*raw : nullptr, .env = &env, .status = &status,
                     .now = timex::Time::Now()});
}

std::vector<ModuleInfo> Cards(const Host& d) { return Cards(d, d.Environment(false)); }

// Text that does not parse as an address is returned unchanged. Unmapping comes first, so that an
// IPv4 client seen in IPv6-mapped form is treated as IPv4 and the IPv6 prefix length is not
// applied to it.
std::string ClientNet(const std::string& client, int64_t v6bits) {
  Result<ipx::Addr> a = ipx::ParseAddr(client);
  if (!a) return client;
  return ipx::String(ipx::Subject(a->Unmap(), static_cast<int>(v6bits)));
}

std::vector<ModuleInfo> CardsFor(const Host& d, const std::string& client) {
  std::vector<ModuleInfo> cards = Cards(d);
  if (client.empty()) return cards;
  // The configuration is fetched again, separately from the one the cards were built from, so it
  // may be newer or null; 64 bits is the fallback prefix.
  std::shared_ptr<const config::Config> cfg = d.Config();
  for (ModuleInfo& m : cards) {
    if (m.id == "access") m.options["client"] = json::value(ClientNet(client, cfg ? cfg->ipv6_prefix : 64));
  }
  return cards;
}

// An absent configuration gives the caller an empty list rather than an error.
Result<control::Value> ModulesCmd(const Host& d, const control::Request& req) {
  return control::Value(CardsFor(d, req.client));
}

}  // namespace kelbo::modules
