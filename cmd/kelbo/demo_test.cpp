// The demo as the README runs it: the real daemon on demo/kelbo.conf from
// a copy of the repository's root, the README's logpipe records, then the
// block they cause in `kelbo list`. The daemon runs in a private network
// namespace (root), so its panel's fixed port is its own and what it
// listens on can be read from its socket tables.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/load.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;

std::string DemoConf() { return std::string(KELBO_SOURCE_DIR) + "/demo/kelbo.conf"; }

// The listening TCP sockets in a /proc/PID/net/tcp{,6} table, as the
// table's hexadecimal "address:port".
std::set<std::string> Listening(const std::string& table) {
  std::set<std::string> out;
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "0A") out.insert(local);
  }
  return out;
}

// Nothing in the demo reaches beyond the machine on its own: no update
// check, no DNS check of bots, no feeds, no master, and no captcha
// listeners on every address.
TEST(Demo, ConfigurationSendsNothingOut) {
  const Result<config::Config> c = config::Load(DemoConf());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->update.url, "");
  EXPECT_FALSE(c->bot_verify.enabled);
  EXPECT_TRUE(c->feeds.empty());
  EXPECT_EQ(c->master.url, "");
  EXPECT_FALSE(c->challenge.enabled);
  EXPECT_EQ(c->web.listen, "127.0.0.1:8540");
  EXPECT_EQ(c->firewall.backend, "dry");
}

TEST(Demo, ReadmeRecordsTripProbeSensitive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare or ip is not installed";
  }
  testkit::TempDir root("kelbo-demo");
  fs::create_directories(root.Path("demo/run"));
  fs::copy_file(DemoConf(), root.Path("demo/kelbo.conf"));
  const std::string log = root.Path("daemon.log");
  testbin::Notify notify(root.Path("notify.sock"));
  // `env -C` gives the daemon the copy as its working directory: the
  // demo's paths are relative to the repository's root.
  const std::string inner = "ip link set lo up && exec env -C " + root.path() + " \"$0\" \"$@\"";
  const pid_t pid = testbin::SpawnDaemon({.conf = "demo/kelbo.conf",
                                          .log = log,
                                          .notify = notify.path(),
                                          .prefix = {"unshare", "-n", "sh", "-c", inner}});
  ASSERT_GT(pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { testbin::StopDaemon(pid); }
  } stop{pid};
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  const auto kelbo = [&](const std::string& args, const std::string& input = "/dev/null") {
    const std::string out = root.Path("out.txt");
    const std::string cmd = "cd " + root.path() + " && " + KELBO_BINARY + " -c demo/kelbo.conf " + args + " <" + input +
                            " >" + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    return std::pair{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testbin::Slurp(out)};
  };

  // The panel on loopback and nothing else.
  EXPECT_TRUE(testkit::WaitFor([&] {
    return Listening("/proc/" + std::to_string(pid) + "/net/tcp") == std::set<std::string>{"0100007F:215C"};
  })) << testbin::Slurp("/proc/" + std::to_string(pid) + "/net/tcp");
  EXPECT_EQ(Listening("/proc/" + std::to_string(pid) + "/net/tcp6"), std::set<std::string>{});

  // The README's records: four probes for files no visitor asks for, one
  // more than the rule's limit.
  const std::string records = root.Path("records.txt");
  {
    std::ofstream f(records);
    const long now = static_cast<long>(::time(nullptr));
    for (const char* path : {"/.env", "/.git/config", "/.aws/credentials", "/wp-config.php.bak"}) {
      f << now << "\t203.0.113.9\t-\tprimer.rs\tGET\t" << path << "\t404\tcurl\n";
    }
  }
  const auto [piped, piped_out] = kelbo("logpipe", records);
  ASSERT_EQ(piped, 0) << piped_out;
  std::string list;
  EXPECT_TRUE(testkit::WaitFor([&] {
    list = kelbo("list").second;
    return list.find("203.0.113.9") != std::string::npos;
  })) << list << testbin::Slurp(log);
  EXPECT_NE(list.find("block"), std::string::npos) << list;
  EXPECT_NE(list.find("probe_sensitive"), std::string::npos) << list;
}

