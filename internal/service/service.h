// Service: the shape of every long-running part of the daemon (the web
// inputs, the control socket, and each part that joins them later).
//
// The daemon owns its services and drives all of them from one thread, in
// one order: Start once at start-up, Reload after each accepted
// configuration change, Stop once at teardown, in the reverse of the start
// order. These three are never called at the same time; whatever a service
// offers other threads (its status, its commands) it documents itself.
#pragma once

#include <string_view>

#include "config/config.h"
#include "errs/error.h"

namespace kelbo::service {

class Service {
 public:
  virtual ~Service() = default;

  // A short name for logs and errors ("web", "control").
  virtual std::string_view Name() const = 0;

  // Starts with the configuration in force. An error, already worded for
  // the operator ("http socket: ..."), ends the daemon's start-up; Stop is
  // called all the same, so a half-started service must tolerate it.
  [[nodiscard]] virtual Result<void> Start(const config::Config& cfg) = 0;

  // Puts a new validated configuration into force. Called under the
  // daemon's reload lock once the engine has accepted it, so it cannot
  // fail: a service logs its own problems and keeps running.
  virtual void Reload(const config::Config& cfg) = 0;

  // Ends what the service runs and waits for it. Safe to repeat.
  virtual void Stop() = 0;
};

}  // namespace kelbo::service
