// The daemon end to end: the real binary started on a configuration of the
// test's own, driven through its control socket by the real client, told to
// reload and to stop by signals, with readiness and stop notifications
// caught on a test NOTIFY_SOCKET.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::daemon {
namespace {

using namespace std::chrono_literals;
using testbin::Kelbo;
using testbin::Notify;
using testbin::SendDatagram;

// prefix: words run before the binary (a launcher such as
// systemd-socket-activate, which execs the binary in its own process).
// after: words after "daemon" (--debug).
pid_t StartDaemon(const std::string& conf, const std::string& notify, const std::string& log,
                  const std::vector<std::string>& prefix = {}, const std::vector<std::string>& after = {}) {
  return testbin::SpawnDaemon({.conf = conf, .log = log, .notify = notify, .prefix = prefix, .after = after});
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (testkit::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

// extra: more members, each line ending in ",\n"; firewall: more members
// of "firewall", each beginning with ", ".
std::string WriteConfig(const std::string& dir, const std::string& backend, const std::string& extra = "",
                        const std::string& firewall = "") {
  std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "# test\n{\n" << extra
                      << "  \"mode\": \"enforce\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"firewall\": {\"backend\": \"" << backend << "\"" << firewall << "}\n}\n";
  return conf;
}

// One life of the daemon: start, manual commands, SIGHUP, SIGTERM. `in_kernel`
// checks what the firewall holds after each command (nft only).
void Lifecycle(const std::string& backend, const std::function<std::string()>& kernel) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(dir, backend);
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log));
  const pid_t pid = daemon.pid();
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  auto ok = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-c", conf};
    full.insert(full.end(), args.begin(), args.end());
    testbin::Outcome o = Kelbo(full);
    EXPECT_EQ(o.status, 0) << args[0] << ": " << o.err;
    return o.out;
  };
  EXPECT_NE(ok({"block", "192.0.2.7", "1h", "proba"}).find("192.0.2.7"), std::string::npos);
  EXPECT_NE(ok({"block", "198.51.100.0/24", "2h"}).find("198.51.100.0/24"), std::string::npos);
  std::string listed = ok({"list"});
  EXPECT_NE(listed.find("192.0.2.7"), std::string::npos) << listed;
  EXPECT_NE(listed.find("198.51.100.0/24"), std::string::npos) << listed;
  if (kernel) {
    std::string k = kernel();
    EXPECT_NE(k.find("192.0.2.7"), std::string::npos) << k;
    EXPECT_NE(k.find("198.51.100.0/24"), std::string::npos) << k;
  }
  ok({"unblock", "192.0.2.7"});
  if (kernel) {
    std::string k = kernel();
    EXPECT_EQ(k.find("192.0.2.7"), std::string::npos) << k;
    EXPECT_NE(k.find("198.51.100.0/24"), std::string::npos) << k;
  }
  // A refusal reaches the client as "greška: ..." with status 1.
  testbin::Outcome wide = Kelbo({"-c", conf, "block", "10.0.0.0/7"});
  EXPECT_EQ(wide.status, 1);
  EXPECT_EQ(wide.err, "greška: 10.0.0.0/7 je preširoko (najviše /8 za IPv4, /20 za IPv6)\n");

  // SIGHUP with a broken file keeps the old configuration running.
  std::string good = testbin::Slurp(conf);
  auto logged = [&](const char* what) {
    return testkit::WaitFor([&] { return testbin::Slurp(log).find(what) != std::string::npos; });
  };
  std::ofstream(conf) << "{ broken";
  kill(pid, SIGHUP);
  EXPECT_TRUE(logged("reload nije uspeo")) << testbin::Slurp(log);
  std::ofstream(conf) << good;
  EXPECT_NE(ok({"list"}).find("198.51.100.0/24"), std::string::npos);
  kill(pid, SIGHUP);
  EXPECT_TRUE(logged("konfiguracija ponovo učitana")) << testbin::Slurp(log);
  EXPECT_NE(ok({"status"}).find("kelbo 0.9.3"), std::string::npos);

  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(daemon.Release()), 0);
  std::string text = testbin::Slurp(log);
  EXPECT_NE(text.find("msg=\"kelbo radi\" verzija=0.9.3 mode=enforce"), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=\"reload nije uspeo, ostaje stara konfiguracija\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"konfiguracija ponovo učitana\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=gašenje signal=terminated"), std::string::npos) << text;
  // Teardown removed the control socket.
  EXPECT_NE(access((dir + "/control.sock").c_str(), F_OK), 0);
}

