// The daemon: the one record of a running `kelbo daemon`, its start-up,
// main loop, reload and teardown.
//
// The record is made once by RunDaemon and lives until the process ends.
// Handles are set during start-up and never change afterwards; only `cfg`
// (swapped whole by a reload) and `last_reload_ok_ns` change later. The
// handles do not own: RunDaemon owns every component and tears them down in
// the reverse order of their start. Handles of parts that are not part of
// this build are absent, and every user of the record tolerates a null one.
//
// Lock order: the module host's mod_mu and cfg_mu (modules::Host) before
// reload_mu; the engine's and the services' own locks come after all of
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "control/handler.h"
#include "control/message.h"
#include "daemon/registry.h"
#include "daystats/store.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "errs/error.h"
#include "fw/switch.h"
#include "integrate/env.h"
#include "logwatch/watchers.h"
#include "logx/log.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "webin/inputs.h"

namespace kelbo::guard {
class Guard;
}
namespace kelbo::master {
class Link;
}
namespace kelbo::panel {
class Panel;
}
namespace kelbo::update {
class Updater;
}
namespace kelbo::wafmanager {
class Manager;
}

namespace kelbo::daemon {

class ReloadQueue;

struct Daemon {
  std::string cfg_path;
  logx::Logger* log = nullptr;
  fw::Switch* fwsw = nullptr;  // the engine's backend
  engine::Engine* eng = nullptr;
  engine::EventLog* events = nullptr;
  webin::WebInputs* web = nullptr;
  logwatch::Watchers* logs = nullptr;
  daystats::Store* sts = nullptr;  // day statistics
  guard::Guard* grd = nullptr;     // network guard, challenge server holder
  wafmanager::Manager* waf = nullptr;
  panel::Panel* panel = nullptr;
  update::Updater* updater = nullptr;
  master::Link* master = nullptr;

  // The current validated configuration; readers take one snapshot.
  std::atomic<std::shared_ptr<const config::Config>> cfg;

  // Every part in start order with the control words it serves and its
  // members of the status; teardown stops them in reverse and a reload
  // passes each the new configuration in the registry's reload order.
  Registry parts;

  // Cancels the background tasks; triggered at teardown after the services
  // have stopped and before the engine stops.
  std::stop_source tasks;

  // Reloads asked of the main loop by every other thread (AskReload).
  ReloadQueue* reloads = nullptr;
  sync::Mutex reload_mu;  // held by the main loop through a reload

  // The environment's cache: the last ModSecurity probe (env.modsec, for
  // env.waf_server) and when it ran (zero: none). env_mu is held through
  // a whole detection and probe; it is taken under the module lock and no
  // other daemon lock is taken while it is held.
  sync::Mutex env_mu;
  integrate::Env env KELBO_GUARDED_BY(env_mu);
  timex::Time env_at KELBO_GUARDED_BY(env_mu);

  timex::Time started;
  std::atomic<int64_t> last_reload_ok_ns{0};  // Unix ns; 0 until one

  std::shared_ptr<const config::Config> Config() const { return cfg.load(); }
};

// `kelbo daemon [--debug]`: returns an error only when start-up fails;
// after a stop by SIGTERM or SIGINT it returns success.
Result<void> RunDaemon(const std::string& cfg_path, bool debug);

// The host environment with the cached probe (force: probe again), for
// the module cards, the dashboard and the module changes; any thread.
integrate::Env Environment(Daemon& d, bool force) KELBO_EXCLUDES(d.env_mu);
// Drops the cached probe, so the next Environment probes again.
void ForgetEnvironment(Daemon& d) KELBO_EXCLUDES(d.env_mu);

// Reloads the configuration: a file that fails to load or that the engine
// rejects leaves the old one running. The main loop alone calls it (its
// SIGHUP and the reloads asked through d.reloads), so that every part's
// Reload, and the restart of a server inside one, runs on that thread and
// never on a thread of the server it restarts.
Result<void> Reload(Daemon& d) KELBO_EXCLUDES(d.reload_mu);

// From any thread but the main loop (the "reload" word, the module changes,
// the setup wizard): asks the main loop for a reload and waits for its
// result, up to ReloadQueue::kWait; fails at once while the daemon stops.
// A record without a queue (no main loop runs) reloads on the caller's
// thread.
// Callers may hold the module host's mod_mu and cfg_mu, which the main
// loop's reload never takes.
Result<void> AskReload(Daemon& d);

}  // namespace kelbo::daemon
