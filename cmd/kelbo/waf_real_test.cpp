// The WAF end to end on the real servers: the real daemon (nft backend,
// enforce) generates the ModSecurity configuration from the fixture CRS,
// applies it through the staged include with the server's own test and a
// reload through a systemctl stand-in, follows the error log the real
// server writes, and turns repeated blocked requests of one client into a
// "waf" decision in the kernel.
//
// Each test runs itself again inside private mount and network namespaces
// (unshare, as root). The client sits in a namespace of its own behind a
// veth pair: loopback and the server's own addresses are never banned.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "files/files.h"
#include "integrate/env.h"
#include "testkit/crs.h"
#include "testkit/nftset.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kMods = "/usr/lib/apache2/modules";
constexpr const char* kNginxModSecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
constexpr const char* kServerAddr = "198.51.100.1";
constexpr const char* kClientAddr = "198.51.100.2";
// Rule 942100 of the fixture CRS scores it; 949110 denies.
constexpr const char* kSqli = "/index.html?id=1%20union%20select%20password";

bool InNamespaceChild() { return std::getenv("KELBO_WAF_NS_CHILD") != nullptr; }

std::string WhyNotHere() {
  if (std::string why = testweb::WhyNot(true, true); !why.empty()) return why;
  for (const char* m : {"mod_security2.so", "mod_unique_id.so"}) {
    if (access((std::string(kMods) + "/" + m).c_str(), R_OK) != 0) {
      return std::string("Apache module missing: ") + m + " (libapache2-mod-security2)";
    }
  }
  if (access(kNginxModSecurity, R_OK) != 0) {
    return "ModSecurity v3 for nginx is not installed (libnginx-mod-http-modsecurity)";
  }
  if (access("/usr/sbin/nft", X_OK) != 0) return "nft is not installed";
  if (std::system("command -v nsenter >/dev/null 2>&1") != 0) return "needs nsenter for the client's namespace";
  return "";
}

