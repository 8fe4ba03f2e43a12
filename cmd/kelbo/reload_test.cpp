// Reloads while requests and log lines arrive, through the real binary:
// the rule totals of the status neither lose a hit nor count one twice
// across the swaps of the rule processor and the log watchers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Slurp;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each datagram carries two requests of one address to a rule with limit
// 1: one processor takes the whole datagram, so each fires the rule exactly
// once, whichever processor that is. Every log line matches the log rule
// once, whichever watcher reads it.
TEST(ReloadUnderLoad, RuleTotalsAreCountedOnceAcrossReloads) {
  const testkit::TempDir tmp("kelbo-reload");
  const std::string dir = tmp.path();
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n"
                      << "  \"mode\": \"log\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"feeds\": [],\n"
                      << "  \"log_rules\": [{\"name\": \"fail\", \"file\": \"" << dir << "/secure\",\n"
                      << "                  \"pattern\": \"FAIL (?P<ip>\\\\S+)\", \"limit\": 1000, \"window\": \"1m\",\n"
                      << "                  \"action\": \"block\", \"duration\": \"1h\"}],\n"
                      << "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 1, \"window\": \"60s\",\n"
                      << "                   \"action\": \"block\", \"duration\": \"1h\"}],\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  const std::string secure = dir + "/secure";
  std::ofstream(secure) << "";
  const std::string log = dir + "/daemon.log";
  const pid_t pid = testbin::SpawnDaemon({.conf = conf, .log = log, .after = {"--debug"}});
  struct Reap {
    pid_t pid;
    ~Reap() { testbin::StopDaemon(pid); }
  } reap{pid};
  // Lines before the watcher's first look at the file are old ones.
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("msg=pratim file=" + secure) != std::string::npos; }))
      << Slurp(log);

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // One thread sends a datagram and writes a log line in turn, so the log
  // goes at the pace at which the daemon takes the requests.
  std::jthread traffic([&] {
    std::ofstream f(secure, std::ios::app);
    for (int i = 0; !done.load() && i < 100000; ++i) {
      const std::string ip = fmt::format("198.18.{}.{}", (i / 250) % 250, i % 250 + 1);
      const std::string line = "1765785600\t" + ip + "\t-\texample.com\tPOST\t/wp-login.php\t200\tbot\n";
      testbin::SendDatagram(dir + "/http.sock", line + line);
      f << "FAIL 198.19.0." << i % 250 + 1 << '\n' << std::flush;
      sent.fetch_add(1);
    }
  });
  // Ends the thread however the loop below ends.
  struct Done {
    std::atomic<bool>& done;
    ~Done() { done.store(true); }
  } stop_threads{done};
  constexpr size_t kReloads = 8;
  for (size_t n = 1; n <= kReloads; ++n) {
    // Each reload while requests are arriving.
    ASSERT_TRUE(testkit::WaitFor([&] { return sent.load() >= static_cast<int>(n) * 100; }));
    kill(pid, SIGHUP);
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return Count(Slurp(log), "msg=\"konfiguracija ponovo učitana\"") >= n; }))
        << Slurp(log);
  }
  done.store(true);
  traffic.join();

  auto status = [&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    return boost::json::parse(o.out);
  };
  const int64_t lines = 2 * static_cast<int64_t>(sent.load());
  // On a loaded machine the reloads take long enough for the whole 100,000
  // to go out, and the daemon then decides about each address in turn.
  constexpr std::chrono::seconds kDrain{90};
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return status().at("web").at("sources").at(0).at("lines").as_int64() == lines; }, kDrain))
      << boost::json::serialize(status());
  // Lines are counted as they come in, the hit of the last one's second
  // line only once it has been through the rules.
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return status().at("http_rules").at(0).at("hits").as_int64() >= sent.load(); }, kDrain))
      << boost::json::serialize(status());
  EXPECT_EQ(status().at("http_rules").at(0).at("hits"), sent.load());
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return status().at("log_rules").at(0).at("matches").as_int64() >= sent.load(); }, kDrain))
      << boost::json::serialize(status());
  EXPECT_EQ(status().at("log_rules").at(0).at("matches"), sent.load());
}

