// The panel's requests and answers as its handlers see them, and the
// pieces the panel and the WHM plug-in share: security headers, language
// and theme, the static files, forms and the JSON bridge to the daemon.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "control/handler.h"
#include "ipx/addr.h"

namespace kelbo::webui {

// Runs one allowed control command for a logged-in user.
using UserHandler = std::function<Result<control::Value>(const std::string& user, const control::Request& req)>;

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string target;  // as sent
  std::string path;    // target before "?"
  std::string query;   // after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ipx::Addr client;  // the connection's peer; forwarding headers are never read
  bool keep_alive = false;

  // The first value of a header (names without regard to case).
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first cookie of that name, or empty.
  std::string CookieValue(std::string_view name) const;
  // The first value of a query parameter (decoded, see FormPairs), or
  // empty.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0: not set yet
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep = true;
  void keep_alive(bool k) { keep = k; }
  // Replaces every earlier value.
  void Set(std::string_view name, std::string value);
};

Request FromBeast(boost::beast::http::request<boost::beast::http::string_body>&& r, const ipx::Addr& client);
// head: the length of the body is sent, not the body.
boost::beast::http::response<boost::beast::http::string_body> ToBeast(Response&& r, bool head);

// Content type "text/plain; charset=utf-8", nosniff, text and a newline.
Response PlainText(boost::beast::http::status status, std::string_view text);
// 303 to location.
Response Redirect(std::string_view location);
// {"ok":false,"error":text}, never cached.
Response JsonError(boost::beast::http::status status, std::string_view text);
// {"ok":true,"data":...} (data left out when there is none), status 200.
Response JsonOk(const control::Value& data);
// {"ok":true,"data":<raw JSON>}.
Response JsonOkRaw(std::string_view data);

// The panel's security headers; whm: framing by the same origin allowed.
void SecurityHeaders(Response& r, bool whm);

// "sr" or "en": the kelbo_lang cookie, else Accept-Language.
std::string LangOf(const Request& req);
// Language and theme ("dark", or "light" by its cookie).
std::pair<std::string, std::string> Prefs(const Request& req);
// With a non-empty `lang` in the query: the cookie set and a 303 to the
// path without the query.
std::optional<Response> SetLang(const Request& req);

// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip") or
// "*" with a weight above 0, and gzip not refused by name ("gzip;q=0").
bool AcceptsGzip(std::string_view accept_encoding);

// One static file of the built-in folder; ".html" and other unlisted
// extensions and ".." are never served. base: the WHM plug-in's URL for
// the style sheet's font links. gzip: the client takes it (AcceptsGzip);
// a file built in compressed too is then sent so, and every such file
// answers with "Vary: Accept-Encoding".
Response ServeAsset(std::string_view name, bool immutable, std::string_view base, bool gzip = false);

// The page templates' links. base is the WHM plug-in's URL, empty in the
// panel. A static file: base?a=name&v=version; in the panel
// /assets/name?v=version, fonts without the version (the style sheet names
// them so).
std::string AssetURL(std::string_view base, std::string_view version, std::string_view name);
// A link of the application by name: "api" (a command's name follows),
// "setup", anything else the panel's home page. In WHM the API link
// carries the CSRF token.
std::string AppURL(std::string_view base, std::string_view csrf, std::string_view name);
// The first character (one code point) of text, "?" when it is empty: the
// user's avatar letter. A byte that starts no valid UTF-8 character gives
// U+FFFD.
std::string Initial(std::string_view text);

// The pairs of application/x-www-form-urlencoded text (a query or a form
// body) in their order, duplicates kept, names and values decoded ("+" is
// a space). A part without "=" has the empty value; an empty part ("&&")
// is left out. None at all for text that is no such encoding: a "%"
// without two hexadecimal digits, a byte that has to be escaped, or a name
// or value that decodes to a NUL.
std::optional<std::vector<std::pair<std::string, std::string>>> FormPairs(std::string_view text);

// An application/x-www-form-urlencoded body, the first value of each key
// (FormPairs; empty for text that is none).
std::map<std::string, std::string, std::less<>> ParseForm(std::string_view body);
std::string_view FormValue(const std::map<std::string, std::string, std::less<>>& form, std::string_view key);

// The JSON bridge: CSRF, the allow list, the body as a Request with `cmd`,
// `by` (empty: the handler marks the actor), `client` and `lang` set here,
// the handler's answer. Runs the handler on the calling thread.
Response RunAPI(const Request& req, std::string_view cmd, const std::string& user, std::string_view csrf,
                const std::string& client, const UserHandler& handler);

}  // namespace kelbo::webui
