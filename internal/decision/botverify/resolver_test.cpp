// The system resolver path, against real lookups. Each test re-runs itself
// in private mount and network namespaces (unshare, as root), where files of
// the test's own are bind-mounted over /etc/hosts, /etc/nsswitch.conf and
// /etc/resolv.conf; the machine's own files are never touched.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "botverify/verifier.h"

namespace kelbo::botverify {
namespace {

using std::chrono::hours;

bool InChild() { return std::getenv("KELBO_NS_CHILD") != nullptr; }

// In the parent: runs this test again inside the namespaces and reports
// whether that could be done (false: skip).
bool RunInNamespaces() {
  if (geteuid() != 0 || std::system("command -v unshare >/dev/null") != 0) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string cmd = "KELBO_NS_CHILD=1 unshare -m -n --propagation private /proc/self/exe --gtest_filter=" +
                    filter + " >/tmp/kelbo-ns-" + filter + ".log 2>&1";
  // /proc/self/exe of the shell would be the shell: name our own binary.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  cmd.replace(cmd.find("/proc/self/exe"), 14, self);
  int rc = std::system(cmd.c_str());
  std::ifstream log("/tmp/kelbo-ns-" + filter + ".log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::remove(("/tmp/kelbo-ns-" + filter + ".log").c_str());
  EXPECT_EQ(rc, 0) << text;
  return true;
}

// In the child: lays files over the system's resolver configuration.
void Overlay(const std::string& name, const std::string& content) {
  char dir[] = "/tmp/kelbo-dns-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::ofstream(path) << content;
  ASSERT_EQ(mount(path.c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr), 0)
      << "bind " << name << ": " << errno;
  // The mount keeps the file; the name is not needed any more.
  unlink(path.c_str());
  rmdir(dir);
}

void LoopbackUp() { ASSERT_EQ(std::system("ip link set lo up"), 0); }

ipx::Addr A(std::string_view s) { return ipx::ParseAddr(s).value(); }

std::shared_ptr<const RE2> Bots() { return std::make_shared<const RE2>("Googlebot"); }

TEST(SystemResolver, HostsFileAnswers) {
  if (!InChild()) {
    if (!RunInNamespaces()) GTEST_SKIP() << "needs root and unshare";
    return;
  }
  Overlay("nsswitch.conf", "hosts: files\n");
  Overlay("hosts",
          "66.249.66.1 crawl-66-249-66-1.googlebot.com\n"
          "2001:db8::7 crawl-v6.GoogleBot.com\n"
          "192.0.2.9 liar.example.org crawl.googlebot.com.example.org\n");
  Verifier v(Bots(), {"googlebot.com", "google.com"}, hours(6));
  struct Row {
    std::string addr;
    bool ok;
    std::string host;
  };
  const std::vector<Row> rows = {
      {"66.249.66.1", true, "crawl-66-249-66-1.googlebot.com"},
      {"::ffff:66.249.66.1", true, "crawl-66-249-66-1.googlebot.com"},
      {"2001:db8::7", true, "crawl-v6.GoogleBot.com"},
      {"192.0.2.9", false, ""},  // names outside the allowed domains
      {"192.0.2.200", false, ""},  // not found: a plain negative
  };
  for (const Row& r : rows) {
    auto got = v.Verify(A(r.addr));
    ASSERT_TRUE(got.has_value()) << r.addr << ": " << got.error().message();
    EXPECT_EQ(got->ok, r.ok) << r.addr;
    EXPECT_EQ(got->host, r.host) << r.addr;
  }
}

TEST(SystemResolver, RefusingResolverIsTemporaryFailure) {
  if (!InChild()) {
    if (!RunInNamespaces()) GTEST_SKIP() << "needs root and unshare";
    return;
  }
  LoopbackUp();
  Overlay("nsswitch.conf", "hosts: files dns\n");
  Overlay("hosts", "127.0.0.1 localhost\n");
  Overlay("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  Verifier v(Bots(), {"googlebot.com"}, hours(6));
  auto got = v.Verify(A("66.249.66.1"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "DNS ne odgovara");
  CachedVerdict c = v.Cached(A("66.249.66.1"));
  EXPECT_TRUE(c.found);
  EXPECT_FALSE(c.ok);
  // Cached as a failure: the second call answers at once, without error.
  EXPECT_TRUE(v.Verify(A("66.249.66.1")).has_value());
}

TEST(SystemResolver, StalledResolverCostsAtMostTheLimit) {
  if (!InChild()) {
    if (!RunInNamespaces()) GTEST_SKIP() << "needs root and unshare";
    return;
  }
  LoopbackUp();
  // A name server that takes queries and never answers.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  Overlay("nsswitch.conf", "hosts: files dns\n");
  Overlay("hosts", "127.0.0.1 localhost\n");
  Overlay("resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:3\n");
  Verifier v(Bots(), {"googlebot.com"}, hours(6));
  auto start = std::chrono::steady_clock::now();
  auto got = v.Verify(A("66.249.66.1"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "DNS ne odgovara");
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The stalled lookup thread is still running; exiting the process ends it.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace kelbo::botverify
