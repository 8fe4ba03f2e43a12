// The web-input and WAF switches on the real servers: the real daemon (nft
// backend) in private mount and network namespaces, tmpfs over
// /etc/apache2, /etc/nginx and /etc/modsecurity with the test's own
// layouts, the real Apache with mod_security2 and nginx with ModSecurity
// v3, the fixture CRS, and a systemctl stand-in first on PATH that turns
// "reload apache2" and "reload nginx" into the signal of the test's server.
//
// The module change of the running daemon does not reach the switches yet,
// so this test calls them itself through a daemon-like host: the file and
// the reload are the real daemon's (the "reload" word), the applies its WAF
// manager's ("waf_apply" with force). The manager's apply lock cannot be
// taken from outside the daemon, so `locked` runs its work directly; the
// forced apply after it puts the configuration in order whatever apply of
// the reload ran meanwhile.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/load.h"
#include "control/deadline.h"
#include "files/files.h"
#include "integrate/env.h"
#include "integrate/feeds.h"
#include "jsonr/decode.h"
#include "modules/switches.h"
#include "testkit/crs.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMods = "/usr/lib/apache2/modules";
constexpr const char* kNginxModSecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
// Rule 942100 of the fixture CRS scores it; 949110 denies.
constexpr const char* kSqli = "/index.html?id=1%20union%20select%20password";

bool InNamespaceChild() { return std::getenv("KELBO_SWITCH_NS_CHILD") != nullptr; }

std::string WhyNotHere() {
  if (std::string why = testweb::WhyNot(true, true); !why.empty()) return why;
  if (access("/usr/sbin/apachectl", X_OK) != 0) return "apachectl is not installed (the apache2 package)";
  for (const char* m : {"mod_security2.so", "mod_unique_id.so"}) {
    if (access((std::string(kMods) + "/" + m).c_str(), R_OK) != 0) {
      return std::string("Apache module missing: ") + m + " (libapache2-mod-security2)";
    }
  }
  if (access(kNginxModSecurity, R_OK) != 0) return "ModSecurity v3 for nginx is not installed";
  if (access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed";
  for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
    if (!fs::is_directory(d)) return std::string("no ") + d + " to lay a tmpfs over";
  }
  // Outside the tmpfs: the WAF's conflict check would find it every time.
  if (fs::exists("/usr/share/modsecurity-crs/owasp-crs.load")) return "the host has a CRS package of its own";
  return "";
}

void RunInNamespaces() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  testkit::TempDir tmp("kelbo-switch-ns");
  const std::string log = tmp.Path("out.log");
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = "KELBO_SWITCH_NS_CHILD=1 unshare -m -n --propagation private " + self +
                          " --gtest_filter=" + filter + " >" + log + " 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << testbin::Slurp(log);
}

#define SWITCHES_IN_NAMESPACES()                          \
  do {                                                    \
    if (!InNamespaceChild()) {                            \
      if (std::string why = WhyNotHere(); !why.empty()) { \
        GTEST_SKIP() << why;                              \
      }                                                   \
      RunInNamespaces();                                  \
      return;                                             \
    }                                                     \
  } while (0)

