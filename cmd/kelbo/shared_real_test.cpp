// Three servers of one group, each in a network namespace of its own and
// joined by a bridge: the real `kelbo master` on a master.conf made by
// `kelbo master-node add`, and two real daemons with the nft backend whose
// configurations hold the snippets that command printed, so TLS is pinned
// by the printed fingerprint. A decision made on node A reaches node B's
// kernel set and leaves it again; the group's own addresses are never
// shared; a master restart, clean or after SIGKILL, leaves B with every
// decision it had and still hands it the new ones.
//
// The test runs again as a child of itself in private network and mount
// namespaces (root only); the nodes' namespaces are bound to files of its
// temporary directory inside that mount namespace, so nothing of them
// outlives the child.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "masterd/masterconf.h"
#include "masterd/store.h"
#include "proc/run.h"
#include "sys/fd.h"
#include "testkit/nftset.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Slurp;

constexpr const char* kSharedChildMark = "KELBO_SHARED_NS_CHILD";
constexpr const char* kMasterAddr = "10.37.0.1";
// A block made on A starts A's round a second later; B pulls every 5 s,
// every 10 s while the master was away.
constexpr auto kRound = std::chrono::seconds(20);

// In the parent: the current test again inside fresh network and mount
// namespaces. False: it cannot run here (skip).
bool RunInNamespaces() {
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/nft", "/usr/sbin/ip"}) {
    if (access(tool, X_OK) != 0) return false;
  }
  if (geteuid() != 0) return false;
  const testkit::Rerun run = testkit::RerunInNamespaces(kSharedChildMark, {"-n", "-m", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  return true;
}

// A shell command; its output when it fails, else "".
std::string Sh(const std::string& cmd) {
  const std::string out = testbin::UniqueFile("kelbo-sh");
  const int rc = std::system((cmd + " >" + out + " 2>&1").c_str());
  std::string text = Slurp(out);
  unlink(out.c_str());
  return rc == 0 ? "" : cmd + ": " + (text.empty() ? "status " + std::to_string(rc) : text);
}

// One node's network namespace, bound at a file, with one end of a veth
// pair as its eth0 and the other on the master's bridge.
class NodeNet {
 public:
  NodeNet(std::string file, const std::string& peer, const std::string& addr) : file_(std::move(file)) {
    std::ofstream(file_).flush();
    for (const std::string& cmd :
         {"unshare --net=" + file_ + " true", "ip link add " + peer + " type veth peer name eth0 netns " + file_,
          "ip link set " + peer + " master br0", "ip link set " + peer + " up",
          "nsenter --net=" + file_ + " ip link set lo up",
          "nsenter --net=" + file_ + " ip addr add " + addr + "/24 dev eth0",
          "nsenter --net=" + file_ + " ip link set eth0 up"}) {
      if (error_.empty()) error_ = Sh(cmd);
    }
  }
  ~NodeNet() { umount2(file_.c_str(), MNT_DETACH); }
  NodeNet(const NodeNet&) = delete;
  NodeNet& operator=(const NodeNet&) = delete;

  const std::string& error() const { return error_; }
  const std::string& file() const { return file_; }

  // The elements of the node's kernel set `name`: nft runs from this
  // thread moved into the node's namespace for the call.
  std::set<std::string> Elements(const std::string& name) const {
    sys::Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    sys::Fd there(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!home.valid() || !there.valid() || setns(there.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << file_;
      return {};
    }
    std::set<std::string> got = testnft::Elements(name);
    if (setns(home.get(), CLONE_NEWNET) != 0) ADD_FAILURE() << "setns back";
    return got;
  }

 private:
  std::string file_;
  std::string error_;
};

// The snippet `master-node add` printed: the lines from "  \"master\": {"
// to "  },".
std::string Snippet(const std::string& printed) {
  const size_t from = printed.find("  \"master\": {\n");
  const size_t to = printed.find("\n  },\n", from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return printed.substr(from, to + 5 - from);
}

// A node's kelbo.conf with the snippet pasted in, the smallest interval
// the configuration allows added to it.
std::string NodeConf(const std::string& dir, const std::string& snippet) {
  std::string master = snippet;
  master.insert(master.find('\n') + 1, "    \"interval\": \"5s\",\n");
  return fmt::format(R"({{
  "mode": "enforce",
  "state_dir": "{0}/state",
  "event_log": "{0}/events.log",
  "control_socket": "{0}/control.sock",
  "http_socket": "{0}/http.sock",
  "nginx_socket": "",
  "access_logs": {{"mode": "off"}},
  "web": {{"listen": ""}},
  "challenge": {{"enabled": false}},
  "network": {{"enabled": false}},
  "log_rules": [],
{1}  "firewall": {{"backend": "nft"}}
}}
)",
                     dir, master);
}