TEST(Daemon, DryBackendLifecycle) { Lifecycle("dry", nullptr); }

// Requests on the HTTP socket reach the rules and the engine, the status
// reply shows the inputs, and a reload keeps the rule's hit total.
TEST(Daemon, WebRequestsBlockAndHitsSurviveReload) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(
      dir, "dry",
      "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 1, \"window\": \"60s\",\n"
      "                   \"action\": \"block\", \"duration\": \"1h\"}],\n");
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log));
  const pid_t pid = daemon.pid();
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  const std::string req = "1765785600\t203.0.113.7\t-\texample.com\tPOST\t/wp-login.php\t200\tbot\n";
  SendDatagram(dir + "/http.sock", req + req);
  auto status = [&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    return boost::json::parse(o.out).as_object();
  };
  auto hits = [&] { return status().at("http_rules").at(0).at("hits").as_int64(); };
  testkit::WaitFor([&] { return hits() != 0; });
  EXPECT_EQ(hits(), 1);
  // The rule counts its hit before it reports to the engine, and the
  // engine's line reaches the file from the events writer's thread: once
  // the line is there, the decision is.
  EXPECT_TRUE(testkit::WaitFor([&] {
    return testbin::Slurp(dir + "/events.log").find("\"ip\":\"203.0.113.7\"") != std::string::npos;
  })) << testbin::Slurp(dir + "/events.log");
  testbin::Outcome check = Kelbo({"-c", conf, "check", "203.0.113.7"});
  EXPECT_NE(check.out.find("block"), std::string::npos) << check.out;

  boost::json::object web = status().at("web").as_object();
  const boost::json::object& apache = web.at("sources").at(0).as_object();
  EXPECT_EQ(apache.at("name"), "apache");
  EXPECT_EQ(apache.at("state"), boost::json::value("socket " + dir + "/http.sock"));
  EXPECT_EQ(apache.at("lines"), 2);
  EXPECT_EQ(web.at("sources").at(1).at("state"), "isključen");

  kill(pid, SIGHUP);
  EXPECT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(log).find("ponovo učitana") != std::string::npos; }))
      << testbin::Slurp(log);
  boost::json::object after = status();
  EXPECT_EQ(after.at("http_rules").at(0).at("hits"), 1) << "carried over the reload";
  EXPECT_EQ(after.at("http_rules").at(0).at("tracked"), 0) << "a fresh processor";
  EXPECT_EQ(after.at("web").at("sources").at(0).at("lines"), 2) << "input counters live on";

  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(daemon.Release()), 0);
}

