// Test support for the tests that switch the real web servers through the
// real daemon: the test runs itself again as root inside private mount,
// network and PID namespaces, where tmpfs lies over /etc/apache2,
// /etc/nginx and /etc/modsecurity with the test's own layouts (Debian's
// Apache with mod_security2, a plain nginx with ModSecurity v3), the
// fixture CRS is written, and a systemctl stand-in first on PATH turns
// "reload apache2" and "reload nginx" into the signal of the test's server.
// The PID namespace makes the process table the test's own, so the
// daemon's detection of running servers sees only the test's.
//
// For one test thread.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errs/error.h"
#include "testkit/crs.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::testweb {

inline constexpr const char* kNginxModSecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
// Rule 942100 of the fixture CRS scores it; 949110 denies.
inline constexpr const char* kSqli = "/index.html?id=1%20union%20select%20password";
inline constexpr int kApachePort = 8080;
inline constexpr int kNginxPort = 8081;

inline bool InServerNamespaces() { return std::getenv("KELBO_SERVERS_NS_CHILD") != nullptr; }

// Why the real-server tests cannot run here, or "".
inline std::string WhyNotServers() {
  if (std::string why = WhyNot(true, true); !why.empty()) return why;
  if (access("/usr/sbin/apachectl", X_OK) != 0) return "apachectl is not installed (the apache2 package)";
  for (const char* m : {"mod_security2.so", "mod_unique_id.so"}) {
    if (access((std::string(kApacheModules) + "/" + m).c_str(), R_OK) != 0) {
      return std::string("Apache module missing: ") + m + " (libapache2-mod-security2)";
    }
  }
  if (access(kNginxModSecurity, R_OK) != 0) return "ModSecurity v3 for nginx is not installed";
  if (access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed";
  for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
    if (!std::filesystem::is_directory(d)) return std::string("no ") + d + " to lay a tmpfs over";
  }
  // Outside the tmpfs: the WAF's conflict check would find it every time.
  if (std::filesystem::exists("/usr/share/modsecurity-crs/owasp-crs.load")) return "the host has a CRS package of its own";
  if (std::system("unshare -m -n -p -f --mount-proc true >/dev/null 2>&1") != 0) {
    return "unshare of mount, network and PID namespaces does not work here";
  }
  return "";
}