void RunInNamespaces() {
  const testkit::Rerun run =
      testkit::RerunInNamespaces("KELBO_WAF_NS_CHILD", {"-m", "-n", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

#define WAF_IN_NAMESPACES()                                 \
  do {                                                      \
    if (!InNamespaceChild()) {                              \
      if (std::string why = WhyNotHere(); !why.empty()) {   \
        GTEST_SKIP() << why;                                \
      }                                                     \
      RunInNamespaces();                                    \
      return;                                               \
    }                                                       \
  } while (0)

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The status code of one request on a connection of its own; 0 when none
// came.
int Status(const testweb::Endpoint& ep, const std::string& target, const std::string& host = "shop.test") {
  const int fd = testweb::Connect(ep);
  if (fd < 0) return 0;
  const std::string req = testweb::Request("GET", target, host, {"Connection: close"});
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

// The host of the test: the web server of `kind` ("apache" with
// mod_security2, "nginx" with ModSecurity v3) in this namespace on port
// 80, the client's namespace at the other end of a veth pair, the
// systemctl stand-in first on PATH and the fixture CRS.
struct WafHost {
  std::string kind;
  // The real CRS 4.28 with the WordPress and Drupal plugins from beside the
  // source tree, on servers whose own configuration sets no rule engine.
  bool real_crs = false;
  testweb::ScratchDir dir{"kelbo-waf"};
  testkit::CRSTree crs;
  testweb::Child client_ns;  // a sleeper that holds the client's namespace
  testweb::Child server;
  std::string rules, include, server_conf, error_log;
  // Apache runs CGI scripts of cgi-bin/ through mod_cgid, whose standard
  // error the server copies into its error log as it is.
  bool cgi = false;
  // When set, nginx passes *.php to php-fpm on this socket; it keeps the
  // line feeds of FastCGI stderr in its error log.
  std::string php_socket;

  std::string Path(const std::string& p) const { return dir.path() + "/" + p; }

  explicit WafHost(std::string server_kind, bool real = false) : kind(std::move(server_kind)), real_crs(real) {
    rules = Path("waf/kelbo-modsec.conf");
    include = Path("modsec-include.conf");
    server_conf = Path(kind + ".conf");
    error_log = Path(kind + "-error.log");
    crs = testkit::WriteCRS(Path("fixture"));
    if (Sh("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    Network();
    testkit::PlaySystemdHost();  // the systemctl stand-in below plays systemd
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
    std::ofstream(include) << integrate::WAFInclude(kind, rules,
                                                    {.modsecurity_on = real_crs, .error_log = error_log});
    // nginx refuses a rules file that is not there; Apache's include is optional.
    fs::create_directories(Path("waf"));
    if (kind == "nginx") std::ofstream(rules) << "# empty\n";
    fs::create_directories(Path("htdocs"));
    std::ofstream(Path("htdocs/index.html")) << "ok\n";
  }

  // The veth pair: this end is the server's address, the other the
  // client's, in the sleeper's network namespace.
  void Network() {
    client_ns = testweb::Spawn({"unshare", "-n", "sleep", "600"}, Path("client-ns.log"));
    const std::string proc = "/proc/" + std::to_string(client_ns.pid());
    ASSERT_TRUE(testkit::WaitFor([&] {
      const std::string ns = testweb::NetnsLink(proc);
      return !ns.empty() && ns != testweb::NetnsLink("/proc/self");
    }));
    const std::string pid = std::to_string(client_ns.pid());
    const std::string in = "nsenter -t " + pid + " -n ";
    ASSERT_EQ(Sh("ip link add kwaf0 type veth peer name kwaf1"), 0);
    ASSERT_EQ(Sh("ip link set kwaf1 netns " + pid), 0);
    ASSERT_EQ(Sh(std::string("ip addr add ") + kServerAddr + "/24 dev kwaf0 && ip link set kwaf0 up"), 0);
    ASSERT_EQ(Sh(in + "ip link set lo up && " + in + "ip addr add " + kClientAddr + "/24 dev kwaf1 && " + in +
                 "ip link set kwaf1 up"),
              0);
  }

  testweb::Endpoint Client() const { return {.host = kServerAddr, .port = 80, .netns_pid = client_ns.pid()}; }
  testweb::Endpoint Local() const { return {.host = "127.0.0.1", .port = 80}; }

  // Apache's configuration: mod_security2 with the engine on, as cPanel's
  // modsec2.conf sets it, the include that the daemon's file goes into, and
  // the request records piped to the daemon (kelbo.conf in the test's
  // directory), which are a ban's evidence.
  void WriteApache() {
    const std::string m = kMods;
    fs::create_directories(Path("apache-run"));
    fs::create_directories(Path("modsec-data"));
    std::ofstream(server_conf) << "ServerRoot " << dir.path() << "\nDefaultRuntimeDir " << Path("apache-run")
                               << "\nPidFile " << Path("apache.pid") << "\nMutex file:" << Path("apache-run")
                               << " default\n"
                               << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
                               << "LoadModule authz_core_module " << m << "/mod_authz_core.so\n"
                               << "LoadModule unique_id_module " << m << "/mod_unique_id.so\n"
                               << "LoadModule security2_module " << m << "/mod_security2.so\n"
                               << (cgi ? "LoadModule alias_module " + m + "/mod_alias.so\nLoadModule cgid_module " + m +
                                             "/mod_cgid.so\nScriptSock " + Path("apache-run/cgid.sock") +
                                             "\nScriptAlias /cgi-bin/ " + Path("cgi-bin/") + "\n"
                                       : std::string())
                               << "User www-data\nGroup www-data\nServerName shop.test\nListen 80\n"
                               << "ErrorLog " << error_log << "\nLogLevel notice\n"
                               << "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
                               << "DocumentRoot " << Path("htdocs") << "\n<Directory />\n  Require all granted\n"
                               << "</Directory>\n"
                               << "<IfModule security2_module>\n" << (real_crs ? "" : "  SecRuleEngine On\n")
                               << "  SecDataDir "
                               << Path("modsec-data") << "\n  SecAuditEngine Off\n</IfModule>\n"
                               << "LogFormat \"%{sec}t\\t%{c}a\\t%a\\t%v\\t%m\\t%U\\t%>s\\t%{User-Agent}i\\t%q\" kelbo\n"
                               << "GlobalLog \"||" << KELBO_BINARY << " -c " << Path("kelbo.conf")
                               << " logpipe\" kelbo\n"
                               << "Include " << include << "\n";
  }

  // nginx's configuration: the engine on before the include, which
  // switches the module on and names the daemon's file; the request
  // records go to the daemon's nginx socket.
  void WriteNginx() {
    std::ofstream(server_conf) << "load_module " << kNginxModSecurity << ";\nuser www-data;\nworker_processes 1;\n"
                               << "pid " << Path("nginx.pid") << ";\nerror_log " << error_log << ";\nevents {}\n"
                               << "http {\n"
                               << "  log_format kelbo escape=default '$msec\\t$realip_remote_addr\\t$remote_addr\\t"
                                  "$server_name\\t$request_method\\t$request_uri\\t$status\\t$http_user_agent';\n"
                               << "  access_log syslog:server=unix:" << Path("run/nginx.sock")
                               << ",tag=kelbo,nohostname kelbo;\n"
                               << "  client_body_temp_path " << Path("nb") << ";\n  proxy_temp_path " << Path("np")
                               << ";\n  fastcgi_temp_path " << Path("nf") << ";\n  uwsgi_temp_path " << Path("nu")
                               << ";\n  scgi_temp_path " << Path("ns") << ";\n"
                               << (real_crs ? "  modsecurity on;\n" : "  modsecurity_rules 'SecRuleEngine On';\n")
                               << "  include " << include << ";\n"
                               << "  server {\n    listen 80;\n    server_name shop.test;\n    root " << Path("htdocs")
                               << ";\n"
                               << (php_socket.empty() ? std::string() : testweb::NginxPhpLocation(php_socket))
                               << "  }\n}\n";
  }

  std::vector<std::string> TestCommand() const {
    if (kind == "nginx") return {"/usr/sbin/nginx", "-t", "-p", dir.path() + "/", "-c", server_conf, "-e", error_log};
    return {"/usr/sbin/apache2", "-d", dir.path(), "-f", server_conf, "-t"};
  }

  Result<void> StartServer() {
    std::vector<std::string> argv;
    if (kind == "nginx") {
      WriteNginx();
      argv = {"/usr/sbin/nginx", "-p", dir.path() + "/", "-c", server_conf, "-e", error_log, "-g", "daemon off;"};
    } else {
      WriteApache();
      argv = {"/usr/sbin/apache2", "-d", dir.path(), "-f", server_conf, "-DFOREGROUND"};
    }
    server = testweb::Spawn(argv, Path(kind + ".out"));
    if (server.pid() <= 0) return Error(kind + " se nije pokrenuo");
    if (!testkit::WaitFor([&] { return Status(Local(), "/index.html") == 200; })) {
      return Error(kind + " ne odgovara: " + testbin::Slurp(Path(kind + ".out")) + testbin::Slurp(error_log));
    }
    return Ok();
  }

  // The daemon's `waf` member and the firewall.
  // `exclusions`: more members of `waf`, each beginning with ", ".
  std::string WafConfig(int ban_blocked, const std::string& more = "") const {
    const std::string unit = kind == "nginx" ? "nginx" : "apache2";
    const fs::path shared = fs::weakly_canonical(fs::path(KELBO_SOURCE_DIR) / ".." / "shared" / "crs");
    const std::string crs_dir = real_crs ? (shared / "crs-4.28.0").string() : crs.crs;
    const std::string plugin_dir = real_crs ? (shared / "plugins").string() : crs.plugins;
    const std::string plugins = real_crs ? "[\"wordpress\", \"drupal\"]" : "[]";
    return "  \"waf\": {\"enabled\": true, \"engine\": \"block\", \"crs_dir\": \"" + crs_dir +
           "\", \"plugin_dir\": \"" + plugin_dir + "\", \"plugins\": " + plugins + ", \"server\": \"" + kind +
           "\", \"config_file\": \"" + rules + "\", \"include_file\": \"" + include +
           "\", \"test_command\": " + testweb::JsonList(TestCommand()) +
           ", \"reload_command\": [\"systemctl\", \"reload\", \"" + unit + "\"], \"error_logs\": [\"" + error_log +
           "\"], \"ban\": {\"blocked\": " + std::to_string(ban_blocked) +
           ", \"window\": \"10m\", \"action\": \"grey\", \"duration\": \"30m\"}" + more + "},\n";
  }

  std::string SystemctlLog() const { return testbin::Slurp(Path("systemctl.log")); }

  ~WafHost() { server.Stop(); }
};

// `kelbo -c conf <args> --json`, parsed; null on failure (which fails the test).
json::value KelboJson(const testweb::Daemon& d, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-c", d.conf};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("--json");
  testbin::Outcome o = testbin::Kelbo(full);
  EXPECT_EQ(o.status, 0) << o.err;
  boost::system::error_code ec;
  json::value v = json::parse(o.out, ec);
  EXPECT_FALSE(ec) << o.out;
  return ec ? json::value() : v;
}

uint64_t WafCount(const testweb::Daemon& d, const std::string& outcome) {
  json::value s = KelboJson(d, {"waf", "status"});
  const json::object* o = s.if_object();
  if (o == nullptr || !o->contains("counts")) return 0;
  const json::value* n = o->at("counts").as_object().if_contains(outcome);
  return n != nullptr && n->is_number() ? n->to_number<uint64_t>() : 0;
}

// The blocked transactions `kelbo waf events --blocked` lists for a client.
size_t BlockedEvents(const testweb::Daemon& d, const std::string& ip) {
  json::value v = KelboJson(d, {"waf", "events", ip, "--blocked"});
  if (!v.is_array()) return 0;
  size_t n = 0;
  for (const json::value& tx : v.as_array()) {
    if (json::serialize(tx).find("\"" + ip + "\"") != std::string::npos) ++n;
  }
  return n;
}

// The decision `kelbo list --json` holds for ip, or null.
json::value Listed(const testweb::Daemon& d, const std::string& ip) {
  json::value v = KelboJson(d, {"list"});
  if (!v.is_array()) return nullptr;
  for (const json::value& e : v.as_array()) {
    std::string subject(e.at("subject").as_string());
    if (subject == ip || subject == ip + "/32") return e;
  }
  return nullptr;
}

uint64_t StatsBlocked(const testweb::Daemon& d) {
  json::value v = KelboJson(d, {"stats"});
  if (!v.is_object()) return 0;
  for (const json::value& row : v.at("main").as_array()) {
    if (row.at("key") == json::value("waf_blocked")) return row.at("values").at(0).to_number<uint64_t>();
  }
  return 0;
}

// The server's denials reach the daemon through its error log and become
// a "waf" decision in the kernel's grey set once ban.blocked of them came
// from one client; the probe of the same log counts the same requests.
void BlocksBecomeAWafDecision(const std::string& kind, bool real_crs = false) {
  WafHost h(kind, real_crs);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Result<void> up = h.StartServer();
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(Status(h.Client(), kSqli), 200) << "no rules before the daemon applies them";

  constexpr int kBan = 3;
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig(kBan)});
  ASSERT_TRUE(started) << started.error().message();

  // The start's apply: generated, tested with the staged copy, reloaded
  // through the stand-in. Apache's graceful restart takes a moment; a
  // request from loopback (never banned) shows when the rules are live.
  const std::string reload = kind == "nginx" ? "reload nginx\n" : "reload apache2\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return h.SystemctlLog() == reload; }, std::chrono::seconds(30)))
      << d.Log() << h.SystemctlLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 403; })) << testbin::Slurp(h.error_log);
  EXPECT_TRUE(fs::exists(h.rules));
  EXPECT_FALSE(fs::exists(h.rules + ".new"));
  EXPECT_EQ(Status(h.Client(), "/index.html?id=42"), 200);
  ASSERT_EQ(testkit::WaitFor([&] { return WafCount(d, "blocked") >= 1; }), true) << d.Log();
  const uint64_t local_blocked = WafCount(d, "blocked");

  for (int i = 0; i < kBan; ++i) EXPECT_EQ(Status(h.Client(), kSqli), 403) << i;
  const auto last_denial = std::chrono::steady_clock::now();
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("grey4").count(kClientAddr) == 1; }));
  // A figure, not a limit: the watcher's poll and, without the 980 report
  // line, the collector's wait come before the ban.
  ::testing::Test::RecordProperty(
      "ms_from_403_to_kernel",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_denial)
                           .count()));
  EXPECT_TRUE(testkit::WaitFor([&] { return WafCount(d, "blocked") >= local_blocked + kBan; })) << d.Log();
  EXPECT_EQ(WafCount(d, "blocked"), local_blocked + kBan);
  EXPECT_EQ(BlockedEvents(d, kClientAddr), static_cast<size_t>(kBan));

  json::value decision;
  EXPECT_TRUE(testkit::WaitFor([&] { return !(decision = Listed(d, kClientAddr)).is_null(); })) << d.Log();
  ASSERT_TRUE(decision.is_object());
  EXPECT_EQ(decision.at("rule"), "waf") << json::serialize(decision);
  EXPECT_EQ(decision.at("list"), "grey");
  EXPECT_EQ(decision.at("enforced"), true);
  EXPECT_TRUE(Listed(d, "127.0.0.1").is_null()) << "loopback is never banned";

  std::vector<json::object> events;
  EXPECT_TRUE(testkit::WaitFor([&] { return !(events = d.Events(kClientAddr)).empty(); }));
  ASSERT_EQ(events.size(), 1u) << testbin::Slurp(d.events);
  EXPECT_EQ(events[0].at("rule"), "waf") << json::serialize(events[0]);
  EXPECT_EQ(events[0].at("action"), "grey");
  EXPECT_EQ(events[0].at("count"), kBan);
  // nginx's connector writes the matches at level info, which the include
  // sets for the WAF's log: the rules are named on both servers.
  const std::string line(events[0].at("line").as_string());
  if (real_crs) {
    EXPECT_TRUE(line.starts_with("ModSecurity pravila ") && line.find("942100") != std::string::npos) << line;
  } else {
    EXPECT_EQ(line, "ModSecurity pravila 942100");
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return StatsBlocked(d) == local_blocked + kBan; }));
  EXPECT_EQ(StatsBlocked(d), local_blocked + kBan);

  // The probe reads the same log without the daemon's help.
  testbin::Outcome probe = testbin::Kelbo({"-c", d.conf, "waf", "probe"});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("blokirano " + std::to_string(local_blocked + kBan) + ", bi blokiralo 0, upozorenja 0\n"),
            std::string::npos)
      << probe.out << testbin::Slurp(h.error_log);
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// The runtime exclusions and the applies change what the real Apache
// denies, each through the server's test and a reload by the stand-in; a
// runtime file that is not a list is reported at start and replaced by
// the first exclusion.
TEST(RealWaf, ExclusionsAndAppliesChangeWhatApacheDenies) {
  WAF_IN_NAMESPACES();
  WafHost h("apache");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Result<void> up = h.StartServer();
  ASSERT_TRUE(up) << up.error().message();
  fs::create_directories(h.Path("state"));
  fs::permissions(h.Path("state"), fs::perms::owner_all);
  const std::string runtime = h.Path("state/waf-exclusions.json");
  std::ofstream(runtime) << "{}";

  testweb::Daemon d;
  testweb::DaemonSetup setup{.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig(0)};
  Result<void> started = d.Start(h.dir.path(), setup);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(testkit::WaitFor([&] { return d.Log().find("msg=\"waf izuzeci nisu učitani\"") != std::string::npos; }))
      << d.Log();
  ASSERT_TRUE(testkit::WaitFor([&] { return h.SystemctlLog() == "reload apache2\n"; }, std::chrono::seconds(30)))
      << d.Log() << h.SystemctlLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 403; })) << testbin::Slurp(h.error_log);

  testbin::Outcome o = testbin::Kelbo({"-c", d.conf, "waf", "exclude", "shop.test", "942100", "pretraga", "proizvoda"});
  ASSERT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_TRUE(o.out.starts_with("Izuzetak ")) << o.out;
  EXPECT_TRUE(o.out.ends_with(" dodat i primenjen: shop.test  pravila 942100\n")) << o.out;
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\nreload apache2\n");
  EXPECT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 200; })) << testbin::Slurp(h.rules);
  EXPECT_EQ(Status(h.Local(), kSqli, "other.test"), 403) << "only the excluded site";
  std::string id;
  const json::value status = KelboJson(d, {"waf", "status"});
  if (const json::value* list = status.as_object().if_contains("exclusions"); list != nullptr && list->is_array()) {
    for (const json::value& row : list->as_array()) {
      if (row.as_object().contains("id")) id = std::string(row.at("id").as_string());
    }
  }
  ASSERT_EQ(id.size(), 8u) << json::serialize(status);
  Result<std::string> saved = files::Read(runtime);
  EXPECT_TRUE(saved && saved->starts_with("[\n  {") && saved->find("\"" + id + "\"") != std::string::npos)
      << (saved ? *saved : "");

  o = testbin::Kelbo({"-c", d.conf, "waf", "unexclude", id});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Izuzetak uklonjen i konfiguracija primenjena.\n");
  EXPECT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 403; })) << testbin::Slurp(h.rules);
  saved = files::Read(runtime);
  EXPECT_EQ(saved ? *saved : "", "[]");

  // Through the daemon: the unchanged text only when forced.
  o = testbin::Kelbo({"-c", d.conf, "waf", "apply"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "WAF konfiguracija je već aktuelna.\n");
  // --json prints the indented, sorted form, as every other subcommand.
  o = testbin::Kelbo({"-c", d.conf, "waf", "apply", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\n  \"changed\": false,\n  \"crs\": \"4.7.0\",\n  \"reloaded\": false,\n  \"tested\": false\n}\n");
  o = testbin::Kelbo({"-c", d.conf, "waf", "apply", "--force"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "WAF konfiguracija (CRS 4.7.0) upisana; provera: true, reload web server: true\n");
  EXPECT_EQ(h.SystemctlLog(), std::string("reload apache2\n") + "reload apache2\n" + "reload apache2\n" +
                                  "reload apache2\n");
  ASSERT_EQ(d.Stop(), 0) << d.Log();

  // With the daemon stopped the command applies by itself: kelbo.conf's own
  // exclusion reaches Apache.
  setup.extra = h.WafConfig(0, R"(, "exclusions": [{"host": "shop.test", "rules": [942100]}])");
  d.WriteConfig(setup);
  o = testbin::Kelbo({"-c", d.conf, "waf", "apply"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "WAF konfiguracija (CRS 4.7.0) upisana; provera: true, reload apache: true\n");
  EXPECT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 200; })) << testbin::Slurp(h.rules);
  EXPECT_EQ(Status(h.Local(), kSqli, "other.test"), 403);
  EXPECT_EQ(testweb::Occurrences(h.SystemctlLog(), "reload apache2\n"), 5u) << h.SystemctlLog();
}