// `make demo` in a fresh checkout, then changes through the running demo
// as the wizard makes them: the tracked files stay as they are, what
// changed and its backups lie under demo/run/, and the captcha it switches
// on listens on loopback alone (the dry firewall diverts nothing to it).
TEST(Demo, ChangesStayUnderRunAndTheCaptchaOnLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && "
                  "command -v git >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare, ip or git is not installed";
  }
  // The checkout in repo/, the test's own files beside it.
  testkit::TempDir tmp("kelbo-demo-clean");
  const std::string repo = tmp.Path("repo");
  fs::create_directories(repo + "/demo");
  for (const std::string f : {"demo/kelbo.conf", "demo/start.sh", ".gitignore"}) {
    fs::copy_file(std::string(KELBO_SOURCE_DIR) + "/" + f, repo + "/" + f);
  }
  const auto sh = [&](const std::string& cmd) {
    const std::string out = tmp.Path("sh.txt");
    const int rc = std::system(("cd " + repo + " && (" + cmd + ") >" + out + " 2>&1").c_str());
    return std::pair{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testbin::Slurp(out)};
  };
  ASSERT_EQ(sh("git init -q . && git add -A && git -c user.name=t -c user.email=t@example.org commit -qm demo").first, 0);

  const std::string log = tmp.Path("daemon.log");
  testbin::Notify notify(tmp.Path("notify.sock"));
  // SpawnDaemon's words after the launcher: the binary is $0 here, the
  // rest is what start.sh itself passes.
  const std::string inner = "ip link set lo up && cd " + repo + " && exec demo/start.sh \"$0\"";
  testbin::Process daemon(testbin::SpawnDaemon({.conf = "demo/run/kelbo.conf",
                                                .log = log,
                                                .notify = notify.path(),
                                                .prefix = {"unshare", "-n", "sh", "-c", inner}}));
  ASSERT_GT(daemon.pid(), 0);
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);

  const auto kelbo = [&](const std::string& args) { return sh(std::string(KELBO_BINARY) + " -c demo/run/kelbo.conf " + args); };
  for (const char* change : {"module captcha on", "mode log"}) {
    const auto [rc, out] = kelbo(change);
    EXPECT_EQ(rc, 0) << change << ": " << out << testbin::Slurp(log);
  }
  EXPECT_NE(testbin::Slurp(repo + "/demo/run/kelbo.conf").find("\"mode\": \"log\""), std::string::npos);
  EXPECT_TRUE(fs::is_directory(repo + "/demo/run/backup")) << "the backups lie beside the copy";
  EXPECT_FALSE(fs::exists(repo + "/demo/backup"));
  const auto [rc, status] = sh("git status --porcelain --ignored=no");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status, "") << "the checkout changed";
  EXPECT_EQ(testbin::Slurp(repo + "/demo/kelbo.conf"), testbin::Slurp(DemoConf()));

  // The captcha's ports, 8541 and 8542, on loopback of both families and
  // nowhere else; the panel beside them.
  const std::string net = "/proc/" + std::to_string(daemon.pid()) + "/net/";
  EXPECT_TRUE(testkit::WaitFor([&] {
    return Listening(net + "tcp") == std::set<std::string>{"0100007F:215C", "0100007F:215D", "0100007F:215E"};
  })) << testbin::Slurp(net + "tcp") << testbin::Slurp(log);
  for (const std::string& l : Listening(net + "tcp6")) {
    EXPECT_TRUE(l.starts_with("00000000000000000000000001000000:")) << l << " is not ::1";
  }
}

}  // namespace
}  // namespace kelbo::cli
