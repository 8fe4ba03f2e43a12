#include "modules/switches.h"
#include "msg/msg.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "integrate/env.h"
#include "modules/change.h"
#include "strs/strs.h"
#include "waf/waf.h"

namespace kelbo::modules {
namespace {

constexpr std::string_view kWebServer = "Web server";
constexpr std::string_view kNginx = "nginx";
constexpr std::string_view kApache = "Apache GlobalLog";
constexpr std::string_view kRemoveApache = msg::kUklanjanjeApacheUlaza;
constexpr std::string_view kRemoveNginx = msg::kUklanjanjeNginxUlaza;
constexpr std::string_view kDomlogs = "LiteSpeed domlogs";

constexpr std::string_view kCheck = msg::kProvera;
constexpr std::string_view kConfig = msg::kKonfiguracija;
constexpr std::string_view kInclude = "Include";
constexpr std::string_view kApply = msg::kPrimenaUWebServeru;

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string Joined(const std::vector<std::string>& list) { return strs::Join(list, ", "); }

std::optional<Error> Failed(Steps* steps, std::string_view name, const Error& err) {
  steps->Failed(name, err);
  return err;
}

// The input that was not chosen: a failure only warns, since the chosen
// one is in place and what is left is requests counted twice.
void RemoveOther(Steps* steps, std::string_view name, const integrate::Removed& r) {
  if (r.error) {
    steps->Warn(name, msg::F(msg::kNijeUklonjenDokSe, r.error->message()));
  } else if (!r.paths.empty()) {
    steps->Ok(name, Joined(r.paths));
  }
}

// access_logs.mode back from "off" to "auto": with "auto" the access-log
// files are followed only while LiteSpeed runs, and pause while Apache or
// nginx deliver requests themselves. A success adds no step.
std::optional<Error> AccessLogsBack(Host& d, Steps* steps, const config::Config& cfg, const std::string& actor) {
  if (cfg.access_logs.mode != "off") return std::nullopt;
  Result<bool> r = ChangeConfig(d, actor, {{confedit::P("access_logs", "mode"), "auto"}});
  if (!r) return Failed(steps, kDomlogs, r.error());
  return std::nullopt;
}

// The configuration now in force, or the error of a host that has none.
Result<std::shared_ptr<const config::Config>> Current(const Host& d) {
  std::shared_ptr<const config::Config> c = d.Config();
  if (c == nullptr) return Error(std::string(msg::kDaemonNijePokrenut));
  return c;
}

std::optional<Error> ConnectNginx(Host& d, Steps* steps, const config::Config& running, const integrate::System& sys,
                                  const std::string& actor) {
  const integrate::Connected c = sys.ConnectNginx(running.nginx_socket);
  if (c.error) return Failed(steps, kNginx, *c.error);
  steps->Ok(kNginx, msg::F(msg::kNginxJeProverioKonfiguraciju, Joined(c.paths)));
  if (!c.user.empty() && !Has(running.nginx_users, c.user)) {
    std::vector<std::string> users = running.nginx_users;
    users.push_back(c.user);
    // Without the user the socket refuses nginx's datagrams, but the
    // include is in place and the operator can add it by hand.
    if (Result<bool> r = ChangeConfig(d, actor, {{confedit::P("nginx_users"), users}}); r) {
      steps->Ok(msg::kNginxKorisnik, msg::F(msg::kNginxRadiKaoDodat, c.user));
    } else {
      steps->Warn(msg::kNginxKorisnik, msg::F(msg::kNginxRadiKaoA, c.user, r.error().message()));
    }
  }
  if (c.manual) {
    steps->Warn(msg::kServerBlokovi,
                msg::kOvoNijeCPanelEa);
  }
  RemoveOther(steps, kRemoveApache, sys.DisconnectApache());
  return std::nullopt;
}

std::optional<Error> ConnectApache(Host& d, Steps* steps, const integrate::System& sys) {
  const integrate::Connected c = sys.ConnectApache(d.Program(), d.cfg_path);
  if (c.error) return Failed(steps, kApache, *c.error);
  steps->Ok(kApache, msg::F(msg::kApacheJeProverioKonfiguraciju, c.paths.empty() ? std::string() : c.paths[0]));
  RemoveOther(steps, kRemoveNginx, sys.DisconnectNginx());
  return std::nullopt;
}

std::optional<Error> ConnectLiteSpeed(Host& d, Steps* steps, const config::Config& running,
                                      const integrate::System& sys, const std::string& actor) {
  if (std::optional<Error> err = AccessLogsBack(d, steps, running, actor)) return err;
  RemoveOther(steps, kRemoveApache, sys.DisconnectApache());
  RemoveOther(steps, kRemoveNginx, sys.DisconnectNginx());
  std::vector<std::string> missing;
  for (const std::string& dir : running.access_logs.dirs) {
    if (!sys.Exists(dir)) missing.push_back(dir);
  }
  if (!missing.empty()) {
    steps->Warn(kDomlogs, msg::F(msg::kNePostojiPodesiAccess, Joined(missing)));
  } else {
    steps->Ok(kDomlogs, msg::F(msg::kKelboPratiDokLiteSpeed, Joined(running.access_logs.dirs)));
  }
  return std::nullopt;
}

// Removes what the failed switch-on put in place. Says truly what the web
// server runs now: a removal the server's test refused leaves the include
// in place, and a refused configuration change leaves waf.enabled true.
void RollBack(Host& d, Steps* steps, bool was_included, const integrate::System& sys, const std::string& server,
              const std::string& actor) {
  if (was_included) {
    steps->Ok(msg::kBezPromeneNaslov, msg::kWAFRadiSaKonfiguracijom);
    return;
  }
  std::vector<std::string> failures;
  if (const integrate::Removed r = sys.RemoveWAF(server); r.error) {
    failures.push_back(msg::F(msg::kIncludeNijeUklonjen, r.error->message()));
  }
  if (Result<bool> c = ChangeConfig(d, actor, {{confedit::P("waf", "enabled"), false}}); !c) {
    failures.push_back(msg::F(msg::kWafEnabledNijeIskljucen, c.error().message()));
  }
  if (!failures.empty()) {
    steps->Failed(msg::kVraceno, Error(msg::F(msg::kVracanjeNijeUspelo, strs::Join(failures, "; "))));
    return;
  }
  steps->Ok(msg::kVraceno, msg::kIncludeUklonjenWAFIskljucen);
}

}  // namespace

std::optional<Error> ConnectWeb(Host& d, Steps* steps, const config::Config& running, std::string_view input_arg,
                                const std::string& actor) {
  const integrate::Env env = d.Environment(true);
  std::string input(input_arg);
  if (input.empty() || input == "auto") input = env.input;
  const integrate::System sys = d.SystemOf(running);
  if (!input.empty() && !Has(env.running, input)) {
    return Failed(steps, kWebServer, Error(msg::F(msg::kNeRadiNaOvom, input, Joined(env.running))));
  }
  if (input.empty()) return Failed(steps, kWebServer, Error(std::string(msg::kNijedanWebServerApache)));
  if (input == "litespeed") return ConnectLiteSpeed(d, steps, running, sys, actor);
  std::optional<Error> err =
      input == "nginx" ? ConnectNginx(d, steps, running, sys, actor) : ConnectApache(d, steps, sys);
  if (err) return err;
  // The nginx user's change may have reloaded: the configuration now.
  const std::shared_ptr<const config::Config> now = d.Config();
  return AccessLogsBack(d, steps, now ? *now : running, actor);
}

std::optional<Error> DisconnectWeb(Host& d, Steps* steps, const std::string& actor) {
  Result<std::shared_ptr<const config::Config>> cur = Current(d);
  if (!cur) return cur.error();
  const config::Config& cfg = **cur;
  const integrate::System sys = d.SystemOf(cfg);
  const integrate::Env env = d.Environment(true);
  size_t connected = env.connected.size();
  if (cfg.access_logs.mode != "off" && Has(env.running, "litespeed")) ++connected;

  const integrate::Removed apache = sys.DisconnectApache();
  if (apache.error) return Failed(steps, kApache, *apache.error);
  if (!apache.paths.empty()) steps->Ok(kApache, msg::F(msg::kUklonjeno, Joined(apache.paths)));
  const integrate::Removed nginx = sys.DisconnectNginx();
  if (nginx.error) return Failed(steps, kNginx, *nginx.error);
  if (!nginx.paths.empty()) steps->Ok(kNginx, msg::F(msg::kUklonjeno, Joined(nginx.paths)));

  if (Result<bool> r = ChangeConfig(d, actor, {{confedit::P("access_logs", "mode"), "off"}}); !r) {
    return Failed(steps, kDomlogs, r.error());
  }
  steps->Ok(msg::kZastitaSajtova, connected > 0 ? msg::kIskljucenaWebServerVise
                                             : msg::kIskljucenaWebServerNije);
  return std::nullopt;
}

std::optional<Error> WafOn(Host& d, Steps* steps, const std::vector<confedit::Edit>& pending,
                           const std::string& actor) {
  const integrate::Env env = d.Environment(true);
  Result<std::shared_ptr<const config::Config>> before = Current(d);
  if (!before) return before.error();
  const bool was_included = (*before)->waf.enabled && env.waf_included;
  const std::string& server = env.waf_server;

  if (!env.waf_blockers.empty()) return Failed(steps, kCheck, Error(strs::Join(env.waf_blockers, "; ")));
  if (env.modsec == "da" || server == "nginx") {
    steps->Ok(kCheck, msg::F(msg::kModSecurityJeUcitanNema, server));
  } else {
    steps->Warn(kCheck,
                msg::kNeMoguDaProverim);
  }

  std::vector<confedit::Edit> edits = pending;
  edits.push_back({confedit::P("waf", "enabled"), true});
  // The whole switch holds the manager's apply lock. The reload that the
  // configuration change asks for starts an apply of its own, which then
  // waits for the switch and finds its text applied: the web server is
  // reloaded once, by the switch. The switch's apply is forced: the step
  // reports the one apply the switch owns, tested and reloaded now.
  enum class Stage { kDone, kConfig, kInclude, kApply };
  Stage failed = Stage::kDone;
  std::optional<Error> err;
  std::optional<integrate::System> sys;
  waf::Applied applied;
  Result<void> held = d.WafLocked([&]() -> Result<void> {
    Result<bool> changed = ChangeConfig(d, actor, edits);
    if (!changed) {
      failed = Stage::kConfig;
      err = changed.error();
      return Ok();
    }
    steps->Ok(kConfig, "waf.enabled = true");

    Result<std::shared_ptr<const config::Config>> now = Current(d);
    if (!now) {
      err = now.error();
      return Ok();
    }
    sys = d.SystemOf(**now);
    const std::string rules = (*now)->waf.config_file;
    // nginx writes the rule matches to this log only at level info. The
    // log the daemon follows for the server this switch works on, once the
    // include is in place (and so after a restart too).
    std::vector<std::string> logs =
        waf::DetectServer(server, rules, (*now)->waf.include_file, {.root = sys->root, .proc = sys->proc_root})
            .error_logs;
    if (!(*now)->waf.error_logs.empty()) logs = (*now)->waf.error_logs;
    const std::string error_log = logs.empty() ? "" : logs.front();

    if (!was_included) {
      Result<std::string> include = Error("");
      if (server == "nginx") {
        // nginx's include names the generated file itself: it must exist and
        // have passed the server's test before the include goes in.
        waf::Applied first = d.WafApplyHeld(true);
        include = first.error ? Result<std::string>(Fail(*first.error)) : sys->WriteWAFInclude(server, rules, error_log);
      } else if (::unlink(rules.c_str()) != 0 && errno != ENOENT) {
        // The include loads whatever file stands at the path: an earlier,
        // never tested one goes first.
        include = Fail(errs::SysError("unlink", rules, errno));
      } else {
        include = sys->WriteWAFInclude(server, rules, error_log);
      }
      if (!include) {
        failed = Stage::kInclude;
        err = include.error();
        return Ok();
      }
      steps->Ok(kInclude, *include);
    }
    applied = d.WafApplyHeld(true);
    if (applied.error) {
      failed = Stage::kApply;
      err = applied.error;
    }
    return Ok();
  });
  if (!held) return Failed(steps, kConfig, held.error());
  switch (failed) {
    case Stage::kConfig:
      return Failed(steps, kConfig, *err);
    case Stage::kInclude:
      steps->Failed(kInclude, *err);
      RollBack(d, steps, was_included, *sys, server, actor);
      return err;
    case Stage::kApply:
      steps->Failed(kApply, *err);
      RollBack(d, steps, was_included, *sys, server, actor);
      return err;
    case Stage::kDone:
      if (err) return err;
      break;
  }
  std::string text(msg::kWebServerJeProverioKonfiguraciju);
  if (!applied.result.note.empty()) text += "; " + applied.result.note;
  steps->Ok(kApply, text);

  const std::shared_ptr<const config::Config> after = d.Config();
  if (after != nullptr && after->waf.engine == "detect") {
    steps->Ok(msg::kWAFRezim,
              msg::kSamoBeleziDetect1);
  }
  // A ban needs the request stream's record of each denial, from the WAF's
  // own server: without its web input the WAF refuses and never bans.
  if (after != nullptr && after->waf.ban.blocked > 0) {
    std::vector<std::string> inputs = env.connected;
    if (after->access_logs.mode != "off" && Has(env.running, "litespeed")) inputs.emplace_back("litespeed");
    if (!Has(inputs, server)) steps->Warn(msg::kZastitaSajtova, msg::F(msg::kWAFOdbijaBezWebUlaza, server));
  }
  return std::nullopt;
}

std::optional<Error> WafOff(Host& d, Steps* steps, const std::string& actor) {
  Result<std::shared_ptr<const config::Config>> cur = Current(d);
  if (!cur) return cur.error();
  const integrate::System sys = d.SystemOf(**cur);
  const std::string kind = waf::WAFServer(**cur, {.root = sys.root, .proc = sys.proc_root}).kind;

  const integrate::Removed r = sys.RemoveWAF(kind);
  if (r.error) return Failed(steps, kInclude, *r.error);
  if (!r.paths.empty()) steps->Ok(kInclude, msg::F(msg::kUklonjenoWebServerJe, Joined(r.paths)));
  if (Result<bool> c = ChangeConfig(d, actor, {{confedit::P("waf", "enabled"), false}}); !c) {
    return Failed(steps, kConfig, c.error());
  }
  steps->Ok(kConfig, msg::kWafEnabledFalsePravila);
  return std::nullopt;
}

}  // namespace kelbo::modules