// A FIFO and a device linked at watched paths: their watchers warn and wait
// instead of blocking in open() or reading without end, so a reload, the
// status and a stop stay prompt, and the regular file beside them is read.
TEST(Reload, NonRegularLogFilesKeepTheDaemonResponsive) {
  const testkit::TempDir tmp("kelbo-reload");
  const std::string dir = tmp.path();
  const std::string fifo = dir + "/fifo", zero = dir + "/zero", secure = dir + "/secure";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::ofstream(secure) << "";
  auto rule = [](const std::string& name, const std::string& file) {
    return "{\"name\": \"" + name + "\", \"file\": \"" + file +
           "\", \"pattern\": \"FAIL (?P<ip>\\\\S+)\", \"limit\": 1000, \"window\": \"1m\", \"action\": \"block\", "
           "\"duration\": \"1h\"}";
  };
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"feeds\": [],\n"
                      << "  \"log_rules\": [" << rule("pipe", fifo) << ",\n    " << rule("zero", zero) << ",\n    "
                      << rule("ssh", secure) << "],\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  const std::string log = dir + "/daemon.log";
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) testbin::StopDaemon(pid);
    }
  } reap{testbin::SpawnDaemon({.conf = conf, .log = log, .after = {"--debug"}})};
  auto warned = [&](const std::string& path, size_t n) {
    return testkit::WaitFor([&] {
      return Count(Slurp(log), "msg=\"log fajl nije dostupan, čekam\" file=" + path + " ") >= n;
    });
  };
  ASSERT_TRUE(warned(fifo, 1) && warned(zero, 1)) << Slurp(log);
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("msg=pratim file=" + secure) != std::string::npos; }))
      << Slurp(log);

  kill(reap.pid, SIGHUP);
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("konfiguracija ponovo učitana") != std::string::npos; }))
      << Slurp(log);
  ASSERT_TRUE(warned(fifo, 2) && warned(zero, 2)) << "each new watcher warns once: " << Slurp(log);
  std::ofstream(secure, std::ios::app) << "FAIL 192.0.2.1\n";
  ASSERT_TRUE(testkit::WaitFor([&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    return o.status == 0 && boost::json::parse(o.out).at("log_rules").at(2).at("matches") == 1;
  })) << Slurp(log);

  const pid_t pid = reap.pid;
  reap.pid = 0;
  EXPECT_EQ(testbin::StopDaemon(pid, std::chrono::seconds(10)), 0) << Slurp(log);
}

// A reload hands the new configuration to every part in one order: the
// inputs, the guard's challenge settings, the feed trigger, the WAF
// manager, the panel.
TEST(Reload, PartsTakeTheNewConfigurationInOrder) {
  const testkit::TempDir tmp("kelbo-reload");
  const std::string dir = tmp.path();
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"feeds\": [],\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  const std::string log = dir + "/daemon.log";
  const pid_t pid = testbin::SpawnDaemon({.conf = conf, .log = log, .after = {"--debug"}});
  struct Reap {
    pid_t pid;
    ~Reap() { testbin::StopDaemon(pid); }
  } reap{pid};
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("kelbo radi") != std::string::npos; })) << Slurp(log);
  kill(pid, SIGHUP);
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("konfiguracija ponovo učitana") != std::string::npos; }))
      << Slurp(log);
  std::vector<std::string> order;
  const std::string text = Slurp(log);
  const std::string mark = "msg=\"nova konfiguracija\" deo=";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    order.push_back(text.substr(from, text.find_first_of(" \n", from) - from));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"core", "modules", "overview", "web", "log", "guard", "feeds", "waf",
                                             "update", "control", "panel", "master"}))
      << text;
}

}  // namespace
}  // namespace kelbo::cli
