// The client's end of the control socket: one request, one reply, under a
// time-out chosen by the command (the command table holds each word's).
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

// How long a client waits for a reply unless its command says otherwise.
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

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

// CallTimeout with kDefaultTimeout; a command that may run longer passes
// its own time-out to CallTimeout.
Result<std::string> Call(const std::string& path, const Request& request);

}  // namespace kelbo::control
