// The stop deadline of the backend's nft runs, against a stand-in nft that
// hangs: a run under way is killed at the deadline, later runs fail at
// once, and one warning says so.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nft/nft.h"
#include "testkit/testkit.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

TEST(NftStop, RunsEndByTheDeadline) {
  testkit::TempDir tmp("kelbo-nft-stop");
  const std::filesystem::path dir = tmp.path();
  std::ofstream(dir / "nft") << "#!/bin/sh\ncat >/dev/null\n: > '" << (dir / "started").string()
                             << "'\nexec sleep 60\n";
  chmod((dir / "nft").c_str(), 0755);
  testkit::CapturedLog log;
  Nft n({.binary = (dir / "nft").string(), .table = "kelbo", .netlink_reads = false, .log = &log.logger()});
  const std::vector<fw::Op> ops = {{.List = "block", .Prefix = ipx::ParsePrefix("192.0.2.1").value()}};

  auto flush = std::async(std::launch::async, [&] { return n.Apply(ops); });
  ASSERT_TRUE(testkit::WaitFor([&] { return std::filesystem::exists(dir / "started"); }));
  const Clock::time_point asked = Clock::now();
  n.StopBy(asked + 300ms);
  ASSERT_EQ(flush.wait_for(10s), std::future_status::ready) << "the run was not killed at the deadline";
  const auto took = Clock::now() - asked;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  auto r = flush.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("nft: prekinuto gašenjem, proces je ubijen"));

  // After the deadline nothing starts.
  std::filesystem::remove(dir / "started");
  const Clock::time_point before = Clock::now();
  auto later = n.Remove();
  ASSERT_FALSE(later.has_value());
  EXPECT_THAT(later.error().message(), HasSubstr("rok za gašenje je istekao"));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  EXPECT_EQ(log.Count("gašenje: nft nije završio u roku i prekinut je"), 1u) << log.Text();
}

}  // namespace
}  // namespace kelbo::nft
