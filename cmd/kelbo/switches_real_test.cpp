// The web-input and WAF switches on the real servers, as an operator runs
// them: the real command line (`kelbo module web|waf ...`) against the real
// daemon (nft backend), on the host of testkit/realservers.h (private
// mount, network and PID namespaces; Debian's Apache with mod_security2,
// nginx with ModSecurity v3, the fixture CRS, a systemctl stand-in). The
// printed steps are compared whole; the servers' answers show what the
// switches did. The same host with the other products a hosting server
// may have, laid out under tmpfs there (LiteSpeed's process and files, the
// panels' version files, Imunify360's package entry), shows what the cards
// and the switches make of them.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/load.h"
#include "control/client.h"
#include "integrate/feeds.h"
#include "testkit/realservers.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;
using testweb::kApachePort;
using testweb::kNginxPort;
using testweb::kSqli;
using testweb::Status;

struct Want {
  std::string name;
  bool ok = true;
  bool warn = false;
  std::string msg;
};

// The steps as `kelbo module` prints them.
std::string Printed(const std::vector<Want>& steps) {
  std::string out;
  for (const Want& s : steps) {
    out += std::string("  ") + (!s.ok ? "GREŠKA" : s.warn ? "PAŽNJA" : "OK    ") + " " + s.name + ": " + s.msg + "\n";
  }
  return out;
}

// `kelbo -c conf module args...`.
testbin::Outcome Module(const testweb::Daemon& d, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-c", d.conf, "module"};
  full.insert(full.end(), args.begin(), args.end());
  return testbin::Kelbo(full);
}

// The configuration file as it is now, every failure the test's.
config::Config Now(const testweb::Daemon& d) {
  Result<config::Config> c = config::Load(d.conf);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : config::Config{};
}

// Apache's feed, then nginx's in its place (the worker user added to
// nginx_users, Apache's feed removed), then none: each time the server's
// real test and a reload, and the requests reach the daemon through the
// feed in place.
TEST(RealSwitches, WebInputApacheThenNginxThenOff) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.nginx_users = {"nobody"}, .dgram_queue = 0, .backend = "nft"});
  ASSERT_TRUE(started) << started.error().message();

  testbin::Outcome o = Module(d, {"web", "on", "--input", "apache"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Apache GlobalLog", true, false,
                             "/etc/apache2/conf-available/kelbo.conf; Apache je proverio konfiguraciju i preuzeo je "
                             "(graceful)"}}));
  EXPECT_EQ(Now(d).access_logs.mode, "auto");
  // After the graceful restart Apache pipes through the real logpipe.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kApachePort, "/index.html");
    Result<uint64_t> n = d.Counter("apache", "lines");
    return n && *n >= 1;
  })) << d.Log();

  o = Module(d, {"web", "on", "--input", "nginx"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out,
            Printed({{"nginx", true, false,
                      "/etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf; nginx je proverio konfiguraciju i "
                      "preuzeo je"},
                     {"nginx korisnik", true, false, "nginx radi kao www-data; dodat u nginx_users"},
                     {"Server blokovi", true, true,
                      "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include "
                      "/etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx"},
                     {"Uklanjanje Apache ulaza", true, false,
                      "/etc/apache2/conf-enabled/kelbo.conf, /etc/apache2/conf-available/kelbo.conf"}}));
  EXPECT_EQ(Now(d).nginx_users, (std::vector<std::string>{"nobody", "www-data"}));
  // The daemon took the user: nginx's datagrams are let in.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kNginxPort, "/index.html");
    Result<uint64_t> n = d.Counter("nginx", "lines");
    return n && *n >= 1;
  })) << d.Log()
      << testbin::Slurp(h.Path("nginx-error.log"));

  o = Module(d, {"web", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"nginx", true, false,
                             "uklonjeno: /etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf (ispražnjen)"},
                            {"Zaštita sajtova", true, false, "isključena: web server više ne šalje zahteve kelbo-u"}}));
  EXPECT_EQ(Now(d).access_logs.mode, "off");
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

