// The real daemon linked to a stand-in master over TLS pinned by the
// certificate's fingerprint: a block made on this server reaches the
// master, and the master's decisions reach the kernel's block set and
// leave it again. The test runs again as a child of itself in a private
// network namespace (root only), with the real nft; the machine's own
// ruleset is never touched.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "master/fakemaster.h"
#include "testkit/nftset.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"
#include "timex/time.h"
#include "tlscert/tlscert.h"

namespace kelbo::cli {
namespace {

constexpr const char* kMasterChildMark = "KELBO_MASTER_NS_CHILD";

// In the parent: the current test again inside a fresh network namespace.
// False: it cannot run here (skip).
bool RunMasterTestInNamespace() {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/nft", X_OK) != 0) return false;
  const testkit::Rerun run = testkit::RerunInNamespaces(kMasterChildMark, {"-n"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return true;
}

// What the stand-in master received and what it hands out.
class MasterScript {
 public:
  master::fake::Response Answer(const master::fake::Request& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.target == "/api/v1/report") {
      reports_.push_back(r.body);
      return {200, R"({"accepted":1})"};
    }
    if (r.method == "GET" && r.target.starts_with("/api/v1/changes?since=")) return {200, changes_};
    return {404, "404 page not found\n", "text/plain"};
  }
  void Hand(std::string changes) {
    std::lock_guard lock(mu_);
    changes_ = std::move(changes);
  }
  bool Received(const std::string& needle) {
    std::lock_guard lock(mu_);
    for (const std::string& r : reports_) {
      if (r.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::string changes_ = R"({"version":0,"full":true,"upserts":[],"removals":[]})";
};

TEST(MasterReal, DecisionsBothWaysThroughAPinnedMaster) {
  if (std::getenv(kMasterChildMark) == nullptr) {
    if (!RunMasterTestInNamespace()) GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft";
    return;
  }
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const testkit::TempDir tmp("kelbo-master-real");
  auto pair = tlscert::MakeSelfSigned({.common_name = "master.example"});
  ASSERT_TRUE(pair.has_value());
  MasterScript script;
  master::fake::Server srv(tlscert::CertPem(**pair), tlscert::KeyPem(**pair),
                           [&](const master::fake::Request& r, const std::atomic<bool>&) { return script.Answer(r); });
  ASSERT_EQ(srv.error(), "");

  const std::string dir = tmp.path(), conf = tmp.Path("kelbo.conf"), log = tmp.Path("daemon.log");
  std::ofstream(conf) << "{\n"
                      << "  \"mode\": \"enforce\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"challenge\": {\"enabled\": false},\n"
                      << "  \"network\": {\"enabled\": false},\n"
                      << "  \"log_rules\": [],\n"
                      << "  \"master\": {\"url\": \"" << srv.base() << "\", \"node\": \"srv-a\", \"key\": \"k\",\n"
                      << "             \"fingerprint\": \"" << tlscert::Fingerprint(pair->get())
                      << "\", \"interval\": \"5s\"},\n"
                      << "  \"firewall\": {\"backend\": \"nft\"}\n}\n";
  testbin::Process daemon(testbin::SpawnDaemon({.conf = conf, .log = log}));
  ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(log).find("msg=\"kelbo radi\"") != std::string::npos; }))
      << testbin::Slurp(log);
  // A block or an unblock made here starts a round about a second later,
  // which posts it and pulls what the master hands out. A round that fails
  // is tried again two intervals (10 s) later, and the sanitizer build on a
  // loaded machine is slow at both ends: the bound leaves room for one
  // failed round and two slow ones.
  constexpr auto kRound = std::chrono::seconds(60);
  const std::string expires = timex::FormatRFC3339UTC(timex::Time::Now().Add(std::chrono::hours(1)));
  script.Hand(fmt::format(R"({{"version":3,"full":true,"removals":[],"upserts":[{{"subject":"198.51.100.9/32",)"
                          R"("list":"block","rule":"http:r1","node":"srv-b","reporters":["srv-b"],)"
                          R"("expires":"{}","version":3}}]}})",
                          expires));
  ASSERT_EQ(testbin::Kelbo({"-c", conf, "block", "192.0.2.7", "1h"}).status, 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return script.Received(R"("subject":"192.0.2.7/32")"); }, kRound))
      << testbin::Slurp(log);
  EXPECT_TRUE(testkit::WaitFor([] { return testnft::Elements("block4").count("198.51.100.9") == 1; }, kRound))
      << testbin::Slurp(log);

  // The unblock goes out too, and the master's removal takes its decision
  // out of the kernel again.
  script.Hand(R"({"version":4,"full":false,"upserts":[],"removals":["198.51.100.9/32"]})");
  ASSERT_EQ(testbin::Kelbo({"-c", conf, "unblock", "192.0.2.7"}).status, 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return script.Received(R"("unblocks":["192.0.2.7/32"])"); }, kRound))
      << testbin::Slurp(log);
  EXPECT_TRUE(testkit::WaitFor([] { return testnft::Elements("block4").empty(); }, kRound))
      << testbin::Slurp(log);

  testbin::Outcome st = testbin::Kelbo({"-c", conf, "status"});
  EXPECT_NE(st.out.find("primljeno 1, uklonjeno 1"), std::string::npos) << st.out;
  EXPECT_EQ(daemon.Stop(), 0) << testbin::Slurp(log);
}

}  // namespace
}  // namespace kelbo::cli