// A secure-style log followed by the daemon through the shipped ssh rule:
// failures already in the file are not counted, new ones past the limit
// give one "log" decision, the rule's counters survive `kelbo reload`, and
// a rotated file goes on being followed.
TEST(Daemon, LogRuleBlocksFromFollowedFileAndCountersSurviveReload) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string secure = dir + "/secure";
  auto failure = [](const std::string& ip, int i) {
    return "Dec 15 10:00:0" + std::to_string(i % 10) + " host sshd[" + std::to_string(100 + i) +
           "]: Failed password for invalid user admin from " + ip + " port 4" + std::to_string(i) + " ssh2\n";
  };
  {
    std::ofstream f(secure);
    for (int i = 0; i < 10; ++i) f << failure("203.0.113.50", i);
  }
  const std::string conf = WriteConfig(
      dir, "dry",
      "  \"log_rules\": [{\"name\": \"ssh\", \"file\": \"" + secure + "\", \"contains\": \"sshd\",\n"
      "    \"pattern\": \"sshd(?:-session)?\\\\[\\\\d+\\\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for "
      ".* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \\\\d+(?: ssh2(?:: \\\\S+ "
      "\\\\S+)?| \\\\[preauth\\\\])?$\",\n"
      "    \"limit\": 3, \"window\": \"10m\", \"action\": \"block\", \"duration\": \"1h\"}],\n");
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  pid_t pid = StartDaemon(conf, dir + "/notify.sock", log, {}, {"--debug"});
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  auto opened = [&](size_t n) {
    return testkit::WaitFor([&] {
      const std::string text = testbin::Slurp(log);
      size_t count = 0;
      for (size_t at = text.find("msg=pratim file=" + secure); at != std::string::npos;
           at = text.find("msg=pratim file=" + secure, at + 1)) {
        ++count;
      }
      return count >= n;
    });
  };
  ASSERT_TRUE(opened(1)) << testbin::Slurp(log);
  auto rule = [&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    boost::json::value v = boost::json::parse(o.out);
    return v.at("log_rules").at(0).as_object();
  };
  boost::json::object r = rule();
  EXPECT_EQ(r.at("name"), "ssh");
  EXPECT_EQ(r.at("file"), boost::json::value(secure));
  EXPECT_EQ(r.at("matches"), 0) << "old failures are not counted";

  {
    std::ofstream f(secure, std::ios::app);
    for (int i = 0; i < 4; ++i) f << failure("203.0.113.50", i);
    f << failure("198.51.100.9", 5) << "Dec 15 10:00:09 host sshd[9]: Accepted password for root from 192.0.2.1\n";
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return rule().at("matches") == 5; })) << boost::json::serialize(rule());
  ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(dir + "/events.log").find("203.0.113.50") != std::string::npos; }));
  const std::string events = testbin::Slurp(dir + "/events.log");
  EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
  EXPECT_NE(events.find("\"rule\":\"ssh\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"source\":\"log\""), std::string::npos) << events;
  testbin::Outcome listed = Kelbo({"-c", conf, "list"});
  EXPECT_NE(listed.out.find("203.0.113.50"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("198.51.100.9"), std::string::npos) << listed.out;
  EXPECT_EQ(rule().at("hits"), 1);

  testbin::Outcome reload = Kelbo({"-c", conf, "reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  ASSERT_TRUE(opened(2)) << testbin::Slurp(log);
  r = rule();
  EXPECT_EQ(r.at("matches"), 5) << "carried over the reload";
  EXPECT_EQ(r.at("hits"), 1);
  // Rotated as logrotate does by default: the new file is read from its
  // first line.
  ASSERT_EQ(rename(secure.c_str(), (secure + ".1").c_str()), 0);
  {
    std::ofstream f(secure);
    for (int i = 0; i < 4; ++i) f << failure("192.0.2.200", i);
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return rule().at("hits") == 2; })) << boost::json::serialize(rule());
  EXPECT_EQ(rule().at("matches"), 9);

  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

// One-off forged failures fill the ssh rule's table (here bounded at 50
// keys): a real guesser after them is still counted and blocked, and
// `kelbo status` shows the rule's tracked and evicted keys, as text and as
// JSON.
TEST(Daemon, LogRuleWithAFullTableStillBlocksAndShowsEvictions) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string secure = dir + "/secure";
  std::ofstream(secure) << "";
  auto failure = [](const std::string& ip, int i) {
    return "Dec 15 10:00:00 host sshd[" + std::to_string(100 + i) + "]: Failed password for root from " + ip +
           " port 4" + std::to_string(i) + " ssh2\n";
  };
  const std::string conf = WriteConfig(
      dir, "dry",
      "  \"safety\": {\"max_tracked_keys\": 50},\n"
      "  \"log_rules\": [{\"name\": \"ssh\", \"file\": \"" + secure + "\", \"contains\": \"sshd\",\n"
      "    \"pattern\": \"sshd\\\\[\\\\d+\\\\]: Failed password for .* from (?P<ip>[0-9.]+) port\",\n"
      "    \"limit\": 3, \"window\": \"10m\", \"action\": \"block\", \"duration\": \"1h\"}],\n");
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log, {}, {"--debug"}));
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(log).find("msg=pratim") != std::string::npos; }))
      << testbin::Slurp(log);
  {
    std::ofstream f(secure, std::ios::app);
    for (int i = 0; i < 60; ++i) f << failure("10.0.0." + std::to_string(i), i);
    for (int i = 0; i < 4; ++i) f << failure("203.0.113.77", i);
  }
  auto rule = [&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    return boost::json::parse(o.out).at("log_rules").at(0).as_object();
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return rule().at("matches") == 64; })) << boost::json::serialize(rule());
  // Left out of the JSON while none was evicted.
  ASSERT_TRUE(testkit::WaitFor([&] {
    const boost::json::object r = rule();
    return r.contains("evicted_keys") && r.at("evicted_keys") == 11;
  })) << boost::json::serialize(rule());
  EXPECT_EQ(rule().at("tracked"), 50);
  EXPECT_EQ(rule().at("hits"), 1);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return testbin::Slurp(dir + "/events.log").find("203.0.113.77") != std::string::npos; }));
  testbin::Outcome listed = Kelbo({"-c", conf, "list"});
  EXPECT_NE(listed.out.find("203.0.113.77"), std::string::npos) << listed.out;

  testbin::Outcome text = Kelbo({"-c", conf, "status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("LOG PRAVILO  POGODAKA  OKIDANJA  PRAĆENO KLJUČEVA  IZBAČENO KLJUČEVA  FAJL\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("ssh          64        1         50                11                 " + secure + "\n"),
            std::string::npos)
      << text.out;
}