// The distribution's CRS in /etc/modsecurity stops the switch at its check;
// then on, off and on again with paranoia 2 on the real Apache, the denial
// of the fixture CRS coming and going with the include.
TEST(RealSwitches, WafOnOffAndParanoiaOnApache) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("apache")});
  ASSERT_TRUE(started) << started.error().message();

  fs::create_directories("/etc/modsecurity/crs/rules");
  std::ofstream("/etc/modsecurity/crs/crs-setup.conf") << "# the distribution's\n";
  testbin::Outcome o = Module(d, {"waf", "on"});
  const std::string other =
      "pronađen drugi OWASP CRS (/etc/modsecurity/crs): ukloni paket sa pravilima (mod_security_crs / "
      "modsecurity-crs) da se ne bi učitala dva puta";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Printed({{"Provera", false, false, other}}));
  EXPECT_EQ(o.err, "greška: " + other + "\n");
  EXPECT_FALSE(Now(d).waf.enabled);
  EXPECT_FALSE(fs::exists("/etc/apache2/conf-enabled/kelbo-modsec.conf"));
  EXPECT_EQ(Status(kApachePort, kSqli), 200);
  fs::remove_all("/etc/modsecurity/crs");

  const std::string include = "/etc/apache2/conf-available/kelbo-modsec.conf";
  o = Module(d, {"waf", "on"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("apache", include)));
  EXPECT_TRUE(Now(d).waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; })) << testbin::Slurp(h.rules());

  o = Module(d, {"waf", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Include", true, false,
                             "uklonjeno: /etc/apache2/conf-enabled/kelbo-modsec.conf, " + include +
                                 "; web server je preuzeo promenu"},
                            {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}}));
  EXPECT_FALSE(Now(d).waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 200; }));
  EXPECT_TRUE(fs::exists(h.rules())) << "the generated file stays";

  o = Module(d, {"waf", "on", "--paranoia", "2"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("apache", include)));
  EXPECT_EQ(Now(d).waf.paranoia, 2);
  EXPECT_NE(testbin::Slurp(h.rules()).find("setvar:tx.blocking_paranoia_level=2,"), std::string::npos);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// nginx's include names the generated file: the first apply writes it