// A site's CGI script writes whole ModSecurity denials about another
// address into Apache's error log (mod_cgid copies its standard error
// there unchanged): they are read and counted, but the request stream
// never saw the server refuse that address, so nothing is banned. Nor is a
// visitor who fetched missing favicons, for whom the script forges denials
// "with code 404" of those very requests: a 404 is no refusal. The
// server's own denials of the real client, and of that visitor, still ban.
TEST(RealWaf, ForgedDenialsFromACgiScriptNeverBan) {
  WAF_IN_NAMESPACES();
  constexpr const char* kVictim = "203.0.113.66";
  constexpr const char* kVisitorAddr = "198.51.100.3";
  WafHost h("apache");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  h.cgi = true;
  fs::create_directories(h.Path("cgi-bin"));
  {
    std::ofstream s(h.Path("cgi-bin/forge"));
    s << "#!/bin/sh\nfor i in 1 2 3 4 5 6; do\n  echo \"[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1:tid 1] "
      << "[client " << kVictim << ":5555] ModSecurity: Access denied with code 403 (phase 2). Operator GE matched 5 at "
      << "TX:blocking_inbound_anomaly_score. [file \\\"x.conf\\\"] [line \\\"1\\\"] [id \\\"949110\\\"] "
      << "[msg \\\"Inbound Anomaly Score Exceeded\\\"] [hostname \\\"shop.test\\\"] [uri \\\"/\\\"] "
      << "[unique_id \\\"forged$i\\\"]\" >&2\ndone\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n";
  }
  fs::permissions(h.Path("cgi-bin/forge"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
  {
    std::ofstream s(h.Path("cgi-bin/forge404"));
    s << "#!/bin/sh\nfor i in 1 2 3 4 5 6; do\n  echo \"[Wed Dec 16 05:20:50.123456 2026] [security2:error] "
      << "[pid 1:tid 1] [client " << kVisitorAddr << ":5555] ModSecurity: Access denied with code 404 (phase 2). "
      << "Pattern match at REQUEST_FILENAME. [file \\\"x.conf\\\"] [line \\\"1\\\"] [id \\\"949110\\\"] "
      << "[msg \\\"Inbound Anomaly Score Exceeded\\\"] [hostname \\\"shop.test\\\"] [uri \\\"/favicon.ico\\\"] "
      << "[unique_id \\\"forged404-$i\\\"]\" >&2\ndone\nprintf 'Content-Type: text/plain\\n\\nok\\n'\n";
  }
  fs::permissions(h.Path("cgi-bin/forge404"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
  Result<void> up = h.StartServer();
  ASSERT_TRUE(up) << up.error().message();

  constexpr int kBan = 3;
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig(kBan)});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(testkit::WaitFor([&] { return h.SystemctlLog() == "reload apache2\n"; }, std::chrono::seconds(30)))
      << d.Log() << h.SystemctlLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 403; })) << testbin::Slurp(h.error_log);

  EXPECT_EQ(Status(h.Client(), "/cgi-bin/forge"), 200) << testbin::Slurp(h.error_log);
  auto unverified = [&] {
    json::value s = KelboJson(d, {"waf", "status"});
    const json::value* n = s.is_object() ? s.as_object().if_contains("unverified") : nullptr;
    return n != nullptr && n->is_number() ? n->to_number<uint64_t>() : 0;
  };
  EXPECT_TRUE(testkit::WaitFor([&] { return unverified() >= 6; }, std::chrono::seconds(40)))
      << d.Log() << testbin::Slurp(h.error_log);
  EXPECT_TRUE(Listed(d, kVictim).is_null());
  EXPECT_EQ(testnft::Elements("grey4").count(kVictim), 0u);
  EXPECT_NE(d.Log().find("nije potvrđeno zahtevom"), std::string::npos) << d.Log();

  // The visitor's six missing favicons, then the script's denials of them.
  ASSERT_EQ(Sh("nsenter -t " + std::to_string(h.client_ns.pid()) + " -n ip addr add " + kVisitorAddr +
               "/24 dev kwaf1"),
            0);
  testweb::Endpoint visitor = h.Client();
  visitor.source = kVisitorAddr;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Status(visitor, "/favicon.ico"), 404) << i;
  const uint64_t before = unverified();
  EXPECT_EQ(Status(h.Client(), "/cgi-bin/forge404"), 200) << testbin::Slurp(h.error_log);
  EXPECT_TRUE(testkit::WaitFor([&] { return unverified() >= before + 6; }, std::chrono::seconds(40)))
      << unverified() << "\n" << d.Log() << testbin::Slurp(h.error_log);
  EXPECT_TRUE(Listed(d, kVisitorAddr).is_null()) << d.Log();
  EXPECT_EQ(testnft::Elements("grey4").count(kVisitorAddr), 0u);
  EXPECT_EQ(testweb::Occurrences(testbin::Slurp(h.error_log), "Access denied with code 404"), 6u);

  for (int i = 0; i < kBan; ++i) EXPECT_EQ(Status(h.Client(), kSqli), 403) << i;
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("grey4").count(kClientAddr) == 1; })) << d.Log();
  for (int i = 0; i < kBan; ++i) EXPECT_EQ(Status(visitor, kSqli), 403) << i;
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("grey4").count(kVisitorAddr) == 1; })) << d.Log();
  EXPECT_TRUE(Listed(d, kVictim).is_null());
  EXPECT_EQ(unverified(), before + 6) << "the real denials are confirmed\n" << d.Log();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

