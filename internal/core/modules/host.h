// Host: what the module cards and changes need of the running daemon, and
// the two locks of configuration changes. The daemon fills one at start-up
// and it lives as long as the daemon; tests fill one of their own.
//
// The functions may be called from any thread but the daemon's main loop.
// Lock order: mod_mu before cfg_mu; `reload` asks the main loop for the
// reload and waits for it, and that reload takes neither lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "errs/error.h"
#include "integrate/env.h"
#include "ipx/addr.h"
#include "integrate/feeds.h"
#include "logx/log.h"
#include "msg/msg.h"
#include "status/status.h"
#include "sync/mutex.h"
#include "waf/apply.h"

namespace kelbo::modules {

// What the update module's check learns of the updater: a manual check
// made now, which never installs by itself.
struct UpdateCheck {
  std::string error;           // why the check failed; empty when it answered
  bool available = false;      // a newer release than the running program
  std::string version;         // that release's version
  bool running = false;        // an installation runs now
  bool failed_install = false;  // that very release was installed before and rolled back
};

struct Host {
  std::string cfg_path;         // the configuration file the daemon runs
  logx::Logger* log = nullptr;  // null logs nothing
  // The running configuration's snapshot; null before the first.
  std::function<std::shared_ptr<const config::Config>()> config;
  // Puts the file at cfg_path into force: the daemon's reload, run on its
  // main loop while the caller waits (never on the caller's thread).
  std::function<Result<void>()> reload;
  // The daemon's status report now.
  std::function<Result<status::Data>()> status;
  // The host environment through the daemon's cache of its slow probe
  // (force: probe again); forget_environment drops that cache. Both take
  // the daemon's environment lock, which may be taken under mod_mu.
  std::function<integrate::Env(bool force)> environment;
  std::function<void()> forget_environment;
  // The web servers as the switches drive them for a configuration; empty:
  // integrate::SystemFor (the real host with the configured commands).
  // Tests point it at a fixture tree.
  std::function<integrate::System(const config::Config&)> system;
  // The program Apache's request feed pipes into; empty: the running one.
  std::string program;
  // The WAF manager's apply (force: an unchanged text too) and a function
  // run under its apply lock, so that no apply overlaps it. Both take that
  // lock: never called with cfg_mu held.
  std::function<waf::Applied(bool force)> waf_apply;
  std::function<Result<void>(const std::function<Result<void>()>&)> waf_locked;
  // The same apply with that lock already held: only from inside the
  // function that waf_locked runs.
  std::function<waf::Applied(bool force)> waf_apply_held;

  // The updater (module "update"): a manual check now, and the start of an
  // installation run for the actor. Absent: no check is made.
  std::function<UpdateCheck()> check_update;
  std::function<Result<void>(const std::string& actor)> start_update;
  // The engine (the setup wizard): a runtime allow entry without expiry,
  // and the exemption text of an address ("" when it is not exempt).
  std::function<Result<void>(const ipx::Prefix& p, const std::string& comment)> allow;
  std::function<std::string(const ipx::Addr& a)> exemption;

  sync::Mutex mod_mu KELBO_ACQUIRED_BEFORE(cfg_mu);  // serialises module changes
  sync::Mutex cfg_mu;                                // serialises edits of the configuration file

  std::shared_ptr<const config::Config> Config() const { return config ? config() : nullptr; }
  Result<void> Reload() const { return reload ? reload() : Error(std::string(msg::kDaemonNijePokrenut)); }
  // Without the daemon's cache (tests): the real host afresh, unprobed.
  integrate::Env Environment(bool force) const {
    if (environment) return environment(force);
    const integrate::System sys;
    integrate::Env env = sys.DetectQuick();
    sys.Finish(env, "");
    return env;
  }
  std::string Program() const { return program.empty() ? integrate::ExeFile() : program; }
  integrate::System SystemOf(const config::Config& c) const { return system ? system(c) : integrate::SystemFor(c); }
  waf::Applied WafApply(bool force) const KELBO_EXCLUDES(cfg_mu) {
    if (!waf_apply) return {.error = Error(std::string(msg::kWafMenadzerNijePokrenut))};
    return waf_apply(force);
  }
  // Only inside WafLocked's fn: that apply, under the lock fn runs in.
  waf::Applied WafApplyHeld(bool force) const KELBO_EXCLUDES(cfg_mu) {
    if (!waf_apply_held) return {.error = Error(std::string(msg::kWafMenadzerNijePokrenut))};
    return waf_apply_held(force);
  }
  // Without a manager no apply can overlap fn.
  Result<void> WafLocked(const std::function<Result<void>()>& fn) const KELBO_EXCLUDES(cfg_mu) {
    return waf_locked ? waf_locked(fn) : fn();
  }
  void ForgetEnvironment() const {
    if (forget_environment) forget_environment();
  }
  // The report, or an empty one when it cannot be had.
  status::Data Status() const {
    Result<status::Data> s = status ? status() : Result<status::Data>(status::Data{});
    return s ? *s : status::Data{};
  }
};

}  // namespace kelbo::modules