// A socket passed by systemd is taken over as it is: its mode stays, and
// the log says where it came from.
TEST(Daemon, HTTPSocketFromSystemd) {
  if (std::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs systemd-socket-activate";
  }
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(dir, "dry");
  const std::string sock = dir + "/http.sock";
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  // The launcher passes on only the environment it is told to.
  pid_t pid = StartDaemon(conf, dir + "/notify.sock", log,
                          {"systemd-socket-activate", "--datagram", "-l", sock, "-E", "NOTIFY_SOCKET"});
  // A failed assertion must not leave the daemon running.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // The launcher starts the program at the first datagram.
  testkit::WaitFor([&] { return access(sock.c_str(), F_OK) == 0; });
  struct stat before {};
  ASSERT_EQ(stat(sock.c_str(), &before), 0);
  SendDatagram(sock, "1765785600\t203.0.113.7\t-\texample.com\tGET\t/\t200\tcurl\n");
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  struct stat after {};
  ASSERT_EQ(stat(sock.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same socket, not a new one";
  EXPECT_NE(testbin::Slurp(log).find("msg=\"socket od systemd-a\" path=" + sock), std::string::npos)
      << testbin::Slurp(log);
  // The datagram that woke the launcher waited in the socket for the daemon.
  testbin::Outcome st;
  testkit::WaitFor([&] {
    st = Kelbo({"-c", conf, "status", "--json"});
    return st.out.find("\"lines\": 1") != std::string::npos;
  });
  EXPECT_NE(st.out.find("\"lines\": 1"), std::string::npos) << st.out;

  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
}

// The same over the real nftables backend, in a private network namespace
// of a child run of this test binary (root only).
TEST(Daemon, NftBackendLifecycleInNamespace) {
  if (std::getenv("KELBO_NS_CHILD") == nullptr) {
    if (geteuid() != 0 || std::system("command -v unshare >/dev/null && command -v nft >/dev/null") != 0) {
      GTEST_SKIP() << "needs root, unshare and nft: the real firewall is tested in a private network namespace";
    }
    const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_NS_CHILD", {"-n"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  Lifecycle("nft", [] {
    std::string out = testbin::UniqueFile("kelbo-nft-list");
    int rc = std::system(("nft list table inet kelbo >" + out + " 2>&1").c_str());
    (void)rc;
    std::string text = testbin::Slurp(out);
    unlink(out.c_str());
    return text;
  });
}

// SIGHUP reopens the events file after a rotation; when the new one
// cannot be made the operator is told, and lines keep going to the old one.
TEST(Daemon, FailedEventsReopenIsLoggedAndTheOldFileKept) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string dir = tmp.path();
  std::string conf = WriteConfig(dir, "dry");
  {
    std::string text = testbin::Slurp(conf);
    const std::string from = dir + "/events.log", to = dir + "/logs/events.log";
    text.replace(text.find(from), from.size(), to);
    std::ofstream(conf) << text;
  }
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log));
  const pid_t pid = daemon.pid();
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  // The rotation moves the directory away and leaves a file in its place,
  // so the events file cannot be made again.
  ASSERT_EQ(rename((dir + "/logs").c_str(), (dir + "/old").c_str()), 0);
  std::ofstream(dir + "/logs") << "x";
  kill(pid, SIGHUP);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return testbin::Slurp(log).find("event log nije ponovo otvoren") != std::string::npos; }))
      << testbin::Slurp(log);
  EXPECT_NE(testbin::Slurp(log).find("level=ERROR msg=\"event log nije ponovo otvoren\" err="), std::string::npos);

  testbin::Outcome o = Kelbo({"-c", conf, "block", "192.0.2.9", "1h"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Events lines reach the file from the events writer's thread.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return testbin::Slurp(dir + "/old/events.log").find("192.0.2.9") != std::string::npos; }))
      << testbin::Slurp(dir + "/old/events.log");

  kill(pid, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(daemon.Release()), 0);
}

// Saves killed in an earlier run left their temporaries beside the state
// files; the start removes them, and only them: other names and a write
// begun after the start stay. A half line the kill left at the end of the
// events file is cut off, so the first record of this run stays whole.
TEST(Daemon, StartRemovesStaleTemporariesAndCutsAHalfEventsLine) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(dir, "dry");
  const std::string state = dir + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::vector<std::string> stale = {".tmp-1234567", ".tmp-9", "web-sessions.json.tmp-77", "setup-token.tmp-5",
                                          "waf-exclusions.json.tmp-3"};
  const std::vector<std::string> kept = {".tmp-", "notes.tmp-1", ".tmp-12a", "future.tmp-1"};
  const struct timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  for (const std::string& n : stale) {
    std::ofstream(state + "/" + n) << std::string(4096, 's');
    ASSERT_EQ(utimensat(AT_FDCWD, (state + "/" + n).c_str(), old_times, 0), 0);
  }
  for (const std::string& n : kept) {
    std::ofstream(state + "/" + n) << "k";
    ASSERT_EQ(utimensat(AT_FDCWD, (state + "/" + n).c_str(), old_times, 0), 0);
  }
  // A temporary of a write begun after the start is left alone.
  const std::string fresh = state + "/.tmp-42";
  std::ofstream(fresh) << "n";
  const int64_t later = time(nullptr) + 3600;
  const struct timespec new_times[2] = {{.tv_sec = later, .tv_nsec = 0}, {.tv_sec = later, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, fresh.c_str(), new_times, 0), 0);
  std::ofstream(dir + "/events.log") << "{\"action\":\"block\",\"ip\":\"192.0.2.1\"}\n{\"action\":\"bl";

  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log));
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  for (const std::string& n : stale) EXPECT_NE(access((state + "/" + n).c_str(), F_OK), 0) << n;
  for (const std::string& n : kept) EXPECT_EQ(access((state + "/" + n).c_str(), F_OK), 0) << n;
  EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
  const std::string started = testbin::Slurp(log);
  EXPECT_NE(started.find("msg=\"uklonjeni zaostali privremeni fajlovi\" fajlova=5"), std::string::npos) << started;
  EXPECT_NE(started.find("msg=\"events fajl se završavao nepotpunim redom\""), std::string::npos) << started;

  testbin::Outcome o = Kelbo({"-c", conf, "block", "192.0.2.9", "1h"});
  EXPECT_EQ(o.status, 0) << o.err;
  testbin::Outcome events;
  EXPECT_TRUE(testkit::WaitFor([&] {
    events = Kelbo({"-c", conf, "events", "--json"});
    return events.out.find("192.0.2.9") != std::string::npos;
  })) << events.out << events.err;
  const std::string text = testbin::Slurp(dir + "/events.log");
  EXPECT_EQ(text.rfind("{\"action\":\"block\",\"ip\":\"192.0.2.1\"}\n{\"action\":\"block\",", 0), 0u) << text;

  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(daemon.Release()), 0);
}

