// Parsers of the three textual forms in which web requests reach kelbo, and
// the path normalisation that the HTTP rules rely on:
//
//   native record   time TAB peer TAB client TAB vhost TAB method TAB path
//                   TAB status [TAB user-agent [TAB query]]
//                   (Apache through logpipe; nginx inside a syslog message)
//   syslog framing  <PRI>timestamp kelbo: <native record>
//   combined        client ident user [time] "request" status size
//                   "referer" "user-agent", optionally behind "vhost:port "
//
// Pure functions without state or locks; safe from any thread. They count
// nothing: bad lines are the caller's to count. Field bytes are kept as
// written (invalid UTF-8 included); only NormalizePath decodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpin/request.h"
#include "timex/time.h"

namespace kelbo::httpin {

// A native-stream line beginning with "#" is a control line, not a request.
// This one, followed by a decimal count and a LF, reports request lines the
// sender dropped.
inline constexpr std::string_view kDropsPrefix = "#drops\t";

// Reads one native record (7 to 9 TAB-separated fields; the line is split at
// its first eight TABs only, and trailing CR and LF bytes are removed from
// the last field present). The path is taken as written, neither decoded nor
// normalised; one leading "?" of the query is removed. Returns false for a
// bad line (fewer than seven fields, or a connection address that does not
// parse), leaving *req empty. Every field of *req is assigned, so one Request
// can be reused across calls.
bool Parse(std::string_view line, Request* req);

// The payload of one datagram of the nginx socket: a text that is empty or
// does not begin with "<" is not framed and is returned whole; otherwise the
// text after the first " kelbo: ". nullopt when a framed message lacks it.
// The result points into `datagram`.
std::optional<std::string_view> StripSyslog(std::string_view datagram);

// The request time of an access-log line: the instant, and the UTC offset
// the line was written with (seconds east of UTC).
struct LogTime {
  timex::Time time;
  int offset_seconds = 0;

  friend bool operator==(const LogTime&, const LogTime&) = default;
};

// Reads one combined or vhost_combined access-log line. For a vhost_combined
// line Vhost is the first token without its ":port"; Peer and Client are
// both the line's client address; URI is NormalizePath of the request
// target and Query the target's part after its first "?". The request
// text's escapes are not decoded. Returns false for a bad line, leaving *req
// empty and *time zero.
bool ParseCombined(std::string_view line, Request* req, LogTime* time);

// The path of a request target as the HTTP rules see it: the query cut off,
// the scheme and authority of an absolute "http://" or "https://" target
// dropped, percent-escapes decoded (all of them, or none when any "%" is not
// followed by two hex digits) and, for a path beginning with "/", repeated
// slashes and "." and ".." segments cleaned lexically, keeping a trailing
// slash. A target that does not begin with "/" ("*", "host:443") is only
// cut and decoded.
std::string NormalizePath(std::string_view target);

// The path as a denial and a request record are compared. Both sides hold
// the path decoded once, without the query (ModSecurity's [uri], Apache's
// %U, NormalizePath of nginx's and the site logs' targets); the lexical
// cleaning of NormalizePath is applied again, since ModSecurity v3 logs
// the path uncleaned. The servers escape other bytes differently (\xHH in
// the logs, raw in ModSecurity v3), and v3 writes at most 200 bytes: the
// path is compared up to its first byte below 0x20 or above 0x7e, '\' or
// '"', and at most its first 200 bytes.
std::string DeniedPath(std::string_view path);

}  // namespace kelbo::httpin
