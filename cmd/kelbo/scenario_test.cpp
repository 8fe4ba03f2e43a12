// The daemon as an operator runs it, every input at once: the real daemon on
// the real nftables backend in private network and mount namespaces, fed by
// the real nginx (syslog datagrams from its www-data workers) and the real
// Apache (its global log through `kelbo logpipe`), an SSH log that is
// rotated under it, and a block list served over HTTPS from loopback (a test
// CA stands in the system trust store there). Then a reload that changes
// the list and a rule, a restart that keeps the state, a grey client over a
// veth pair that meets the challenge page, and a SYN burst from that second
// namespace that becomes a "net" decision. At every step the
// test looks where an operator would: the events file, `kelbo list`,
// `kelbo check`, `kelbo status --json` and the kernel's sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testkit/feedserver.h"
#include "testkit/nftset.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/webservers.h"

namespace kelbo::testweb {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTrustStore = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kChildEnv = "KELBO_SCENARIO_NS_CHILD";

// The attackers, one per input. The nginx client has an address of its own
// in nginx's namespace, so its block reaches the kernel; Apache's comes
// through the listed proxy 127.0.0.1 and can only be logged.
constexpr const char* kWebAttacker = "203.0.113.7";
constexpr const char* kProxiedAttacker = "198.51.100.23";
constexpr const char* kSshAttacker = "198.51.100.77";
constexpr const char* kSshAttacker2 = "198.51.100.78";

// Low limits, so that a handful of requests or lines trip each rule; the
// SSH pattern is the shipped one.
constexpr const char* kHttpRules = R"([
    {"name": "wp_login", "methods": ["POST"], "path": "/wp-login\\.php$", "key": "ip",
     "limit": 10, "window": "5m", "action": "block", "duration": "1h"},
    {"name": "xmlrpc", "methods": ["POST"], "path": "/xmlrpc\\.php$", "key": "ip",
     "limit": 5, "window": "5m", "action": "block", "duration": "1h"}])";

std::string LogRules(const std::string& file, int limit) {
  return "  \"log_rules\": [{\"name\": \"ssh\", \"file\": \"" + file +
         "\", \"contains\": \"sshd\",\n"
         "    \"pattern\": \"sshd(?:-session)?\\\\[\\\\d+\\\\]: (?:Failed (?:password|keyboard-interactive/pam|none) "
         "for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \\\\d+(?: ssh2(?:: \\\\S+ "
         "\\\\S+)?| \\\\[preauth\\\\])?$\",\n"
         "    \"limit\": " +
         std::to_string(limit) + ", \"window\": \"10m\", \"action\": \"block\", \"duration\": \"1h\"}],\n";
}

// A low SYN rate, so that a short burst is over it.
const std::string kNetwork = "  \"network\": {\"syn_rate\": \"5/second\", \"syn_burst\": 5},\n";

std::string Feeds(const std::string& url) {
  return "  \"feeds\": [{\"name\": \"drop\", \"url\": \"" + url + "\", \"action\": \"block\", \"refresh\": \"12h\"}],\n";
}

