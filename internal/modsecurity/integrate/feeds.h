// The texts of the request-feed includes: Apache's piped global log into
// `kelbo logpipe`, nginx's syslog access logs to the daemon's socket. The
// transactions that write them are System's (env.h).
#pragma once

#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::integrate {

// The Apache include: a nine-field LogFormat and the GlobalLog that pipes
// it into PROGRAM [-c CFG_PATH] logpipe; "-c" only for a path other than
// the default one.
std::string ApacheInclude(const std::string& program, const std::string& cfg_path);
// The earlier eight-field form (no query string), which a refresh replaces.
std::string OldApacheInclude(const std::string& program, const std::string& cfg_path);

// nginx's http-context and server-context texts sending to unix:SOCKET.
std::string NginxHTTPInclude(const std::string& socket);
std::string NginxServerInclude(const std::string& socket);
// The one line a disconnected hand-included server file keeps.
inline constexpr std::string_view kNginxMarker =
    "# kelbo je isključen; ovaj fajl ostaje jer ga server blokovi uključuju.\n";

// Refuses a path that cannot stand in a web server's directive: a blank,
// a quote, a backslash, ";", ",", "{", "}", "#" or a control character.
// what names it for the operator ("putanja programa").
Result<void> CheckDirectivePath(std::string_view what, const std::string& path);

// The running program's path with links resolved; the unresolved path
// when resolving fails; "/usr/local/kelbo/kelbo" when it cannot be found.
std::string ExeFile();

}  // namespace kelbo::integrate
