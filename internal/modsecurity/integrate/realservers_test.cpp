// The WAF include and the staged apply on the real Apache 2.4 with
// mod_security2, driven through Debian's apachectl, and the real nginx with
// ModSecurity v3. Each test runs
// itself again inside private mount and network namespaces (unshare, as
// root), where tmpfs lies over /etc/apache2, /etc/nginx and /etc/modsecurity
// with the test's own configuration: the host's files are never touched,
// and the servers listen only inside the namespace. A systemctl stand-in
// first on PATH records its arguments and turns "reload apache2" and
// "reload nginx" into the signal of the test's own server, since systemd
// is not PID 1 here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files/files.h"
#include "integrate/env.h"
#include "testkit/rerun.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "waf/apply.h"

namespace kelbo::integrate {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApachectl = "/usr/sbin/apachectl";
constexpr const char* kMods = "/usr/lib/apache2/modules";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kNginxModSecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";

bool InChild() { return std::getenv("KELBO_NS_CHILD") != nullptr; }

std::string WhyNot() {
  if (geteuid() != 0) return "needs root (mount namespace, workers as www-data)";
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    return "needs unshare and ip";
  }
  if (access(kApache, X_OK) != 0) return "apache2 is not installed";
  if (access(kApachectl, X_OK) != 0) return "apachectl is not installed (the apache2 package)";
  for (const char* m : {"mod_mpm_event.so", "mod_security2.so", "mod_unique_id.so", "mod_authz_core.so"}) {
    if (access((std::string(kMods) + "/" + m).c_str(), R_OK) != 0) return std::string("Apache module missing: ") + m;
  }
  if (access(kNginx, X_OK) != 0 || access(kNginxModSecurity, R_OK) != 0) return "nginx with ModSecurity v3 missing";
  for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
    if (!fs::is_directory(d)) return std::string("no ") + d + " to lay a tmpfs over";
  }
  return "";
}

