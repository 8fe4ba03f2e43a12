// The panel as a WHM plug-in: the same pages, static files and JSON API
// without a server of its own. WHM has signed the user in and runs one CGI
// program per request (kelbo whm-cgi), so there is no login, no session
// and no cookie but the language; the CSRF token is derived from WHM's own
// session token. Everything is routed by query parameters of the plug-in's
// one URL: `a` a static file, `api` a command (POST), `ui` a page.
//
// Thread safety: the handler may be called from any thread; it calls the
// options' Handler on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "webui/http.h"

namespace kelbo::webui {

struct WHMOptions {
  std::string user;     // WHM's user name; the caller passes "root" when WHM gives none
  std::string client;   // the client's address as WHM reports it
  std::string key;      // the plug-in's secret (32 random bytes or more, whm.key)
  std::string session;  // WHM's session token of this login
  std::string base;     // the plug-in's URL; empty: "index.cgi"
  UserHandler handler;  // one command to the daemon
  std::function<bool()> setup_done;  // empty counts as finished
  std::string version;
  std::string hostname;
};

// The plug-in's CSRF token: the lower-case hexadecimal HMAC-SHA256, keyed
// with key, of a fixed 9-byte label, a zero byte, the session token, a zero
// byte and the user name. The same for every request of one WHM login.
std::string WHMToken(std::string_view key, std::string_view session, std::string_view user);

using WHMServe = std::function<Response(const Request&)>;

// Parses the page templates (their error is returned) and gives the
// plug-in's handler.
[[nodiscard]] Result<WHMServe> WHMHandler(WHMOptions opts);

}  // namespace kelbo::webui
