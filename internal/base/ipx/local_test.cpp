#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipx/set.h"

namespace kelbo::ipx {
namespace {

// Runs `setup` (shell commands) in a fresh network namespace of a child
// process, then LocalPrefixes there; returns the subjects one per line, or
// nullopt when namespaces cannot be made here.
std::optional<std::string> LocalPrefixesInNamespace(const std::string& setup) {
  if (geteuid() != 0) return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    if (std::system(setup.c_str()) != 0) _exit(4);
    std::string out;
    for (const Prefix& p : LocalPrefixes()) out += String(p) + "\n";
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 5);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "setup failed: " << setup;
  return out;
}

TEST(LocalPrefixes, InterfaceAddressesAsSingleAddresses) {
  auto got = LocalPrefixesInNamespace(
      "ip link set lo up && "
      "ip link add k0 type veth peer name k1 && "
      "ip addr add 192.0.2.10/24 dev k0 && "
      "ip addr add 169.254.7.7/16 dev k0 && "
      "ip -6 addr add 2001:db8:5::10/64 dev k0 nodad && "
      "ip addr add 198.51.100.1/32 dev k1 && "
      "ip link set k0 up && ip link set k1 up");
  if (!got) GTEST_SKIP() << "no network namespaces here (needs root)";
  // Loopback stays; the link-local IPv4 address and the kernel's fe80::
  // addresses of the veth pair are skipped; netmasks are ignored.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = got->find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(got->substr(start, nl - start));
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("127.0.0.1")) << *got;
  EXPECT_TRUE(has("::1")) << *got;
  EXPECT_TRUE(has("192.0.2.10")) << *got;
  EXPECT_TRUE(has("198.51.100.1")) << *got;
  EXPECT_TRUE(has("2001:db8:5::10")) << *got;
  EXPECT_FALSE(has("169.254.7.7")) << *got;
  for (const std::string& l : lines) EXPECT_NE(l.rfind("fe80:", 0), 0u) << *got;
  EXPECT_EQ(lines.size(), 5u) << *got;
}

TEST(LocalPrefixes, DownLoopbackHasNoAddresses) {
  auto got = LocalPrefixesInNamespace("true");
  if (!got) GTEST_SKIP() << "no network namespaces here (needs root)";
  // A new namespace's loopback is down but still carries its addresses on
  // some kernels; either way nothing but loopback may appear.
  for (const char* l : {"127.0.0.1\n", "::1\n"}) {
    if (auto at = got->find(l); at != std::string::npos) got->erase(at, std::strlen(l));
  }
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace kelbo::ipx