// A failed SSH password as sshd logs it through syslog.
std::string SshFailure(const std::string& ip, int port) {
  return "Dec 15 21:00:00 web1 sshd[4242]: Failed password for invalid user admin from " + ip + " port " +
         std::to_string(port) + " ssh2\n";
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// The subjects `kelbo list --json` shows, each with whether it is
// enforced; only those of `list` ("block", "grey") when it is given.
std::map<std::string, bool> Listed(const Daemon& d, const std::string& list = "") {
  std::map<std::string, bool> out;
  testbin::Outcome o = testbin::Kelbo({"-c", d.conf, "list", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  boost::system::error_code ec;
  json::value v = json::parse(o.out, ec);
  if (ec || !v.is_array()) {
    ADD_FAILURE() << "kelbo list --json: " << o.out;
    return out;
  }
  for (const json::value& e : v.as_array()) {
    if (!list.empty() && e.at("list") != json::value(list)) continue;
    std::string subject(e.at("subject").as_string());
    if (subject.ends_with("/32")) subject.resize(subject.size() - 3);
    out[subject] = e.at("enforced").as_bool();
  }
  return out;
}

// The enforced subjects of `kelbo list` must be what the kernel's block4
// and grey4 sets hold.
// A decision reaches the kernel from the batcher after `list` shows it, so
// the two are compared until they agree or the time is up.
void ExpectKernelAgrees(const Daemon& d) {
  for (const std::string list : {"block", "grey"}) {
    std::set<std::string> enforced, kernel;
    WaitFor([&] {
      enforced.clear();
      for (const auto& [subject, on] : Listed(d, list)) {
        if (on) enforced.insert(subject);
      }
      kernel = testnft::Elements(list + "4");
      return kernel == enforced;
    });
    EXPECT_EQ(kernel, enforced) << list;
  }
}

// The events about ip once `n` are there (what is there at the time-out).
std::vector<json::object> WaitEvents(const Daemon& d, const std::string& ip, size_t n = 1) {
  std::vector<json::object> lines;
  WaitFor([&] {
    lines = d.Events(ip);
    return lines.size() >= n;
  });
  return lines;
}

// One member of an object as text ("" when absent), for short checks.
std::string Member(const json::object& o, const std::string& key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return "";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

// The "ssh" rule's counters in the status ({} when absent).
json::object SshStatus(const Daemon& d) {
  Result<json::value> s = d.Json({"status"});
  if (!s) return {};
  const json::value* rules = s->as_object().if_contains("log_rules");
  if (rules == nullptr || !rules->is_array()) return {};
  for (const json::value& r : rules->as_array()) {
    if (r.as_object().at("name") == "ssh") return r.as_object();
  }
  return {};
}

// The feed's record in the status ({} when absent).
json::object FeedStatus(const Daemon& d, const std::string& name) {
  Result<json::value> s = d.Json({"status"});
  if (!s) return {};
  for (const json::value& f : s->at("engine").at("feeds").as_array()) {
    if (f.as_object().at("name") == json::value(name)) return f.as_object();
  }
  return {};
}

void Scenario() {
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  // As systemd sets it on real hosts (see DaemonSetup::dgram_queue); this
  // namespace's own value.
  std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "512\n";
  const ScratchDir scratch("kelbo-scenario");
  const std::string& dir = scratch.path();

  // The block list over HTTPS from the real nginx on loopback.
  const feeds::testserver::Certs certs = feeds::testserver::MakeCerts(dir);
  ASSERT_FALSE(certs.ca.empty());
  ASSERT_EQ(mount(certs.ca.c_str(), kTrustStore, nullptr, MS_BIND, nullptr), 0);
  feeds::testserver::Nginx feed_server(dir + "/feed", certs);
  std::ofstream(feed_server.www() + "/drop-1.txt") << "# first\n192.0.2.0/24\n203.0.113.200\n";
  std::ofstream(feed_server.www() + "/drop-2.txt") << "# second\n192.0.2.0/24\n203.0.113.201\n";

  const std::string secure = dir + "/secure";
  std::ofstream(secure).flush();
  DaemonSetup setup{.proxies = {"127.0.0.1"},
                    .http_rules = kHttpRules,
                    .dgram_queue = 0,
                    .backend = "nft",
                    .challenge = R"({"enabled": true, "difficulty": 8, "cert_globs": []})",
                    .extra = kNetwork + LogRules(secure, 4) + Feeds(feed_server.URL("drop-1.txt"))};
  Daemon d;
  {
    Result<void> started = d.Start(dir, setup);
    ASSERT_TRUE(started) << started.error().message();
  }
  ASSERT_TRUE(testnft::HasTable()) << d.Log();
  const auto t0 = std::chrono::steady_clock::now();
  auto step_done = [&](const char* step) {
    std::cout << "scenario step " << step << " done at "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
  };

  // Real nginx: a password-guessing client with an address of its own.
  Result<std::unique_ptr<WebServer>> ng =
      StartNginx(dir, {.socket = d.nginx_socket, .netns_addrs = {"203.0.113.1", kWebAttacker}});
  ASSERT_TRUE(ng) << ng.error().message();
  Endpoint client = (*ng)->ep;
  client.source = kWebAttacker;
  // Real Apache behind the listed proxy.
  const std::string apache_dir = dir + "/apache";
  ASSERT_EQ(mkdir(apache_dir.c_str(), 0755), 0);
  Result<std::unique_ptr<WebServer>> ap = StartApache(apache_dir, {.kelbo_conf = d.conf});
  ASSERT_TRUE(ap) << ap.error().message();

  {
    SCOPED_TRACE("web servers");
    ASSERT_EQ(Send(client, Request("POST", "/wp-login.php", "shop.test", {}, "log=admin&pwd=x"), 12), 12);
    ASSERT_EQ(Send((*ap)->ep, Request("POST", "/xmlrpc.php", "shop.test", {"X-Forwarded-For: 198.51.100.23"}, "<x/>"),
                   7),
              7);
    EXPECT_EQ(d.WaitCounter("nginx", "lines", 12), 12u) << (*ng)->Logs() << d.Log();
    EXPECT_EQ(d.WaitCounter("apache", "lines", 7), 7u) << (*ap)->Logs() << d.Log();

    std::vector<json::object> ev = WaitEvents(d, kWebAttacker);
    ASSERT_EQ(ev.size(), 1u) << testbin::Slurp(d.events);
    EXPECT_EQ(Member(ev[0], "action"), "block");
    EXPECT_EQ(Member(ev[0], "rule"), "wp_login");
    EXPECT_EQ(Member(ev[0], "enforced"), "true");
    ev = WaitEvents(d, kProxiedAttacker);
    ASSERT_EQ(ev.size(), 1u) << testbin::Slurp(d.events);
    EXPECT_EQ(Member(ev[0], "action"), "log:block");
    EXPECT_EQ(Member(ev[0], "rule"), "xmlrpc");
    EXPECT_EQ(Member(ev[0], "proxied"), "true");

    EXPECT_TRUE(WaitFor([&] { return testnft::Elements("block4").count(kWebAttacker) == 1; }));
    EXPECT_FALSE(testnft::Elements("block4").count(kProxiedAttacker)) << "a proxied client is never blocked by address";
    testbin::Outcome check = testbin::Kelbo({"-c", d.conf, "check", kWebAttacker});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("pravilo wp_login, prekršaj 1"), std::string::npos) << check.out;
    ExpectKernelAgrees(d);
    step_done("web servers");
  }

  {
    SCOPED_TRACE("ssh log with rotations");
    // Two failures, then the file is renamed away as logrotate does and a
    // new one takes its name; the fifth trips the rule (more than four).
    Append(secure, SshFailure(kSshAttacker, 50001) + SshFailure(kSshAttacker, 50002));
    ASSERT_TRUE(WaitFor([&] { return Member(SshStatus(d), "matches") == "2"; }))
        << json::serialize(SshStatus(d)) << d.Log();
    ASSERT_EQ(std::rename(secure.c_str(), (secure + ".1").c_str()), 0);
    Append(secure, SshFailure(kSshAttacker, 50003));
    Append(secure + ".1", SshFailure(kSshAttacker, 50004));  // late line of the old file
    ASSERT_TRUE(WaitFor([&] { return Member(SshStatus(d), "matches") == "4"; }))
        << json::serialize(SshStatus(d)) << d.Log();
    EXPECT_TRUE(d.Events(kSshAttacker).empty());
    Append(secure, SshFailure(kSshAttacker, 50005));
    std::vector<json::object> ev = WaitEvents(d, kSshAttacker);
    ASSERT_EQ(ev.size(), 1u) << testbin::Slurp(d.events) << json::serialize(SshStatus(d)) << d.Log();
    EXPECT_EQ(Member(ev[0], "rule"), "ssh");
    EXPECT_EQ(Member(ev[0], "action"), "block");
    EXPECT_EQ(Member(ev[0], "source"), "log");
    EXPECT_TRUE(WaitFor([&] { return testnft::Elements("block4").count(kSshAttacker) == 1; }));

    // copytruncate: the file is cut in place and written from the start.
    std::filesystem::resize_file(secure, 0);
    for (int i = 0; i < 5; ++i) Append(secure, SshFailure(kSshAttacker2, 51000 + i));
    ev = WaitEvents(d, kSshAttacker2);
    ASSERT_EQ(ev.size(), 1u) << testbin::Slurp(d.events) << json::serialize(SshStatus(d)) << d.Log();
    const json::object ssh = SshStatus(d);
    EXPECT_EQ(Member(ssh, "matches"), "10") << json::serialize(ssh);
    EXPECT_EQ(Member(ssh, "hits"), "2") << json::serialize(ssh);
    ExpectKernelAgrees(d);
    step_done("ssh log");
  }

  {
    SCOPED_TRACE("feed over HTTPS, then a reload that changes it");
    // The first check comes on its own after start; a reload makes a list
    // never loaded due at once, whichever comes first.
    testbin::Outcome reload = testbin::Kelbo({"-c", d.conf, "reload"});
    EXPECT_EQ(reload.status, 0) << reload.err << reload.out;
    ASSERT_TRUE(WaitFor([&] { return testnft::Elements("feedblock4").count("203.0.113.200") == 1; }, 30s))
        << d.Log();
    EXPECT_TRUE(testnft::Elements("feedblock4").count("192.0.2.0/24"));
    json::object feed = FeedStatus(d, "drop");
    EXPECT_EQ(Member(feed, "entries"), "2") << json::serialize(feed);
    EXPECT_EQ(feed.if_contains("error"), nullptr) << json::serialize(feed);
    testbin::Outcome check = testbin::Kelbo({"-c", d.conf, "check", "192.0.2.10"});
    EXPECT_NE(check.out.find("drop (block)"), std::string::npos) << check.out;

    // The operator edits the file: another list address and a stricter SSH
    // rule; the reload takes both without a restart.
    setup.extra = kNetwork + LogRules(secure, 2) + Feeds(feed_server.URL("drop-2.txt"));
    d.WriteConfig(setup);
    reload = testbin::Kelbo({"-c", d.conf, "reload"});
    EXPECT_EQ(reload.status, 0) << reload.err << reload.out;
    ASSERT_TRUE(WaitFor([&] { return testnft::Elements("feedblock4").count("203.0.113.201") == 1; }))
        << d.Log();
    EXPECT_FALSE(testnft::Elements("feedblock4").count("203.0.113.200"));
    Append(secure, SshFailure("198.51.100.79", 52000) + SshFailure("198.51.100.79", 52001) +
                       SshFailure("198.51.100.79", 52002));
    std::vector<json::object> ev = WaitEvents(d, "198.51.100.79");
    EXPECT_EQ(ev.size(), 1u) << testbin::Slurp(d.events) << d.Log();
    // The decisions taken before the reload are all still there.
    for (const char* ip : {kWebAttacker, kSshAttacker, kSshAttacker2}) {
      EXPECT_TRUE(testnft::Elements("block4").count(ip)) << ip;
    }
    ExpectKernelAgrees(d);
    step_done("feed and reload");
  }

  {
    SCOPED_TRACE("restart keeps the state");
    const std::map<std::string, bool> before = Listed(d);
    const std::set<std::string> feed_before = testnft::Elements("feedblock4");
    EXPECT_EQ(d.Stop(), 0) << d.Log();
    // The stop has written out every line the first run decided.
    const uint64_t events_before = Occurrences(testbin::Slurp(d.events), "\n");
    Result<void> started = d.Start(dir, setup);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(Listed(d), before);
    ExpectKernelAgrees(d);
    // The status counts the same entries (all of them blocks here).
    Result<json::value> status = d.Json({"status"});
    ASSERT_TRUE(status) << status.error().message();
    const json::object& eng = status->at("engine").as_object();
    EXPECT_EQ(Member(eng, "block"), std::to_string(before.size())) << json::serialize(eng);
    EXPECT_EQ(Member(eng, "enforced"), std::to_string(std::count_if(before.begin(), before.end(),
                                                                    [](const auto& e) { return e.second; })))
        << json::serialize(eng);
    // The feed scheduler's thread puts the stored list back after the
    // start, long before its first download is due (20 s).
    std::set<std::string> feed_after;
    WaitFor([&] {
      feed_after = testnft::Elements("feedblock4");
      return feed_after == feed_before;
    });
    EXPECT_EQ(feed_after, feed_before) << "the stored list holds at once";

    // The web servers running all along feed the new daemon. nginx's
    // connection to the old socket is refused once: it names the record it
    // could not send in its error log and connects again for the next.
    ASSERT_EQ(Send((*ap)->ep, Request("POST", "/xmlrpc.php", "shop.test", {"X-Forwarded-For: 198.51.100.24"}, "<x/>"),
                   6),
              6);
    EXPECT_EQ(WaitEvents(d, "198.51.100.24").size(), 1u) << testbin::Slurp(d.events) << d.Log();
    {
      // Lines reach the file in the order of their decisions: once the new
      // client's line is there, any line of the start would be before it.
      const std::string text = testbin::Slurp(d.events);
      const size_t first_new = text.find("\"ip\":\"198.51.100.24\"");
      const size_t before_it = first_new == std::string::npos ? text.size() : text.rfind('\n', first_new) + 1;
      EXPECT_EQ(Occurrences(text.substr(0, before_it), "\n"), events_before) << "a restored entry is no new decision";
    }
    Endpoint second = (*ng)->ep;
    second.source = "203.0.113.1";
    ASSERT_EQ(Send(second, Request("POST", "/xmlrpc.php", "shop.test", {}, "<x/>"), 7), 7);
    uint64_t lines = 0, unsent = 0;
    WaitFor([&] {
      unsent = Occurrences((*ng)->Logs(), "send() to syslog failed");
      Result<uint64_t> n = d.Counter("nginx", "lines");
      lines = n ? *n : 0;
      return lines + unsent >= 7;
    });
    EXPECT_EQ(lines + unsent, 7u) << (*ng)->Logs();
    EXPECT_LE(unsent, 1u) << (*ng)->Logs();
    EXPECT_EQ(WaitEvents(d, "203.0.113.1").size(), 1u) << testbin::Slurp(d.events) << d.Log() << (*ng)->Logs();
    EXPECT_TRUE(WaitFor([&] { return testnft::Elements("block4").count("203.0.113.1") == 1; }));
    ExpectKernelAgrees(d);
    step_done("restart");
  }

  {
    SCOPED_TRACE("grey client over a veth pair, SYN burst from a second namespace");
    // The clients' namespace: 10.250.0.2 and .3 there, 10.250.0.1 here.
    Child peer = Spawn(InNetns({"sleep", "300"}), dir + "/peer.log");
    ASSERT_GT(peer.pid(), 0);
    const std::string pid = std::to_string(peer.pid());
    ASSERT_TRUE(WaitFor([&] { return NetnsLink("/proc/" + pid) != NetnsLink("/proc/self") &&
                                     !NetnsLink("/proc/" + pid).empty(); }));
    ASSERT_EQ(std::system(("ip link add ksa type veth peer name ksb && ip link set ksb netns " + pid +
                           " && ip addr add 10.250.0.1/24 dev ksa && ip link set ksa up && nsenter -t " + pid +
                           " -n sh -c 'ip addr add 10.250.0.2/24 dev ksb && ip addr add 10.250.0.3/24 dev ksb"
                           " && ip link set ksb up'")
                              .c_str()),
              0);
    testbin::Outcome grey = testbin::Kelbo({"-c", d.conf, "grey", "10.250.0.2"});
    ASSERT_EQ(grey.status, 0) << grey.err << grey.out;
    ASSERT_TRUE(WaitFor([&] { return testnft::Elements("grey4").count("10.250.0.2") == 1; })) << d.Log();
    const Endpoint grey_client{.host = "10.250.0.1", .port = 80, .netns_pid = peer.pid(), .source = "10.250.0.2"};
    std::string page;
    WaitFor([&] {
      int fd = Connect(grey_client);
      if (fd < 0) return false;
      SendAll(fd, "GET /kontakt HTTP/1.1\r\nHost: shop.test\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
      page.clear();
      char buf[8192];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) page.append(buf, static_cast<size_t>(n));
      close(fd);
      return page.find("HTTP/1.1 503") != std::string::npos;
    });
    EXPECT_NE(page.find("HTTP/1.1 503"), std::string::npos) << page << d.Log();
    Result<json::value> status = d.Json({"status"});
    ASSERT_TRUE(status) << status.error().message();
    const json::value* ch = status->as_object().if_contains("challenge");
    ASSERT_TRUE(ch != nullptr && ch->is_object()) << json::serialize(*status);
    EXPECT_NE(Member(ch->as_object(), "served"), "0") << json::serialize(*ch);

    // Far more new connections than 5 a second from 10.250.0.3.
    const std::string ns = "/proc/" + pid + "/ns/net";
    std::thread burst([&] {
      int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
      close(nsfd);
      std::vector<int> fds;
      for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.250.0.3", &a.sin_addr);
        (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, "10.250.0.1", &to.sin_addr);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fds.push_back(fd);
      }
      for (int fd : fds) close(fd);
    });
    burst.join();
    std::vector<json::object> ev;
    WaitFor(
        [&] {
          ev = d.Events("10.250.0.3");
          return !ev.empty();
        },
        20s);
    ASSERT_EQ(ev.size(), 1u) << testbin::Slurp(d.events) << d.Log();
    EXPECT_EQ(Member(ev[0], "source"), "net");
    EXPECT_EQ(Member(ev[0], "rule"), "net_syn");
    EXPECT_TRUE(WaitFor([&] { return Listed(d).count("10.250.0.3") == 1; }));
    ExpectKernelAgrees(d);
    step_done("challenge and SYN burst");
  }

  std::cout << "scenario took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms after start\n";
  (*ap)->proc.Stop();
  (*ng)->proc.Stop();
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

TEST(Scenario, EveryInputAtOnce) {
  if (std::getenv(kChildEnv) != nullptr) {
    Scenario();
    return;
  }
  if (std::string why = WhyNot(true, true); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs nft (/usr/sbin/nft)";
  const testkit::Rerun run = testkit::RerunInNamespaces(kChildEnv, {"-n", "-m", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string& out = run.out;
  // The child's timings, for the log of the run.
  for (size_t at = out.find("scenario "); at != std::string::npos; at = out.find("scenario ", at + 1)) {
    if (at == 0 || out[at - 1] == '\n') std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
  }
}

}  // namespace
}  // namespace kelbo::testweb
