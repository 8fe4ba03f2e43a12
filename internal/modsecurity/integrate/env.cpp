/*
 * Describes the host from marker files and process names, then adds the answer of a slower
 * ModSecurity probe. Environment drives the sequence: DetectQuick builds a new Env on each call,
 * ModSecLoaded runs only when the kept answer no longer serves, and Finish joins the two. Finish
 * has to follow DetectQuick because it picks its blockers from waf_server and panel_id. The
 * probe's answer lives with the caller, so System itself holds nothing between calls.
 */
#include "integrate/env.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "files/files.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::integrate {
namespace {

constexpr std::chrono::seconds kProbeKept{600};

}  // namespace

bool System::Exists(const std::string& path) const {
  struct stat st;
  return ::stat((root + path).c_str(), &st) == 0;
}

// A missing, unreadable or empty file gives "", so callers cannot tell these apart; a panel
// version that cannot be read leaves just the panel's name.
std::string System::ReadFirst(const std::string& path) const {
  std::ifstream in(root + path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(strs::Trim(line));
}

waf::Ran System::Run(const std::vector<std::string>& words) const { return run ? run(words) : waf::runCmd(words); }

bool System::Running(const std::vector<std::string>& names) const {
  return running ? running(names) : waf::Running(names, {.root = root, .proc = proc_root});
}

// An override counts as a whole or not at all: without a test, its reload is ignored too, and
// nothing is merged with the detected commands.
Commands System::CommandsFor(const std::string& kind) const {
  if (auto it = commands.find(kind); it != commands.end() && !it->second.test.empty()) return it->second;
  waf::Server s = waf::DetectServer(kind, "", "", {.root = root, .proc = proc_root});
  return {.test = std::move(s.test), .reload = std::move(s.reload), .procs = std::move(s.procs)};
}

std::vector<std::string> System::ConnectedInputs() const {
  std::vector<std::string> out;
  if (Exists("/etc/apache2/conf.d/kelbo.conf") || Exists("/etc/httpd/conf.d/kelbo.conf") ||
      Exists("/etc/apache2/conf-enabled/kelbo.conf")) {
    out.emplace_back("apache");
  }
  // nginx counts as connected only with both halves: this file and a server part, from either of
  // the two places below.
  if (Exists("/etc/nginx/conf.d/kelbo.conf")) {
    // The hand-included file stays after a disconnect, emptied to a
    // marker line: only one that still logs counts.
    bool server_part = Exists("/etc/nginx/conf.d/server-includes/kelbo.conf");
    if (!server_part) {
      Result<std::string> text = files::Read(root + "/etc/nginx/kelbo-server.conf");
      // A failed read counts as no server part.
      server_part = text && text->find("access_log") != std::string::npos;
    }
    if (server_part) out.emplace_back("nginx");
  }
  return out;
}

Env System::DetectQuick() const {
  Env env;
  {
    std::ifstream in(root + "/etc/os-release");
    std::string line;
    while (in && std::getline(in, line)) {
      // An overlong line ends the search and leaves os empty.
      if (line.size() > 64 * 1024) break;
      if (line.starts_with("PRETTY_NAME=")) {
        // 12 is the length of "PRETTY_NAME=", so PRETTY_NAME="AlmaLinux 9.3" becomes AlmaLinux
        // 9.3.
        env.os = std::string(strs::TrimChars(std::string_view(line).substr(12), "\""));
        break;
      }
    }
  }

  if (Exists("/usr/local/cpanel/version")) {
    env.panel_id = "cpanel";
    env.panel = std::string(strs::Trim("cPanel " + ReadFirst("/usr/local/cpanel/version")));
  } else if (Exists("/usr/local/psa/version")) {
    env.panel_id = "plesk";
    std::string v = ReadFirst("/usr/local/psa/version");
    // Keeps the text before the first blank; with no blank, find gives npos and the whole line
    // stays.
    v = v.substr(0, v.find(' '));
    env.panel = std::string(strs::Trim("Plesk " + v));
  } else if (Exists("/usr/local/directadmin/directadmin")) {
    env.panel_id = "directadmin";
    env.panel = "DirectAdmin";
  } else if (Exists("/usr/local/mgr5")) {
    env.panel_id = "ispmanager";
    env.panel = "ISPmanager";
  }

  // One look at the process table for every check below.
  const std::vector<std::string> procs =
      running ? std::vector<std::string>{} : waf::ProcessNames({.root = root, .proc = proc_root});
  // With the hook set, procs is left empty and the hook answers each question instead.
  auto runs = [&](const std::vector<std::string>& names) {
    return running ? running(names) : waf::AnyRunning(names, procs);
  };
  const bool litespeed = runs({"litespeed", "lshttpd", "openlitespeed"});
  const bool apache = runs({"httpd", "apache2"});
  const bool nginx = runs({"nginx"});
  if (apache) env.running.emplace_back("apache");
  if (nginx) env.running.emplace_back("nginx");
  if (litespeed) env.running.emplace_back("litespeed");
  // The two orders differ on purpose of use: with Apache and nginx both running, input is "nginx"
  // while waf_server is "apache".
  env.input = litespeed ? "litespeed" : nginx ? "nginx" : apache ? "apache" : "";
  env.waf_server = litespeed ? "litespeed" : apache ? "apache" : nginx ? "nginx" : "";
  env.nginx_proxy = apache && nginx;
  env.nginx_manual = nginx && !Exists("/etc/nginx/conf.d/server-includes");

  env.connected = ConnectedInputs();
  env.domlogs = Exists("/usr/local/apache/domlogs");
  env.csf = Exists("/etc/csf/csf.conf");
  env.firewalld = runs({"firewalld"});
  if (root.empty()) {
    const waf::ImunifyFlags im = waf::Imunify();
    env.imunify = im.imunify360;
    env.imunify_av = im.av;
  }
  // The conf-available file alone is not loaded: only its enabled link is.
  env.waf_included = Exists("/etc/apache2/conf.d/modsec_kelbo.conf") ||
                     Exists("/etc/httpd/conf.d/modsec_kelbo.conf") ||
                     Exists("/etc/apache2/conf-enabled/kelbo-modsec.conf") ||
                     Exists("/etc/nginx/conf.d/kelbo-modsec.conf");
  return env;
}

void System::Finish(Env& env, const std::string& modsec) const {
  env.modsec = modsec;
  // Cleared first, so a repeated call on the same Env does not pile up blockers.
  env.waf_blockers.clear();
  if (root.empty()) env.waf_blockers = waf::Conflicts();
  if (env.waf_server.empty()) {
    env.waf_blockers.emplace_back(std::string(msg::kNijedanWebServerNe));
    return;
  }
  // Only a definite "ne" adds a blocker; "" (cannot tell) adds none.
  if (modsec != "ne") return;
  // The server is checked before the panel, so nginx on a cPanel host gets the nginx message, not
  // the EasyApache one.
  if (env.waf_server == "nginx") {
    env.waf_blockers.emplace_back(
        std::string(msg::kNginxNemaModSecurityV3));
  } else if (env.panel_id == "cpanel") {
    env.waf_blockers.emplace_back(
        "ModSecurity modul nije učitan: WHM » EasyApache 4 » mod_security2 (ili dnf install ea-apache24-mod_security2)");
  } else if (Exists("/etc/httpd/conf.d")) {
    env.waf_blockers.emplace_back("ModSecurity modul nije učitan: dnf install mod_security && systemctl reload httpd");
  } else {
    env.waf_blockers.emplace_back(
        "ModSecurity modul nije učitan: apt-get install libapache2-mod-security2 && a2enmod security2 && systemctl "
        "reload apache2");
  }
}

std::string System::ModSecLoaded(const std::string& kind) const {
  if (kind == "nginx") {
    // The fixed program, not a configured test command: -T dumps the
    // whole configuration with its load_module lines.
    const waf::Ran r = Run({"/usr/sbin/nginx", "-T"});
    // A failed dump says nothing about the module, hence "" and not "ne".
    if (!r.ok()) return "";
    return r.out.find("ngx_http_modsecurity_module") != std::string::npos ? "da" : "ne";
  }
  if (kind == "apache" || kind == "litespeed") {
    // Going through Run keeps an injected runner in charge, and CommandsFor lets a configured test
    // command replace the detected one.
    return waf::ModuleLoaded([this](const std::vector<std::string>& w) { return Run(w); },
                             {.kind = kind, .test = CommandsFor(kind).test});
  }
  return "";
}

System SystemFor(const config::Config& cfg) {
  System s;
  if (cfg.waf.server != "auto" && !cfg.waf.test_command.empty()) {
    // procs stays empty, so a configured reload does not depend on a running process.
    s.commands[cfg.waf.server] = {.test = cfg.waf.test_command, .reload = cfg.waf.reload_command};
  }
  return s;
}

Env Environment(const System& sys, bool force, timex::Time now, Env* cached, timex::Time* at) {
  Env env = sys.DetectQuick();
  const std::chrono::nanoseconds age = now.Sub(*at);
  // An age of exactly 600 s is still fresh, 601 s is stale.
  const bool stale = force || at->IsZero() || age > kProbeKept || age < std::chrono::nanoseconds::zero();
  if (stale || cached->waf_server != env.waf_server) {
    // Whatever comes back is kept, "" included, so an undecided probe is not repeated on every
    // call.
    cached->modsec = sys.ModSecLoaded(env.waf_server);
    cached->waf_server = env.waf_server;
    *at = now;
  }
  // Runs on cached answers too, since env is new each time and its blockers are still empty.
  sys.Finish(env, cached->modsec);
  return env;
}

}  // namespace kelbo::integrate