// The status code of one request; 0 when none came.
int Status(int port, const std::string& target) {
  const int fd = testweb::Connect({.host = "127.0.0.1", .port = port});
  if (fd < 0) return 0;
  const std::string req = testweb::Request("GET", target, "shop.test", {"Connection: close"});
  std::string buf;
  int status = 0;
  if (testweb::SendAll(fd, req)) {
    char tmp[4096];
    for (ssize_t n; buf.find("\r\n") == std::string::npos && (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) {
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (buf.starts_with("HTTP/1.1 ") && buf.size() > 12) status = std::atoi(buf.c_str() + 9);
  }
  ::close(fd);
  return status;
}

constexpr int kApachePort = 8080;
constexpr int kNginxPort = 8081;

// The child's host: Debian's Apache layout in /etc/apache2 (mod_security2
// with its engine on, as the distribution's modsecurity.conf sets it), a
// plain nginx in /etc/nginx with ModSecurity v3 loaded, an empty
// /etc/modsecurity, and the fixture CRS.
struct SwitchHost {
  testweb::ScratchDir dir{"kelbo-switch"};
  testkit::CRSTree crs;
  std::string Path(const std::string& p) const { return dir.path() + "/" + p; }
  std::string rules() const { return Path("waf/kelbo-modsec.conf"); }

  SwitchHost() {
    for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << d << ": " << errno;
    }
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
    crs = testkit::WriteCRS(Path("fixture"));
    fs::create_directories(Path("bin"));
    std::ofstream(Path("bin/systemctl")) << "#!/bin/sh\n"
                                         << "echo \"$*\" >> " << Path("systemctl.log") << "\n"
                                         << "case \"$*\" in\n"
                                         << "  'reload apache2') kill -USR1 $(cat " << Path("apache.pid") << ") ;;\n"
                                         << "  'reload nginx') kill -HUP $(cat " << Path("nginx.pid") << ") ;;\n"
                                         << "  *) exit 1 ;;\n"
                                         << "esac\n";
    fs::permissions(Path("bin/systemctl"), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ::setenv("PATH", (Path("bin") + ":" + std::getenv("PATH")).c_str(), 1);
    fs::create_directories(Path("www"));
    std::ofstream(Path("www/index.html")) << "ok\n";
    fs::create_directories(Path("waf"));
    ApacheLayout();
    NginxLayout();
  }
  ~SwitchHost() {
    for (const char* pid : {"apache.pid", "nginx.pid"}) {
      Result<std::string> text = files::Read(Path(pid));
      const pid_t p = text ? std::atoi(text->c_str()) : 0;
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      testkit::WaitFor([&] { return ::kill(p, 0) != 0; });
    }
  }

  void ApacheLayout() {
    const std::string m = kMods;
    fs::create_directories("/etc/apache2/conf-available");
    fs::create_directories("/etc/apache2/conf-enabled");
    for (const char* d : {"log", "run", "lock", "modsec-data"}) fs::create_directories(Path(d));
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
    fs::create_directories("/etc/nginx/conf.d");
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

  // This test's servers as the running ones: other tests' servers share
  // the process table.
  bool Running(const std::vector<std::string>& names) const {
    for (const std::string& n : names) {
      const char* file = n == "nginx" ? "nginx.pid" : n == "apache2" || n == "httpd" ? "apache.pid" : nullptr;
      if (file == nullptr) continue;
      Result<std::string> pid = files::Read(Path(file));
      const pid_t p = pid ? std::atoi(pid->c_str()) : 0;
      if (p > 0 && ::kill(p, 0) == 0) return true;
    }
    return false;
  }

  // The daemon's `waf` member for kind, off.
  std::string WafConfig(const std::string& kind) const {
    const std::vector<std::string> test =
        kind == "nginx" ? std::vector<std::string>{"/usr/sbin/nginx", "-t"}
                        : std::vector<std::string>{"/usr/sbin/apache2",         "-d", "/etc/apache2", "-f",
                                                   "/etc/apache2/apache2.conf", "-t"};
    const std::string unit = kind == "nginx" ? "nginx" : "apache2";
    const std::string log = kind == "nginx" ? Path("nginx-error.log") : Path("log/error.log");
    return "  \"waf\": {\"enabled\": false, \"engine\": \"block\", \"crs_dir\": \"" + crs.crs +
           "\", \"plugin_dir\": \"" + crs.plugins + "\", \"plugins\": [], \"server\": \"" + kind +
           "\", \"config_file\": \"" + rules() + "\", \"test_command\": " + testweb::JsonList(test) +
           ", \"reload_command\": [\"systemctl\", \"reload\", \"" + unit + "\"], \"error_logs\": [\"" + log +
           "\"], \"ban\": {\"blocked\": 0, \"window\": \"10m\", \"action\": \"grey\", \"duration\": \"30m\"}},\n";
  }

  std::string SystemctlLog() const { return testbin::Slurp(Path("systemctl.log")); }
};

// The daemon's side of a module change for the switches (see the top).
struct DaemonHost {
  const SwitchHost& h;
  const testweb::Daemon& d;
  std::string socket;
  modules::Host host;
  std::mutex env_mu;
  integrate::Env env;
  timex::Time env_at;

  DaemonHost(const SwitchHost& sh, const testweb::Daemon& dm) : h(sh), d(dm), socket(sh.Path("run/control.sock")) {
    host.cfg_path = d.conf;
    host.program = fs::canonical(KELBO_BINARY).string();
    host.config = [this] {
      Result<config::Config> c = config::Load(d.conf);
      return c ? std::make_shared<const config::Config>(*c) : nullptr;
    };
    host.reload = [this]() -> Result<void> {
      Result<std::string> r = control::CallWord(socket, {.cmd = "reload"});
      if (!r) return r.error();
      return Ok();
    };
    host.system = [this](const config::Config& c) {
      integrate::System s = integrate::SystemFor(c);
      s.running = [this](const std::vector<std::string>& names) { return h.Running(names); };
      return s;
    };
    host.environment = [this](bool force) {
      std::lock_guard l(env_mu);
      std::shared_ptr<const config::Config> c = host.Config();
      return integrate::Environment(host.SystemOf(*c), force, timex::Time::Now(), &env, &env_at);
    };
    host.waf_apply = [this](bool force) {
      waf::Applied out;
      Result<std::string> r = control::CallWord(socket, {.cmd = "waf_apply", .force = force});
      if (!r) {
        out.error = r.error();
        return out;
      }
      tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(*r);
      if (!tree) {
        out.error = Error(tree.error().what);
        return out;
      }
      Result<waf::ApplyResult> res = jsonr::Decode<waf::ApplyResult>(tree->root());
      if (res) out.result = *res;
      return out;
    };
    host.waf_locked = [](const std::function<Result<void>()>& fn) { return fn(); };
  }

  std::shared_ptr<const config::Config> Config() { return host.Config(); }
};

struct Want {
  std::string name;
  bool ok = true;
  bool warn = false;
  std::string msg;
};

std::string Show(const std::vector<modules::Step>& steps) {
  std::string out;
  for (const modules::Step& s : steps) {
    out += "  {\"" + s.name + "\", " + (s.ok ? "ok" : "FAILED") + (s.warn ? " warn" : "") + ", \"" + s.msg + "\"}\n";
  }
  return out;
}

void ExpectSteps(const modules::Steps& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.list.size(), want.size()) << Show(got.list);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.list[i].name, want[i].name) << Show(got.list);
    EXPECT_EQ(got.list[i].ok, want[i].ok) << got.list[i].name;
    EXPECT_EQ(got.list[i].warn, want[i].warn) << got.list[i].name;
    EXPECT_EQ(got.list[i].msg, want[i].msg) << got.list[i].name;
  }
}

