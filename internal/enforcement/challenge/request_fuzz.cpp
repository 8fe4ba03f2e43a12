// Fuzz target: one request to the challenge server as a client sends it,
// read with the server's own parser and limits, then through every rule the
// handler applies to it: page load or not, return path, Referer, Host, the
// verification form, the attempt number and the token check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "challenge/form.h"
#include "challenge/token.h"

namespace http = boost::beast::http;
using namespace kelbo;

namespace {

std::optional<std::string_view> Field(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const challenge::Tokens tokens;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16384);
  parser.body_limit(4096);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  const http::request<http::string_body>& req = parser.get();

  challenge::NavHeaders nav{.sec_fetch_mode = Field(req, "Sec-Fetch-Mode"),
                            .sec_fetch_dest = Field(req, "Sec-Fetch-Dest"),
                            .accept = Field(req, "Accept"),
                            .requested_with = Field(req, "X-Requested-With").has_value()};
  (void)challenge::Navigation(nav);
  const std::string_view target(req.target().data(), req.target().size());
  (void)challenge::SafeReturn(target);
  const std::string_view host = Field(req, "Host").value_or("");
  (void)challenge::HostOnly(host);
  (void)challenge::RefererPath(Field(req, "Referer").value_or(""), host);

  const std::map<std::string, std::string> form = challenge::ParseForm(req.body());
  auto get = [&form](const char* k) -> std::string {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  (void)challenge::SafeReturn(get("r"));
  (void)challenge::NextAttempt(get("a"));
  const std::string t = get("t");
  (void)tokens.Check("192.0.2.1", t, 1'800'000'000);
  (void)challenge::MacPart(t);
  (void)challenge::TokenExpiry(t, 1'800'000'000);
  return 0;
}
