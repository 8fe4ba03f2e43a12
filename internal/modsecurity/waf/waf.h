// The web application firewall's view of the host: the version of the
// OWASP Core Rule Set in a directory, the web server that runs ModSecurity
// (its include, commands, processes and error log) and the probes of what
// stands in the firewall's way (Imunify360, other rule sets, a missing
// module, the server's own rule engine setting).
//
// Every function here looks at the host afresh and keeps no state, except
// Imunify, whose answer is kept process-wide for 10 minutes. All are safe
// from any thread. Detection and probes never fail: what cannot be read or
// run gives the "not found" answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "errs/error.h"
#include "jsonw/encode.h"

namespace kelbo::waf {

// The web server the firewall configures.
struct Server {
  // "apache", "nginx" or "litespeed"; the requested kind when none of
  // these was chosen.
  std::string kind;
  std::vector<std::string> test;    // configuration test, program first
  std::vector<std::string> reload;  // reload, program first
  // The server's snippet that includes the generated file; empty when none.
  std::string include;
  // The snippet loads the file's ".new" copy under -D KELBO_WAF_TEST.
  bool staged = false;
  // Process names that show the server runs (never written out).
  std::vector<std::string> procs;
  // DetectServer finds at most one; WAFServer adds the sites' own.
  std::vector<std::string> error_logs;
};
BOOST_DESCRIBE_STRUCT(Server, (), (kind, test, reload, include, staged, error_logs))
KELBO_JSON_OMIT_EMPTY(Server, test, reload, include, staged, error_logs)

// How one command ended. `error` is empty when it ran and exited with 0;
// otherwise it says why not ("izlazni status 1", "pokretanje X: ...").
struct Ran {
  std::string out;
  int status = -1;  // the exit status; -1 when it did not exit by itself
  std::string error;
  bool ok() const { return error.empty(); }
};

// Runs a command (program first, never empty) and waits for it. Must be
// safe to call from the calling thread while its caller holds locks.
using Runner = std::function<Ran(const std::vector<std::string>& argv)>;

// The last n lines of a command's output: the whole output trimmed of
// white space, split at line feeds, joined with " | ".
std::string lastLines(std::string_view output, size_t n);

// The web servers' commands: no shell, standard output and standard error
// together, killed with their process group after 300 s.
Ran runCmd(const std::vector<std::string>& argv);
// The package queries: standard output only, killed after 10 s.
Ran runOutput(const std::vector<std::string>& argv);

// Where detection looks. The default is the real host; tests put fixture
// trees behind `root` (joined in front of every host path) and `proc`.
struct Host {
  std::string root;
  std::string proc = "/proc";
  // The package queries of Imunify; empty: runOutput.
  Runner run_output;
};

// The known servers that run (proc::RunningServers over host.root and
// host.proc: told by the root-only program a process runs, never by its
// name); none when the process table cannot be read.
std::vector<std::string> ProcessNames(const Host& host = {});
// Whether one of procs equals or begins with one of names.
bool AnyRunning(const std::vector<std::string>& names, const std::vector<std::string>& procs);
// AnyRunning over ProcessNames: whether a server whose name equals or
// begins with one of names runs. An unreadable process table gives false.
bool Running(const std::vector<std::string>& names, const Host& host = {});

// The first of the service names with a unit file NAME.service in
// /etc/systemd/system, /usr/lib/systemd/system or /lib/systemd/system (in
// that order), or "".
std::string unit(const std::vector<std::string>& names, const Host& host = {});
// The first path that exists, or "".
std::string firstExisting(const std::vector<std::string>& paths, const Host& host = {});

// The server for a requested kind ("", "auto", "apache", "nginx",
// "litespeed"), the generated configuration's path and the include
// setting (may be empty). Command words are the host's own paths, never
// joined under host.root. The reload is `systemctl reload UNIT` only while
// systemd runs the host (/run/systemd/system is a directory) and the unit
// file is there; otherwise the server's own tool (apachectl graceful,
// nginx -s reload, lswsctrl restart).
Server DetectServer(std::string_view kind, const std::string& config_file, const std::string& include_file,
                    const Host& host = {});

// The server of a configuration: DetectServer of waf.server,
// waf.config_file and waf.include_file, with waf.test_command,
// waf.reload_command and waf.error_logs replacing the detected ones where
// they are set. Without waf.error_logs, the existing SiteErrorLogs follow
// the detected log, kMaxErrorLogs in all.
Server WAFServer(const config::Config& cfg, const Host& host = {});

inline constexpr size_t kMaxErrorLogs = 64;

// The error logs the server's own configuration names, in the order it
// names them, each once: for "nginx" every error_log (main, http, server
// block, location) in nginx.conf and the files it includes; for "apache"
// and "litespeed" every ErrorLog (a virtual host's too) in Apache's main
// file (Debian's, Red Hat's or cPanel's) and what it includes, ${NAME}
// taken from Debian's envvars. Relative paths start at the server's root
// directory; piped, syslog and standard-error logs are left out. The
// files are read under host.root; what cannot be read is skipped.
std::vector<std::string> SiteErrorLogs(std::string_view kind, const Host& host = {});

// Imunify360 or only ImunifyAV installed (never both).
struct ImunifyFlags {
  bool imunify360 = false;
  bool av = false;
};
// The answer, detected at most once per 10 minutes for the whole process;
// concurrent callers wait for the one that detects.
ImunifyFlags Imunify();
// The detection itself, for Imunify and its tests.
ImunifyFlags detectImunify(const Host& host);

// Serbian sentences about what would run beside the generated rules;
// empty when nothing conflicts.
std::vector<std::string> Conflicts(const Host& host = {});

// Whether the server has mod_security2 loaded ("da", "ne"), or "" when it
// cannot be told: only Apache and LiteSpeed whose test command ends in
// "-t", probed with that word replaced by "-M". run empty: runCmd.
std::string ModuleLoaded(const Runner& run, const Server& server);

// The SecRuleEngine value the server's own ModSecurity configuration sets
// last, as written, and the file it came from; both empty when none sets
// it. For "nginx" what nginx loads: its modsecurity_rules texts and the
// files of its modsecurity_rules_file directives (with their includes, one
// level) in nginx.conf and conf.d; for the others Apache's main files and
// the ModSecurity files of Debian, RHEL and cPanel. `own`, the generated
// file, is never read.
struct RuleEngine {
  std::string value;
  std::string file;
};
RuleEngine ServerRuleEngine(const Host& host = {}, std::string_view kind = "", const std::string& own = "");

// Whether the server's own SecRuleEngine value (any case; empty when the
// server sets none, which the generated file then sets On) lets the WAF's
// engine ("block" or "detect") act: Off never does, DetectionOnly does not
// block.
bool EngineActs(std::string_view server, std::string_view engine);

// The x.y.z after "OWASP CRS ver." in dir's crs-setup.conf.example, when
// the directory also holds rules/REQUEST-949-BLOCKING-EVALUATION.conf.
// Errors: "CRS nije pronađen u DIR: ...", "DIR: nepoznata verzija CRS-a",
// "CRS u DIR je nepotpun: ...".
Result<std::string> CRSVersion(const std::string& dir);

}  // namespace kelbo::waf
