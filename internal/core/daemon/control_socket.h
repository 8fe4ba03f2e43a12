// ControlSocket: the daemon's control socket as one of its services. It
// serves the dispatcher (HandleSocket) on `control_socket` from Start until
// Stop; Stop returns once no command handler runs any more, each running
// command having had its reply.
//
// A new socket path takes effect only at the next start, so Reload keeps the
// socket as it is.
#pragma once

#include <memory>
#include <string_view>

#include "control/server.h"
#include "service/service.h"

namespace kelbo::daemon {

struct Daemon;

class ControlSocket : public service::Service {
 public:
  // d must outlive the service.
  explicit ControlSocket(Daemon& d) : d_(d) {}
  ~ControlSocket() override { Stop(); }

  std::string_view Name() const override { return "control"; }
  // "control socket: ..." when the socket cannot be served.
  Result<void> Start(const config::Config& cfg) override;
  void Reload(const config::Config&) override {}
  void Stop() override;

 private:
  Daemon& d_;
  std::unique_ptr<control::Listener> listener_;
};

}  // namespace kelbo::daemon
