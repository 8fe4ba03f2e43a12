// The host as the web-server integration sees it: System (the files it
// reads and writes, the commands it runs, the processes it looks for) and
// Env, the detected environment (operating system, control panel, running
// web servers, the program's feeds and WAF include in them, ModSecurity,
// other guards of addresses).
//
// A System is a small value; its zero value is the real host. The daemon
// builds one per use (SystemFor) and never keeps it. Its operations keep
// no state and take no lock; they may run from any thread, but callers
// that change the web servers' files serialise themselves (the daemon's
// module lock, the WAF manager's apply lock).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "timex/time.h"
#include "waf/waf.h"

namespace kelbo::integrate {

// One web server's commands, replacing the detected ones for its kind.
struct Commands {
  std::vector<std::string> test;
  std::vector<std::string> reload;
  // When not empty, a reload runs only while one of these runs.
  std::vector<std::string> procs;
};

// The detected environment.
struct Env {
  std::string os;        // the pretty name from /etc/os-release
  std::string panel;     // the control panel with its version, as shown
  std::string panel_id;  // "cpanel", "plesk", "directadmin", "ispmanager" or ""
  // Running web servers, in the order apache, nginx, litespeed.
  std::vector<std::string> running;
  // The recommended request feed: litespeed, else nginx, else apache.
  std::string input;
  // Feeds installed in the web servers, apache before nginx.
  std::vector<std::string> connected;
  bool nginx_proxy = false;   // Apache and nginx both run
  bool nginx_manual = false;  // nginx runs without ea-nginx's server-includes
  // The server the WAF goes into: litespeed, else apache, else nginx.
  std::string waf_server;
  std::string modsec;  // "da", "ne" or "" (cannot tell)
  std::vector<std::string> waf_blockers;
  bool waf_included = false;
  bool imunify = false;
  bool imunify_av = false;
  bool csf = false;
  bool firewalld = false;
  bool domlogs = false;
};
BOOST_DESCRIBE_STRUCT(Env, (),
                      (os, panel, panel_id, running, input, connected, nginx_proxy, nginx_manual, waf_server, modsec,
                       waf_blockers, waf_included, imunify, imunify_av, csf, firewalld, domlogs))
KELBO_JSON_OMIT_EMPTY(Env, nginx_proxy, nginx_manual, waf_blockers)

struct System {
  // Put in front of every file path read, written, tested or linked; empty
  // for the real host. When set, the Imunify detection and the WAF
  // conflicts (which look at the real host) are skipped.
  std::string root;
  // The command runner; empty: waf::runCmd (no shell, 300 s, standard
  // output and error together, the process group killed at the limit).
  waf::Runner run;
  // The process check; empty: waf::Running over proc_root.
  std::function<bool(const std::vector<std::string>& names)> running;
  // Commands replacing the detected ones, by kind.
  std::map<std::string, Commands> commands;
  // The process table of the default check (a test seam).
  std::string proc_root = "/proc";

  // Primitives; paths are taken under root.
  bool Exists(const std::string& path) const;  // follows links
  std::string ReadFirst(const std::string& path) const;
  waf::Ran Run(const std::vector<std::string>& words) const;
  bool Running(const std::vector<std::string>& names) const;
  // The configured commands of the kind when its test is set, else the
  // test, reload and processes that DetectServer gives for the kind.
  Commands CommandsFor(const std::string& kind) const;

  // Everything but modsec and waf_blockers. Runs no command but the
  // Imunify detection's (cached 10 minutes).
  Env DetectQuick() const;
  // Sets modsec and fills waf_blockers.
  void Finish(Env& env, const std::string& modsec) const;
  // Whether the kind's server has its ModSecurity module: "da", "ne", "".
  std::string ModSecLoaded(const std::string& kind) const;
  // The request feeds installed: "apache", "nginx".
  std::vector<std::string> ConnectedInputs() const;
};

// The daemon's System: the real host, with the configured commands under
// waf.server when that is not "auto" and waf.test_command is set.
System SystemFor(const config::Config& cfg);

// The environment with the probe kept in *cached (its modsec and
// waf_server) and *at (zero: none). The probe runs again when force is
// set, none is kept, it is more than 600 s old (or the clock went back),
// or the WAF server changed. The caller holds the lock that guards the
// cache through the whole call, probe included (up to 5 minutes).
Env Environment(const System& sys, bool force, timex::Time now, Env* cached, timex::Time* at);

}  // namespace kelbo::integrate