// The line of the subject in what `kelbo list` printed, or "".
std::string ListLine(const std::string& out, const std::string& subject) {
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.starts_with(subject + " ")) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Kills, when the test ends early, what it started and did not stop.
class Reaper {
 public:
  ~Reaper() {
    for (pid_t* p : pids_) {
      if (*p > 0) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
      }
    }
  }
  void Watch(pid_t* p) { pids_.push_back(p); }

 private:
  std::vector<pid_t*> pids_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SharedReal, DecisionsTravelBetweenNodesThroughTheMaster) {
  if (std::getenv(kSharedChildMark) == nullptr) {
    if (!RunInNamespaces()) GTEST_SKIP() << "needs root, unshare, nsenter, ip and /usr/sbin/nft";
    return;
  }
  const testkit::TempDir tmp("kelbo-shared");
  ASSERT_EQ(Sh("ip link set lo up"), "");
  ASSERT_EQ(Sh("ip link add br0 type bridge"), "");
  ASSERT_EQ(Sh(std::string("ip addr add ") + kMasterAddr + "/24 dev br0"), "");
  ASSERT_EQ(Sh("ip link set br0 up"), "");
  const NodeNet net_a(tmp.Path("net-a"), "va", "10.37.0.2");
  ASSERT_EQ(net_a.error(), "");
  const NodeNet net_b(tmp.Path("net-b"), "vb", "10.37.0.3");
  ASSERT_EQ(net_b.error(), "");

  // The master: its file begun with the listening address and the state
  // directory, the nodes added by the command. B's group networks are its
  // own address and a network behind it.
  const std::string mconf = tmp.Path("master/master.conf"), mlog = tmp.Path("master.log");
  masterd::Config mc;
  mc.path = mconf;
  mc.listen = std::string(kMasterAddr) + ":8545";
  mc.state_dir = tmp.Path("master/state");
  ASSERT_TRUE(masterd::SaveConfig(mc).has_value());
  testbin::Outcome add_a = Kelbo({"-c", mconf, "master-node", "add", "a", "10.37.0.2"});
  ASSERT_EQ(add_a.status, 0) << add_a.err;
  testbin::Outcome add_b = Kelbo({"-c", mconf, "master-node", "add", "b", "10.37.0.3", "10.37.8.0/24"});
  ASSERT_EQ(add_b.status, 0) << add_b.err;
  for (const testbin::Outcome* added : {&add_a, &add_b}) {
    ASSERT_NE(Snippet(added->out).find("\"url\": \"https://10.37.0.1:8545\""), std::string::npos) << added->out;
  }
  struct Node {
    const NodeNet& net;
    std::string conf, log;
    pid_t pid = -1;
  };
  Node a{net_a, tmp.Path("a/kelbo.conf"), tmp.Path("a.log")};
  Node b{net_b, tmp.Path("b/kelbo.conf"), tmp.Path("b.log")};
  pid_t master = -1;
  Reaper reaper;
  for (pid_t* p : {&master, &a.pid, &b.pid}) reaper.Watch(p);
  auto start_master = [&] {
    const size_t runs = Count(Slurp(mlog), "msg=\"kelbo master radi\"");
    master = testbin::SpawnDaemon({.conf = mconf, .log = mlog, .append_log = true, .command = "master"});
    return testkit::WaitFor([&] { return Count(Slurp(mlog), "msg=\"kelbo master radi\"") == runs + 1; });
  };
  ASSERT_TRUE(start_master()) << Slurp(mlog);

  for (auto [node, added] : {std::pair{&a, &add_a}, std::pair{&b, &add_b}}) {
    const std::string dir = node->conf.substr(0, node->conf.rfind('/'));
    ASSERT_EQ(Sh("mkdir -p " + dir), "");
    std::ofstream(node->conf) << NodeConf(dir, Snippet(added->out));
    node->pid = testbin::SpawnDaemon(
        {.conf = node->conf, .log = node->log, .prefix = {"nsenter", "--net=" + node->net.file()}});
  }
  for (Node* node : {&a, &b}) {
    ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(node->log).find("msg=\"kelbo radi\"") != std::string::npos; }))
        << Slurp(node->log);
  }
  auto on_b = [&](const std::string& subject) { return b.net.Elements("block4").count(subject) == 1; };
  auto diag = [&] { return "A:\n" + Slurp(a.log) + "B:\n" + Slurp(b.log) + "master:\n" + Slurp(mlog); };

  // A block on A reaches B's kernel, and B lists it as the decision of
  // server a.
  ASSERT_EQ(Kelbo({"-c", a.conf, "block", "192.0.2.7", "1h"}).status, 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return on_b("192.0.2.7"); }, kRound)) << diag();
  const std::string first = Kelbo({"-c", b.conf, "list"}).out;
  EXPECT_NE(ListLine(first, "192.0.2.7").find("odluka sa servera a"), std::string::npos) << first;

  // In one go on A: the unblock, blocks of B's own address and of one of
  // B's networks, and a later block. The unblock takes the first decision
  // out of B's kernel; the master drops the group's addresses, and the
  // later decision reaching B shows that they never will.
  ASSERT_EQ(Kelbo({"-c", a.conf, "unblock", "192.0.2.7"}).status, 0);
  for (const char* subject : {"10.37.0.3", "10.37.8.5"}) {
    ASSERT_EQ(Kelbo({"-c", a.conf, "block", subject, "1h"}).status, 0) << subject;
  }
  // A's key in other hands: B's address and network in their IPv4-mapped
  // IPv6 forms, which every node reads as IPv4, go no further either.
  {
    Result<masterd::Config> loaded = masterd::LoadConfig(mconf);
    ASSERT_TRUE(loaded.has_value());
    const std::string report = tmp.Path("mapped.json");
    std::ofstream(report) << R"({"decisions":[)"
                          << R"({"subject":"::ffff:10.37.0.3/128","list":"block","rule":"x","expires":"0001-01-01T00:00:00Z"},)"
                          << R"({"subject":"::ffff:10.37.8.0/120","list":"block","rule":"x","expires":"0001-01-01T00:00:00Z"}]})";
    ASSERT_EQ(Sh("nsenter --net=" + a.net.file() + " curl -skf --max-time 20 -o /dev/null -H 'X-Kelbo-Node: a' " +
                 "-H 'Authorization: Bearer " + loaded->nodes[0].key + "' --data-binary @" + report + " https://" +
                 kMasterAddr + ":8545/api/v1/report"),
              "");
  }
  ASSERT_EQ(Kelbo({"-c", a.conf, "block", "198.51.100.30", "1h"}).status, 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return on_b("198.51.100.30"); }, kRound)) << diag();
  EXPECT_EQ(b.net.Elements("block4").count("10.37.8.0/24"), 0u);
  for (const char* mapped : {"::ffff:10.37.0.3/128", "::ffff:10.37.8.0/120"}) {
    EXPECT_NE(Slurp(mlog).find(std::string("msg=\"master: odluka o serveru iz mreže nije deljena\" čvor=a adresa=") +
                               mapped + "\n"),
              std::string::npos)
        << mapped << "\n"
        << Slurp(mlog);
  }
  EXPECT_EQ(b.net.Elements("block4").count("192.0.2.7"), 0u);
  const std::string listed = Kelbo({"-c", b.conf, "list"}).out;
  for (const char* group : {"10.37.0.3", "10.37.8.5"}) {
    EXPECT_EQ(a.net.Elements("block4").count(group), 1u) << group;
    EXPECT_EQ(b.net.Elements("block4").count(group), 0u) << group;
    EXPECT_EQ(ListLine(listed, group), "") << listed;
    EXPECT_NE(Slurp(mlog).find(std::string("msg=\"master: odluka o serveru iz mreže nije deljena\" čvor=a adresa=") +
                               group + "/32\n"),
              std::string::npos)
        << group << "\n"
        << Slurp(mlog);
  }

  // The master stopped and started again, cleanly and killed: a new block
  // on A still reaches B, and B keeps all it had. The decision made after
  // the clean restart comes long before the next periodic save, but A had
  // its 200 only once it was saved, so the kill loses nothing; B's pulls
  // stay incremental, and the master's new versions lie beyond B's cursor.
  struct Restart {
    int signal;
    const char* subject;
  };
  std::vector<std::string> on_b_before = {"198.51.100.30"};
  for (const Restart& r : {Restart{SIGTERM, "198.51.100.40"}, Restart{SIGKILL, "198.51.100.50"}}) {
    SCOPED_TRACE(strsignal(r.signal));
    ASSERT_EQ(kill(master, r.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(master, &status, 0), master);
    master = -1;
    if (r.signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(mlog);
    }
    ASSERT_TRUE(start_master()) << Slurp(mlog);
    if (r.signal == SIGKILL) {
      // What the master answered A is still there after the kill, in
      // master.json or the journal beside it.
      masterd::Store saved;
      ASSERT_TRUE(saved.Load(mc.state_dir + "/master.json").has_value());
      const master::Changes all = saved.Changes("nobody", 0);
      EXPECT_TRUE(std::any_of(all.upserts.begin(), all.upserts.end(), [&](const master::Shared& e) {
        return e.subject == on_b_before.back() + "/32";
      }));
    }
    ASSERT_EQ(Kelbo({"-c", a.conf, "block", r.subject, "1h"}).status, 0);
    ASSERT_TRUE(testkit::WaitFor([&] { return on_b(r.subject); }, kRound)) << diag();
    for (const std::string& s : on_b_before) EXPECT_TRUE(on_b(s)) << s;
    on_b_before.push_back(r.subject);
  }
  // Four decisions came to B and one went; a full answer after the kill
  // would have taken the unsaved one away.
  const testbin::Outcome st = Kelbo({"-c", b.conf, "status"});
  EXPECT_NE(st.out.find("primljeno 4, uklonjeno 1"), std::string::npos) << st.out;

  for (Node* node : {&a, &b}) {
    EXPECT_EQ(testbin::StopDaemon(node->pid), 0) << Slurp(node->log);
    node->pid = -1;
  }
  EXPECT_EQ(testbin::StopDaemon(master), 0) << Slurp(mlog);
  master = -1;
}

}  // namespace
}  // namespace kelbo::cli