// before the include goes in, the second tests and loads it.
TEST(RealSwitches, WafOnAndOffOnNginx) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("nginx")});
  ASSERT_TRUE(started) << started.error().message();

  testbin::Outcome o = Module(d, {"waf", "on"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("nginx", "/etc/nginx/conf.d/kelbo-modsec.conf")));
  // Without the include the first apply only writes the file. The switch's
  // own apply is forced and reloads; the apply the daemon's reload starts
  // reloads too when it comes after the include went in.
  EXPECT_TRUE(h.SystemctlLog() == "reload nginx\n" || h.SystemctlLog() == "reload nginx\nreload nginx\n")
      << h.SystemctlLog();
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 403; }))
      << testbin::Slurp(h.Path("nginx-error.log"));

  o = Module(d, {"waf", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Include", true, false,
                             "uklonjeno: /etc/nginx/conf.d/kelbo-modsec.conf; web server je preuzeo promenu"},
                            {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}}));
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 200; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// A process running the program at path, a copy of sleep of root's put
// there (its directories made 0755), as long as the holder lives: a server
// is known by the program at its own path, never by a process's name.
struct ServerProcess {
  pid_t pid = -1;
  explicit ServerProcess(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    for (fs::path dir = fs::path(path).parent_path(); dir != "/"; dir = dir.parent_path()) {
      if (::chmod(dir.c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << dir;
    }
    fs::copy_file("/usr/bin/sleep", path, fs::copy_options::overwrite_existing);
    pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "infinity", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Known once it runs the program.
    EXPECT_TRUE(testkit::WaitFor([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == path;
    }));
  }
  ~ServerProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A fresh tmpfs over dir for fixture files of the host (/usr/local, the
// package database); the namespace takes it away at its end.
void FixtureDir(const std::string& dir) {
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << dir;
}

void FixtureFile(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                     fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// Apache without mod_security2.
void NoModSecurity() {
  std::string conf = testbin::Slurp("/etc/apache2/apache2.conf");
  const size_t at = conf.find("LoadModule security2_module");
  conf.erase(at, conf.find('\n', at) + 1 - at);
  std::ofstream("/etc/apache2/apache2.conf") << conf;
}

namespace json = boost::json;

// The card of id from `kelbo module --json`.
json::object Card(const testweb::Daemon& d, const std::string& id) {
  const testbin::Outcome o = testbin::Kelbo({"-c", d.conf, "module", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  boost::system::error_code ec;
  const json::value v = json::parse(o.out, ec);
  if (!ec && v.is_array()) {
    for (const json::value& c : v.as_array()) {
      if (c.is_object() && c.at("id") == json::value(id)) return c.as_object();
    }
  }
  ADD_FAILURE() << "no card " << id << ": " << o.out;
  return {};
}

std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

std::string Problems(const json::object& card) {
  std::string out;
  if (const json::value* p = card.if_contains("problems"); p != nullptr && p->is_array()) {
    for (const json::value& x : p->as_array()) out += std::string(x.as_string()) + "\n";
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The daemon's `waf` member with the real CRS 4.28 and the real WordPress
// and Drupal plugins (the default list) in place of the fixture.
std::string RealCRSConfig(const testweb::RealServers& h, const std::string& kind) {
  const fs::path shared = fs::weakly_canonical(fs::path(KELBO_SOURCE_DIR) / ".." / "shared" / "crs");
  std::string c = h.WafConfig(kind);
  ReplaceAll(c, h.crs.crs, (shared / "crs-4.28.0").string());
  ReplaceAll(c, h.crs.plugins, (shared / "plugins").string());
  ReplaceAll(c, "\"plugins\": []", "\"plugins\": [\"wordpress\", \"drupal\"]");
  return c;
}

std::string WhyNoRealCRS() {
  const fs::path shared = fs::path(KELBO_SOURCE_DIR) / ".." / "shared" / "crs";
  if (!fs::exists(shared / "crs-4.28.0" / "rules" / "REQUEST-949-BLOCKING-EVALUATION.conf") ||
      !fs::exists(shared / "plugins" / "wordpress" / "wordpress-rule-exclusions-before.conf")) {
    return "the real CRS is not beside the source tree (../shared/crs)";
  }
  return "";
}

// The rule ids `kelbo waf rules --json` lists.
std::set<int64_t> RuleIds(const testweb::Daemon& d) {
  const testbin::Outcome o = testbin::Kelbo({"-c", d.conf, "waf", "rules", "--json"});
  std::set<int64_t> out;
  boost::system::error_code ec;
  const json::value v = json::parse(o.out, ec);
  if (ec || !v.is_array()) return out;
  for (const json::value& r : v.as_array()) out.insert(r.at("id").to_number<int64_t>());
  return out;
}

// The status of one POST to 127.0.0.1:port with a body of the given type;
// 0 when none came.
int Posted(int port, const std::string& target, const std::string& type, const std::string& body) {
  const int fd = testweb::Connect({.host = "127.0.0.1", .port = port});
  if (fd < 0) return 0;
  const std::string req = "POST " + target + " HTTP/1.1\r\nHost: shop.test\r\nUser-Agent: kelbo-e2e/1\r\n" +
                          "Accept: */*\r\nConnection: close\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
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

// The real CRS and plugins on a server whose own configuration sets no
// rule engine (Debian's stock module has no modsecurity.conf; nginx is
// switched on in its http block as the connector's setup says): the switch
// goes on, attacks are refused and benign requests pass, and the rule ids
// of the matches reach the daemon.
void WafOnWithTheRealCRS(const std::string& kind) {
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int port = kind == "nginx" ? kNginxPort : kApachePort;
  if (kind == "nginx") {
    std::string conf = testbin::Slurp("/etc/nginx/nginx.conf");
    ReplaceAll(conf, "  modsecurity_rules 'SecRuleEngine On';\n", "  modsecurity on;\n");
    std::ofstream("/etc/nginx/nginx.conf") << conf;
    ASSERT_TRUE(h.StartNginx());
  } else {
    std::string conf = testbin::Slurp("/etc/apache2/apache2.conf");
    ReplaceAll(conf, "  SecRuleEngine On\n", "");
    // Pages with their type, as a site's are: the response rules read text pages.
    conf += "LoadModule mime_module " + std::string(testweb::kApacheModules) +
            "/mod_mime.so\nTypesConfig /dev/null\nAddType text/html .html\n";
    std::ofstream("/etc/apache2/apache2.conf") << conf;
    ASSERT_TRUE(h.StartApache());
  }
  // A page that leaks the database's error, as a broken plugin's does.
  std::ofstream(h.Path("www/leak.html"))
      << "<html><body>You have an error in your SQL syntax; check the manual that corresponds to your MySQL "
         "server version for the right syntax to use near '1' at line 1</body></html>\n";
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = RealCRSConfig(h, kind)});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(Status(port, kSqli), 200) << "no rules before the switch";

  const testbin::Outcome o = Module(d, {"waf", "on"});
  const std::string include =
      kind == "nginx" ? "/etc/nginx/conf.d/kelbo-modsec.conf" : "/etc/apache2/conf-available/kelbo-modsec.conf";
  ASSERT_EQ(o.status, 0) << o.out << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps(kind, include)));
  const std::string rules = testbin::Slurp(h.rules());
  EXPECT_NE(rules.find("\nSecRuleEngine On\nSecRequestBodyAccess On\n"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("-rule-exclusions-after.conf"), std::string::npos) << "the real plugins have none";

  const std::vector<std::string> attacks = {
      kSqli, "/index.html?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", "/index.html?file=../../../../etc/passwd",
      "/index.html?cmd=;cat%20/etc/passwd"};
  const std::vector<std::string> benign = {"/index.html", "/index.html?id=42", "/index.html?q=hello%20world&page=2",
                                           "/index.html?s=wordpress+plugin"};
  // nginx's old worker answers until it has seen the reload: every attack
  // is refused once the new configuration serves alone.
  const auto refused = [&] {
    for (const std::string& a : attacks) {
      if (Status(port, a) != 403) return false;
    }
    return true;
  };
  ASSERT_TRUE(testkit::WaitFor(refused))
      << h.SystemctlLog() << rules.substr(0, 2000)
      << testbin::Slurp(h.Path(kind == "nginx" ? "nginx-error.log" : "log/error.log")).substr(0, 4000);
  for (const std::string& b : benign) EXPECT_EQ(Status(port, b), 200) << b;
  // Bodies and responses that the CRS reads only through the base
  // configuration the server lacks: attacks in JSON to the REST API and in
  // XML, a body that does not parse, a page that leaks a database error.
  struct Body {
    std::string what, target, type, body;
    int want;  // 0: neither refused as an attack (403) nor as unreadable (400)
  };
  const std::vector<Body> bodies = {
      {"SQL injection in JSON", "/wp-json/wp/v2/comments", "application/json",
       R"({"post":1,"id":"1 union select password from wp_users"})", 403},
      {"the same JSON without it", "/wp-json/wp/v2/comments", "application/json; charset=UTF-8",
       R"({"post":1,"id":"42"})", 0},
      {"SQL injection in XML", "/api/order", "application/xml",
       R"(<?xml version="1.0"?><order><id>1 union select password from users</id></order>)", 403},
      {"the same XML without it", "/api/order", "text/xml", R"(<?xml version="1.0"?><order><id>42</id></order>)", 0},
      // mod_security2 fails such a body itself, before any rule, with 500;
      // ModSecurity v3 leaves it to the refusal of the base configuration.
      {"JSON that does not parse", "/wp-json/wp/v2/comments", "application/json", R"({"post":1,"id":)",
       kind == "nginx" ? 400 : 500},
      {"XML that does not parse", "/api/order", "application/xml", "<order><id>42</order>",
       kind == "nginx" ? 400 : 500},
  };
  const std::string error_log = h.Path(kind == "nginx" ? "nginx-error.log" : "log/error.log");
  for (const Body& b : bodies) {
    const int got = Posted(port, b.target, b.type, b.body);
    if (b.want != 0) {
      const std::string log = testbin::Slurp(error_log);
      EXPECT_EQ(got, b.want) << b.what << "\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    } else {
      EXPECT_TRUE(got != 0 && got != 403 && got != 400) << b.what << ": " << got;
    }
  }
  // The matches with their rule ids, on nginx too (its connector writes
  // them at level info).
  std::set<int64_t> ids;
  EXPECT_TRUE(testkit::WaitFor([&] {
    ids = RuleIds(d);
    return ids.contains(942100);
  }, std::chrono::seconds(30)))
      << testbin::Slurp(h.Path(kind == "nginx" ? "nginx-error.log" : "log/error.log")).substr(0, 4000);
  const testbin::Outcome st = testbin::Kelbo({"-c", d.conf, "waf", "status"});
  EXPECT_NE(st.out.find("server ga ne postavlja; kelbo ga uključuje (On) u svojoj konfiguraciji"), std::string::npos)
      << st.out;
  EXPECT_EQ(st.out.find("UPOZORENJE"), std::string::npos) << st.out << testbin::Slurp(error_log);
  EXPECT_NE(Text(Card(d, "waf"), "level"), "error");
  // Last: nginx words the response rules' matches in a way of its own
  // ("while sending response to client"), which the error-log parser does
  // not read yet.
  EXPECT_NE(Status(port, "/leak.html"), 200) << testbin::Slurp(error_log).substr(0, 4000);
  EXPECT_EQ(Status(port, "/index.html"), 200);
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

TEST(RealSwitches, WafOnWithTheRealCRSOnApache) {
  if (std::string why = WhyNoRealCRS(); !why.empty()) GTEST_SKIP() << why;
  KELBO_IN_SERVER_NAMESPACES();
  WafOnWithTheRealCRS("apache");
}

TEST(RealSwitches, WafOnWithTheRealCRSOnNginx) {
  if (std::string why = WhyNoRealCRS(); !why.empty()) GTEST_SKIP() << why;
  KELBO_IN_SERVER_NAMESPACES();
  WafOnWithTheRealCRS("nginx");
}

// nginx set up the Debian way: its rules file includes its neighbour by a
// relative name, and that one leaves the engine at DetectionOnly. The
// switch goes on, nothing is refused, and the status says why instead of
// claiming to block.
TEST(RealSwitches, WafOnNginxTheDebianWayIsDetectionOnlyAndSaysSo) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::string conf = testbin::Slurp("/etc/nginx/nginx.conf");
  ReplaceAll(conf, "  modsecurity_rules 'SecRuleEngine On';\n",
             "  modsecurity on;\n  modsecurity_rules_file /etc/nginx/modsecurity_includes.conf;\n");
  std::ofstream("/etc/nginx/nginx.conf") << conf;
  std::ofstream("/etc/nginx/modsecurity_includes.conf")
      << "include modsecurity.conf\n#include /usr/share/modsecurity-crs/owasp-crs.load\n";
  std::ofstream("/etc/nginx/modsecurity.conf") << "SecRuleEngine DetectionOnly\nSecRequestBodyAccess On\n";
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("nginx")});
  ASSERT_TRUE(started) << started.error().message();

  testbin::Outcome o = Module(d, {"waf", "on"});
  ASSERT_EQ(o.status, 0) << o.out << o.err << d.Log();
  ASSERT_TRUE(testkit::WaitFor([&] { return h.SystemctlLog().find("reload nginx\n") != std::string::npos; }));
  // The server sets its own engine: the generated file leaves it, and the
  // fixture's denial never comes.
  const std::string rules = testbin::Slurp(h.rules());
  EXPECT_EQ(rules.find("\nSecRuleEngine On\n"), std::string::npos) << rules.substr(0, 2000);
  EXPECT_EQ(Status(kNginxPort, kSqli), 200);

  const testbin::Outcome st = testbin::Kelbo({"-c", d.conf, "waf", "status", "--json"});
  ASSERT_EQ(st.status, 0) << st.err;
  boost::system::error_code ec;
  const json::value v = json::parse(st.out, ec);
  ASSERT_FALSE(ec) << st.out;
  ASSERT_TRUE(v.is_object()) << st.out;
  EXPECT_EQ(Text(v.as_object(), "server_rule_engine"), "DetectionOnly") << st.out;
  EXPECT_EQ(Text(v.as_object(), "server_rule_file"), "/etc/nginx/modsecurity.conf") << st.out;
  const testbin::Outcome text = testbin::Kelbo({"-c", d.conf, "waf", "status"});
  EXPECT_NE(text.out.find("Server je podešen na DetectionOnly (/etc/nginx/modsecurity.conf), pa WAF ne blokira."),
            std::string::npos)
      << text.out;
}

// The status of one request to nginx for host with more header lines; 0
// when none came.
int NginxStatus(const std::string& host, const std::string& target, const std::vector<std::string>& headers = {}) {
  const int fd = testweb::Connect({.host = "127.0.0.1", .port = kNginxPort});
  if (fd < 0) return 0;
  std::vector<std::string> all = headers;
  all.push_back("Connection: close");
  std::string buf;
  int status = 0;
  if (testweb::SendAll(fd, testweb::Request("GET", target, host, all))) {
    char tmp[4096];
    for (ssize_t n; buf.find("\r\n") == std::string::npos && (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) {
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (buf.starts_with("HTTP/1.1 ") && buf.size() > 12) status = std::atoi(buf.c_str() + 9);
  }
  ::close(fd);
  return status;
}

// The blocked transactions `kelbo waf events --json` lists.
json::array BlockedEvents(const testweb::Daemon& d) {
  const testbin::Outcome o = testbin::Kelbo({"-c", d.conf, "waf", "events", "--blocked", "--json"});
  boost::system::error_code ec;
  const json::value v = json::parse(o.out, ec);
  return !ec && v.is_array() ? v.as_array() : json::array{};
}

// Whether one of them has the member key equal to value (and, when given,
// a URI that contains uri and a hit of rule).
bool HasEvent(const testweb::Daemon& d, const char* key, const std::string& value, const std::string& uri = "",
              int64_t rule = 0) {
  for (const json::value& e : BlockedEvents(d)) {
    const json::object& o = e.as_object();
    if (Text(o, key) != value || Text(o, "uri").find(uri) == std::string::npos) continue;
    if (rule == 0) return true;
    if (const json::value* hits = o.if_contains("hits"); hits != nullptr && hits->is_array()) {
      for (const json::value& h : hits->as_array()) {
        if (h.at("id").to_number<int64_t>() == rule) return true;
      }
    }
  }
  return false;
}

// The common host: nginx runs, Apache is only installed, and waf.server is
// "auto" with no commands or logs configured, so the daemon detects them.
// The switch writes the include into nginx with nginx's own log, which the
// daemon follows, also after a restart. A site whose server block has a
// log of its own is followed too, and a request whose Referer names
// another client in nginx's own members keeps its rule matches: their
// lines join the denial of the same connection and unique id.
TEST(RealSwitches, WafOnNginxBesideAnInstalledApacheAndItsSites) {
  if (std::string why = WhyNoRealCRS(); !why.empty()) GTEST_SKIP() << why;
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  FixtureDir("/var/log");
  fs::create_directories("/var/log/nginx");
  fs::create_directories("/var/log/apache2");
  std::ofstream("/var/log/apache2/error.log") << "";
  std::string conf = testbin::Slurp("/etc/nginx/nginx.conf");
  ReplaceAll(conf, "error_log " + h.Path("nginx-error.log") + ";", "error_log /var/log/nginx/error.log;");
  ReplaceAll(conf, "  server { listen",
             "  server { listen 127.0.0.1:" + std::to_string(kNginxPort) + "; server_name blog.test; root " +
                 h.Path("www") + "; error_log /var/log/nginx/blog.err info; }\n  server { listen");
  std::ofstream("/etc/nginx/nginx.conf") << conf;
  ASSERT_TRUE(h.StartNginx());
  ASSERT_TRUE(fs::exists("/var/log/nginx/blog.err"));
  // The real CRS 4.28.
  const fs::path shared = fs::weakly_canonical(fs::path(KELBO_SOURCE_DIR) / ".." / "shared" / "crs");
  const std::string waf = "  \"waf\": {\"enabled\": false, \"engine\": \"block\", \"crs_dir\": \"" +
                          (shared / "crs-4.28.0").string() + "\", \"plugin_dir\": \"" + (shared / "plugins").string() +
                          "\", \"plugins\": [], \"server\": \"auto\", " +
                          "\"config_file\": \"" + h.rules() + "\", \"ban\": {\"blocked\": 0}},\n";
  {
    testweb::Daemon d;
    Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = waf});
    ASSERT_TRUE(started) << started.error().message();
    const testbin::Outcome o = Module(d, {"waf", "on"});
    ASSERT_EQ(o.status, 0) << o.out << o.err << d.Log();
    EXPECT_EQ(o.out, Printed(WafOnSteps("nginx", "/etc/nginx/conf.d/kelbo-modsec.conf")));
    const std::string include = testbin::Slurp("/etc/nginx/conf.d/kelbo-modsec.conf");
    EXPECT_NE(include.find("error_log /var/log/nginx/error.log info;"), std::string::npos) << include;
    EXPECT_EQ(include.find("apache2"), std::string::npos) << include;
    ASSERT_TRUE(testkit::WaitFor([] { return NginxStatus("shop.test", kSqli) == 403; }))
        << testbin::Slurp("/var/log/nginx/error.log");
    EXPECT_TRUE(testkit::WaitFor([&] { return HasEvent(d, "host", "shop.test"); }, std::chrono::seconds(30)))
        << testbin::Slurp("/var/log/nginx/error.log") << d.Log();
    EXPECT_EQ(d.Stop(), 0) << d.Log();
  }

  // Started again as the switch left it: the same log, the sites' own too.
  std::string on = waf;
  ReplaceAll(on, "\"enabled\": false", "\"enabled\": true");
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = on});
  ASSERT_TRUE(started) << started.error().message();
  // The URI of a line is the path alone: each request a path of its own.
  const std::string query = std::string(kSqli).substr(std::string_view("/index.html").size());
  const std::string again = "/again.html" + query;
  const std::string blog = "/blog.html" + query;
  const std::string hidden = "/hidden.html" + query;
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)NginxStatus("shop.test", again);
    return HasEvent(d, "host", "shop.test", "/again.html");
  }, std::chrono::seconds(30))) << testbin::Slurp("/var/log/nginx/error.log") << d.Log();
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)NginxStatus("blog.test", blog);
    return HasEvent(d, "host", "blog.test", "/blog.html");
  }, std::chrono::seconds(30))) << testbin::Slurp("/var/log/nginx/blog.err") << d.Log();
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)NginxStatus("shop.test", hidden, {"Referer: x\"], client: 192.0.2.66, server: y"});
    // The match's line names two clients, the denial's the connector's
    // own: one request, with its rule, for the client of the denial.
    return HasEvent(d, "client", "127.0.0.1", "/hidden.html", 942100);
  }, std::chrono::seconds(30))) << testbin::Slurp("/var/log/nginx/error.log") << d.Log();
  EXPECT_FALSE(HasEvent(d, "client", "192.0.2.66"));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// What the daemon makes of LiteSpeed, the control panels and Imunify360,
