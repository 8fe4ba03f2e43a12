/*
 * Carries out the first-run wizard's choice as a fixed sequence of system changes, and gathers the
 * state the wizard shows. A choice goes from the request text through the decoder to SetupApply,
 * which checks the mode, takes mod_mu and runs SetupApplyLocked. There ModuleEdits turns the
 * choice into one list of edits, and the web input, the WAF and blocking follow as changes of
 * their own. Outcomes are gathered in the caller's Steps list. The configuration is fetched again
 * between changes, since a change may put a new one in force. The marker is written last, or alone
 * on a skip.
 */
#include "modules/setup.h"

#include "config/load.h"
#include "confedit/edit.h"
#include "ipx/addr.h"
#include "jsonr/decode.h"
#include "modules/change.h"
#include "modules/edits.h"
#include "modules/switches.h"
#include "panel/panel.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "timex/time.h"
#include "version/version.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

using confedit::Edit;
using confedit::K;
using confedit::P;
using confedit::Where;

constexpr size_t kContactMax = 200;  // bytes, after trimming

// A module the choice does not name counts as not chosen, so leaving one out switches it off.
bool Chosen(const SetupChoice& c, const std::string& name) {
  auto it = c.modules.find(name);
  return it != c.modules.end() && it->second;
}

Result<void> Mark(const Host& d, const std::string& actor) {
  std::shared_ptr<const config::Config> cfg = d.Config();
  if (!cfg) return Error(std::string(msg::kDaemonNijePokrenut));
  return panel::WriteSetupMark(cfg->state_dir, actor, timex::Time::Now());
}

// The one configuration change of the wizard's modules, in its order.
std::vector<Edit> ModuleEdits(const SetupChoice& ch, const config::Config& raw, const std::optional<ipx::Prefix>& me,
                              Steps* steps) {
  std::vector<Edit> edits;
  // Only "log" is part of this change. "enforce" gets no edit here, so the file keeps its mode
  // until the last change of the apply.
  if (ch.mode == "log") edits.push_back({P("mode"), "log"});
  edits.push_back({P("firewall", "enabled"), true});
  edits.push_back({P("challenge", "enabled"), Chosen(ch, "captcha")});
  const std::string contact(strs::Trim(ch.contact));
  // A contact that is empty or too long gets no edit and no step: the one already in the file
  // stays.
  if (!contact.empty() && contact.size() <= kContactMax) edits.push_back({P("challenge", "contact"), contact});
  edits.push_back({P("network", "enabled"), Chosen(ch, "network")});
  edits.push_back({P("bot_verify", "enabled"), Chosen(ch, "bots")});
  const std::string key(strs::Trim(ch.abuse_key));
  // Feeds and rules are addressed by the names found in the file, so the edits switch existing
  // entries and add none.
  for (const config::Feed& f : raw.feeds) {
    const confedit::Path at = {K("feeds"), Where("name", f.name)};
    bool on = Chosen(ch, "feeds");
    // An AbuseIPDB feed needs a key from the choice or from the file. With " k3y " the trimmed
    // "k3y" is written and the feed may go on; with no key in either place it is written as off,
    // even when feeds are chosen. An empty key in the choice leaves the file's key alone.
    if (f.type == "abuseipdb") {
      if (!key.empty()) edits.push_back({{at[0], at[1], K("api_key")}, key});
      on = on && (!key.empty() || !f.api_key.empty());  // never on without a key
    }
    edits.push_back({{at[0], at[1], K("enabled")}, on});
  }
  for (const config::LogRule& r : raw.log_rules) {
    // A rule goes on only when "logins" is chosen and the rule itself is named as true; the others
    // are written as off.
    auto it = ch.logins.find(r.name);
    const bool on = Chosen(ch, "logins") && it != ch.logins.end() && it->second;
    edits.push_back({{K("log_rules"), Where("name", r.name), K("enabled")}, on});
  }
  if (ch.restrict) {
    // The list is replaced as a whole by the requester's one prefix. Without a known address no
    // edit is made, so the panel's access stays as it was.
    if (me) {
      edits.push_back({P("web", "allow"), std::vector<std::string>{ipx::String(*me)}});
    } else {
      steps->Failed(msg::kPristupInterfejsu, Error(std::string(msg::kAdresaKlijentaNijePoznataPristup)));
    }
  }
  return edits;
}

