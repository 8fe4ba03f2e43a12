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
#include <optional>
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
KELBO_JSON_NULL_WHEN_EMPTY(Env, running, connected)

// One include file of a write (System::WriteFiles): the caller sets path
// and link; the write records the rest for its undo.
struct File {
  std::string path;
  // Empty, or a symbolic link that must point to the file (the "enabled"
  // entry of a Debian-style layout).
  std::string link;
  std::string old;        // the content before the write
  bool existed = false;   // the file existed before the write
  bool had_link = false;  // something stood at the link path before
  bool reached = false;   // the write got as far as this file
};

// One removed file (System::Remove).
struct Gone {
  std::string path;
  std::string data;  // the removed file's content
  std::string link;  // the target, when the path was a symbolic link
};

// The paths a removal took away and the error beside them: a failed
// reload leaves the removal in place, every other error undid it.
struct [[nodiscard]] Removed {
  std::vector<std::string> paths;
  std::optional<Error> error;
};

// What a connect or refresh wrote, or a disconnect reported, and the error
// beside it: a failed reload leaves the change in place, every other
// error undid it. manual and user only for nginx: the server-context file
// is the hand-included one; the worker user ("nobody" when not found).
struct [[nodiscard]] Connected {
  std::vector<std::string> paths;
  std::optional<Error> error;
  bool manual = false;
  std::string user;
};

// What nginx's WAF include needs of the host's configuration.
struct NginxWAF {
  // The http block already switches ModSecurity on: a second "modsecurity
  // on;" there is refused by nginx as a duplicate.
  bool modsecurity_on = false;
  // The error log the WAF reads: the connector writes each rule match at
  // level info, so the include logs the http block there at that level.
  // Empty: no error_log line.
  std::string error_log;
};

// The WAF include for a server kind and the generated rules path. Apache
// (and any other kind) loads the rules' ".new" copy instead of the rules
// when tested with -D KELBO_WAF_TEST; LiteSpeed and nginx have no staging.
std::string WAFInclude(const std::string& kind, const std::string& rules, const NginxWAF& nginx = {});

// Whether nginx's http block already holds "modsecurity on;": in the http
// block of root/etc/nginx/nginx.conf or at the top of a conf.d/*.conf file
// (which Debian's and cPanel's layouts include there), kelbo's own include
// aside.
bool NginxModSecurityOn(const std::string& root);

struct System {
  // Put in front of every file path read, written, tested or linked; empty
  // for the real host. When set, the Imunify detection and the WAF
  // conflicts (which look at the real host) are skipped.
  std::string root;
  // The command runner; empty: waf::runCmd (no shell, 300 s, standard
  // output and error together, the process group killed at the limit).
  waf::Runner run;
  // The process check; empty: waf::Running over proc_root, the servers'
  // programs looked for under root.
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

  // The web-server transactions. The callers serialise them (the module
  // lock, the WAF manager's apply lock); commands run in the calling thread.

  // The kind's configuration test. Errors: "nema komande za proveru
  // konfiguracije (KIND)", "WORDS ne prihvata konfiguraciju: LAST 3 LINES".
  Result<void> Test(const std::string& kind) const;
  // The kind's reload; false without error when it has no reload command or
  // has process names none of which runs (a stopped server is not started).
  // Error: "WORDS: LAST 3 LINES; izmena je upisana i ostaje, ...: učitaće je
  // komandom WORDS" (kServerNijeUcitaoIzmenu): the callers keep the change.
  Result<bool> Reload(const std::string& kind) const;
  // Writes each file in order (through FILE.kelbo-tmp, mode 0644, its
  // directory made with mode 0755) and its missing link, recording what an
  // undo needs. Stops at the first failure; the caller then calls Restore.
  Result<void> WriteFiles(std::vector<File>& files,
                          const std::function<std::string(const File&)>& content) const;
  // Undoes WriteFiles for the files it reached; errors are ignored.
  void Restore(const std::vector<File>& files) const;
  // Removes the paths that exist (a link as a link), in order; a failure
  // puts back what this call removed and is returned.
  Result<std::vector<Gone>> Remove(const std::vector<std::string>& paths) const;
  // Undoes Remove: links come back as links. Errors are ignored.
  void PutBack(const std::vector<Gone>& gone) const;
  // Where an Apache include of the base name goes: conf.d of cPanel, of
  // Red Hat, or Debian's conf-available with its conf-enabled link.
  Result<File> ApacheFiles(const std::string& base) const;

  // The request feeds (feeds.cpp). Program and configuration paths and
  // the socket path are refused before anything is written when they hold
  // a character that could split or break out of the directive.

  // Writes the Apache include (ApacheInclude) where ApacheFiles("kelbo")
  // says, tests and reloads; a refused test restores the earlier state.
  Connected ConnectApache(const std::string& program, const std::string& cfg_path) const;
  // ConnectApache, only when the include in place is byte for byte
  // OldApacheInclude of the same paths (and, in the Debian place, its
  // enabled link is there). Nothing done: no path, no error.
  Connected RefreshApache(const std::string& program, const std::string& cfg_path) const;
  // Removes the Apache include (the link before its file), tests and
  // reloads; a refused test puts it back ("...; include je vraćen").
  // Nothing there: no test, no reload.
  Removed DisconnectApache() const;
  // Writes the nginx http-context and server-context files with the
  // socket, tests, finds the worker user (nginx -T) and reloads.
  Connected ConnectNginx(const std::string& socket) const;
  // Removes the nginx files but for the hand-included one, which is
  // emptied to kNginxMarker ("... (ispražnjen)"); tests and reloads; a
  // refused test puts all back ("...; fajlovi su vraćeni").
  Removed DisconnectNginx() const;

  // Writes the WAF include for the kind (no test, no reload: the caller
  // applies the rules next) and returns its path. A rules path with a
  // blank, a quote, a backslash, ";" or a control character is refused
  // before anything is written.
  // For nginx the include leaves out "modsecurity on;" where the server's
  // http block has it (NginxModSecurityOn) and logs to error_log at level
  // info (NginxWAF); an error_log path that cannot stand in the directive
  // is refused too.
  Result<std::string> WriteWAFInclude(const std::string& kind, const std::string& rules,
                                      const std::string& error_log = "") const;
  // Removes the WAF include, tests the kind (Apache when empty) and
  // reloads; a refused test puts it back ("...; include je vraćen"),
  // except for LiteSpeed.
  Removed RemoveWAF(const std::string& kind) const;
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