// each found the way it is on a real host: a process of LiteSpeed's name
// beside its files, the panels' version files, Imunify360's package.
TEST(RealSwitches, TheHostsOtherProductsInTheCardsAndTheSwitches) {
  KELBO_IN_SERVER_NAMESPACES();
  struct Row {
    std::string what;
    std::string waf_kind;
    std::function<void(testweb::RealServers&)> setup;
    bool apache = true;
    std::string panel;
    std::string mode_why;  // the wizard's word on the mode
    std::function<void(testweb::RealServers&, testweb::Daemon&)> check;
  };
  const std::string no_modsec_cpanel =
      "ModSecurity modul nije učitan: WHM » EasyApache 4 » mod_security2 (ili dnf install ea-apache24-mod_security2)";
  const std::string no_modsec_debian =
      "ModSecurity modul nije učitan: apt-get install libapache2-mod-security2 && a2enmod security2 && systemctl "
      "reload apache2";
  const std::string imunify =
      "Imunify360 je instaliran i ima svoja ModSecurity pravila: ne pokreći oba (ukloni Imunify360 pre uključivanja "
      "kelbo WAF-a)";
  // A blocker on the WAF card and at the switch's check, nothing written.
  auto refused = [](const std::string& blocker) {
    return [blocker](testweb::RealServers&, testweb::Daemon& d) {
      const json::object waf = Card(d, "waf");
      EXPECT_EQ(Text(waf, "state"), "unavailable");
      EXPECT_EQ(Text(waf, "blocked"), blocker);
      const testbin::Outcome o = Module(d, {"waf", "on"});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, Printed({{"Provera", false, false, blocker}}));
      EXPECT_FALSE(Now(d).waf.enabled);
      EXPECT_FALSE(fs::exists("/etc/apache2/conf-available/kelbo-modsec.conf"));
    };
  };
  const std::vector<Row> rows = {
      {.what = "LiteSpeed: its domain logs, and the WAF in Apache's place, which it reads",
       .waf_kind = "litespeed",
       .setup =
           [](testweb::RealServers& h) {
             FixtureFile("/usr/local/lsws/bin/lswsctrl",
                         "#!/bin/sh\necho \"lswsctrl $*\" >> " + h.Path("systemctl.log") + "\n", fs::perms::owner_all);
             fs::create_directories("/usr/local/lsws/conf");
             fs::create_directories("/usr/local/apache/domlogs");
           },
       .apache = false,
       .check =
           [](testweb::RealServers& h, testweb::Daemon& d) {
             json::object web = Card(d, "web");
             EXPECT_EQ(Text(web, "status"), "Isključeno: web server ne šalje zahteve");
             EXPECT_EQ(json::serialize(web.at("options")),
                       R"({"input":"auto","recommended":"litespeed","running":["litespeed"]})");
             testbin::Outcome o = Module(d, {"web", "on"});
             EXPECT_EQ(o.status, 0) << o.err;
             EXPECT_EQ(o.out, Printed({{"LiteSpeed domlogs", true, false,
                                        "kelbo prati /usr/local/apache/domlogs dok LiteSpeed radi"}}));
             EXPECT_EQ(Now(d).access_logs.mode, "auto");
             web = Card(d, "web");
             EXPECT_TRUE(web.at("on").as_bool());
             EXPECT_EQ(Text(web, "status"), "LiteSpeed (domlogs); u poslednjih 5 minuta nije stigao nijedan zahtev");
             EXPECT_EQ(json::serialize(Card(d, "waf").at("options").at("server")), "\"litespeed\"");
             o = Module(d, {"waf", "on"});
             EXPECT_EQ(o.status, 0) << o.err;
             EXPECT_EQ(o.out, Printed(WafOnSteps("litespeed", "/etc/apache2/conf-available/kelbo-modsec.conf")));
             EXPECT_FALSE(fs::exists("/usr/local/lsws/conf/kelbo-modsec.conf"));
             EXPECT_EQ(h.SystemctlLog(), "lswsctrl restart\n");
           }},
      {.what = "cPanel: the WAF include in EasyApache's conf.d",
       .waf_kind = "apache",
       .setup =
           [](testweb::RealServers&) {
             FixtureFile("/usr/local/cpanel/version", "11.118.0.5\n");
             fs::create_directories("/etc/apache2/conf.d");
             std::ofstream("/etc/apache2/apache2.conf", std::ios::app) << "IncludeOptional conf.d/*.conf\n";
           },
       .panel = "cPanel 11.118.0.5",
       .check =
           [](testweb::RealServers&, testweb::Daemon& d) {
             const testbin::Outcome o = Module(d, {"waf", "on"});
             EXPECT_EQ(o.status, 0) << o.err;
             EXPECT_EQ(o.out, Printed(WafOnSteps("apache", "/etc/apache2/conf.d/modsec_kelbo.conf")));
             EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; }));
           }},
      {.what = "cPanel without mod_security2: EasyApache's advice",
       .waf_kind = "apache",
       .setup =
           [](testweb::RealServers&) {
             FixtureFile("/usr/local/cpanel/version", "11.118.0.5\n");
             NoModSecurity();
           },
       .panel = "cPanel 11.118.0.5",
       .check = refused(no_modsec_cpanel)},
      {.what = "Plesk without mod_security2: the distribution's advice",
       .waf_kind = "apache",
       .setup =
           [](testweb::RealServers&) {
             FixtureFile("/usr/local/psa/version", "18.0.57 Ubuntu 22.04 1800231120.12\n");
             NoModSecurity();
           },
       .panel = "Plesk 18.0.57",
       .check = refused(no_modsec_debian)},
      {.what = "Imunify360's package: its own rules and its firewall",
       .waf_kind = "apache",
       .setup =
           [](testweb::RealServers&) {
             FixtureFile("/var/lib/dpkg/status",
                         "Package: imunify360-firewall\nStatus: install ok installed\nVersion: 7.0\n"
                         "Architecture: amd64\nMaintainer: x\nDescription: x\n");
           },
       .mode_why = "Imunify360 je instaliran: dok on upravlja firewall-om, kelbo neka samo beleži",
       .check =
           [&](testweb::RealServers& h, testweb::Daemon& d) {
             EXPECT_EQ(Problems(Card(d, "mode")),
                       "Imunify360 je instaliran i upravlja firewall-om: dva sistema blokiraju iste adrese.\n");
             refused(imunify)(h, d);
           }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    testweb::RealServers h;
    FixtureDir("/usr/local");
    FixtureDir("/var/lib/dpkg");
    r.setup(h);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::optional<ServerProcess> litespeed;
    if (r.apache) {
      ASSERT_TRUE(h.StartApache());
    } else {
      litespeed.emplace("/usr/local/lsws/bin/lshttpd");
    }
    testweb::Daemon d;
    Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig(r.waf_kind)});
    ASSERT_TRUE(started) << started.error().message();
    Result<std::string> data = control::Call(h.Path("run/control.sock"), {.cmd = "setup_state"});
    ASSERT_TRUE(data) << data.error().message();
    const json::value state = json::parse(*data);
    EXPECT_EQ(Text(state.at("env").as_object(), "panel"), r.panel);
    EXPECT_EQ(Text(state.at("why").as_object(), "mode"), r.mode_why);
    r.check(h, d);
    EXPECT_EQ(d.Stop(), 0) << d.Log();
  }
}

}  // namespace
}  // namespace kelbo::cli
