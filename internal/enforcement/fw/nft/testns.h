// Test support for the tests that drive the real nft: each such test runs
// again as a child of itself inside a private network namespace (unshare -n,
// as root), so the machine's own ruleset is never touched. The parent also
// checks, around the whole test program, that the host's table list is
// unchanged.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "proc/run.h"

namespace kelbo::nft::testns {

inline constexpr const char* kChildMark = "KELBO_NFT_NS_CHILD";

inline bool InChild() { return std::getenv(kChildMark) != nullptr; }

inline std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

inline bool CanUseKernel() {
  return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0;
}

// In the parent: runs the current test inside a fresh network namespace and
// expects it to pass, showing its output otherwise. False: cannot (skip).
inline bool RunInNamespace() {
  if (!CanUseKernel()) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  setenv(kChildMark, "1", 1);
  auto res = proc::Run({"/usr/bin/unshare", "-n", Self(), "--gtest_filter=" + filter},
                       {.timeout = std::chrono::seconds(120)});
  unsetenv(kChildMark);
  if (!res) {
    ADD_FAILURE() << res.error().message();
    return true;
  }
  EXPECT_TRUE(res->ok()) << res->out << res->err;
  EXPECT_NE(res->out.find("[  PASSED  ] 1 test"), std::string::npos) << res->out << res->err;
  return true;
}

// The host's own list of tables before and after the whole program.
class HostTablesUnchanged : public ::testing::Environment {
 public:
  void SetUp() override {
    if (InChild() || !CanUseKernel()) return;
    before_ = List();
  }
  void TearDown() override {
    if (InChild() || !CanUseKernel()) return;
    EXPECT_EQ(List(), before_) << "the host's nftables tables changed";
  }

 private:
  static std::string List() {
    auto out = proc::Output("nft", {"/usr/sbin/nft", "list", "tables"}, {.timeout = std::chrono::seconds(30)});
    return out ? *out : "error: " + out.error().message();
  }
  std::string before_;
};

inline const bool kHostGuard = (::testing::AddGlobalTestEnvironment(new HostTablesUnchanged), true);

}  // namespace kelbo::nft::testns

// Opens a test that needs the kernel: in the parent, re-runs the test in a
// namespace (or skips); the rest of the body runs in the child only.
#define KELBO_NFT_KERNEL_TEST()                                                              \
  do {                                                                                       \
    if (!::kelbo::nft::testns::InChild()) {                                                  \
      if (!::kelbo::nft::testns::RunInNamespace()) {                                         \
        GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft (private network namespace)"; \
      }                                                                                      \
      return;                                                                                \
    }                                                                                        \
  } while (0)
