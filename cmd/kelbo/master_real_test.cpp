// `kelbo master` as systemd runs it: the real binary on a master.conf made
// by `kelbo master-node add`, its notifications on the test kit's socket,
// nodes played by curl over real TLS. A clean restart and one after
// SIGKILL lose nothing that was answered, and a node that goes on from its
// cursor sees every change made after the restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "master/wire.h"
#include "masterd/masterconf.h"
#include "testkit/programs.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::masterd {
namespace {

using testbin::Kelbo;
using testbin::Slurp;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

class MasterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.path = conf;
    c.listen = "127.0.0.1:0";
    c.state_dir = dir.Path("state");
    ASSERT_TRUE(SaveConfig(c).has_value());
    for (const char* name : {"a", "b"}) {
      testbin::Outcome o = Kelbo({"-c", conf, "master-node", "add", name});
      ASSERT_EQ(o.status, 0) << o.err;
    }
    Result<Config> loaded = LoadConfig(conf);
    ASSERT_TRUE(loaded.has_value());
    key_a = loaded->nodes[0].key;
    key_b = loaded->nodes[1].key;
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts `kelbo -c conf master` and waits for READY=1 and its port.
  void Start() {
    const size_t lives = Runs();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env.emplace_back(*e);
    }
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {KELBO_BINARY, "-c", conf, "master"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(notify.Next(), "READY=1") << Slurp(log);
    ASSERT_EQ(Runs(), lives + 1) << Slurp(log);
    const std::string text = Slurp(log);
    std::smatch m;
    std::string last = text.substr(text.rfind("msg=\"kelbo master radi\""));
    ASSERT_TRUE(std::regex_search(last, m, std::regex("adresa=127\\.0\\.0\\.1:([0-9]+) čvorova=([0-9]+) otisak=([0-9A-F:]{95})")))
        << last;
    base = "https://127.0.0.1:" + m[1].str();
    nodes = std::stoi(m[2].str());
  }
  size_t Runs() const {
    const std::string text = Slurp(log);
    size_t n = 0;
    for (size_t at = text.find("msg=\"kelbo master radi\""); at != std::string::npos;
         at = text.find("msg=\"kelbo master radi\"", at + 1)) {
      ++n;
    }
    return n;
  }
  // SIGTERM: STOPPING=1, then a clean exit.
  void Stop() {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Slurp(log);
  }
  void Kill() {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  int Post(const std::string& node, const std::string& key, const std::string& json) {
    const std::string file = dir.Path("report.json");
    std::ofstream(file, std::ios::trunc) << json;
    return std::atoi(Shell("curl -sk --max-time 20 -o /dev/null -w '%{http_code}' -H 'X-Kelbo-Node: " + node +
                           "' -H 'Authorization: Bearer " + key + "' --data-binary @" + file + " '" + base +
                           "/api/v1/report'")
                         .c_str());
  }
  int Block(const std::string& node, const std::string& key, const std::string& subject) {
    return Post(node, key, "{\"decisions\":[{\"subject\":\"" + subject +
                               "\",\"list\":\"block\",\"rule\":\"http:probe\",\"expires\":\"0001-01-01T00:00:00Z\"}]}");
  }
  master::Changes Pull(const std::string& node, const std::string& key, uint64_t since) {
    const std::string body = Shell("curl -sk --max-time 20 -H 'X-Kelbo-Node: " + node + "' -H 'Authorization: " + key +
                                   "' '" + base + "/api/v1/changes?since=" + std::to_string(since) + "'");
    master::Changes c;
    auto tree = jsonr::ReadWhole(body);
    EXPECT_TRUE(tree.has_value()) << body;
    if (tree) {
      EXPECT_TRUE(jsonr::Decode(tree->root(), c, jsonr::kRecord).has_value()) << body;
    }
    return c;
  }
  static std::vector<std::string> Subjects(const master::Changes& c) {
    std::vector<std::string> out;
    for (const master::Shared& s : c.upserts) out.push_back(s.subject);
    return out;
  }

  testkit::TempDir dir{"kelbo-master"};
  std::string conf = dir.Path("etc/master.conf");
  std::string log = dir.Path("master.log");
  testbin::Notify notify{dir.Path("notify.sock")};
  pid_t pid = -1;
  std::string base;
  int nodes = 0;
  std::string key_a, key_b;
};

TEST_F(MasterProcess, RestartsLoseNothingSavedAndLeaveNoGap) {
  Start();
  EXPECT_EQ(nodes, 2);
  ASSERT_EQ(Block("a", key_a, "203.0.113.1"), 200);
  ASSERT_EQ(Block("a", key_a, "203.0.113.2/32"), 200);
  master::Changes c = Pull("b", key_b, 0);
  EXPECT_TRUE(c.full);
  EXPECT_THAT(Subjects(c), testing::ElementsAre("203.0.113.1/32", "203.0.113.2/32"));
  uint64_t cursor = c.version;

  // SIGHUP: a node added meanwhile may connect; a broken file is refused
  // and the running configuration stays.
  ASSERT_EQ(Kelbo({"-c", conf, "master-node", "add", "c"}).status, 0);
  const std::string key_c = LoadConfig(conf)->nodes[2].key;
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("msg=\"konfiguracija ponovo učitana\" čvorova=3") != std::string::npos; }))
      << Slurp(log);
  EXPECT_EQ(Pull("c", key_c, 0).upserts.size(), 2u);
  const std::string good = Slurp(conf);
  std::ofstream(conf, std::ios::trunc) << "{\"nodes\": [{\"name\": \"a\"}]}";
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return Slurp(log).find("msg=\"reload nije uspeo\"") != std::string::npos; }))
      << Slurp(log);
  EXPECT_EQ(Pull("c", key_c, 0).upserts.size(), 2u);
  std::ofstream(conf, std::ios::trunc) << good;

  // A clean restart: everything is there, and the node's cursor goes on.
  Stop();
  EXPECT_NE(Slurp(log).find("msg=gašenje signal=SIGTERM"), std::string::npos) << Slurp(log);
  Start();
  c = Pull("b", key_b, cursor);
  EXPECT_FALSE(c.full);
  EXPECT_TRUE(c.upserts.empty());
  EXPECT_THAT(Subjects(Pull("b", key_b, 0)), testing::ElementsAre("203.0.113.1/32", "203.0.113.2/32"));
  ASSERT_EQ(Block("a", key_a, "203.0.113.3"), 200);
  c = Pull("b", key_b, cursor);
  EXPECT_FALSE(c.full);
  EXPECT_THAT(Subjects(c), testing::ElementsAre("203.0.113.3/32"));
  cursor = c.version;

  // Killed right after a 200, long before the periodic save: what it
  // answered is kept (the node has dropped it from its queue), and what
  // comes after the restart still reaches the node.
  Kill();
  Start();
  EXPECT_THAT(Subjects(Pull("b", key_b, 0)),
              testing::ElementsAre("203.0.113.1/32", "203.0.113.2/32", "203.0.113.3/32"));
  ASSERT_EQ(Block("a", key_a, "203.0.113.4"), 200);
  c = Pull("b", key_b, cursor);
  EXPECT_FALSE(c.full);
  EXPECT_THAT(Subjects(c), testing::ElementsAre("203.0.113.4/32"));
  Stop();
}