// A crowd of silent control connections at systemd's default of 1,024
// descriptors: the daemon keeps a bounded few, ends the silent ones, and
// `status` and `block` still answer.
TEST(Daemon, SilentControlCrowdLeavesStatusAnswering) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(dir, "dry");
  // The crowd's own ends are this process's: room for them here.
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 4096) GTEST_SKIP() << "needs 4096 descriptors, hard limit " << rl.rlim_max;
  const struct rlimit old = rl;
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  struct Restore {
    struct rlimit rl;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &rl); }
  } restore{old};

  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, dir + "/notify.sock", log, {"prlimit", "--nofile=1024:1024", "--"}));
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  EXPECT_NE(testbin::Slurp("/proc/" + std::to_string(daemon.pid()) + "/limits").find("Max open files            1024"),
            std::string::npos);

  std::vector<int> crowd;
  for (int i = 0; i < 1100; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir + "/control.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i << ": " << std::strerror(errno);
    crowd.push_back(fd);
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) close(fd);
    }
  } close_all{crowd};

  testbin::Outcome status = Kelbo({"-c", conf, "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("kelbo "), std::string::npos) << status.out;
  testbin::Outcome blocked = Kelbo({"-c", conf, "block", "192.0.2.44", "1h"});
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  // The block's record reached the disk before its answer: the state's
  // journal found a descriptor too.
  EXPECT_NE((testbin::Slurp(dir + "/state/state.journal") + testbin::Slurp(dir + "/state/state.json")).find("192.0.2.44"),
            std::string::npos);
  EXPECT_EQ(testbin::Slurp(log).find("Too many open files"), std::string::npos) << testbin::Slurp(log);

  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(daemon.Release()), 0);
}