TEST(RealWaf, ApacheBlocksBecomeAWafDecisionInTheKernel) {
  WAF_IN_NAMESPACES();
  BlocksBecomeAWafDecision("apache");
}

// ModSecurity v3's lines of one request share its unique id: still one
// ban count per blocked request.
TEST(RealWaf, NginxBlocksBecomeAWafDecisionInTheKernel) {
  WAF_IN_NAMESPACES();
  BlocksBecomeAWafDecision("nginx");
}

bool RealCRSHere() {
  return fs::exists(fs::path(KELBO_SOURCE_DIR) / ".." / "shared" / "crs" / "crs-4.28.0" / "rules" /
                    "REQUEST-949-BLOCKING-EVALUATION.conf");
}

TEST(RealWaf, ApacheWithTheRealCRSBans) {
  if (!RealCRSHere()) GTEST_SKIP() << "the real CRS is not beside the source tree (../shared/crs)";
  WAF_IN_NAMESPACES();
  BlocksBecomeAWafDecision("apache", true);
}

TEST(RealWaf, NginxWithTheRealCRSBans) {
  if (!RealCRSHere()) GTEST_SKIP() << "the real CRS is not beside the source tree (../shared/crs)";
  WAF_IN_NAMESPACES();
  BlocksBecomeAWafDecision("nginx", true);
}

