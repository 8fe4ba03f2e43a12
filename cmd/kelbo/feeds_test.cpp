// Block-list feeds end to end: the real daemon over the real nft backend in
// private network and mount namespaces, downloading a fixture list from the
// real nginx over HTTPS (a test CA stands in the system trust store there),
// enforcing cached lists at start without any network, and showing them
// through `kelbo check` and `kelbo status`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "feeds/feeds.h"
#include "testkit/feedserver.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo {
namespace {

using namespace std::chrono_literals;
using testbin::Kelbo;
using testbin::Slurp;

constexpr const char* kTrustStore = "/etc/ssl/certs/ca-certificates.crt";

pid_t StartDaemon(const std::string& conf, const std::string& log) {
  return testbin::SpawnDaemon({.conf = conf, .log = log, .append_log = true});
}

void StopDaemon(pid_t pid) { EXPECT_EQ(testbin::StopDaemon(pid), 0); }

std::string Nft(const std::string& set) {
  const std::string out = testbin::UniqueFile("kelbo-feeds-nft");
  int rc = std::system(("nft list set inet kelbo " + set + " >" + out + " 2>&1").c_str());
  (void)rc;
  std::string text = Slurp(out);
  unlink(out.c_str());
  return text;
}

TEST(Feeds, DaemonDownloadsCachesAndEnforces) {
  if (std::getenv("KELBO_FEEDS_NS_CHILD") == nullptr) {
    if (geteuid() != 0 || access("/usr/sbin/nft", X_OK) != 0 || access(feeds::testserver::Nginx::kBinary, X_OK) != 0 ||
        std::system("command -v unshare >/dev/null") != 0) {
      GTEST_SKIP() << "needs root, unshare, nft and nginx (private network and mount namespaces)";
    }
    const testkit::Rerun run =
        testkit::RerunInNamespaces("KELBO_FEEDS_NS_CHILD", {"-n", "-m", "--propagation", "private"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const testkit::TempDir tmp("kelbo-feeds");
  const std::string dir = tmp.path();
  auto certs = feeds::testserver::MakeCerts(dir);
  ASSERT_FALSE(certs.ca.empty());
  // Only this mount namespace sees the test CA as the system's trust store.
  ASSERT_EQ(mount(certs.ca.c_str(), kTrustStore, nullptr, MS_BIND, nullptr), 0);

  auto nginx = std::make_unique<feeds::testserver::Nginx>(dir + "/nginx", certs);
  std::ofstream(nginx->www() + "/level1.netset") << "# fixture\n198.51.100.0/24\n203.0.113.9\n10.0.0.0/8\n"
                                                 << "2001:db8:77::/48\n";
  // A cache from an earlier run whose source cannot be reached now.
  const std::string state = dir + "/state";
  std::filesystem::create_directories(state + "/feeds");
  std::ofstream(state + "/feeds/old-drop.txt") << R"({"cidr":"192.0.2.0/24","sblid":"x"})" "\n"
                                                << R"({"type":"metadata"})" "\n";
  ASSERT_TRUE(feeds::WriteMeta(state + "/feeds/old-drop.txt.meta", {.url = "https://127.0.0.1:1/drop.json"}));
  std::ofstream(dir + "/grey.txt") << "100.64.0.1\n198.18.0.1\n185.0.0.7\n";

  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n  \"mode\": \"enforce\",\n"
                      << "  \"state_dir\": \"" << state << "\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"feeds\": [\n"
                      << "    {\"name\": \"level1\", \"url\": \"" << nginx->URL("level1.netset")
                      << "\", \"action\": \"block\", \"refresh\": \"12h\"},\n"
                      << "    {\"name\": \"old-drop\", \"url\": \"https://127.0.0.1:1/drop.json\", \"action\": \"block\"},\n"
                      << "    {\"name\": \"local\", \"url\": \"file://" << dir << "/grey.txt\", \"action\": \"grey\"}\n"
                      << "  ],\n"
                      << "  \"firewall\": {\"backend\": \"nft\"}\n}\n";
  const std::string log = dir + "/daemon.log";
  pid_t pid = StartDaemon(conf, log);
  // A failed assertion must not leave the daemon running.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", conf});
    return Kelbo(args);
  };
  // Up after its n-th start (both runs append to the log): the feed lists
  // come from the scheduler's thread only after that.
  auto started = [&](size_t n) {
    return testkit::WaitFor([&] {
      const std::string text = Slurp(log);
      size_t count = 0;
      for (size_t at = text.find("msg=\"kelbo radi\""); at != std::string::npos;
           at = text.find("msg=\"kelbo radi\"", at + 1)) {
        ++count;
      }
      return count >= n;
    });
  };
  ASSERT_TRUE(started(1)) << Slurp(log);
  // At start, before any download: the cache and the local list.
  ASSERT_TRUE(testkit::WaitFor([&] { return Nft("feedblock4").find("192.0.2.0/24") != std::string::npos; }))
      << Slurp(log) << Nft("feedblock4");
  // The scheduler's thread writes the block lists, then the grey ones.
  EXPECT_TRUE(testkit::WaitFor([&] { return Nft("feedgrey4").find("185.0.0.7") != std::string::npos; }))
      << Nft("feedgrey4");
  EXPECT_EQ(Nft("feedgrey4").find("100.64.0.1"), std::string::npos) << "reserved networks never enter";
  EXPECT_EQ(Slurp(log).find("lista osvežena"), std::string::npos);
  testbin::Outcome check = ctl({"check", "192.0.2.10"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("Spoljna lista:"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("old-drop (block)"), std::string::npos) << check.out;

  // The first check 20 s after the start downloads the fixture.
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("lista osvežena") != std::string::npos; }, 60s))
      << Slurp(log);
  EXPECT_NE(Slurp(log).find("msg=\"lista osvežena\" lista=level1 unosa=4"), std::string::npos) << Slurp(log);
  ASSERT_TRUE(testkit::WaitFor([&] { return Nft("feedblock4").find("198.51.100.0/24") != std::string::npos; }));
  EXPECT_NE(Nft("feedblock4").find("203.0.113.9"), std::string::npos);
  EXPECT_EQ(Nft("feedblock4").find("10.0.0.0/8"), std::string::npos);
  EXPECT_TRUE(testkit::WaitFor([&] { return Nft("feedblock6").find("2001:db8:77::/48") != std::string::npos; }))
      << Nft("feedblock6");
  // The cached feed is not due before its refresh: nothing was tried.
  EXPECT_EQ(Slurp(log).find("lista nije preuzeta"), std::string::npos) << Slurp(log);

  testbin::Outcome status = ctl({"status"});
  EXPECT_NE(status.out.find("SPOLJNA LISTA"), std::string::npos) << status.out;
  testbin::Outcome js = ctl({"status", "--json"});
  ASSERT_EQ(js.status, 0) << js.err;
  auto feeds = boost::json::parse(js.out).at("engine").at("feeds").as_array();
  ASSERT_EQ(feeds.size(), 3u) << js.out;
  EXPECT_EQ(feeds[0].at("name"), "level1");
  EXPECT_EQ(feeds[0].at("entries"), 3);
  EXPECT_FALSE(feeds[0].as_object().contains("error"));
  EXPECT_EQ(feeds[1].at("entries"), 1);
  EXPECT_FALSE(feeds[1].as_object().contains("error"));
  EXPECT_EQ(feeds[2].at("entries"), 1);
  StopDaemon(pid);
  reap.pid = -1;

  // A restart without the network (nginx gone) enforces the stored copy.
  nginx.reset();
  std::system("nft delete table inet kelbo 2>/dev/null");
  pid = StartDaemon(conf, log);
  reap.pid = pid;
  ASSERT_TRUE(started(2)) << Slurp(log);
  ASSERT_TRUE(testkit::WaitFor([&] { return Nft("feedblock4").find("198.51.100.0/24") != std::string::npos; }))
      << Slurp(log);
  check = ctl({"check", "198.51.100.77"});
  EXPECT_NE(check.out.find("level1 (block)"), std::string::npos) << check.out;
  StopDaemon(pid);
  reap.pid = -1;
}

}  // namespace
}  // namespace kelbo