// A second daemon on the same configuration fails at once, naming the
// running one, and leaves it as it was: its sockets, its entries, its
// events file.
TEST(Daemon, SecondDaemonIsRefusedAndChangesNothing) {
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string& dir = tmp.path();
  const std::string conf = WriteConfig(dir, "dry");
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  pid_t first = StartDaemon(conf, dir + "/notify.sock", log);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{first};
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  testbin::Outcome blocked = Kelbo({"-c", conf, "block", "192.0.2.7", "1h", "prvi"});
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_EQ(testbin::Slurp(dir + "/control.sock.lock"), std::to_string(first) + "\n");

  auto inode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t control = inode(dir + "/control.sock"), http = inode(dir + "/http.sock");
  ASSERT_NE(control, 0u);
  ASSERT_NE(http, 0u);
  // The block's line reaches the file from the events writer's thread.
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return testbin::Slurp(dir + "/events.log").find("192.0.2.7") != std::string::npos; }))
      << testbin::Slurp(dir + "/events.log");
  const std::string events = testbin::Slurp(dir + "/events.log");

  const std::string log2 = dir + "/daemon2.log";
  pid_t second = StartDaemon(conf, dir + "/notify.sock", log2);
  EXPECT_EQ(WaitExit(second), 1);
  EXPECT_EQ(testbin::Slurp(log2), "greška: drugi kelbo daemon već radi (pid " + std::to_string(first) + "): " + dir +
                                      "/control.sock.lock je zaključan\n");

  EXPECT_EQ(inode(dir + "/control.sock"), control);
  EXPECT_EQ(inode(dir + "/http.sock"), http);
  EXPECT_EQ(testbin::Slurp(dir + "/events.log"), events);
  EXPECT_EQ(testbin::Slurp(dir + "/control.sock.lock"), std::to_string(first) + "\n");
  testbin::Outcome listed = Kelbo({"-c", conf, "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("192.0.2.7"), std::string::npos) << listed.out;

  // Once the first has stopped, the lock is free for the next start.
  kill(first, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(first), 0);
  pid_t third = StartDaemon(conf, dir + "/notify.sock", log2);
  reap.pid = third;
  EXPECT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log2);
  kill(third, SIGTERM);
  EXPECT_EQ(WaitExit(third), 0);
}

// Whether sig waits, not yet taken, as a pending signal of the process.
bool Pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

