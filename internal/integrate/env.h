// The host environment as far as this build detects it: which web servers
// run and which of them the WAF would go into. Fuller detection (control
// panel, ModSecurity, other firewalls, the web servers' includes) comes
// with the module settings.
//
// Detect reads /proc afresh on every call and keeps no state; safe from any
// thread. The daemon reads the environment through its EnvCache
// (integrate/cache.h) instead.
#pragma once

#include <string>
#include <vector>

namespace kelbo::integrate {

struct Env {
  // Ids of the web servers found running, in the order apache, nginx,
  // litespeed.
  std::vector<std::string> running;
  // The server the WAF goes into: litespeed when it runs, else apache, else
  // nginx; empty when none runs.
  std::string waf_server;
  // Whether waf_server has the ModSecurity module ("da", "ne"), empty when
  // it cannot be told; only EnvCache fills it.
  std::string modsec;
};

// The web server id of a process command name ("httpd" and "apache2" are
// apache, "nginx" and "angie" nginx, "litespeed" and "lshttpd" litespeed),
// or "".
std::string WebServerOf(std::string_view comm);

// Scans the processes under proc_root.
Env Detect(const std::string& proc_root = "/proc");

}  // namespace kelbo::integrate