// In the parent: this test again, inside the namespaces; its output comes
// back as the failure's text.
void RunInNamespaces() {
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_NS_CHILD", {"-m", "-n", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

#define IN_NAMESPACES()                                   \
  do {                                                    \
    if (!InChild()) {                                     \
      if (std::string why = WhyNot(); !why.empty()) {     \
        GTEST_SKIP() << why;                              \
      }                                                   \
      RunInNamespaces();                                  \
      return;                                             \
    }                                                     \
  } while (0)

// The child's host: tmpfs over the servers' directories, loopback up and
// the systemctl stand-in first on PATH.
struct RealHost {
  testkit::TempDir dir{"kelbo-real"};
  std::string rules = dir.Path("waf/kelbo-modsec.conf");

  RealHost() {
    dir.Chmod(0755);
    for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << d << ": " << errno;
    }
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    // A host that systemd runs, as the stand-in below plays it: detection
    // then reloads through systemctl.
    testkit::PlaySystemdHost();
    fs::create_directories(dir.Path("bin"));
    std::ofstream(dir.Path("bin/systemctl"))
        << "#!/bin/sh\n"
        << "echo \"$*\" >> " << dir.Path("systemctl.log") << "\n"
        << "case \"$*\" in\n"
        << "  'reload apache2') kill -USR1 $(cat " << dir.Path("apache.pid") << ") ;;\n"
        << "  'reload nginx') kill -HUP $(cat " << dir.Path("nginx.pid") << ") ;;\n"
        << "  *) exit 1 ;;\n"
        << "esac\n";
    fs::permissions(dir.Path("bin/systemctl"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ::setenv("PATH", (dir.Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    fs::create_directories(dir.Path("www"));
    std::ofstream(dir.Path("www/index.html")) << "ok\n";
    std::ofstream(dir.Path("www/blocked")) << "ok\n";
  }
  ~RealHost() {
    for (const char* pid : {"apache.pid", "nginx.pid"}) Stop(dir.Path(pid));
  }
  static void Stop(const std::string& pidfile) {
    Result<std::string> pid = files::Read(pidfile);
    if (!pid) return;
    const pid_t p = std::atoi(pid->c_str());
    if (p <= 0) return;
    ::kill(p, SIGTERM);
    testkit::WaitFor([&] { return ::kill(p, 0) != 0; });
  }

  // Debian's layout as its apachectl reads it: envvars, sourced by
  // apachectl, points the run, lock and log directories into the test's
  // directory, and apache2.conf takes them from the environment as Debian's
  // does, so a test that bypassed apachectl would fail. The run and lock
  // directories are left for apachectl to create.
  void ApacheLayout() {
    const std::string m = kMods;
    fs::create_directories("/etc/apache2/conf-available");
    fs::create_directories("/etc/apache2/conf-enabled");
    fs::create_directories(dir.Path("log"));
    std::ofstream("/etc/apache2/envvars") << "export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n"
                                          << "export APACHE_PID_FILE=" << dir.Path("apache.pid") << "\n"
                                          << "export APACHE_RUN_DIR=" << dir.Path("run") << "\n"
                                          << "export APACHE_LOCK_DIR=" << dir.Path("lock") << "\n"
                                          << "export APACHE_LOG_DIR=" << dir.Path("log") << "\nexport LANG=C\n";
    std::ofstream("/etc/apache2/apache2.conf")
        << "ServerName localhost\nDefaultRuntimeDir ${APACHE_RUN_DIR}\nPidFile ${APACHE_PID_FILE}\n"
        << "Mutex file:${APACHE_LOCK_DIR} default\nErrorLog ${APACHE_LOG_DIR}/error.log\n"
        << "Listen 127.0.0.1:8080\n"
        << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
        << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
        << "LoadModule unique_id_module " << m << "/mod_unique_id.so\n"
        << "LoadModule security2_module " << m << "/mod_security2.so\n"
        << "User ${APACHE_RUN_USER}\nGroup ${APACHE_RUN_GROUP}\n"
        << "StartServers 1\nServerLimit 1\nThreadsPerChild 4\nMaxRequestWorkers 4\n"
        << "DocumentRoot " << dir.Path("www") << "\n<Directory />\n  Require all granted\n</Directory>\n"
        << "<IfModule security2_module>\n  SecRuleEngine On\n  SecDataDir " << dir.path() << "\n</IfModule>\n"
        << "IncludeOptional conf-enabled/*.conf\n";
  }

  void NginxLayout() {
    fs::create_directories("/etc/nginx/conf.d");
    std::ofstream("/etc/nginx/nginx.conf")
        << "load_module " << kNginxModSecurity << ";\nuser www-data;\npid " << dir.Path("nginx.pid")
        << ";\nerror_log " << dir.Path("nginx-error.log") << ";\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir.Path("nb") << ";\n  proxy_temp_path " << dir.Path("np") << ";\n"
        << "  fastcgi_temp_path " << dir.Path("nf") << ";\n  uwsgi_temp_path " << dir.Path("nu") << ";\n"
        << "  scgi_temp_path " << dir.Path("ns") << ";\n  include /etc/nginx/conf.d/*.conf;\n"
        << "  server { listen 127.0.0.1:8081; root " << dir.Path("www") << "; }\n}\n";
  }

  std::string SystemctlLog() {
    Result<std::string> r = files::Read(dir.Path("systemctl.log"));
    return r ? *r : "";
  }
};

// The status of GET path on 127.0.0.1:port, or 0 when no answer came.
int Status(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      if (::read(fd, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
    }
  }
  ::close(fd);
  return status;
}

const std::string kDenyBlocked = "SecRule REQUEST_URI \"@beginsWith /blocked\" \"id:1950001,phase:1,deny,status:403\"\n";
const std::string kBadAction = "SecRule REQUEST_URI \"@beginsWith /x\" \"id:1950002,phase:1,nosuchaction\"\n";

TEST(RealApache, StagedApplyCanaryRefusalAndGracefulReload) {
  IN_NAMESPACES();
  RealHost h;
  h.ApacheLayout();
  const System sys;
  Result<std::string> inc = sys.WriteWAFInclude("apache", h.rules);
  ASSERT_TRUE(inc) << inc.error().message();
  EXPECT_EQ(*inc, "/etc/apache2/conf-available/kelbo-modsec.conf");
  EXPECT_EQ(fs::read_symlink("/etc/apache2/conf-enabled/kelbo-modsec.conf"), "../conf-available/kelbo-modsec.conf");
  fs::create_directories(fs::path(h.rules).parent_path());
  std::ofstream(h.rules) << "# empty\n";
  ASSERT_EQ(std::system((std::string(kApachectl) + " -k start").c_str()), 0);
  ASSERT_TRUE(testkit::WaitFor([] { return Status(8080, "/blocked") == 200; }));

  // What detection finds on this layout is what runs: the real apachectl
  // for the test, the -M probe and the canary, and apache2.service's reload
  // through the systemctl stand-in.
  waf::Server server = waf::DetectServer("auto", h.rules, "");
  EXPECT_EQ(server.kind, "apache");
  EXPECT_EQ(server.include, "/etc/apache2/conf-enabled/kelbo-modsec.conf");
  EXPECT_TRUE(server.staged);
  EXPECT_EQ(server.test, (Words{kApachectl, "-t"}));
  EXPECT_EQ(server.reload, (Words{"systemctl", "reload", "apache2"}));
  EXPECT_EQ(waf::ModuleLoaded({}, server), "da") << "the real apachectl -M lists security2_module";
  EXPECT_TRUE(fs::is_directory(h.dir.Path("lock"))) << "apachectl read the fixture's envvars";

  waf::Applier a({.path = h.rules});
  a.SetServer(server);
  waf::Applied r = a.Apply(kDenyBlocked, false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.result.note, "") << "Debian's apachectl passes -D KELBO_WAF_TEST through to apache2";
  EXPECT_TRUE(r.result.changed && r.result.tested && r.result.reloaded);
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\n");
  EXPECT_TRUE(testkit::WaitFor([] { return Status(8080, "/blocked") == 403; })) << "the graceful reload took the rule";
  EXPECT_EQ(Status(8080, "/index.html"), 200);

  // A text Apache refuses never reaches the live file.
  struct stat before;
  ASSERT_EQ(::stat(h.rules.c_str(), &before), 0);
  r = a.Apply(kBadAction, false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: "))
      << r.error->message();
  EXPECT_NE(r.error->message().find("nosuchaction"), std::string::npos) << r.error->message();
  EXPECT_FALSE(r.result.changed);
  Result<std::string> live = files::Read(h.rules);
  EXPECT_EQ(live ? *live : "", kDenyBlocked);
  struct stat after;
  ASSERT_EQ(::stat(h.rules.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(h.rules + ".new"));
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\n") << "a refused text reloads nothing";
  EXPECT_EQ(Status(8080, "/blocked"), 403);

  // A test behind a wrapper that drops -D never loads the .new copy: the
  // canary shows it, and the text is tested in place.
  std::ofstream(h.dir.Path("wrap.sh")) << "exec " << kApachectl << " -t\n";
  server.test = {"/bin/sh", h.dir.Path("wrap.sh"), "-t"};
  waf::Applier b({.path = h.rules});
  b.SetServer(server);
  r = b.Apply(kBadAction, false);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.result.note, "provera sa -D KELBO_WAF_TEST ne učitava .new; konfiguracija se proverava na mestu (/bin/sh " +
                               h.dir.Path("wrap.sh") + " -t)");
  EXPECT_TRUE(r.result.changed) << "written in place and put back";
  live = files::Read(h.rules);
  EXPECT_EQ(live ? *live : "", kDenyBlocked);
}

TEST(RealNginx, InPlaceApplyWithUndoAndTheModuleFromTheDump) {
  IN_NAMESPACES();
  RealHost h;
  h.NginxLayout();
  const System sys;
  Result<std::string> inc = sys.WriteWAFInclude("nginx", h.rules);
  ASSERT_TRUE(inc) << inc.error().message();
  fs::create_directories(fs::path(h.rules).parent_path());
  std::ofstream(h.rules) << "SecRuleEngine On\n";
  EXPECT_EQ(sys.ModSecLoaded("nginx"), "da") << "nginx -T shows the module's load_module line";
  ASSERT_TRUE(sys.Test("nginx")) << "the detected nginx -t";
  ASSERT_EQ(std::system((std::string(kNginx) + " -c /etc/nginx/nginx.conf").c_str()), 0);
  ASSERT_TRUE(testkit::WaitFor([] { return Status(8081, "/blocked") == 200; }));

  waf::Server server = waf::DetectServer("auto", h.rules, "");
  EXPECT_EQ(server.kind, "nginx");
  EXPECT_EQ(server.include, "/etc/nginx/conf.d/kelbo-modsec.conf");
  EXPECT_FALSE(server.staged);
  server.reload = {"systemctl", "reload", "nginx"};
  waf::Applier a({.path = h.rules});
  a.SetServer(server);
  const std::string deny = "SecRuleEngine On\n" + kDenyBlocked;
  waf::Applied r = a.Apply(deny, false);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.result.changed && r.result.tested && r.result.reloaded);
  EXPECT_EQ(h.SystemctlLog(), "reload nginx\n");
  EXPECT_TRUE(testkit::WaitFor([] { return Status(8081, "/blocked") == 403; }));

  r = a.Apply("SecRuleEngine On\n" + kBadAction, false);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: "))
      << r.error->message();
  EXPECT_TRUE(r.result.changed) << "an in-place refusal wrote the file and put it back";
  Result<std::string> live = files::Read(h.rules);
  EXPECT_EQ(live ? *live : "", deny);
  EXPECT_EQ(h.SystemctlLog(), "reload nginx\n");
  // No second reload ran, but a worker of the configuration before the first
  // may still take a new connection until it has seen its own shutdown.
  EXPECT_TRUE(testkit::WaitFor([] { return Status(8081, "/blocked") == 403; }));
}

}  // namespace
}  // namespace kelbo::integrate
