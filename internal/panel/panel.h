// The control panel as this build holds it: its outer shape only. It is
// given the one handler through which it reaches the daemon (the
// dispatcher, which marks every request "web/" before the user's name;
// the panel never sees the daemon itself), applies
// web.listen at start-up and after every accepted reload and closes at
// teardown. The panel's HTTPS server is not part of this build, so it
// serves nothing yet. Its failures are logged, never returned.
//
// Start, Reload and Stop come from the daemon's one thread.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "control/handler.h"
#include "control/message.h"
#include "service/service.h"

namespace kelbo::panel {

class Panel : public service::Service {
 public:
  // `daemon` is called for every request the panel makes of the daemon,
  // from the panel's own threads.
  explicit Panel(control::Handler daemon) : daemon_(std::move(daemon)) {}

  std::string_view Name() const override { return "panel"; }

  // One request of the panel's user `user` to the daemon, whatever origin
  // it claimed: its `by` is the user's name, which the daemon's handler
  // marks as the panel's.
  Result<control::Value> Ask(const std::string& user, control::Request req) const;

 private:
  control::Handler daemon_;
};

}  // namespace kelbo::panel
