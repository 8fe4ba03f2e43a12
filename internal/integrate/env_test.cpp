/*
 * Runs Detect over process tables faked in temporary directories, one directory with a comm file
 * per process, so the host's own processes play no part. One test checks which servers are listed
 * and in what order, the other which one is chosen for the WAF.
 */
#include "integrate/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace kelbo::integrate {
namespace {

TEST(Detect, RunningWebServersInFixedOrder) {
  testkit::TempDir proc;
  // The line feed after the name must be trimmed before it can match.
  auto process = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc.Path(pid));
    std::ofstream(proc.Path(pid + "/comm")) << comm << "\n";
  };
  process("10", "lshttpd");
  process("11", "nginx");
  process("12", "nginx");
  process("13", "sshd");
  process("14", "httpd-helper");
  std::filesystem::create_directories(proc.Path("15"));  // ended: no comm
  process("self", "httpd");                               // not a process directory
  EXPECT_EQ(Detect(proc.path()).running, (std::vector<std::string>{"nginx", "litespeed"}));
  // Added last yet expected first: the order does not come from the scan.
  process("16", "apache2");
  EXPECT_EQ(Detect(proc.path()).running, (std::vector<std::string>{"apache", "nginx", "litespeed"}));
  // A missing root gives an empty list.
  EXPECT_TRUE(Detect(proc.Path("none")).running.empty());
}

TEST(Detect, WafServerPrefersLiteSpeedThenApache) {
  struct Row {
    std::vector<std::string> comms;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"nginx", "httpd", "lshttpd"}, "litespeed"},
      {{"nginx", "apache2"}, "apache"},
      {{"angie"}, "nginx"},
      {{"sshd"}, ""},
  };
  for (const Row& r : rows) {
    testkit::TempDir proc;
    for (size_t i = 0; i < r.comms.size(); ++i) {
      std::filesystem::create_directories(proc.Path(std::to_string(10 + i)));
      std::ofstream(proc.Path(std::to_string(10 + i) + "/comm")) << r.comms[i] << "\n";
    }
    EXPECT_EQ(Detect(proc.path()).waf_server, r.want) << r.comms.front();
  }
}

}  // namespace
}  // namespace kelbo::integrate
