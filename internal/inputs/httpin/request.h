// Request: one web request as the web servers report it to kelbo.
//
// A plain value; copy it freely and use it from any thread.
#pragma once

#include <string>

#include "ipx/addr.h"

namespace kelbo::httpin {

struct Request {
  // The connection that reached the web server; for a request that came
  // through a proxy, the proxy. Invalid when the record's text did not parse.
  ipx::Addr Peer;
  // The client after the web server's own real-client resolution
  // (mod_remoteip, real_ip); equal to Peer where the record names none.
  ipx::Addr Client;
  std::string Vhost;   // site name as the server reports it; may be empty
  std::string Method;  // as written, no case change
  std::string URI;     // the path the HTTP rules see
  std::string Query;   // without its leading "?"; empty when none
  int Status = 0;      // 0 when absent or not a decimal number
  std::string UA;      // User-Agent; empty when absent or "-"

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace kelbo::httpin
