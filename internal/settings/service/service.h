// Service: the shape of every part of the daemon: the long-running ones
// (the web inputs, the log watchers, the control socket, ...) and those
// that only serve control words or a member of the status.
//
// The daemon owns its services and registers each once, in start order.
// It drives all of them from one thread: Start once at start-up, Reload
// after each accepted configuration change, Stop once at teardown, in the
// reverse of the start order. These three are never called at the same
// time. Routes is asked once, when the service is registered. The handlers
// of the routes and Status may be called from any thread at any time, also
// concurrently with each other and with Start, Reload and Stop; a service
// that offers them makes them safe for that.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"
#include "control/handler.h"
#include "control/route.h"
#include "errs/error.h"

namespace kelbo::service {

// One member of the status reply: its key and its value; a member without
// a value is written as null.
struct StatusMember {
  std::string_view key;
  control::Value value;
};
using StatusMembers = std::vector<StatusMember>;

class Service {
 public:
  virtual ~Service() = default;

  // A short name for logs and errors ("web", "control").
  virtual std::string_view Name() const = 0;

  // Starts with the configuration in force. An error, already worded for
  // the operator ("http socket: ..."), ends the daemon's start-up; Stop is
  // called all the same, so a half-started service must tolerate it.
  [[nodiscard]] virtual Result<void> Start(const config::Config&) { return Ok(); }

  // Puts a new validated configuration into force. Called under the
  // daemon's reload lock once the engine has accepted it, so it cannot
  // fail: a service logs its own problems and keeps running.
  virtual void Reload(const config::Config&) {}

  // Ends what the service runs and waits for it. Safe to repeat.
  virtual void Stop() {}

  // The control words this service serves, bound to it; none by default.
  // Every word is served by one service only.
  virtual std::vector<control::Route> Routes() { return {}; }

  // Appends this service's members of the status reply, computed now from
  // the one configuration snapshot of the request; none by default.
  virtual void Status(const config::Config&, StatusMembers&) const {}
};

}  // namespace kelbo::service
