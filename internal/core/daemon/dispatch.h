// The control-command dispatcher: the one place where a control request
// becomes an action of the daemon. The control socket calls HandleSocket
// for every request; every other front-end (the panel, the WHM plug-in)
// gets a control::Handler from the daemon, never the daemon itself.
//
// Handle and HandleSocket may be called from many threads at once; they
// hold no lock of their own.
#pragma once

#include <string>

#include "control/handler.h"
#include "control/message.h"
#include "daemon/daemon.h"
#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::daemon {

// Runs one command through the route of the registry that serves its word
// (an exact word first, then a prefix): its reply value (or none), or the
// refusal or failure; "nepoznata komanda %q" for a word no route serves.
Result<control::Value> Handle(Daemon& d, const control::Request& req);

// Handle for the control socket: after a successful changing command sent
// by the WHM plug-in ("whm/" in `by`) it logs INFO "WHM: akcija".
Result<control::Value> HandleSocket(Daemon& d, const control::Request& req);

// HandleSocket bound to d, for control::Serve; d must outlive the listener.
control::Handler SocketHandler(Daemon& d);

// Handle bound to d for a front-end in process: every request's `by` (the
// front-end's user) is marked with `origin` before it ("web/" for the
// panel). d must outlive the handler.
control::Handler OriginHandler(Daemon& d, std::string origin);

// Refuses a prefix wider than /8 (IPv4) or /20 (IPv6):
// "10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)".
Result<void> NotTooWide(const ipx::Prefix& p);

using control::Actor;

}  // namespace kelbo::daemon