// An error return stops the sequence before the marker. A failed web input, WAF or blocking step
// only sets partly, and a failed allow step or restriction does not even do that.
Result<void> SetupApplyLocked(Host& d, const SetupChoice& ch, const std::string& actor, const std::string& client,
                              Steps* steps) KELBO_REQUIRES(d.mod_mu) {
  std::shared_ptr<const config::Config> running = d.Config();
  if (!running) return Error(std::string(msg::kDaemonNijePokrenut));
  std::optional<ipx::Prefix> me;
  // An address that does not parse leaves me empty, which the allow and restrict steps then
  // report. An IPv6 address is widened to the configured prefix: 2001:db8::5 with 64 gives
  // 2001:db8::/64.
  if (Result<ipx::Addr> a = ipx::ParseAddr(client); a) me = ipx::Subject(*a, static_cast<int>(running->ipv6_prefix));

  // The administrator's own address first, so that nothing after it can
  // lock them out. Its failure is told but marks nothing: the rest stands.
  if (ch.allow_me) {
    static constexpr std::string_view kStep = msg::kTvojaAdresa;
    if (!me) {
      steps->Failed(kStep, Error(msg::F(msg::kAdresaKlijentaNijePoznata, client)));
    } else if (Result<void> r = d.allow ? d.allow(*me, "čarobnjak: adresa administratora (" + actor + ")")
                                        : Result<void>(Error(std::string(msg::kDaemonNijePokrenut)));
               !r) {
      steps->Failed(kStep, r.error());
    } else {
      steps->Ok(kStep, msg::F(msg::kJeNaAllowListiNikad, ipx::String(*me)));
    }
  }

  // The file is read, not the running configuration, because the edits must find the feeds and
  // rules that stand in it.
  Result<config::Config> raw = config::LoadRaw(d.cfg_path);
  if (!raw) return Fail(raw.error());
  // ModuleEdits runs before ChangeConfig, so a failed restriction is listed ahead of the settings
  // step.
  if (Result<bool> r = ChangeConfig(d, actor, ModuleEdits(ch, *raw, me, steps)); !r) {
    steps->Failed(msg::kPodesavanja, r.error());
    return Fail(r.error());
  }
  std::vector<std::string> on;
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"captcha", "captcha"},
      {"network", msg::kMreznaZastitaKorak},
      {"feeds", msg::kSpoljneListeKorak},
      {"bots", msg::kProveraBotovaKorak},
      {"logins", msg::kZastitaPrijavaKorak},
  };
  // The feeds count as switched on only when the file has one the wizard
  // could switch on (an AbuseIPDB feed needs its key).
  bool feeds_on = false;
  for (const config::Feed& f : raw->feeds) {
    feeds_on |= f.type != "abuseipdb" || !strs::Trim(ch.abuse_key).empty() || !f.api_key.empty();
  }
  // The labels follow the order of kNames, not that of the choice. "web" and "waf" are not among
  // them, since they report steps of their own.
  for (const auto& [id, label] : kNames) {
    if (Chosen(ch, std::string(id)) && (id != "feeds" || feeds_on)) on.emplace_back(label);
  }
  steps->Ok(msg::kPodesavanja,
            msg::F(msg::kUkljucenoKelboConfJe, on.empty() ? std::string("—") : strs::Join(on, ", ")));

  bool partly = false;
  std::shared_ptr<const config::Config> now = d.Config();
  // Both helpers return an error or nothing, so has_value() means failure. A web input that is not
  // chosen is actively taken off.
  if (Chosen(ch, "web")) {
    partly |= ConnectWeb(d, steps, *now, ch.input, actor).has_value();
  } else {
    partly |= DisconnectWeb(d, steps, actor).has_value();
  }

  // The web step may have changed nginx_users or access_logs, so the pointer from before it can be
  // out of date.
  now = d.Config();
  if (Chosen(ch, "waf")) {
    // A WAF that already runs keeps its engine; a new one starts by only
    // logging.
    const bool active = now->waf.enabled && d.Environment(false).waf_included;
    std::vector<Edit> pending;
    // WafOn adds waf.enabled to these edits and applies them in one change, so the WAF is not
    // enabled with another engine first.
    if (!active) pending.push_back({P("waf", "engine"), "detect"});
    partly |= WafOn(d, steps, pending, actor).has_value();
  } else if (now->waf.enabled || d.Environment(true).waf_included) {
    partly |= WafOff(d, steps, actor).has_value();
  }

  // Blocking comes last, once the inputs and the WAF are in place.
  if (ch.mode == "enforce") {
    if (Result<bool> r = ChangeConfig(d, actor, {{P("mode"), "enforce"}}); !r) {
      steps->Failed(msg::kRezim, r.error());
      partly = true;
    } else {
      steps->Ok(msg::kRezim, msg::kBlokiraAutomatskeOdlukeIduU);
    }
  } else {
    steps->Ok(msg::kRezim, msg::kSamoBeleziNistaSeNe);
  }

  // A partly failed apply is marked as finished too; only the errors returned above skip this.
  if (Result<void> r = Mark(d, actor); !r) {
    steps->Failed(msg::kCarobnjak, r.error());
    return r;
  }
  if (partly) {
    steps->Warn(msg::kCarobnjak, msg::kZavrsenAliNekiKoraci);
  } else {
    steps->Ok(msg::kCarobnjak, msg::kZavrsen);
  }
  return Ok();
}

}  // namespace

