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
// Lock order: mod_mu before cfg_mu before reload_mu; the engine's and the
// services' own locks come after all of them.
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
#include "daemon/neighbours.h"
#include "daystats/store.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "errs/error.h"
#include "fw/switch.h"
#include "logwatch/watchers.h"
#include "logx/log.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "webin/inputs.h"

namespace kelbo::guard {
class Guard;
}
namespace kelbo::integrate {
class EnvCache;
}

namespace kelbo::daemon {

struct Daemon;

// The daemon's side of one control command.
using CommandFn = Result<control::Value> (*)(Daemon& d, const control::Request& req);

// One control command as the dispatcher serves it; the command table of the
// executable declares them (with the command line's side of each word).
struct Route {
  std::string_view word;
  // Serves every word that begins with `word` ("waf_", "update_").
  bool prefix = false;
  // Changes state: logged when the WHM plug-in sent it.
  bool changes = false;
  CommandFn handle = nullptr;
};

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
  WafManager* waf = nullptr;
  Panel* panel = nullptr;
  Updater* updater = nullptr;
  MasterLink* master = nullptr;
  integrate::EnvCache* env = nullptr;  // the host environment; its lock comes last and takes none

  // The current validated configuration; readers take one snapshot.
  std::atomic<std::shared_ptr<const config::Config>> cfg;

  // The control words the dispatcher serves.
  std::vector<Route> routes;

  // The long-running parts in start order; teardown stops them in reverse
  // and a reload passes each the new configuration in this order.
  std::vector<service::Service*> services;

  // Cancels the background tasks; triggered at teardown after the services
  // have stopped and before the engine stops.
  std::stop_source tasks;

  sync::Mutex mod_mu KELBO_ACQUIRED_BEFORE(cfg_mu);     // serialises module changes
  sync::Mutex cfg_mu KELBO_ACQUIRED_BEFORE(reload_mu);  // serialises edits of the configuration file
  sync::Mutex reload_mu;                                // serialises reloads

  timex::Time started;
  std::atomic<int64_t> last_reload_ok_ns{0};  // Unix ns; 0 until one

  std::shared_ptr<const config::Config> Config() const { return cfg.load(); }
};

// `kelbo daemon [--debug]` serving the control words of `routes`: returns
// an error only when start-up fails; after a stop by SIGTERM or SIGINT it
// returns success.
Result<void> RunDaemon(const std::string& cfg_path, bool debug, std::vector<Route> routes);

// Reloads the configuration (SIGHUP, the "reload" command): a file that
// fails to load or that the engine rejects leaves the old one running.
// Callers never hold another daemon lock taken after reload_mu.
Result<void> Reload(Daemon& d) KELBO_EXCLUDES(d.reload_mu);

}  // namespace kelbo::daemon
