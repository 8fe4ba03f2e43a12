// The web inputs end to end: the real nginx and the real Apache, started on
// configurations of the test's own, log every request to the real daemon
// (nginx as syslog datagrams from its www-data workers, Apache through its
// global log piped into the real `kelbo logpipe`), and the daemon counts,
// charges and blocks as its status, `kelbo check` and the events file show.
// Root only: the web servers switch their workers to www-data, and the
// brute-force client comes from an address of a private network namespace.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testbin.h"
#include "testkit/webservers.h"

namespace kelbo::testweb {
namespace {

// A low limit, so that a handful of POSTs to xmlrpc.php from one address
// trips it.
constexpr const char* kXmlrpcRule = R"([{"name": "xmlrpc", "methods": ["POST"], "path": "/xmlrpc\\.php$",
  "key": "ip", "limit": 5, "window": "5m", "action": "block", "duration": "1h"}])";

// The shipped WordPress rule, word for word.
constexpr const char* kWpLoginRule = R"([{"name": "wp_login", "methods": ["POST"], "path": "/wp-login\\.php$",
  "key": "ip", "limit": 10, "window": "5m", "action": "block", "duration": "1h"}])";

// Each listed member of `o` equals its value.
void ExpectMembers(const json::object& o, const std::vector<std::pair<std::string, json::value>>& want) {
  for (const auto& [key, value] : want) {
    SCOPED_TRACE("member " + key + " of " + json::serialize(o));
    const json::value* got = o.if_contains(key);
    ASSERT_NE(got, nullptr);
    if (value.is_number() && got->is_number()) {
      EXPECT_EQ(got->to_number<double>(), value.to_number<double>());
    } else {
      EXPECT_EQ(*got, value);
    }
  }
}

uint64_t Num(const json::object& o, const std::string& key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<uint64_t>() : ~uint64_t{0};
}

// The entry `kelbo check <ip>` reports, or an empty object.
json::object CheckEntry(const Daemon& d, const std::string& ip) {
  Result<json::value> c = d.Json({"check", ip});
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return {};
  const json::value* e = c->as_object().if_contains("entry");
  EXPECT_TRUE(e != nullptr && e->is_object()) << json::serialize(*c);
  return e != nullptr && e->is_object() ? e->as_object() : json::object{};
}

// The events-file lines about ip, once at least one is there.
std::vector<json::object> WaitEvents(const Daemon& d, const std::string& ip) {
  std::vector<json::object> lines;
  WaitFor([&] {
    lines = d.Events(ip);
    return !lines.empty();
  });
  return lines;
}

// nginx's www-data workers send one syslog datagram per request; the
// daemon counts each as an nginx line and reads the eight fields as sent.
TEST(WebServer, NginxSyslogRecordsReachTheDaemon) {
  if (std::string why = WhyNot(true, false); !why.empty()) GTEST_SKIP() << why;
  const ScratchDir scratch("kelbo-web-nginx");
  const std::string& dir = scratch.path();
  Daemon d;
  Result<void> started = d.Start(dir, {.proxies = {"127.0.0.1"}, .http_rules = kXmlrpcRule});
  ASSERT_TRUE(started) << started.error().message();
  Result<std::unique_ptr<WebServer>> ng = StartNginx(dir, {.socket = d.nginx_socket});
  ASSERT_TRUE(ng) << ng.error().message();
  WebServer& w = **ng;

  // Local requests without a forwarded client come from the listed proxy
  // with no real address; the forwarded ones are charged to the client, and
  // the path the rules see is the normalised one without its query.
  ASSERT_EQ(Send(w.ep, Request("GET", "/", "shop.test"), 20), 20);
  const std::string attack =
      Request("POST", "/blog/../xmlrpc.php?a=1", "shop.test", {"X-Forwarded-For: 198.51.100.23"}, "<x/>");
  ASSERT_EQ(Send(w.ep, attack, 8), 8);

  EXPECT_EQ(d.WaitCounter("nginx", "lines", 28), 28u) << w.Logs() << d.Log();
  for (const char* counter : {"bad_lines", "dropped", "rejected"}) {
    Result<uint64_t> n = d.Counter("nginx", counter);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u) << counter;
  }
  Result<uint64_t> apache = d.Counter("apache", "lines");
  ASSERT_TRUE(apache) << apache.error().message();
  EXPECT_EQ(*apache, 0u);
  Result<json::object> web = d.Web();
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(Num(*web, "proxy_without_real_ip"), 20u) << json::serialize(*web);
  EXPECT_EQ(Num(*web, "loopback_peer"), 0u) << json::serialize(*web);
  const json::array& sources = web->at("sources").as_array();
  ASSERT_EQ(sources.size(), 3u);
  ExpectMembers(sources[1].as_object(), {{"name", "nginx"}, {"state", json::string("socket " + d.nginx_socket)}});
  EXPECT_NE(sources[1].as_object().at("last_seen"), json::value("0001-01-01T00:00:00Z"));

  const std::vector<json::object> events = WaitEvents(d, "198.51.100.23");
  ASSERT_EQ(events.size(), 1u) << testbin::Slurp(d.events);
  ExpectMembers(events[0], {{"action", "log:block"},
                            {"proxied", true},
                            {"reason", "iza proxy-ja: potreban L7 blok (faza 2)"},
                            {"rule", "xmlrpc"},
                            {"source", "http"},
                            {"method", "POST"},
                            {"uri", "/xmlrpc.php"},
                            {"status", 200},
                            {"ua", "kelbo-e2e/1"},
                            {"vhost", "shop.test"}});
  ExpectMembers(CheckEntry(d, "198.51.100.23"),
                {{"list", "block"}, {"rule", "xmlrpc"}, {"enforced", false}, {"proxied", true}});

  w.proc.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// The sender check sees the workers' user: outside nginx_users their