// Beside a store of 20,000 entries (whose journal outgrows master.json at
// once, so a compaction may be under way at a kill), each answered report
// survives a SIGKILL right after its 200: blocks and an unblock, each seen
// by the other node from its cursor after the restart.
TEST_F(MasterProcess, EachAnswerSurvivesAKillBesideALargeStore) {
  Start();
  std::string big = "{\"decisions\":[";
  for (uint32_t i = 0; i < 20000; ++i) {
    const uint32_t a = 0x0a000000u + i;
    big += fmt::format("{}{{\"subject\":\"{}.{}.{}.{}\",\"list\":\"block\",\"rule\":\"http:probe\","
                       "\"expires\":\"0001-01-01T00:00:00Z\"}}",
                       i == 0 ? "" : ",", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  }
  big += "]}";
  ASSERT_EQ(Post("a", key_a, big), 200);
  uint64_t cursor = 0;
  size_t seen = 0;
  for (master::Changes c;;) {
    c = Pull("b", key_b, cursor);
    ASSERT_GT(c.version, cursor);
    seen += c.upserts.size();
    cursor = c.version;
    if (!c.more) break;
  }
  ASSERT_EQ(seen, 20000u);
  struct Round {
    std::string body;
    std::string upsert, removal;  // what node b must see after the restart
  };
  const std::vector<Round> rounds = {
      {"{\"decisions\":[{\"subject\":\"203.0.113.7\",\"list\":\"block\",\"rule\":\"http:probe\"}]}",
       "203.0.113.7/32", ""},
      {"{\"unblocks\":[\"10.0.0.5\"]}", "", "10.0.0.5/32"},
      {"{\"decisions\":[{\"subject\":\"2001:db8::9\",\"list\":\"grey\",\"rule\":\"log:ssh\"}]}",
       "2001:db8::9/128", ""},
      {"{\"unblocks\":[\"10.0.78.0/24\"]}", "", "10.0.78.0/32"},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.body);
    ASSERT_EQ(Post("a", key_a, r.body), 200);
    Kill();
    Start();
    const master::Changes c = Pull("b", key_b, cursor);
    EXPECT_FALSE(c.full);
    if (!r.upsert.empty()) {
      EXPECT_THAT(Subjects(c), testing::ElementsAre(r.upsert));
    }
    if (!r.removal.empty()) {
      EXPECT_THAT(c.removals, testing::Contains(r.removal));
    }
    cursor = c.version;
  }
  EXPECT_EQ(Slurp(log).find("nije učitano"), std::string::npos) << Slurp(log);
  Stop();
}

// A master that cannot listen (a port in use, an address the host lacks)
// prints the error and exits 1 at once: under systemd a start that hangs
// would wait for its time-out, again and again, with nothing in the
// journal.
TEST_F(MasterProcess, ThatCannotListenExitsWithTheError) {
  const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  for (const std::string& listen : {"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::string("192.0.2.254:8545")}) {
    SCOPED_TRACE(listen);
    Result<Config> c = LoadConfig(conf);
    ASSERT_TRUE(c.has_value());
    c->listen = listen;
    ASSERT_TRUE(SaveConfig(*c).has_value());
    std::vector<std::string> args = {KELBO_BINARY, "-c", conf, "master"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::remove(log.c_str());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_TRUE(testkit::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)))
        << "still running: " << Slurp(log);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << Slurp(log);
    EXPECT_THAT(Slurp(log), testing::HasSubstr("greška: listen tcp " + listen + ": "));
  }
  close(busy);
}

TEST_F(MasterProcess, AConfigurationThatDoesNotLoadStopsIt) {
  testbin::Outcome o = Kelbo({"-c", dir.Path("none.conf"), "master"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, testing::StartsWith("greška: open " + dir.Path("none.conf") + ": "));
  o = Kelbo({"-c", conf, "master-node"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "greška: upotreba: kelbo master-node add <ime> [ip|cidr...] | del <ime> | list\n");
}

}  // namespace
}  // namespace kelbo::masterd