// The current test again inside the namespaces; its output is the
// failure's text.
inline void RunInServerNamespaces() {
  const testkit::Rerun run =
      testkit::RerunInNamespaces("KELBO_SERVERS_NS_CHILD", {"-m", "-n", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

// As the first process of its PID namespace the test adopts every orphan
// (the daemonised Apache among them) and nothing would reap them: a stopped
// server would stay a zombie that still answers kill(pid, 0). So the first
// process only reaps, and the test goes on in its child; the namespace ends
// with the first process, taking whatever still runs with it.
inline void ReapAsFirstProcess() {
  if (::getpid() != 1) return;
  std::fflush(nullptr);
  const pid_t test = ::fork();
  if (test < 0) ADD_FAILURE() << "fork: " << errno;
  if (test <= 0) return;
  for (;;) {
    int status = 0;
    const pid_t p = ::wait(&status);
    if (p == test) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    if (p < 0 && errno == ECHILD) ::_exit(1);
  }
}

// At the top of a test: skips where the servers are missing, runs the test
// in the namespaces, and returns in the outer process.
#define KELBO_IN_SERVER_NAMESPACES()                                      \
  do {                                                                    \
    if (!::kelbo::testweb::InServerNamespaces()) {                        \
      if (std::string why = ::kelbo::testweb::WhyNotServers(); !why.empty()) { \
        GTEST_SKIP() << why;                                              \
      }                                                                   \
      ::kelbo::testweb::RunInServerNamespaces();                          \
      return;                                                             \
    }                                                                     \
    ::kelbo::testweb::ReapAsFirstProcess();                               \
  } while (0)

// The status code of one request to 127.0.0.1:port; 0 when none came.
inline int Status(int port, const std::string& target) {
  const int fd = Connect({.host = "127.0.0.1", .port = port});
  if (fd < 0) return 0;
  const std::string req = Request("GET", target, "shop.test", {"Connection: close"});
  std::string buf;
  int status = 0;
  if (SendAll(fd, req)) {
    char tmp[4096];
    for (ssize_t n; buf.find("\r\n") == std::string::npos && (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) {
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (buf.starts_with("HTTP/1.1 ") && buf.size() > 12) status = std::atoi(buf.c_str() + 9);
  }
  ::close(fd);
  return status;
}

// The host inside the namespaces (see the top); made only there. Apache
// listens on kApachePort, nginx on kNginxPort, both on 127.0.0.1.
struct RealServers {
  ScratchDir dir{"kelbo-servers"};
  testkit::CRSTree crs;
  std::string Path(const std::string& p) const { return dir.path() + "/" + p; }
  std::string rules() const { return Path("waf/kelbo-modsec.conf"); }

  RealServers() {
    for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << d << ": " << errno;
    }
    // A host that systemd runs, as the stand-in below plays it: detection
    // then reloads through systemctl.
    testkit::PlaySystemdHost();
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
    crs = testkit::WriteCRS(Path("fixture"));
    std::filesystem::create_directories(Path("bin"));
    std::ofstream(Path("bin/systemctl")) << "#!/bin/sh\n"
                                         << "echo \"$*\" >> " << Path("systemctl.log") << "\n"
                                         << "case \"$*\" in\n"
                                         << "  'reload apache2') kill -USR1 $(cat " << Path("apache.pid") << ") ;;\n"
                                         << "  'reload nginx') kill -HUP $(cat " << Path("nginx.pid") << ") ;;\n"
                                         << "  *) exit 1 ;;\n"
                                         << "esac\n";
    namespace fs = std::filesystem;
    fs::permissions(Path("bin/systemctl"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ::setenv("PATH", (Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    fs::create_directories(Path("www"));
    std::ofstream(Path("www/index.html")) << "ok\n";
    fs::create_directories(Path("waf"));
    ApacheLayout();
    NginxLayout();
  }
  ~RealServers() {
    for (const char* pid : {"apache.pid", "nginx.pid"}) {
      const pid_t p = std::atoi(testbin::Slurp(Path(pid)).c_str());
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      testkit::WaitFor([&] { return ::kill(p, 0) != 0; });
    }
  }
  RealServers(const RealServers&) = delete;
  RealServers& operator=(const RealServers&) = delete;

  void ApacheLayout() {
    const std::string m = kApacheModules;
    std::filesystem::create_directories("/etc/apache2/conf-available");
    std::filesystem::create_directories("/etc/apache2/conf-enabled");
    for (const char* d : {"log", "run", "lock", "modsec-data"}) std::filesystem::create_directories(Path(d));
    std::ofstream("/etc/apache2/envvars") << "export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n"
                                          << "export APACHE_PID_FILE=" << Path("apache.pid") << "\n"
                                          << "export APACHE_RUN_DIR=" << Path("run") << "\n"
                                          << "export APACHE_LOCK_DIR=" << Path("lock") << "\n"
                                          << "export APACHE_LOG_DIR=" << Path("log") << "\nexport LANG=C\n";
    std::ofstream("/etc/apache2/apache2.conf")
        << "ServerName shop.test\nDefaultRuntimeDir " << Path("run") << "\nPidFile " << Path("apache.pid") << "\n"
        << "Mutex file:" << Path("lock") << " default\nErrorLog " << Path("log/error.log") << "\nLogLevel notice\n"
        << "Listen 127.0.0.1:" << kApachePort << "\n"
        << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
        << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
        << "LoadModule unique_id_module " << m << "/mod_unique_id.so\n"
        << "LoadModule security2_module " << m << "/mod_security2.so\n"
        << "User www-data\nGroup www-data\n"
        << "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
        << "DocumentRoot " << Path("www") << "\n<Directory />\n  Require all granted\n</Directory>\n"
        << "<IfModule security2_module>\n  SecRuleEngine On\n  SecDataDir " << Path("modsec-data")
        << "\n  SecAuditEngine Off\n</IfModule>\n"
        << "IncludeOptional conf-enabled/*.conf\n";
  }

  void NginxLayout() {
    std::filesystem::create_directories("/etc/nginx/conf.d");
    std::ofstream("/etc/nginx/nginx.conf")
        << "load_module " << kNginxModSecurity << ";\nuser www-data;\nworker_processes 1;\npid " << Path("nginx.pid")
        << ";\nerror_log " << Path("nginx-error.log") << ";\nevents {}\nhttp {\n"
        << "  client_body_temp_path " << Path("nb") << ";\n  proxy_temp_path " << Path("np") << ";\n"
        << "  fastcgi_temp_path " << Path("nf") << ";\n  uwsgi_temp_path " << Path("nu") << ";\n"
        << "  scgi_temp_path " << Path("ns") << ";\n  access_log " << Path("nginx-access.log") << ";\n"
        << "  modsecurity_rules 'SecRuleEngine On';\n"
        << "  include /etc/nginx/conf.d/*.conf;\n"
        << "  server { listen 127.0.0.1:" << kNginxPort << "; server_name shop.test; root " << Path("www")
        << "; }\n}\n";
  }

  Result<void> StartApache() {
    if (std::system("/usr/sbin/apachectl -k start") != 0) return Error("apachectl -k start");
    if (!testkit::WaitFor([] { return Status(kApachePort, "/index.html") == 200; })) {
      return Error("Apache ne odgovara: " + testbin::Slurp(Path("log/error.log")));
    }
    return Ok();
  }
  Result<void> StartNginx() {
    if (std::system("/usr/sbin/nginx -c /etc/nginx/nginx.conf") != 0) return Error("nginx se nije pokrenuo");
    if (!testkit::WaitFor([] { return Status(kNginxPort, "/index.html") == 200; })) {
      return Error("nginx ne odgovara: " + testbin::Slurp(Path("nginx-error.log")));
    }
    return Ok();
  }

  // The daemon's `waf` member for kind ("apache", "nginx", or "litespeed",
  // tested with Apache's program as LiteSpeed is and restarted through
  // /usr/local/lsws/bin/lswsctrl), off.
  std::string WafConfig(const std::string& kind) const {
    const std::vector<std::string> test =
        kind == "nginx" ? std::vector<std::string>{"/usr/sbin/nginx", "-t"}
                        : std::vector<std::string>{"/usr/sbin/apache2",         "-d", "/etc/apache2", "-f",
                                                   "/etc/apache2/apache2.conf", "-t"};
    const std::vector<std::string> reload =
        kind == "litespeed" ? std::vector<std::string>{"/usr/local/lsws/bin/lswsctrl", "restart"}
                            : std::vector<std::string>{"systemctl", "reload", kind == "nginx" ? "nginx" : "apache2"};
    const std::string log = kind == "nginx" ? Path("nginx-error.log") : Path("log/error.log");
    return "  \"waf\": {\"enabled\": false, \"engine\": \"block\", \"crs_dir\": \"" + crs.crs +
           "\", \"plugin_dir\": \"" + crs.plugins + "\", \"plugins\": [], \"server\": \"" + kind +
           "\", \"config_file\": \"" + rules() + "\", \"test_command\": " + JsonList(test) +
           ", \"reload_command\": " + JsonList(reload) + ", \"error_logs\": [\"" + log +
           "\"], \"ban\": {\"blocked\": 0, \"window\": \"10m\", \"action\": \"grey\", \"duration\": \"30m\"}},\n";
  }

  std::string SystemctlLog() const { return testbin::Slurp(Path("systemctl.log")); }
};

}  // namespace kelbo::testweb
