/*
 * Works out which web server a host runs and how to test it, reload it and find its error log.
 * DetectServer looks for an include that names the rules file, settles the kind from that include
 * or from running and installed programs, and derives the commands from the kind; WAFServer then
 * lays the configured values over the result. Paths are probed below host.root but returned
 * without it, so that they read as the host itself names them. The command runners and the probes
 * for processes, units and files can also be called on their own.
 */
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "files/files.h"
#include "proc/run.h"
#include "proc/servers.h"
#include "strs/strs.h"
#include "waf/waf.h"

namespace kelbo::waf {
namespace {

// One of the two marks of a staged include; the other is the rules file's path with ".new" added.
constexpr std::string_view kStageDefine = "KELBO_WAF_TEST";

// stat follows links, so a dangling link counts as absent, while a directory counts as present.
bool Exists(const Host& host, const std::string& path) {
  struct stat st;
  return ::stat((host.root + path).c_str(), &st) == 0;
}

// A run that gives no outcome leaves only the error set. A command that ran and failed keeps its
// output and exit code beside the error, so a caller can still tell one exit code from another.
Ran RunWith(const std::vector<std::string>& argv, std::chrono::seconds limit, bool combined) {
  Ran r;
  Result<proc::Outcome> o = proc::Run(argv, {.timeout = limit, .combined = combined});
  if (!o) {
    r.error = o.error().message();
    return r;
  }
  r.out = std::move(o->out);
  r.status = o->exit_code;
  if (!o->ok()) r.error = o->Failure(limit).message();
  return r;
}

struct KindTable {
  std::vector<std::string> procs;
  std::vector<std::string> logs;
};

// The order of the logs matters, since DetectServer takes the first that exists. An unknown kind
// gets empty lists.
KindTable TableOf(std::string_view kind) {
  if (kind == "apache") {
    return {{"httpd", "apache2"},
            {"/etc/apache2/logs/error_log", "/usr/local/apache/logs/error_log", "/var/log/httpd/error_log",
             "/var/log/apache2/error.log"}};
  }
  if (kind == "litespeed") return {{"litespeed", "lshttpd"}, {"/usr/local/lsws/logs/error.log"}};
  if (kind == "nginx") return {{"nginx"}, {"/var/log/nginx/error.log"}};
  return {};
}

std::vector<std::string> ApacheTest(const Host& host, const std::string& apachectl) {
  if (Exists(host, "/usr/sbin/httpd")) return {"/usr/sbin/httpd", "-t"};
  if (!apachectl.empty()) return {apachectl, "-t"};
  return {};
}

std::vector<std::string> SystemctlReload(const std::string& unit_name) {
  return {"systemctl", "reload", unit_name};
}

// systemd runs this host (its own test, sd_booted): a unit file alone is
// no proof, a container or a host under another init has them too, and
// there systemctl fails while the server's own tool works.
bool SystemdRuns(const Host& host) {
  struct stat st;
  // lstat does not follow a link, so a link in this place fails the directory test, as a plain
  // file does.
  return ::lstat((host.root + "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Joins the last n lines into one: "a\nb\nc" with n = 2 gives "b | c". Blank output or n = 0 gives
// an empty string.
std::string lastLines(std::string_view output, size_t n) {
  const std::string_view all = strs::Trim(output);
  if (all.empty()) return "";
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    const size_t nl = all.find('\n', at);
    lines.push_back(all.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping: two lines with n = 5 start at 0.
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

Ran runCmd(const std::vector<std::string>& argv) { return RunWith(argv, std::chrono::seconds(300), true); }

Ran runOutput(const std::vector<std::string>& argv) { return RunWith(argv, std::chrono::seconds(10), false); }

std::vector<std::string> ProcessNames(const Host& host) {
  return proc::RunningServers({.root = host.root, .proc = host.proc});
}

// Matches by prefix: the name "httpd" finds a process "httpd-worker", but "nginx" does not find
// "xnginx".
bool AnyRunning(const std::vector<std::string>& names, const std::vector<std::string>& procs) {
  for (const std::string& p : procs) {
    for (const std::string& n : names) {
      if (p.starts_with(n)) return true;
    }
  }
  return false;
}

bool Running(const std::vector<std::string>& names, const Host& host) { return AnyRunning(names, ProcessNames(host)); }

// The order of names outranks that of directories: for {"httpd", "apache2"} an httpd unit in /lib
// wins over an apache2 unit in /etc. The name comes back without ".service".
std::string unit(const std::vector<std::string>& names, const Host& host) {
  for (const std::string& n : names) {
    for (const char* dir : {"/etc/systemd/system/", "/usr/lib/systemd/system/", "/lib/systemd/system/"}) {
      if (Exists(host, dir + n + ".service")) return n;
    }
  }
  return "";
}

std::string firstExisting(const std::vector<std::string>& paths, const Host& host) {
  for (const std::string& p : paths) {
    if (Exists(host, p)) return p;
  }
  return "";
}

Server DetectServer(std::string_view kind, const std::string& config_file, const std::string& include_file,
                    const Host& host) {
  Server s;
  // A configured include replaces the whole list, so the usual places are not searched beside it.
  const std::vector<std::string> candidates =
      !include_file.empty() ? std::vector<std::string>{include_file}
                            : std::vector<std::string>{"/etc/apache2/conf.d/modsec_kelbo.conf",
                                                       "/etc/httpd/conf.d/modsec_kelbo.conf",
                                                       "/etc/apache2/conf-enabled/kelbo-modsec.conf",
                                                       "/etc/nginx/conf.d/kelbo-modsec.conf",
                                                       "/usr/local/lsws/conf/kelbo-modsec.conf"};
  for (const std::string& c : candidates) {
    Result<std::string> text = files::Read(host.root + c);
    // An unreadable candidate is passed over like one that does not name the file. An empty
    // config_file is found in any text, so then the first readable candidate is taken.
    if (!text || text->find(config_file) == std::string::npos) continue;
    s.include = c;
    s.staged = text->find(kStageDefine) != std::string::npos && text->find(config_file + ".new") != std::string::npos;
    break;
  }

  s.kind = std::string(kind);
  if (kind.empty() || kind == "auto") {
    const bool apache = !firstExisting({"/usr/sbin/apachectl", "/usr/sbin/httpd", "/usr/sbin/apache2"}, host).empty();
    const bool nginx = Exists(host, "/usr/sbin/nginx");
    // An include under /etc/nginx settles the kind before any process is looked at.
    if (s.include.starts_with("/etc/nginx/")) {
      s.kind = "nginx";
    } else {
      // A server that runs before one that is only installed, in the order
      // the WAF switch chooses among running servers: the switch, the
      // include it writes and the log it names work on the same server as
      // the daemon, also before the include is there.
      const std::vector<std::string> procs = ProcessNames(host);
      // lswsctrl must exist as well, because the reload falls back to it. LiteSpeed has no branch
      // for being installed without running.
      if (AnyRunning({"litespeed", "lshttpd"}, procs) && Exists(host, "/usr/local/lsws/bin/lswsctrl")) {
        s.kind = "litespeed";
      } else if (apache && AnyRunning({"httpd", "apache2"}, procs)) {
        s.kind = "apache";
      } else if (nginx && AnyRunning({"nginx"}, procs)) {
        s.kind = "nginx";
      } else if (apache) {
        s.kind = "apache";
      } else if (nginx) {
        // With no match at all the kind stays as it was passed in, and the branches below then set
        // no commands.
        s.kind = "nginx";
      }
    }
  }

  const std::string apachectl = firstExisting({"/usr/sbin/apachectl", "/usr/sbin/apache2ctl"}, host);
  const bool systemd = SystemdRuns(host);
  const auto unit_of = [&](const std::vector<std::string>& names) {
    // Without systemd the name is empty, which sends each branch below to the server's own tool.
    return systemd ? unit(names, host) : std::string();
  };
  if (s.kind == "apache") {
    s.test = ApacheTest(host, apachectl);
    if (std::string u = unit_of({"httpd", "apache2"}); !u.empty()) {
      s.reload = SystemctlReload(u);
    } else if (!apachectl.empty()) {
      s.reload = {apachectl, "graceful"};
    }
  } else if (s.kind == "litespeed") {
    s.test = ApacheTest(host, apachectl);
    if (std::string u = unit_of({"lsws", "lshttpd"}); !u.empty()) {
      s.reload = SystemctlReload(u);
    } else {
      s.reload = {"/usr/local/lsws/bin/lswsctrl", "restart"};
    }
  } else if (s.kind == "nginx") {
    s.test = {"/usr/sbin/nginx", "-t"};
    if (std::string u = unit_of({"nginx"}); !u.empty()) {
      s.reload = SystemctlReload(u);
    } else {
      s.reload = {"/usr/sbin/nginx", "-s", "reload"};
    }
  }
  KindTable t = TableOf(s.kind);
  s.procs = std::move(t.procs);
  // Only the first existing log of the kind is taken.
  if (std::string log = firstExisting(t.logs, host); !log.empty()) s.error_logs = {log};
  // Only Apache honours the test define.
  if (s.kind != "apache") s.staged = false;
  return s;
}

Server WAFServer(const config::Config& cfg, const Host& host) {
  Server s = DetectServer(cfg.waf.server, cfg.waf.config_file, cfg.waf.include_file, host);
  if (!cfg.waf.test_command.empty()) s.test = cfg.waf.test_command;
  if (!cfg.waf.reload_command.empty()) s.reload = cfg.waf.reload_command;
  // Configured logs replace the detected one as they stand; the ownership test below is not
  // applied to them.
  if (!cfg.waf.error_logs.empty()) {
    s.error_logs = cfg.waf.error_logs;
    return s;
  }
  // The sites' own logs too, the server's first: a site with a log of its
  // own writes its requests' ModSecurity lines there. Only those root alone
  // may write: a log in a site's folder is its user's to forge.
  for (const std::string& log : SiteErrorLogs(s.kind, host)) {
    // The server's own log counts towards the limit too.
    if (s.error_logs.size() >= kMaxErrorLogs) break;
    // The duplicate test comes first, so a log already listed is not opened again.
    if (std::find(s.error_logs.begin(), s.error_logs.end(), log) == s.error_logs.end() &&
        files::OpenRootLog(host.root + log)) {
      s.error_logs.push_back(log);
    }
  }
  return s;
}

}  // namespace kelbo::waf