// Without a running configuration there is no state_dir to look in, and the answer is false.
bool SetupIsDone(const Host& d) {
  std::shared_ptr<const config::Config> cfg = d.Config();
  return cfg && panel::SetupDone(cfg->state_dir);
}

SetupStateData SetupState(Host& d, const std::string& client) {
  SetupStateData s;
  s.env = d.Environment(true);
  s.hostname = panel::Hostname();
  s.version = std::string(kVersion);
  s.done = SetupIsDone(d);
  s.client = client;
  // The cards get the environment detected above, so they and the recommendations below rest on
  // the same findings.
  s.modules = Cards(d, s.env);
  if (Result<ipx::Addr> a = ipx::ParseAddr(client); a && d.exemption) s.client_allowed = d.exemption(*a);

  if (!s.env.input.empty()) {
    s.recommend["web"] = true;
  } else {
    s.recommend["web"] = false;
    s.why["web"] = msg::kNijedanWebServerNe;
  }
  // Blockers decide first, even when ModSecurity is loaded. Without blockers, an empty modsec
  // means that it could not be checked, and the WAF is not recommended.
  if (!s.env.waf_blockers.empty()) {
    s.recommend["waf"] = false;
    s.why["waf"] = strs::Join(s.env.waf_blockers, "; ");
  } else if (!s.env.modsec.empty()) {
    s.recommend["waf"] = true;
  } else {
    s.recommend["waf"] = false;
    s.why["waf"] = msg::kNeMoguDaProverimDa;
  }
  for (const char* m : {"captcha", "network", "feeds", "bots"}) s.recommend[m] = true;

  // Switched-off rules too: the wizard offers every one whose log exists.
  std::shared_ptr<const config::Config> running = d.Config();
  // If the file cannot be read, the running configuration's rules stand in; with neither, no login
  // rule is offered and "logins" is not recommended.
  Result<config::Config> raw = config::LoadRaw(d.cfg_path);
  const config::Config* rules = raw ? &*raw : running.get();
  bool any = false;
  if (rules != nullptr) {
    for (const config::LogRule& r : rules->log_rules) {
      s.logins[r.name] = Exists(r.file);
      any = any || s.logins[r.name];
    }
  }
  s.recommend["logins"] = any;
  if (!any) s.why["logins"] = msg::kNijedanOdLogovaSSH;
  if (s.env.imunify) s.why["mode"] = msg::kImunify360JeInstaliranDok;
  if (running) s.mode = running->mode;
  if (running && running->firewall.backend == "dry") {
    s.real_server["captcha"] = msg::F(msg::kDemoCaptchaPortovi, running->challenge.http_port, running->challenge.https_port);
  }
  return s;
}

std::optional<Error> SetupApply(Host& d, const SetupChoice& choice, const std::string& actor,
                                const std::string& client, Steps* steps) {
  // A skip returns before the mode is checked and before the lock, so the other fields of the
  // choice have no effect.
  if (choice.skip) {
    if (Result<void> r = Mark(d, actor); !r) return r.error();
    steps->Ok(msg::kCarobnjak, msg::kPreskocenSveSePodesava);
    return std::nullopt;
  }
  // The comparison is exact ("Log" is refused) and comes before any change.
  if (choice.mode != "log" && choice.mode != "enforce") return Error(std::string(msg::kRezimLogIliEnforce));
  sync::MutexLock lock(d.mod_mu);
  Result<void> r = SetupApplyLocked(d, choice, actor, client, steps);
  // Done before the result is looked at: a stopped apply may already have changed something that
  // was detected earlier.
  d.ForgetEnvironment();
  if (!r) return r.error();
  return std::nullopt;
}

Result<control::Value> SetupStateCmd(Host& d, const control::Request& req) {
  return control::Value(SetupState(d, req.client));
}

Result<control::Value> SetupApplyCmd(Host& d, const control::Request& req) {
  // Refusals of the request itself become an error reply with this prefix, while an error from
  // SetupApply travels inside a normal reply beside the steps made so far.
  auto refused = [](const Error& e) { return errs::Reword(msg::F(msg::kNeispravanIzbor, e.message()), e); };
  if (req.data.empty()) return refused(Error(std::string(msg::kNemaPodataka)));
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(req.data.text);
  if (!tree) return refused(Error(tree.error().what));
  if (!tree->root().is_object()) return refused(Error(std::string(msg::kOcekivanObjekat)));
  Result<SetupChoice> choice = jsonr::Decode<SetupChoice>(tree->root());
  if (!choice) return refused(choice.error());
  Steps steps;
  std::optional<Error> err = SetupApply(d, *choice, control::Actor(req), req.client, &steps);
  return control::Value(ChangeResult(steps, err, {}));
}

}  // namespace kelbo::modules
