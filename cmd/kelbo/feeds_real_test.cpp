// The request feeds end to end on the real servers: Apache's include,
// written, refreshed and tested by the program, pipes every request through
// the real `kelbo logpipe` into the real daemon; nginx's includes send
// syslog datagrams to its socket. Each test runs itself again inside
// private mount and network namespaces (unshare, as root), where tmpfs
// lies over /etc/apache2 and /etc/nginx with the test's own layout: the
// host's files are never touched and the servers listen only inside. A
// systemctl stand-in first on PATH records its arguments and turns the
// detected "reload apache2" and "reload nginx" into the signal of the
// test's own server.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "files/files.h"
#include "integrate/env.h"
#include "integrate/feeds.h"
#include "testkit/programs.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApachectl = "/usr/sbin/apachectl";
constexpr const char* kMods = "/usr/lib/apache2/modules";

bool InNamespaceChild() { return std::getenv("KELBO_FEEDS_NS_CHILD") != nullptr; }

std::string WhyNotHere() {
  if (std::string why = testweb::WhyNot(true, true); !why.empty()) return why;
  if (access(kApachectl, X_OK) != 0) return "apachectl is not installed (the apache2 package)";
  if (access((std::string(kMods) + "/mod_remoteip.so").c_str(), R_OK) != 0) return "mod_remoteip is missing";
  for (const char* d : {"/etc/apache2", "/etc/nginx"}) {
    if (!fs::is_directory(d)) return std::string("no ") + d + " to lay a tmpfs over";
  }
  return "";
}

