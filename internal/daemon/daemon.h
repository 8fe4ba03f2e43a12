// The daemon: the one record of a running `kelbo daemon`, its start-up,
// main loop and teardown.
//
// The record is made once by RunDaemon and lives until the process ends.
// Handles are set during start-up and never change afterwards; only `cfg`
// (swapped whole by a reload) and `last_reload_ok` change later. Every
// daemon-side component keeps a pointer back to it. Handles of subsystems
// that are not part of this build are null, and every user of the record
// must tolerate that.
//
// Lock order: mod_mu before cfg_mu before reload_mu before rule_mu before
// mu; env_mu is taken on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "errs/error.h"
#include "fw/switch.h"
#include "logx/log.h"
#include "timex/time.h"
#include "webin/inputs.h"

namespace kelbo::daemon {

struct Daemon {
  std::string cfg_path;
  logx::Logger* log = nullptr;
  fw::Switch* fwsw = nullptr;          // the engine's backend
  engine::Engine* eng = nullptr;
  engine::EventLog* events = nullptr;
  webin::WebInputs* web = nullptr;

  // The current validated configuration; readers take one snapshot.
  std::atomic<std::shared_ptr<const config::Config>> cfg;

  std::mutex reload_mu;  // serialises reloads
  std::mutex cfg_mu;     // serialises edits of the configuration file
  std::mutex mod_mu;     // serialises module changes
  std::mutex rule_mu;    // rule counters and holders during a reload
  std::mutex mu;         // watchers and carried counters

  // Rule hits of processors replaced by reloads, so totals run from start:
  // "http/" + rule name. Keys are never removed. Under mu.
  std::map<std::string, uint64_t> rule_carry;

  timex::Time started;
  std::atomic<int64_t> last_reload_ok_ns{0};  // Unix ns; 0 until one

  std::shared_ptr<const config::Config> Config() const { return cfg.load(); }
};

// `kelbo daemon [--debug]`: returns an error only when start-up fails;
// after a stop by SIGTERM or SIGINT it returns success.
Result<void> RunDaemon(const std::string& cfg_path, bool debug);

// Reloads the configuration (SIGHUP, the "reload" command): a file that
// fails to load or that the engine rejects leaves the old one running.
Result<void> Reload(Daemon& d);

// Adds the hit counts of the current HTTP rule processor to rule_carry.
// The caller holds rule_mu.
void CarryRuleStatsLocked(Daemon& d);

// One systemd notification ("READY=1", "STOPPING=1") to NOTIFY_SOCKET; a
// missing or unreachable socket is ignored.
void SdNotify(const std::string& state);

}  // namespace kelbo::daemon
