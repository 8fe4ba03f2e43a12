// kelbo whm-cgi: the panel inside WHM. WHM runs the program as a CGI
// program, as root, once per request, with the user it has signed in
// (REMOTE_USER), the client's address and its session token
// (cp_security_token); the answer goes to standard output. Commands reach
// the running daemon over the control socket, marked "whm/" and the user.
// The plug-in trusts WHM's login: it must be registered for root only.
//
// Called from the command line's one thread.
#pragma once

#include <cstdio>
#include <string>

#include "control/handler.h"
#include "errs/error.h"
#include "webui/http.h"

namespace kelbo::webcmd {

// Answers the one CGI request of the process's environment and standard
// input on out. Failures before serving (not root, a configuration that
// does not load, no key) are the answer itself, 403 or 500 with a text
// beginning "kelbo: ", and no error; what is returned is an error of
// writing the answer.
[[nodiscard]] Result<void> WhmCGI(const std::string& cfg_path, FILE* in, FILE* out);

// The plug-in's key, whm.key in state_dir: its content when it holds 32
// bytes or more, else 32 new random bytes written there (0600, the
// directory made 0700).
[[nodiscard]] Result<std::string> WhmKey(const std::string& state_dir);

// The plug-in's way to the daemon at socket: for grey, allow and block the
// reason becomes "whm/<user>: <reason>" ("whm/<user>" when blank), the
// actor "whm/<user>"; the reply's data is passed on as it came.
webui::UserHandler WhmBridge(std::string socket);

}  // namespace kelbo::webcmd
