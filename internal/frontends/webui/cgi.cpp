#include "webui/cgi.h"

#include <charconv>
#include <cstring>

#include <boost/beast/http.hpp>

#include "ipx/addr.h"

namespace kelbo::webui {

namespace http = boost::beast::http;

CGIEnv EnvironmentOf(char** envp) {
  CGIEnv out;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    out.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

Request FromCGI(const CGIEnv& env, const std::function<std::string(size_t)>& read, size_t max_body) {
  Request req;
  std::string script;
  size_t length = 0;
  for (const auto& [k, v] : env) {
    if (k == "REQUEST_METHOD") {
      req.method = http::string_to_verb(v);
    } else if (k == "QUERY_STRING") {
      req.query = v;
    } else if (k == "SCRIPT_NAME") {
      script = v;
    } else if (k == "CONTENT_TYPE") {
      if (!v.empty()) req.headers.emplace_back("Content-Type", v);
    } else if (k == "CONTENT_LENGTH") {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) length = n;
    } else if (k == "REMOTE_ADDR") {
      if (auto a = ipx::ParseAddr(v)) req.client = a->Unmap();
    } else if (k.starts_with("HTTP_") && k.size() > 5) {
      // HTTP_X_CSRF_TOKEN: X-Csrf-Token.
      std::string name;
      bool start = true;
      for (char c : std::string_view(k).substr(5)) {
        if (c == '_') {
          name += '-';
          start = true;
          continue;
        }
        name += start ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        start = false;
      }
      req.headers.emplace_back(std::move(name), v);
    }
  }
  req.path = script;
  req.target = req.query.empty() ? script : script + "?" + req.query;
  if (length > 0) req.body = read(std::min(length, max_body + 1));
  return req;
}

std::string ToCGI(const Response& r, bool head) {
  const unsigned status = static_cast<unsigned>(r.status == 0 ? 200 : r.status);
  std::string out = "Status: " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

}  // namespace kelbo::webui