// datagrams are refused and counted, and a reload that lists the user lets
// them in on the socket already open.
TEST(WebServer, NginxWorkersOutsideNginxUsersAreRefused) {
  if (std::string why = WhyNot(true, false); !why.empty()) GTEST_SKIP() << why;
  const ScratchDir scratch("kelbo-web-refuse");
  const std::string& dir = scratch.path();
  Daemon d;
  Result<void> started = d.Start(dir, {.nginx_users = {"nobody"}});
  ASSERT_TRUE(started) << started.error().message();
  Result<std::unique_ptr<WebServer>> ng = StartNginx(dir, {.socket = d.nginx_socket});
  ASSERT_TRUE(ng) << ng.error().message();
  WebServer& w = **ng;
  const std::string req = Request("GET", "/", "shop.test");

  ASSERT_EQ(Send(w.ep, req, 10), 10);
  EXPECT_EQ(d.WaitCounter("nginx", "rejected", 10), 10u) << w.Logs() << d.Log();
  Result<uint64_t> lines = d.Counter("nginx", "lines");
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, 0u);
  Result<json::object> web = d.Web();
  ASSERT_TRUE(web) << web.error().message();
  const std::string refused =
      "10 datagrama na nginx socket od korisnika koji nije u nginx_users ili od programa koji nije nginx — odbijeno";
  const json::value* warnings = web->if_contains("warnings");
  ASSERT_NE(warnings, nullptr) << json::serialize(*web);
  bool found = false;
  for (const json::value& v : warnings->as_array()) found = found || v == json::value(refused);
  EXPECT_TRUE(found) << json::serialize(*warnings);

  d.WriteConfig({.nginx_users = {"nobody", kWorkerUser}});
  testbin::Outcome reload = testbin::Kelbo({"-c", d.conf, "reload"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  ASSERT_EQ(Send(w.ep, req, 10), 10);
  EXPECT_EQ(d.WaitCounter("nginx", "lines", 10), 10u) << w.Logs() << d.Log();
  Result<uint64_t> rejected = d.Counter("nginx", "rejected");
  ASSERT_TRUE(rejected) << rejected.error().message();
  EXPECT_EQ(*rejected, 10u);
  // A line is counted as it comes in, its loopback peer only after it was
  // read: the tenth may still be on its way.
  WaitFor([&] {
    web = d.Web();
    return web && Num(*web, "loopback_peer") >= 10;
  });
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(Num(*web, "loopback_peer"), 10u) << json::serialize(*web);

  w.proc.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// A user in nginx_users may run the real nginx on a configuration of their
// own, with a log format that names any address. Only the workers of a
// master that root started speak for the web server: the same forged
// records from a root master's workers are counted (and block), from a
// nginx the user runs, with or without a master, they are refused and
// counted, and the address they name is never charged.
TEST(WebServer, NginxRunByAUserIsRefused) {
  if (std::string why = WhyNot(true, false); !why.empty()) GTEST_SKIP() << why;
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs setpriv to run nginx as nobody";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const ScratchDir scratch("kelbo-web-usernginx");
  const std::string& dir = scratch.path();
  Daemon d;
  Result<void> started = d.Start(dir, {.nginx_users = {kWorkerUser, "nobody"}, .http_rules = kXmlrpcRule});
  ASSERT_TRUE(started) << started.error().message();
  auto forged = [](const std::string& ip) {
    return "$msec\\t" + ip + "\\t" + ip + "\\t$server_name\\tPOST\\t/xmlrpc.php\\t200\\tx";
  };
  const std::string req = Request("GET", "/", "shop.test");

  {
    const std::string root_dir = dir + "/root";
    ASSERT_EQ(mkdir(root_dir.c_str(), 0755), 0);
    Result<std::unique_ptr<WebServer>> ng =
        StartNginx(root_dir, {.socket = d.nginx_socket, .log_format = forged("203.0.113.50")});
    ASSERT_TRUE(ng) << ng.error().message();
    ASSERT_EQ(Send((*ng)->ep, req, 10), 10);
    EXPECT_EQ(d.WaitCounter("nginx", "lines", 10), 10u) << (*ng)->Logs() << d.Log();
    const std::vector<json::object> events = WaitEvents(d, "203.0.113.50");
    ASSERT_EQ(events.size(), 1u) << testbin::Slurp(d.events);
    ExpectMembers(events[0], {{"action", "block"}, {"rule", "xmlrpc"}, {"source", "http"}});
  }

  struct Case {
    std::string name;
    std::string main_extra;
  };
  const std::vector<Case> cases = {{"master and workers", ""}, {"one process", "master_process off;\n"}};
  uint64_t refused = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string own = dir + "/user" + std::to_string(i);
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    Result<std::unique_ptr<WebServer>> ng = StartNginx(own, {.socket = d.nginx_socket,
                                                             .user = "",
                                                             .run_as = "nobody",
                                                             .log_format = forged("198.51.100.250"),
                                                             .main_extra = cases[i].main_extra});
    ASSERT_TRUE(ng) << ng.error().message();
    ASSERT_EQ(Send((*ng)->ep, req, 15), 15);
    refused += 15;
    EXPECT_EQ(d.WaitCounter("nginx", "rejected", refused), refused) << (*ng)->Logs() << d.Log();
  }
  Result<uint64_t> lines = d.Counter("nginx", "lines");
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, 10u);
  EXPECT_TRUE(d.Events("198.51.100.250").empty()) << testbin::Slurp(d.events);
  testbin::Outcome check = testbin::Kelbo({"-c", d.conf, "check", "198.51.100.250"});
  EXPECT_EQ(check.out.find("block"), std::string::npos) << check.out;
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// Apache's global log, piped without a shell into the real `kelbo logpipe`
// (which finds the HTTP socket through -c), reaches the daemon as apache
// lines; mod_remoteip's client behind the listed proxy is the one charged.
TEST(WebServer, ApacheGlobalLogThroughLogpipe) {
  if (std::string why = WhyNot(false, true); !why.empty()) GTEST_SKIP() << why;
  const ScratchDir scratch("kelbo-web-apache");
  const std::string& dir = scratch.path();
  Daemon d;
  Result<void> started = d.Start(dir, {.proxies = {"127.0.0.1"}, .http_rules = kXmlrpcRule});
  ASSERT_TRUE(started) << started.error().message();
  Result<std::unique_ptr<WebServer>> ap = StartApache(dir, {.kelbo_conf = d.conf});
  ASSERT_TRUE(ap) << ap.error().message();
  WebServer& w = **ap;

  ASSERT_EQ(Send(w.ep, Request("GET", "/index.html", "shop.test"), 20), 20);
  const std::string attack =
      Request("POST", "/xmlrpc.php?a=1", "shop.test", {"X-Forwarded-For: 198.51.100.23"}, "<x/>");
  ASSERT_EQ(Send(w.ep, attack, 8), 8);

  EXPECT_EQ(d.WaitCounter("apache", "lines", 28), 28u) << w.Logs() << d.Log();
  for (const char* counter : {"bad_lines", "dropped", "rejected"}) {
    Result<uint64_t> n = d.Counter("apache", counter);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u) << counter;
  }
  Result<json::object> web = d.Web();
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ(Num(*web, "proxy_without_real_ip"), 20u) << json::serialize(*web);
  ExpectMembers(web->at("sources").as_array()[0].as_object(),
                {{"name", "apache"}, {"state", json::string("socket " + d.http_socket)}});

  const std::vector<json::object> events = WaitEvents(d, "198.51.100.23");
  ASSERT_EQ(events.size(), 1u) << testbin::Slurp(d.events);
  ExpectMembers(events[0], {{"action", "log:block"},
                            {"proxied", true},
                            {"rule", "xmlrpc"},
                            {"method", "POST"},
                            {"uri", "/xmlrpc.php"},
                            {"status", 404},
                            {"ua", "kelbo-e2e/1"},
                            {"vhost", "shop.test"}});
  ExpectMembers(CheckEntry(d, "198.51.100.23"), {{"list", "block"}, {"rule", "xmlrpc"}, {"proxied", true}});

  w.proc.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// A password-guessing run as the shipped rule sees it: 1000 POSTs to
// wp-login.php from 203.0.113.7, a real client address (nginx and the
// client live in a private network namespace; the daemon stays outside, so
// the address is not one of its own).
TEST(WebServer, NginxBruteForceIsBlocked) {
  if (std::string why = WhyNot(true, false); !why.empty()) GTEST_SKIP() << why;
  const ScratchDir scratch("kelbo-web-brute");
  const std::string& dir = scratch.path();
  Daemon d;
  Result<void> started = d.Start(dir, {.http_rules = kWpLoginRule});
  ASSERT_TRUE(started) << started.error().message();
  Result<std::unique_ptr<WebServer>> ng =
      StartNginx(dir, {.socket = d.nginx_socket, .netns_addrs = {"203.0.113.1", "203.0.113.7"}});
  ASSERT_TRUE(ng) << ng.error().message();
  WebServer& w = **ng;
  Endpoint client = w.ep;
  client.source = "203.0.113.7";

  ASSERT_EQ(Send(client, Request("POST", "/wp-login.php", "shop.test", {}, "log=admin&pwd=guess"), 1000), 1000);
  // A record nginx cannot send (a full socket queue) it drops and names in
  // its error log; every record it did send must be counted.
  uint64_t lines = 0, unsent = 0;
  WaitFor([&] {
    unsent = Occurrences(w.Logs(), "send() to syslog failed");
    Result<uint64_t> n = d.Counter("nginx", "lines");
    lines = n ? *n : 0;
    return lines + unsent >= 1000;
  });
  EXPECT_EQ(lines + unsent, 1000u) << d.Log();
  if (unsent > 0) std::cout << "nginx could not send " << unsent << " of 1000 records\n";

  const std::vector<json::object> events = WaitEvents(d, "203.0.113.7");
  ASSERT_EQ(events.size(), 1u) << testbin::Slurp(d.events);
  ExpectMembers(events[0], {{"action", "block"},
                            {"enforced", true},
                            {"offense", 1},
                            {"rule", "wp_login"},
                            {"source", "http"},
                            {"method", "POST"},
                            {"uri", "/wp-login.php"},
                            {"status", 200},
                            {"vhost", "shop.test"}});
  EXPECT_EQ(events[0].if_contains("proxied"), nullptr);
  ExpectMembers(CheckEntry(d, "203.0.113.7"),
                {{"list", "block"}, {"rule", "wp_login"}, {"source", "http"}, {"enforced", true}});
  testbin::Outcome check = testbin::Kelbo({"-c", d.conf, "check", "203.0.113.7"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("block, "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("pravilo wp_login, prekršaj 1"), std::string::npos) << check.out;

  Result<json::value> status = d.Json({"status"});
  ASSERT_TRUE(status) << status.error().message();
  const json::object& web = status->as_object().at("web").as_object();
  EXPECT_EQ(Num(web, "loopback_peer"), 0u) << json::serialize(web);
  EXPECT_EQ(web.if_contains("unlisted_proxy"), nullptr) << json::serialize(web);
  // The rule fires once per window for one address.
  const json::value* rules = status->as_object().if_contains("http_rules");
  ASSERT_TRUE(rules != nullptr && rules->is_array() && rules->as_array().size() == 1) << json::serialize(*status);
  ExpectMembers(rules->as_array()[0].as_object(), {{"name", "wp_login"}, {"hits", 1}});

  w.proc.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::testweb
