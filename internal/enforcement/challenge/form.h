// The request-reading rules of the challenge server: which requests are
// page loads, where a solved check returns to, and the verification form.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelbo::challenge {

// The request headers the page-load test reads; absent is nullopt.
struct NavHeaders {
  std::optional<std::string_view> sec_fetch_mode;
  std::optional<std::string_view> sec_fetch_dest;
  std::optional<std::string_view> accept;
  bool requested_with = false;  // "X-Requested-With" present
};

// Whether the request is a page load (and so gets the page, not a 503).
bool Navigation(const NavHeaders& h);

// The path a solved check may send the browser to, else "/": not empty, at
// most 2000 bytes, "/" but not "//" first, not the verification address, no
// control character, DEL or backslash, and a plain path (valid escapes).
std::string SafeReturn(std::string_view path);

// The path and query of a Referer naming the request's own host (ignoring
// case, port included), made safe; else "/".
std::string RefererPath(std::string_view referer, std::string_view host);

// The host of a Host header without its port.
std::string_view HostOnly(std::string_view host);

// An URL-encoded form: the first value of every name; pairs with a bad
// escape are skipped.
std::map<std::string, std::string> ParseForm(std::string_view body);

// The page's attempt number after a failed answer with field a: a decimal
// integer (0 when it is not one) held to 0..100, plus one.
int64_t NextAttempt(std::string_view a);

inline constexpr std::string_view kVerifyPath = "/__kelbo/verify";

}  // namespace kelbo::challenge