// Each call as a module change makes it: under mod_mu, with its own steps.
template <typename F>
modules::Steps Change(DaemonHost& dh, std::optional<Error>* err, F&& fn) {
  modules::Steps steps;
  sync::MutexLock lock(dh.host.mod_mu);
  *err = fn(&steps);
  return steps;
}

// Apache's feed, then nginx's in its place (the worker user added to
// nginx_users, Apache's feed removed), then none: each time the server's
// real test and a reload, and the requests reach the daemon through the
// feed in place.
TEST(RealSwitches, WebInputApacheThenNginxThenOff) {
  SWITCHES_IN_NAMESPACES();
  SwitchHost h;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(h.StartApache());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.nginx_users = {"nobody"}, .dgram_queue = 0, .backend = "nft"});
  ASSERT_TRUE(started) << started.error().message();
  DaemonHost dh(h, d);
  std::optional<Error> err;

  modules::Steps steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::ConnectWeb(dh.host, s, *dh.Config(), "apache", "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list);
  ExpectSteps(steps, {{"Apache GlobalLog", true, false,
                       "/etc/apache2/conf-available/kelbo.conf; Apache je proverio konfiguraciju i preuzeo je "
                       "(graceful)"}});
  EXPECT_EQ(dh.Config()->access_logs.mode, "auto");
  // After the graceful restart Apache pipes through the real logpipe.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kApachePort, "/index.html");
    Result<uint64_t> n = d.Counter("apache", "lines");
    return n && *n >= 1;
  })) << d.Log();

  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::ConnectWeb(dh.host, s, *dh.Config(), "nginx", "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list);
  ExpectSteps(steps, {{"nginx", true, false,
                       "/etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf; nginx je proverio konfiguraciju i "
                       "preuzeo je"},
                      {"nginx korisnik", true, false, "nginx radi kao www-data; dodat u nginx_users"},
                      {"Server blokovi", true, true,
                       "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include "
                       "/etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx"},
                      {"Uklanjanje Apache ulaza", true, false,
                       "/etc/apache2/conf-enabled/kelbo.conf, /etc/apache2/conf-available/kelbo.conf"}});
  EXPECT_EQ(dh.Config()->nginx_users, (std::vector<std::string>{"nobody", "www-data"}));
  // The daemon took the user: nginx's datagrams are let in.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kNginxPort, "/index.html");
    Result<uint64_t> n = d.Counter("nginx", "lines");
    return n && *n >= 1;
  })) << d.Log()
      << testbin::Slurp(h.Path("nginx-error.log"));

  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::DisconnectWeb(dh.host, s, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list);
  ExpectSteps(steps, {{"nginx", true, false,
                       "uklonjeno: /etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf (ispražnjen)"},
                      {"Zaštita sajtova", true, false, "isključena: web server više ne šalje zahteve kelbo-u"}});
  EXPECT_EQ(dh.Config()->access_logs.mode, "off");
  EXPECT_EQ(testbin::Slurp("/etc/nginx/kelbo-server.conf"), integrate::kNginxMarker);
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\nreload nginx\nreload apache2\nreload nginx\n");
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// Steps of a switch-on that got through, for the include at `include`.
std::vector<Want> WafOnSteps(const std::string& kind, const std::string& include) {
  return {{"Provera", true, false, "ModSecurity je učitan (" + kind + "), nema konflikata"},
          {"Konfiguracija", true, false, "waf.enabled = true"},
          {"Include", true, false, include},
          {"Primena u web serveru", true, false, "web server je proverio konfiguraciju i preuzeo je"}};
}