// A daemon over a stand-in nft program whose whole-table write of a reload
// waits while the test holds it: reloads that take as long as the test
// wants, with signals sent meanwhile.
class SlowReload {
 public:
  SlowReload() {
    const std::string nft = dir_ + "/nft";
    std::ofstream(nft) << "#!/bin/sh\ncat >/dev/null\nif [ -p " << gate_ << " ]; then\n  echo x >>" << held_
                       << "\n  read line <" << gate_ << "\nfi\nexit 0\n";
    chmod(nft.c_str(), 0755);
    conf_ = WriteConfig(dir_, "nft", "", ", \"nft_binary\": \"" + nft + "\"");
  }
  ~SlowReload() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    // A failed test may leave the stand-in waiting at the gate.
    int fd = open(gate_.c_str(), O_WRONLY | O_NONBLOCK);
    unlink(gate_.c_str());
    if (fd >= 0) {
      if (write(fd, "go\n", 3) != 3) ADD_FAILURE() << "gate";
      close(fd);
    }
  }

  bool Start() {
    pid_ = StartDaemon(conf_, notify_.path(), log_);
    return notify_.Next() == "READY=1";
  }
  // Sends SIGHUP and waits until its reload is held in the table write.
  bool HoldReload() {
    if (mkfifo(gate_.c_str(), 0600) != 0) return false;
    kill(pid_, SIGHUP);
    return testkit::WaitFor([&] { return testbin::Slurp(held_) == "x\n"; });
  }
  // Sends sig and waits until the daemon has taken it.
  bool Send(int sig) {
    kill(pid_, sig);
    return testkit::WaitFor([&] { return !Pending(pid_, sig); });
  }
  // Lets the held write go on; later writes are not held.
  void Release() {
    int fd = open(gate_.c_str(), O_WRONLY);
    unlink(gate_.c_str());
    EXPECT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
  }
  int Reloads() {
    const std::string text = testbin::Slurp(log_);
    int n = 0;
    for (size_t at = 0; (at = text.find("msg=\"konfiguracija ponovo učitana\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  int Stop() {
    kill(pid_, SIGTERM);
    int rc = WaitExit(pid_);
    pid_ = -1;
    return rc;
  }
  int WaitExitCode() {
    int rc = WaitExit(pid_);
    pid_ = -1;
    return rc;
  }
  std::string Log() { return testbin::Slurp(log_); }

 private:
  testkit::TempDir tmp_{"kelbo-daemon"};
  const std::string dir_ = tmp_.path();
  const std::string gate_ = dir_ + "/gate", held_ = dir_ + "/held", log_ = dir_ + "/daemon.log";
  Notify notify_{dir_ + "/notify.sock"};
  std::string conf_;
  pid_t pid_ = -1;
};

bool CanRunNftStandIn() { return geteuid() == 0; }

// Two SIGHUPs during a slow reload are two more reloads, not one.
TEST(Daemon, SignalsDuringReloadAreKeptApart) {
  if (!CanRunNftStandIn()) GTEST_SKIP() << "backend nft needs root";
  SlowReload d;
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.HoldReload()) << d.Log();
  ASSERT_TRUE(d.Send(SIGHUP));
  ASSERT_TRUE(d.Send(SIGHUP));
  d.Release();
  EXPECT_TRUE(testkit::WaitFor([&] { return d.Reloads() == 3; })) << d.Log();
  EXPECT_EQ(d.Stop(), 0);
  EXPECT_EQ(d.Reloads(), 3) << d.Log();
}

// SIGTERM and then SIGHUP during a reload: the daemon stops, with no
// reload after the first.
TEST(Daemon, StopDuringReloadComesBeforeALaterReload) {
  if (!CanRunNftStandIn()) GTEST_SKIP() << "backend nft needs root";
  SlowReload d;
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.HoldReload()) << d.Log();
  ASSERT_TRUE(d.Send(SIGTERM));
  ASSERT_TRUE(d.Send(SIGHUP));
  d.Release();
  EXPECT_EQ(d.WaitExitCode(), 0);
  const std::string log = d.Log();
  EXPECT_EQ(d.Reloads(), 1) << log;
  EXPECT_NE(log.find("msg=gašenje signal=terminated"), std::string::npos) << log;
}

