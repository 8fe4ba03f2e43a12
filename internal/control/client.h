// The client's end of the control socket: one request, one reply, under a
// time-out chosen by the command.
//
// Stateless functions; any thread may call them. Each call blocks its
// caller for at most 3 s of connecting plus the time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "control/message.h"
#include "errs/error.h"

namespace kelbo::control {

// The time-out for a command word: 20 minutes for "reload", "module_set",
// "setup_apply" and the "waf_" commands other than "waf_status",
// "waf_rules" and "waf_events"; 3 minutes for the "update_" commands;
// 30 s for every other word.
std::chrono::milliseconds TimeoutFor(std::string_view cmd);

// One exchange with the daemon at `path`, waiting at most `timeout` after
// connecting. Gives the bytes of the reply's `data` (empty when there was
// none), or:
//  - "daemon nije dostupan na <path> (da li radi `systemctl status
//    kelbo`?): <cause>" when connecting fails or takes over 3 s;
//  - "daemon ne odgovara (30s); stanje: systemctl status kelbo" when the
//    time-out passes before the whole reply came;
//  - the daemon's own `error` text, exactly, for a refused command;
//  - the socket's or the reader's error, unchanged, for other failures
//    (the daemon closing without a reply).
Result<std::string> CallTimeout(const std::string& path, std::chrono::milliseconds timeout,
                                const Request& request);

// CallTimeout with TimeoutFor(request.cmd).
Result<std::string> Call(const std::string& path, const Request& request);

}  // namespace kelbo::control
