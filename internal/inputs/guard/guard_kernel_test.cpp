// The guard against the real kernel, in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "fw/switch.h"
#include "guard/guard.h"
#include "nft/nft.h"
#include "nft/testns.h"
#include "proc/run.h"
#include "testkit/testkit.h"

namespace kelbo::guard {
namespace {

using namespace std::chrono_literals;

// A second network namespace, held by a process of its own, joined to this
// one by a veth pair: 192.0.2.1 here, 192.0.2.2 there.
class Peer {
 public:
  // The child becomes unshare, which moves to a fresh network namespace and then runs sleep in the
  // same process, so pid_ stays the id to kill and to enter. The constructor returns before that
  // has happened, so Ready must be waited for. The 120 seconds of sleep bound the holder's life if
  // the destructor never runs.
  Peer() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/unshare", "unshare", "-n", "sleep", "120", static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit ends the child without running the test program's
      // exit handlers or flushing its copied buffers.
      _exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Until unshare has run, the child still shows this process's namespace link, so the wait is for
  // a link that is readable and different. A child that has died gives an empty link and the wait
  // runs out as false.
  bool Ready() {
    if (pid_ <= 0) return false;
    const std::string own = Link("/proc/self/ns/net");
    return testkit::WaitFor([&] {
      const std::string theirs = Link("/proc/" + std::to_string(pid_) + "/ns/net");
      return !theirs.empty() && theirs != own;
    });
  }
  pid_t pid() const { return pid_; }

  // A TCP socket of the peer's namespace, non-blocking.
  int Socket() {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int theirs = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(setns(theirs, CLONE_NEWNET), 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(setns(own, CLONE_NEWNET), 0);
    close(own);
    close(theirs);
    return fd;
  }

 private:
  static std::string Link(const std::string& path) {
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating null, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  pid_t pid_ = -1;
};

sockaddr_in To(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

// A failed assertion leaves only this function; the calling test runs on with the failure
// recorded.
void Sh(const std::string& cmd) {
  auto r = proc::Output("sh", {"/bin/sh", "-c", cmd}, {.timeout = 30s});
  ASSERT_TRUE(r.has_value()) << cmd << ": " << r.error().message();
}

// Looks for one rule's comment in the input chain, so a table that exists without its rules counts
// as absent, as does a failing nft.
bool TableThere() {
  auto r = proc::Output("nft", {"/usr/sbin/nft", "list", "chain", "inet", "kelbo", "input"}, {.timeout = 30s});
  return r.has_value() && r->find("comment \"block4\"") != std::string::npos;
}

// The daemon's pieces as it builds them, over the real nft.
struct Rig {
  // The configuration is stored before the guard exists because the guard's callback reads it. The
  // open ports reach the engine before it starts, and the guard's loop starts last, over a running
  // engine.
  explicit Rig(config::Config c) {
    auto r = c.Validate();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    cfg.store(std::make_shared<const config::Config>(c));
    eng = std::make_unique<engine::Engine>(c, sw, nullptr, log.logger());
    grd = std::make_unique<Guard>(Guard::Deps{.config = [this] { return cfg.load(); },
                                              .log = &log.logger(),
                                              .backend = &sw,
                                              .eng = eng.get()});
    EXPECT_TRUE(eng->SetOpenPorts(grd->OpenPorts()).has_value());
    auto started = eng->Start();
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    EXPECT_TRUE(grd->Start(c).has_value());
  }
  // The guard's loop calls into the engine, so it ends first.
  ~Rig() {
    grd->Stop();
    eng->Stop();
  }
  // The engine and the guard refer to the log, the switch and the configuration, so those are
  // declared first and destroyed last.
  testkit::CapturedLog log{logx::Level::kInfo};
  fw::Switch sw{std::make_unique<nft::Nft>(nft::Nft::Options{})};
  std::atomic<std::shared_ptr<const config::Config>> cfg;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<Guard> grd;
};

// The SYN limit is low enough for a short burst to pass it, and the one-second check interval lets
// a heal show up within a test's wait.
config::Config KernelConfig() {
  config::Config c = config::Default();
  c.mode = "enforce";
  c.bot_verify.enabled = false;
  c.state_dir = "";
  c.challenge.enabled = false;
  c.network.syn_rate = "5/second";
  c.network.syn_burst = 5;
  c.firewall.check_interval = 1s;
  return c;
}

TEST(GuardKernel, SynBurstBecomesANetDecision) {
  KELBO_NFT_KERNEL_TEST();
  Peer peer;
  ASSERT_TRUE(peer.Ready());
  const std::string pid = std::to_string(peer.pid());
  // kgb can be given its address by nsenter only after this command has moved it into the peer's
  // namespace.
  Sh("ip link set lo up && ip link add kga type veth peer name kgb && ip link set kgb netns " + pid +
     " && ip addr add 192.0.2.1/24 dev kga && ip link set kga up");
  Sh("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add 192.0.2.2/24 dev kgb && ip link set kgb up'");

  Rig rig(KernelConfig());
  ASSERT_TRUE(rig.eng->NetInTable()) << rig.log.Text();
  // Far more new connections than 5 a second with a burst of 5; they need
  // not complete.
  std::vector<int> fds;
  // Ports 7000 to 7059 make 60 separate connections, and a non-blocking connect returns without
  // waiting for an answer, so the SYNs leave almost together.
  for (int i = 0; i < 60; ++i) {
    int fd = peer.Socket();
    sockaddr_in to = To("192.0.2.1", 7000 + i);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fds.push_back(fd);
  }
  const ipx::Prefix subject = *ipx::ParsePrefix("192.0.2.2/32");
  std::optional<engine::Entry> found;
  // The loop reads offenders every 3 s, so the entry appears only after one of its turns.
  EXPECT_TRUE(testkit::WaitFor([&] {
    for (const engine::Entry& e : rig.eng->List("")) {
      if (e.subject == subject) found = e;
    }
    return found.has_value();
  })) << rig.log.Text();
  for (int fd : fds) close(fd);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, "net");
  EXPECT_EQ(found->rule, "net_syn");
  EXPECT_EQ(found->list, report::List::grey);
  EXPECT_TRUE(found->enforced);
}

TEST(GuardKernel, HealsADeletedTable) {
  KELBO_NFT_KERNEL_TEST();
  Rig rig(KernelConfig());
  ASSERT_TRUE(TableThere());
  rig.eng->Report(report::Event{.source = "http", .rule = "r", .addr = *ipx::ParseAddr("198.51.100.9"),
                                .action = report::List::block, .duration = 1h});
  Sh("nft delete table inet kelbo");
  const std::string healed = "nftables tabela je nestala (neko je obrisao pravila); vraćena sa svim unosima";
  // The guard looks every second and may have put the table back already:
  // a table seen here must be its heal's, whose line then comes.
  if (TableThere()) {
    ASSERT_TRUE(rig.log.WaitForLine(healed)) << "the table was never deleted\n" << rig.log.Text();
  }
  EXPECT_TRUE(rig.log.WaitForLine(healed)) << rig.log.Text();
  EXPECT_TRUE(TableThere());
  auto set = proc::Output("nft", {"/usr/sbin/nft", "list", "set", "inet", "kelbo", "block4"}, {.timeout = 30s});
  ASSERT_TRUE(set.has_value());
  // The heal must bring back the engine's entries, not just empty sets.
  EXPECT_NE(set->find("198.51.100.9"), std::string::npos) << *set;
  // Passes that found the table in place are not counted as heals.
  EXPECT_EQ(rig.eng->stats().Heals.load(), 1u);
}

}  // namespace
}  // namespace kelbo::guard