// Another rule set in /etc/modsecurity stops the switch at its check; then
// on, off and on again with paranoia 2 on the real Apache, the denial of
// the fixture CRS coming and going with the include.
TEST(RealSwitches, WafOnOffAndParanoiaOnApache) {
  SWITCHES_IN_NAMESPACES();
  SwitchHost h;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(h.StartApache());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("apache")});
  ASSERT_TRUE(started) << started.error().message();
  DaemonHost dh(h, d);
  std::optional<Error> err;

  fs::create_directories("/etc/modsecurity/crs");
  modules::Steps steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOn(dh.host, s, {}, "cli");
  });
  const std::string other =
      "pronađen drugi OWASP CRS (/etc/modsecurity/crs): ukloni paket sa pravilima (mod_security_crs / "
      "modsecurity-crs) da se ne bi učitala dva puta";
  ExpectSteps(steps, {{"Provera", false, false, other}});
  EXPECT_EQ(err ? err->message() : "", other);
  EXPECT_FALSE(dh.Config()->waf.enabled);
  EXPECT_FALSE(fs::exists("/etc/apache2/conf-enabled/kelbo-modsec.conf"));
  fs::remove("/etc/modsecurity/crs");

  const std::string include = "/etc/apache2/conf-available/kelbo-modsec.conf";
  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOn(dh.host, s, {}, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list) << d.Log();
  ExpectSteps(steps, WafOnSteps("apache", include));
  EXPECT_TRUE(dh.Config()->waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; })) << testbin::Slurp(h.rules());

  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOff(dh.host, s, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list);
  ExpectSteps(steps, {{"Include", true, false,
                       "uklonjeno: /etc/apache2/conf-enabled/kelbo-modsec.conf, " + include +
                           "; web server je preuzeo promenu"},
                      {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}});
  EXPECT_FALSE(dh.Config()->waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 200; }));
  EXPECT_TRUE(fs::exists(h.rules())) << "the generated file stays";

  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOn(dh.host, s, {{confedit::P("waf", "paranoia"), 2}}, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list) << d.Log();
  ExpectSteps(steps, WafOnSteps("apache", include));
  EXPECT_EQ(dh.Config()->waf.paranoia, 2);
  EXPECT_NE(testbin::Slurp(h.rules()).find("setvar:tx.blocking_paranoia_level=2,"), std::string::npos);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// nginx's include names the generated file: the first apply writes it
// before the include goes in, the second tests and loads it.
TEST(RealSwitches, WafOnAndOffOnNginx) {
  SWITCHES_IN_NAMESPACES();
  SwitchHost h;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("nginx")});
  ASSERT_TRUE(started) << started.error().message();
  DaemonHost dh(h, d);
  std::optional<Error> err;

  modules::Steps steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOn(dh.host, s, {}, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list) << d.Log();
  ExpectSteps(steps, WafOnSteps("nginx", "/etc/nginx/conf.d/kelbo-modsec.conf"));
  // Without the include the first apply only writes the file: one reload.
  EXPECT_EQ(h.SystemctlLog(), "reload nginx\n");
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 403; }))
      << testbin::Slurp(h.Path("nginx-error.log"));

  steps = Change(dh, &err, [&](modules::Steps* s) {
    dh.host.mod_mu.AssertHeld();  // Change holds it
    return modules::WafOff(dh.host, s, "cli");
  });
  ASSERT_FALSE(err) << err->message() << Show(steps.list);
  ExpectSteps(
      steps, {{"Include", true, false, "uklonjeno: /etc/nginx/conf.d/kelbo-modsec.conf; web server je preuzeo promenu"},
              {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}});
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 200; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::cli
