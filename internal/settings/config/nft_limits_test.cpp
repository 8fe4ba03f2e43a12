// The limits that validation puts on the network settings and the chain
// priority are those of nft and the kernel: each case goes to the real nft
// in a private network namespace of its own, and validation must refuse
// exactly what nft refuses or takes as another number.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "proc/run.h"
#include "strs/strs.h"

namespace kelbo::config {
namespace {

bool CanRunNft() {
  return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0;
}

// Loads the ruleset into a fresh namespace and lists the table back; the
// listing, or "" when nft refused the ruleset.
std::string NftTakes(const std::string& ruleset) {
  Result<proc::Outcome> r =
      proc::Run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "/usr/sbin/nft -f - && /usr/sbin/nft list table inet t"},
                {.input = ruleset, .timeout = std::chrono::seconds(60)});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return r->ok() ? r->out : std::string();
}

TEST(NftLimits, ScanPortsAsNftTakesThem) {
  if (!CanRunNft()) GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft (private network namespace)";
  const std::vector<std::vector<std::string>> cases = {
      {"20-25", "22"},  {"22", "20-25"},   {"20-25", "24-30"}, {"20-25", "25-30"},   {"20-30", "21-29"},
      {"20-25", "20-30"}, {"1-1023", "1023"}, {"1", "1-2"},     {"20-25", "26-30"},   {"22", "22"},
      {"22-22", "22"},  {"20-25", "20-25"}, {"0020-0030", "24"}, {"022", "18"},       {"65534-65535", "65535"},
      Default().network.scan_ports,
  };
  for (const std::vector<std::string>& ports : cases) {
    SCOPED_TRACE(strs::Join(ports, ", "));
    Config c = Default();
    c.network.scan_ports = ports;
    Result<void> valid = c.Validate();
    // The entries as the firewall gets them from the validated record.
    const std::string listing = NftTakes(
        "table inet t {\n  set scan_ports { type inet_service; flags interval; elements = { " +
        strs::Join(c.network.scan_ports, ", ") + " } }\n}\n");
    EXPECT_EQ(valid.has_value(), !listing.empty()) << (valid ? "" : valid.error().message()) << "\n" << listing;
  }

  // A leading zero is no octal number to the operator.
  Config c = Default();
  c.network.scan_ports = {"022", "0080-0090"};
  ASSERT_TRUE(c.Validate().has_value());
  EXPECT_EQ(c.network.scan_ports, (std::vector<std::string>{"22", "80-90"}));
  const std::string listing = NftTakes(
      "table inet t {\n  set scan_ports { type inet_service; flags interval; elements = { " +
      strs::Join(c.network.scan_ports, ", ") + " } }\n}\n");
  EXPECT_NE(listing.find("elements = { 22, 80-90 }"), std::string::npos) << listing;
}

TEST(NftLimits, BurstsAsTheKernelTakesThem) {
  if (!CanRunNft()) GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft (private network namespace)";
  struct Case {
    std::string rate;
    int64_t burst;
  };
  const std::vector<Case> cases = {
      {"150/second", 4294967295}, {"150/second", 4294967296}, {"9999999/second", 4294967295},
      {"9999999/hour", 4294967295}, {"20/minute", 4294967295}, {"1/hour", 5124095},
      {"1/hour", 5124096},        {"3/hour", 15372286},       {"3/hour", 15372287},
      {"7/hour", 35868669},       {"7/hour", 35868670},       {"13/minute", 3996794549},
      {"13/minute", 3996794550},  {"1/minute", 307445734},    {"1/minute", 307445735},
  };
  for (const Case& k : cases) {
    for (bool syn : {true, false}) {
      SCOPED_TRACE(k.rate + " burst " + std::to_string(k.burst) + (syn ? " (syn)" : " (scan)"));
      Config c = Default();
      (syn ? c.network.syn_rate : c.network.scan_rate) = k.rate;
      (syn ? c.network.syn_burst : c.network.scan_burst) = k.burst;
      Result<void> valid = c.Validate();
      const std::string rule =
          "limit rate over " + k.rate + " burst " + std::to_string(k.burst) + " packets";
      const std::string listing = NftTakes(
          "table inet t {\n"
          "  set m { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 1m; }\n"
          "  chain c {\n"
          "    type filter hook input priority 0; policy accept;\n"
          "    update @m { ip saddr " + rule + " } counter\n"
          "  }\n"
          "}\n");
      // Taken as written: a burst wrapped at 32 bits is listed otherwise.
      const bool taken = listing.find(rule) != std::string::npos;
      EXPECT_EQ(valid.has_value(), taken) << (valid ? "" : valid.error().message()) << "\n" << listing;
    }
  }
}

TEST(NftLimits, PriorityAsNftTakesIt) {
  if (!CanRunNft()) GTEST_SKIP() << "needs root, unshare and /usr/sbin/nft (private network namespace)";
  for (int64_t priority : std::vector<int64_t>{-2147483648LL, 2147483647LL, -1000000000LL, 2147483648LL,
                                               -2147483649LL, 4294967295LL, 99999999999LL}) {
    SCOPED_TRACE(priority);
    Config c = Default();
    c.firewall.priority = priority;
    Result<void> valid = c.Validate();
    const std::string hook = "type filter hook input priority " + std::to_string(priority) + ";";
    const std::string listing = NftTakes("table inet t {\n  chain c {\n    " + hook + " policy accept;\n  }\n}\n");
    // nft wraps a number beyond 32 bits and lists the wrapped one.
    const bool taken = listing.find(hook) != std::string::npos;
    EXPECT_EQ(valid.has_value(), taken) << (valid ? "" : valid.error().message()) << "\n" << listing;
  }
}

}  // namespace
}  // namespace kelbo::config
