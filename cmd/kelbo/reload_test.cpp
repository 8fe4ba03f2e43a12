// Reloads while requests arrive, through the real binary: the HTTP rule
// totals of the status neither lose a hit nor count one twice across the
// swaps of the rule processor.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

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
// once, whichever processor that is.
TEST(ReloadUnderLoad, HTTPRuleHitsAreCountedOnceAcrossReloads) {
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
                      << "  \"log_rules\": [],\n"
                      << "  \"http_rules\": [{\"name\": \"login\", \"key\": \"ip\", \"limit\": 1, \"window\": \"60s\",\n"
                      << "                   \"action\": \"block\", \"duration\": \"1h\"}],\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  const std::string log = dir + "/daemon.log";
  const pid_t pid = testbin::SpawnDaemon({.conf = conf, .log = log});
  struct Reap {
    pid_t pid;
    ~Reap() { testbin::StopDaemon(pid); }
  } reap{pid};
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("msg=\"kelbo radi\"") != std::string::npos; }))
      << Slurp(log);

  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; !done.load() && i < 100000; ++i) {
      const std::string ip = fmt::format("198.18.{}.{}", (i / 250) % 250, i % 250 + 1);
      const std::string line = "1765785600\t" + ip + "\t-\texample.com\tPOST\t/wp-login.php\t200\tbot\n";
      testbin::SendDatagram(dir + "/http.sock", line + line);
      sent.fetch_add(1);
    }
  });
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
  sender.join();

  auto status = [&] {
    testbin::Outcome o = Kelbo({"-c", conf, "status", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    return boost::json::parse(o.out);
  };
  const int64_t lines = 2 * static_cast<int64_t>(sent.load());
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return status().at("web").at("sources").at(0).at("lines").as_int64() == lines; }))
      << boost::json::serialize(status());
  EXPECT_EQ(status().at("http_rules").at(0).at("hits"), sent.load());
}

}  // namespace
}  // namespace kelbo::cli
