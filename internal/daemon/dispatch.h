// The control-command dispatcher: the one place where a control request
// becomes an action of the daemon. The control socket calls HandleSocket
// for every request; the web panel calls Handle in process.
//
// Subjects are checked and dangerous requests refused here, before anything
// reaches the engine; every refusal is an error whose text the requester
// receives unchanged, and nothing is changed or logged for it. Commands of
// parts this build does not run answer with a refusal that says so.
//
// Handle and HandleSocket may be called from many threads at once; they
// hold no lock of their own and read the configuration once per request.
#pragma once

#include <string>

#include "control/handler.h"
#include "control/message.h"
#include "daemon/daemon.h"
#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::daemon {

// Runs one command: its reply value (or none), or the refusal or failure.
Result<control::Value> Handle(Daemon& d, const control::Request& req);

// Handle for the control socket: after a successful changing command sent
// by the WHM plug-in ("whm/" in `by`) it logs INFO "WHM: akcija".
Result<control::Value> HandleSocket(Daemon& d, const control::Request& req);

// HandleSocket bound to d, for control::Serve; d must outlive the listener.
control::Handler SocketHandler(Daemon& d);

// Refuses a prefix wider than /8 (IPv4) or /20 (IPv6):
// "10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)".
Result<void> NotTooWide(const ipx::Prefix& p);

// Who asks: `by` ("web/NAME", "whm/NAME"), or "cli" when it is empty.
std::string Actor(const control::Request& req);

}  // namespace kelbo::daemon
