// One ModSecurity line of a web server's error log, as the WAF reads it.
//
// ParseLine is a pure function over one line; its patterns are compiled
// once. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipx/addr.h"
#include "jsonw/writer.h"

namespace kelbo::waf {

// One rule match. Its JSON (the "waf_events" reply) leaves every member but
// "id" out when empty.
struct Hit {
  int64_t ID = 0;  // never 0 in an accepted line
  std::string Msg;
  std::string Severity;  // as written in the line
  std::string Data;
  std::string Target;  // the matched variable when the client controls it (ARGS:comment)
  std::vector<std::string> Tags;  // at most 12
  friend bool operator==(const Hit&, const Hit&) = default;
};
void ToJson(jsonw::Writer& w, const Hit& h);

// What one accepted line says. Every text is a copy, never a view into the
// line, and capped (see ParseLine).
struct LogLine {
  std::string Engine;    // "apache", "nginx" or "litespeed": the dialect that matched
  // An IPv4-mapped address is stored as IPv4. Invalid where an nginx line
  // names two different clients in the members nginx writes after the
  // message (the request's own text can hold one): counted, never banned.
  ipx::Addr Client;
  // nginx's connection number (the "*N" before the message); 0 elsewhere.
  // A request's lines share it with the unique id.
  int64_t Conn = 0;
  std::string UniqueID;  // empty when the line has none
  std::string Host;      // lower case
  std::string URI;
  std::string Method;  // nginx lines only
  bool Blocked = false;  // the message begins "Access denied"
  int Status = 0;        // of a refused request; 0 when not found
  int Phase = 0;         // of a refused request; 0 when not found
  int64_t Score = 0;     // anomaly score; 0 when not found
  waf::Hit Hit;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Reads one error-log line of Apache with mod_security2, nginx with
// ModSecurity v3 or LiteSpeed. Returns true and fills *out for an accepted
// line; false, with *out reset to an empty record, for any other (no
// dialect, prefix not matched, bad client address or port, no rule id, a
// rule's execution error such as a PCRE limit, which is no match).
// A line is never partly accepted.
//
// Caps in bytes, each cut back to a UTF-8 character boundary and followed
// by "…": Msg 200, each tag 80, URI 1000, Data 300, Host 255, UniqueID 64,
// Target 120.
bool ParseLine(std::string_view line, LogLine* out);

}  // namespace kelbo::waf