// In the parent: this test again inside the namespaces; its output comes
// back as the failure's text.
void RunInNamespaces() {
  const testkit::Rerun run =
      testkit::RerunInNamespaces("KELBO_FEEDS_NS_CHILD", {"-m", "-n", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

#define FEEDS_IN_NAMESPACES()                               \
  do {                                                      \
    if (!InNamespaceChild()) {                              \
      if (std::string why = WhyNotHere(); !why.empty()) {   \
        GTEST_SKIP() << why;                                \
      }                                                     \
      RunInNamespaces();                                    \
      return;                                               \
    }                                                       \
  } while (0)

// The child's host: tmpfs over the servers' directories, loopback up, the
// systemctl stand-in first on PATH, and Debian's Apache and a plain nginx
// laid out in them.
struct FeedsHost {
  testweb::ScratchDir dir{"kelbo-feeds"};
  std::string Path(const std::string& p) const { return dir.path() + "/" + p; }

  FeedsHost() {
    for (const char* d : {"/etc/apache2", "/etc/nginx"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << d << ": " << errno;
    }
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    testkit::PlaySystemdHost();  // the systemctl stand-in below plays systemd
    // Room for nginx's datagrams while the daemon is busy, as systemd sets it.
    std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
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
    ApacheLayout();
    NginxLayout();
  }
  ~FeedsHost() {
    for (const char* pid : {"apache.pid", "nginx.pid"}) {
      Result<std::string> text = files::Read(Path(pid));
      const pid_t p = text ? std::atoi(text->c_str()) : 0;
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      testkit::WaitFor([&] { return ::kill(p, 0) != 0; });
    }
  }

  // Debian's layout as its apachectl reads it (envvars, apache2.conf that
  // includes conf-enabled/*.conf); mod_remoteip trusts 127.0.0.1.
  void ApacheLayout() {
    const std::string m = kMods;
    fs::create_directories("/etc/apache2/conf-available");
    fs::create_directories("/etc/apache2/conf-enabled");
    fs::create_directories(Path("log"));
    std::ofstream("/etc/apache2/envvars") << "export APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n"
                                          << "export APACHE_PID_FILE=" << Path("apache.pid") << "\n"
                                          << "export APACHE_RUN_DIR=" << Path("run") << "\n"
                                          << "export APACHE_LOCK_DIR=" << Path("lock") << "\n"
                                          << "export APACHE_LOG_DIR=" << Path("log") << "\nexport LANG=C\n";
    std::ofstream("/etc/apache2/apache2.conf")
        << "ServerName shop.test\nDefaultRuntimeDir ${APACHE_RUN_DIR}\nPidFile ${APACHE_PID_FILE}\n"
        << "Mutex file:${APACHE_LOCK_DIR} default\nErrorLog ${APACHE_LOG_DIR}/error.log\n"
        << "Listen 127.0.0.1:8080\n"
        << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
        << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
        << "LoadModule remoteip_module " << m << "/mod_remoteip.so\n"
        << "User ${APACHE_RUN_USER}\nGroup ${APACHE_RUN_GROUP}\n"
        << "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\nMaxKeepAliveRequests 0\n"
        << "RemoteIPHeader X-Forwarded-For\nRemoteIPInternalProxy 127.0.0.1\n"
        << "DocumentRoot " << Path("www") << "\n<Directory />\n  Require all granted\n</Directory>\n"
        << "IncludeOptional conf-enabled/*.conf\n";
  }

  // nginx.conf includes conf.d/*.conf in http; one server block inherits
  // the http-level logging, the other has an access log of its own and
  // includes the hand-included file.
  void NginxLayout() {
    fs::create_directories("/etc/nginx/conf.d");
    std::ofstream("/etc/nginx/kelbo-server.conf") << integrate::kNginxMarker;
    std::ofstream("/etc/nginx/nginx.conf")
        << "user www-data;\nworker_processes 1;\npid " << Path("nginx.pid") << ";\nerror_log "
        << Path("nginx-error.log") << ";\nevents {}\nhttp {\n"
        << "  client_body_temp_path " << Path("nb") << ";\n  proxy_temp_path " << Path("np") << ";\n"
        << "  fastcgi_temp_path " << Path("nf") << ";\n  uwsgi_temp_path " << Path("nu") << ";\n"
        << "  scgi_temp_path " << Path("ns") << ";\n  keepalive_requests 1000000;\n"
        << "  include /etc/nginx/conf.d/*.conf;\n"
        << "  server { listen 127.0.0.1:8081; location / { return 200 \"ok\\n\"; } }\n"
        << "  server {\n    listen 127.0.0.1:8082;\n    access_log " << Path("own-access.log") << ";\n"
        << "    include /etc/nginx/kelbo-server.conf;\n    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  }

  std::string SystemctlLog() const { return testbin::Slurp(Path("systemctl.log")); }

  // The detected commands and this test's own servers as the running ones:
  // other tests' servers share the process table.
  integrate::System Sys() const {
    return {.running = [this](const std::vector<std::string>& names) {
      for (const std::string& n : names) {
        Result<std::string> pid = files::Read(Path(n.find("nginx") != std::string::npos ? "nginx.pid" : "apache.pid"));
        const pid_t p = pid ? std::atoi(pid->c_str()) : 0;
        if (p > 0 && ::kill(p, 0) == 0) return true;
      }
      return false;
    }};
  }
};

std::string Link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

bool Listening(const testweb::Endpoint& ep) {
  const int fd = testweb::Connect(ep);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The query string reaches the rules: the same page with the same query
// is what this rule counts.
constexpr const char* kSameQueryRule = R"([{"name": "same_query", "key": "ip_uri", "limit": 5, "window": "5m",
  "action": "block", "duration": "1h"}])";

// An old eight-field include of this program and configuration, in place
// at start, is rewritten about 5 s later through the real apachectl test and
// the detected graceful reload; Apache then pipes every request through the
// real `kelbo logpipe` that the include names, with its query string.
TEST(RealFeeds, ApacheIncludeRefreshedAtStartFeedsTheDaemon) {
  FEEDS_IN_NAMESPACES();
  FeedsHost h;
  const std::string program = fs::canonical(KELBO_BINARY).string();
  const std::string conf = h.Path("kelbo.conf");
  std::ofstream("/etc/apache2/conf-available/kelbo.conf") << integrate::OldApacheInclude(program, conf);
  ASSERT_EQ(::symlink("../conf-available/kelbo.conf", "/etc/apache2/conf-enabled/kelbo.conf"), 0);

  testweb::Daemon d;
  Result<void> started =
      d.Start(h.dir.path(), {.proxies = {"127.0.0.1"}, .http_rules = kSameQueryRule, .dgram_queue = 0});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(d.conf, conf);
  ASSERT_EQ(std::system((std::string(kApachectl) + " -k start").c_str()), 0);
  const testweb::Endpoint ep{.port = 8080};
  ASSERT_TRUE(testkit::WaitFor([&] { return testweb::Send(ep, testweb::Request("GET", "/", "shop.test"), 1) == 1; }));

  ASSERT_TRUE(testkit::WaitFor([&] { return d.Log().find("Apache include osvežen na novi format") != std::string::npos; },
                               std::chrono::seconds(30)))
      << d.Log();
  EXPECT_NE(d.Log().find("fajl=/etc/apache2/conf-available/kelbo.conf"), std::string::npos) << d.Log();
  EXPECT_EQ(testbin::Slurp("/etc/apache2/conf-available/kelbo.conf"), integrate::ApacheInclude(program, conf));
  EXPECT_EQ(Link("/etc/apache2/conf-enabled/kelbo.conf"), "../conf-available/kelbo.conf");
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\n");

  // After the graceful restart: the counter grows by exactly what is sent.
  // Nine distinct queries from one client stay under the rule's limit;
  // nine of one query from another client go over it.
  uint64_t base = 0;
  ASSERT_TRUE(testkit::WaitFor([&] {
    Result<uint64_t> n = d.Counter("apache", "lines");
    return n && *n >= 1 && (base = *n) > 0;
  }));
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(testweb::Send(ep,
                            testweb::Request("GET", "/index.html?a=" + std::to_string(i), "shop.test",
                                             {"X-Forwarded-For: 198.51.100.30"}),
                            1),
              1);
  }
  ASSERT_EQ(testweb::Send(ep, testweb::Request("GET", "/index.html?a=x", "shop.test", {"X-Forwarded-For: 198.51.100.31"}),
                          9),
            9);
  // Requests of the earlier probe may still be on their way; wait for ours.
  const uint64_t got = d.WaitCounter("apache", "lines", base + 18);
  EXPECT_EQ(got, base + 18) << d.Log();
  EXPECT_TRUE(testkit::WaitFor([&] { return !d.Events("198.51.100.31").empty(); })) << testbin::Slurp(d.events);
  EXPECT_TRUE(d.Events("198.51.100.30").empty()) << "distinct queries are distinct pages: " << testbin::Slurp(d.events);
  Result<uint64_t> final_lines = d.Counter("apache", "lines");
  ASSERT_TRUE(final_lines);
  EXPECT_EQ(*final_lines, got) << "no line counted twice";
  for (const char* counter : {"bad_lines", "dropped", "rejected"}) {
    Result<uint64_t> n = d.Counter("apache", counter);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u) << counter;
  }
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// A configuration that the real apachectl or nginx refuses leaves the files
// and links exactly as they were, after a connect and after a disconnect.
TEST(RealFeeds, RefusedTestPutsFilesAndLinksBack) {
  FEEDS_IN_NAMESPACES();
  FeedsHost h;
  const integrate::System sys = h.Sys();
  const std::string broken = "/etc/apache2/conf-enabled/zz-broken.conf";
  std::ofstream(broken) << "NoSuchDirective here\n";
  integrate::Connected c = sys.ConnectApache("/usr/local/kelbo/kelbo", "");
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(c.error->message().starts_with(std::string(kApachectl) + " -t ne prihvata konfiguraciju: "))
      << c.error->message();
  EXPECT_FALSE(Present("/etc/apache2/conf-available/kelbo.conf"));
  EXPECT_FALSE(Present("/etc/apache2/conf-enabled/kelbo.conf"));

  fs::remove(broken);
  c = sys.ConnectApache("/usr/local/kelbo/kelbo", "");
  ASSERT_FALSE(c.error) << c.error->message();
  EXPECT_EQ(c.paths, std::vector<std::string>{"/etc/apache2/conf-available/kelbo.conf"});
  EXPECT_EQ(h.SystemctlLog(), "") << "a stopped Apache is not reloaded";
  std::ofstream(broken) << "NoSuchDirective here\n";
  const integrate::Removed r = sys.DisconnectApache();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().ends_with("; include je vraćen")) << r.error->message();
  EXPECT_EQ(Link("/etc/apache2/conf-enabled/kelbo.conf"), "../conf-available/kelbo.conf");
  EXPECT_EQ(testbin::Slurp("/etc/apache2/conf-available/kelbo.conf"), integrate::ApacheInclude("/usr/local/kelbo/kelbo", ""));

  std::ofstream("/etc/nginx/conf.d/zz-broken.conf") << "no_such_directive;\n";
  c = sys.ConnectNginx(h.Path("nginx.sock"));
  ASSERT_TRUE(c.error);
  EXPECT_NE(c.error->message().find("ne prihvata konfiguraciju: "), std::string::npos) << c.error->message();
  EXPECT_EQ(c.user, "");
  EXPECT_FALSE(Present("/etc/nginx/conf.d/kelbo.conf"));
  EXPECT_EQ(testbin::Slurp("/etc/nginx/kelbo-server.conf"), integrate::kNginxMarker);
}

// nginx's includes, connected by the program: the block that inherits the
// http-level log and the block with a log of its own both send their
// records to the daemon's socket, as the worker user that nginx -T names.
TEST(RealFeeds, NginxSyslogDatagramsFromTheDetectedWorkerUser) {
  FEEDS_IN_NAMESPACES();
  FeedsHost h;
  const integrate::System sys = h.Sys();
  const std::string socket = h.Path("run/nginx.sock");
  const integrate::Connected c = sys.ConnectNginx(socket);
  ASSERT_FALSE(c.error) << c.error->message();
  EXPECT_TRUE(c.manual);
  EXPECT_EQ(c.user, "www-data") << "from the real nginx -T";
  EXPECT_EQ(c.paths, (std::vector<std::string>{"/etc/nginx/conf.d/kelbo.conf", "/etc/nginx/kelbo-server.conf"}));

  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.nginx_users = {c.user}, .dgram_queue = 0});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(d.nginx_socket, socket);
  ASSERT_EQ(std::system("/usr/sbin/nginx -c /etc/nginx/nginx.conf"), 0);
  const testweb::Endpoint inherits{.port = 8081}, own{.port = 8082};
  ASSERT_TRUE(testkit::WaitFor([&] {
    return Listening(inherits) && Listening(own);
  }));
  ASSERT_EQ(testweb::Send(inherits, testweb::Request("GET", "/a?x=1", "shop.test"), 25), 25);
  ASSERT_EQ(testweb::Send(own, testweb::Request("GET", "/b?x=1", "shop.test"), 25), 25);
  EXPECT_EQ(d.WaitCounter("nginx", "lines", 50), 50u) << d.Log() << testbin::Slurp(h.Path("nginx-error.log"));
  for (const char* counter : {"bad_lines", "rejected"}) {
    Result<uint64_t> n = d.Counter("nginx", counter);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u) << counter;
  }
  EXPECT_EQ(testweb::Occurrences(testbin::Slurp(h.Path("own-access.log")), "GET /b?x=1"), 25u)
      << "the block's own log stays";

  const integrate::Removed r = sys.DisconnectNginx();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.paths,
            (std::vector<std::string>{"/etc/nginx/conf.d/kelbo.conf", "/etc/nginx/kelbo-server.conf (ispražnjen)"}));
  EXPECT_EQ(testbin::Slurp("/etc/nginx/kelbo-server.conf"), integrate::kNginxMarker);
  EXPECT_EQ(h.SystemctlLog(), "reload nginx\n");
  EXPECT_TRUE(sys.Test("nginx")) << "the blocks still include the emptied file";
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::cli
