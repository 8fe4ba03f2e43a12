/*
 * Serves the dispatcher on the configured control socket; listener_ is set only when that
 * succeeds, so Stop after a failed Start does nothing.
 */
#include "daemon/control_socket.h"

#include "daemon/daemon.h"
#include "daemon/dispatch.h"

namespace kelbo::daemon {

Result<void> ControlSocket::Start(const config::Config& cfg) {
  Result<std::unique_ptr<control::Listener>> l = control::Serve(cfg.control_socket, SocketHandler(d_), *d_.log);
  if (!l) return Fail(errs::Wrap("control socket", l.error()));
  listener_ = std::move(*l);
  return Ok();
}

void ControlSocket::Stop() {
  if (listener_) listener_->Close();
}

}  // namespace kelbo::daemon
