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

#include <span>
#include <string>
#include <string_view>

#include "control/handler.h"
#include "control/message.h"
#include "daemon/daemon.h"
#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::daemon {

// Runs one command through d.routes (an exact word first, then a prefix):
// its reply value (or none), or the refusal or failure; "nepoznata komanda
// %q" for a word no route serves.
Result<control::Value> Handle(Daemon& d, const control::Request& req);

// The row of `rows` that serves cmd: an exact word first, then a prefix;
// rows without a handler serve nothing. Null when none does. For the
// daemon's routes and the command table alike.
template <typename Row>
const Row* FindServing(std::span<const Row> rows, std::string_view cmd) {
  for (const Row& r : rows) {
    if (r.handle != nullptr && !r.prefix && r.word == cmd) return &r;
  }
  for (const Row& r : rows) {
    if (r.handle != nullptr && r.prefix && cmd.starts_with(r.word)) return &r;
  }
  return nullptr;
}

// The route that serves cmd, or null.
const Route* FindRoute(const Daemon& d, std::string_view cmd);

// The handlers of the control words, for the command table. Each reads the
// fields of the request it needs and refuses bad ones with the text the
// requester sees; those that need the engine refuse while it is absent.
Result<control::Value> ListCmd(Daemon& d, const control::Request& req);       // "list"
Result<control::Value> CheckCmd(Daemon& d, const control::Request& req);      // "check"
Result<control::Value> AllowCmd(Daemon& d, const control::Request& req);      // "allow"
Result<control::Value> BlockCmd(Daemon& d, const control::Request& req);      // "block": self-lockout check
Result<control::Value> GreyCmd(Daemon& d, const control::Request& req);       // "grey"
Result<control::Value> UnallowCmd(Daemon& d, const control::Request& req);    // "unallow"
Result<control::Value> UnblockCmd(Daemon& d, const control::Request& req);    // "unblock"
Result<control::Value> AllowListCmd(Daemon& d, const control::Request& req);  // "allowlist"
Result<control::Value> StatusCmd(Daemon& d, const control::Request& req);     // "status"
Result<control::Value> ReloadCmd(Daemon& d, const control::Request& req);     // "reload"
Result<control::Value> StatsCmd(Daemon& d, const control::Request& req);      // "stats"
// The "waf_" words: refused while the WAF is off, otherwise not built yet.
Result<control::Value> WafCmd(Daemon& d, const control::Request& req);
// The "update_" words: not built yet.
Result<control::Value> UpdateCmd(Daemon& d, const control::Request& req);
// A word of a part this build does not run: says so.
Result<control::Value> NotBuiltCmd(Daemon& d, const control::Request& req);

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