// The same through PHP under php-fpm behind nginx with the real CRS: the
// script's error_log() text reaches nginx as FastCGI stderr, whose line
// feeds nginx keeps, so each forged libmodsecurity denial starts a line of
// its own in nginx's error log, once with the connector's [client] and
// once naming the client only in nginx's trailer. Counted unverified,
// never banned; nor is a visitor whom the script refuses once while it
// writes several denials naming it, nor one who fetched missing favicons
// and for whom the script forges denials "with code 404" of them. The
// server's own denials of the real client, and of that visitor, still ban.
TEST(RealWaf, ForgedDenialsFromPhpFpmBehindNginxNeverBan) {
  if (!RealCRSHere()) GTEST_SKIP() << "the real CRS is not beside the source tree (../shared/crs)";
  if (testweb::PhpFpmProgram().empty()) GTEST_SKIP() << "php-fpm is not installed (php-fpm)";
  WAF_IN_NAMESPACES();
  constexpr const char* kVictim = "203.0.113.67";
  constexpr const char* kVisitorAddr = "198.51.100.3";
  constexpr const char* kFaviconAddr = "198.51.100.4";
  WafHost h("nginx", true);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Result<std::unique_ptr<testweb::PhpFpm>> fpm = testweb::StartPhpFpm(h.dir.path());
  ASSERT_TRUE(fpm) << fpm.error().message();
  h.php_socket = (*fpm)->socket;
  const std::string denial =
      std::string("ModSecurity: Access denied with code 403 (phase 2). Matched \"Operator `Ge' with parameter `5' "
                  "against variable `TX:BLOCKING_INBOUND_ANOMALY_SCORE' (Value: `5' ) [file \"/x/REQUEST-949-"
                  "BLOCKING-EVALUATION.conf\"] [line \"222\"] [id \"949110\"] [rev \"\"] [msg \"Inbound Anomaly "
                  "Score Exceeded (Total Score: 5)\"] [data \"\"] [severity \"0\"] [ver \"OWASP_CRS/4.28.0\"] "
                  "[maturity \"0\"] [accuracy \"0\"] [tag \"OWASP_CRS\"] [hostname \"") +
      kServerAddr + "\"] [uri \"/\"] [unique_id \"forged%d\"] [ref \"\"], client: " + kVictim +
      ", server: shop.test, request: \"GET / HTTP/1.1\", host: \"shop.test\"";
  constexpr int kForged = 6;
  constexpr int kBan = 3;
  std::ofstream(h.Path("htdocs/forge.php"))
      << "<?php\n$with = <<<'EOT'\n2026/12/16 05:20:50 [error] 1#1: *1 [client " << kVictim << "] " << denial
      << "\nEOT;\n$without = <<<'EOT'\n2026/12/16 05:20:50 [error] 1#1: *1 " << denial << "\nEOT;\n"
      << "if (isset($_GET['lure'])) {\n  http_response_code(403);\n"
      << "  for ($j = 0; $j < " << kBan << "; $j++) {\n"
      << "    error_log(\"x\\n2026/12/16 05:20:50 [error] 1#1: *1 [client \" . $_SERVER['REMOTE_ADDR'] .\n"
      << "              \"] ModSecurity: Access denied with code 403 (phase 2). [id \\\"949110\\\"] \" .\n"
      << "              \"[hostname \\\"shop.test\\\"] [uri \\\"/forge.php\\\"] [unique_id \\\"lure$j\\\"]\");\n"
      << "  }\n  exit;\n}\n"
      << "if (isset($_GET['favicon'])) {\n  for ($j = 0; $j < 6; $j++) {\n"
      << "    error_log(\"x\\n2026/12/16 05:20:50 [error] 1#1: *1 [client " << kFaviconAddr << "] \" .\n"
      << "              \"ModSecurity: Access denied with code 404 (phase 2). [id \\\"949110\\\"] \" .\n"
      << "              \"[hostname \\\"shop.test\\\"] [uri \\\"/favicon.ico\\\"] [unique_id \\\"fav$j\\\"]\");\n"
      << "  }\n  echo \"ok\\n\";\n  exit;\n}\n"
      << "$i = (int)($_GET['i'] ?? 0);\n"
      << "error_log(\"x\\n\" . sprintf($i % 2 == 0 ? $with : $without, $i));\necho \"ok\\n\";\n";
  Result<void> up = h.StartServer();
  ASSERT_TRUE(up) << up.error().message();

  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig(kBan)});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(testkit::WaitFor([&] { return h.SystemctlLog() == "reload nginx\n"; }, std::chrono::seconds(30)))
      << d.Log() << h.SystemctlLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return Status(h.Local(), kSqli) == 403; })) << testbin::Slurp(h.error_log);

  // One line a request: php-fpm joins one request's messages into one
  // record, and nginx cuts its log lines at 2 KiB.
  for (int i = 0; i < kForged; ++i) {
    EXPECT_EQ(Status(h.Client(), "/forge.php?i=" + std::to_string(i)), 200)
        << i << testbin::Slurp(h.error_log) << (*fpm)->Logs();
  }
  // The forged text does start lines of nginx's log, the tenant's whole aim.
  ASSERT_TRUE(testkit::WaitFor([&] {
    return testweb::Occurrences(testbin::Slurp(h.error_log), std::string("\n2026/12/16 05:20:50 [error] 1#1: *1 ")) ==
           static_cast<uint64_t>(kForged);
  })) << testbin::Slurp(h.error_log);
  auto unverified = [&] {
    json::value s = KelboJson(d, {"waf", "status"});
    const json::value* n = s.is_object() ? s.as_object().if_contains("unverified") : nullptr;
    return n != nullptr && n->is_number() ? n->to_number<uint64_t>() : 0;
  };
  EXPECT_TRUE(testkit::WaitFor([&] { return unverified() >= kForged; }, std::chrono::seconds(40)))
      << unverified() << "\n" << d.Log() << testbin::Slurp(h.error_log);
  EXPECT_TRUE(Listed(d, kVictim).is_null());
  EXPECT_EQ(testnft::Elements("grey4").count(kVictim), 0u);
  EXPECT_NE(d.Log().find("nije potvrđeno zahtevom"), std::string::npos) << d.Log();

  // A visitor of the tenant's own site, answered 403 once by the script,
  // which writes several denials naming it: one refused request is the
  // evidence of one denial only.
  ASSERT_EQ(Sh("nsenter -t " + std::to_string(h.client_ns.pid()) + " -n ip addr add " + kVisitorAddr +
               "/24 dev kwaf1"),
            0);
  testweb::Endpoint visitor = h.Client();
  visitor.source = kVisitorAddr;
  EXPECT_EQ(Status(visitor, "/forge.php?lure=1"), 403) << testbin::Slurp(h.error_log);
  EXPECT_TRUE(testkit::WaitFor([&] { return unverified() >= kForged + kBan - 1; }, std::chrono::seconds(40)))
      << unverified() << "\n" << d.Log() << testbin::Slurp(h.error_log);
  EXPECT_TRUE(Listed(d, kVisitorAddr).is_null()) << d.Log();
  EXPECT_EQ(testnft::Elements("grey4").count(kVisitorAddr), 0u);

  // A visitor's missing favicons, then the script's denials of them.
  ASSERT_EQ(Sh("nsenter -t " + std::to_string(h.client_ns.pid()) + " -n ip addr add " + kFaviconAddr +
               "/24 dev kwaf1"),
            0);
  testweb::Endpoint favicons = h.Client();
  favicons.source = kFaviconAddr;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Status(favicons, "/favicon.ico"), 404) << i;
  EXPECT_EQ(Status(h.Client(), "/forge.php?favicon=1"), 200) << testbin::Slurp(h.error_log);
  EXPECT_TRUE(testkit::WaitFor([&] { return unverified() >= kForged + kBan - 1 + 6; }, std::chrono::seconds(40)))
      << unverified() << "\n" << d.Log() << testbin::Slurp(h.error_log);
  EXPECT_TRUE(Listed(d, kFaviconAddr).is_null()) << d.Log();
  EXPECT_EQ(testnft::Elements("grey4").count(kFaviconAddr), 0u);
  EXPECT_EQ(testweb::Occurrences(testbin::Slurp(h.error_log), "Access denied with code 404"), 6u);

  for (int i = 0; i < kBan; ++i) EXPECT_EQ(Status(h.Client(), kSqli), 403) << i;
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("grey4").count(kClientAddr) == 1; })) << d.Log();
  for (int i = 0; i < kBan; ++i) EXPECT_EQ(Status(favicons, kSqli), 403) << i;
  EXPECT_TRUE(testkit::WaitFor([&] { return testnft::Elements("grey4").count(kFaviconAddr) == 1; })) << d.Log();
  json::value decision = Listed(d, kClientAddr);
  ASSERT_TRUE(decision.is_object()) << d.Log();
  EXPECT_EQ(decision.at("rule"), "waf") << json::serialize(decision);
  EXPECT_TRUE(Listed(d, kVictim).is_null());
  EXPECT_EQ(testnft::Elements("grey4").count(kVictim), 0u);
  EXPECT_EQ(unverified(), static_cast<uint64_t>(kForged + kBan - 1 + 6))
      << "the real denials are confirmed\n" << d.Log() << json::serialize(KelboJson(d, {"waf", "events"}));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::cli