// SIGTERM while nft hangs in the batcher's flush: the run is killed at the
// stop deadline and the daemon ends within seconds, not the run's 30 s
// limit, with one warning.
TEST(Daemon, StopIsBoundedWhileNftHangs) {
  if (!CanRunNftStandIn()) GTEST_SKIP() << "backend nft needs root";
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string dir = tmp.path();
  const std::string nft = dir + "/nft", held = dir + "/held";
  std::ofstream(nft) << "#!/bin/sh\nin=$(cat)\ncase \"$in\" in *192.0.2.7*) echo x >>" << held
                     << "; exec sleep 1000;; esac\nexit 0\n";
  chmod(nft.c_str(), 0755);
  const std::string conf = WriteConfig(dir, "nft", "", ", \"nft_binary\": \"" + nft + "\"");
  Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(StartDaemon(conf, notify.path(), log));
  const pid_t pid = daemon.pid();
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  // The command waits for the kernel write, which hangs.
  auto block = std::async(std::launch::async, [&] { return Kelbo({"-c", conf, "block", "192.0.2.7", "1h"}); });
  ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(held) == "x\n"; })) << testbin::Slurp(log);
  const auto asked = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(daemon.Release()), 0) << testbin::Slurp(log);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  const std::string text = testbin::Slurp(log);
  size_t warned = 0;
  for (size_t at = 0; (at = text.find("gašenje: nft nije završio u roku i prekinut je", at)) != std::string::npos; ++at) {
    ++warned;
  }
  EXPECT_EQ(warned, 1u) << text;
  EXPECT_EQ(block.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// SIGTERM while a reload's table write hangs: the main loop takes the stop
// only once the reload ends, but the write is cut within seconds of the
// signal, not at the run's 30 s limit, with one warning.
TEST(Daemon, StopDuringAHangingReloadIsBounded) {
  if (!CanRunNftStandIn()) GTEST_SKIP() << "backend nft needs root";
  SlowReload d;
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.HoldReload()) << d.Log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.Send(SIGTERM));
  EXPECT_EQ(d.WaitExitCode(), 0) << d.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  const std::string log = d.Log();
  EXPECT_NE(log.find("msg=gašenje signal=terminated"), std::string::npos) << log;
  size_t warned = 0;
  for (size_t at = 0; (at = log.find("gašenje: nft nije završio u roku i prekinut je", at)) != std::string::npos; ++at) {
    ++warned;
  }
  EXPECT_EQ(warned, 1u) << log;
}

// SIGTERM while start-up waits on an nft that never answers: the daemon
// kills the program and ends start-up as a stop (its log line, status 0,
// no readiness) within a few seconds, leaving no nft behind.
TEST(Daemon, StopDuringStartUpEndsAHangingNft) {
  if (!CanRunNftStandIn()) GTEST_SKIP() << "backend nft needs root";
  const testkit::TempDir tmp("kelbo-daemon");
  const std::string dir = tmp.path();
  const std::string nft = dir + "/nft", pids = dir + "/nft.pids", log = dir + "/daemon.log";
  std::ofstream(nft) << "#!/bin/sh\necho $$ >>" << pids << "\nexec sleep 1000\n";
  chmod(nft.c_str(), 0755);
  const std::string conf = WriteConfig(dir, "nft", "", ", \"nft_binary\": \"" + nft + "\"");
  Notify notify(dir + "/notify.sock");
  testbin::Process daemon(StartDaemon(conf, notify.path(), log));
  const pid_t pid = daemon.pid();
  ASSERT_TRUE(testkit::WaitFor([&] { return !testbin::Slurp(pids).empty(); })) << testbin::Slurp(log);
  kill(pid, SIGTERM);
  int status = 0;
  const bool exited = testkit::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  daemon.Release();
  const std::string text = testbin::Slurp(log);
  ASSERT_TRUE(exited) << "still starting 5 s after SIGTERM\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_NE(text.find("msg=gašenje signal=terminated"), std::string::npos) << text;
  EXPECT_EQ(text.find("kelbo radi"), std::string::npos) << text;
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  std::istringstream started(testbin::Slurp(pids));
  for (std::string child; std::getline(started, child);) {
    EXPECT_TRUE(testkit::WaitFor([&] { return kill(std::stoi(child), 0) != 0 && errno == ESRCH; }))
        << "the stand-in nft " << child << " is still there";
  }
}

}  // namespace
}  // namespace kelbo::daemon
