/*
 * Runs WriteBackup in a real temporary directory and checks the content and permissions of the new
 * file and which older ones are removed.
 */
#include "modules/change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/load.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "fw/switch.h"
#include "testkit/testkit.h"

namespace kelbo::modules {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A missing backup directory counts as empty. The names are sorted because directory iteration has
// no set order.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir + "/backup")) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/backup")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteBackup, KeepsThirtyOfItsOwnName) {
  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp.Path("backup"));
  // Thirty files with seconds 10 to 39, two digits each so that names sort by number. The new
  // backup is the 31st and has a later date, so exactly the one ending in 000010.000 must go.
  for (int i = 10; i < 40; ++i) std::ofstream(tmp.Path("backup/kelbo.conf.20000101-0000" + std::to_string(i) + ".000"));
  std::ofstream(tmp.Path("backup/other.conf.20000101-000000.000"));
  Result<std::string> path = WriteBackup(tmp.Path("kelbo.conf"), "staro");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(Slurp(*path), "staro");
  std::vector<std::string> names = Backups(tmp.path());
  EXPECT_EQ(names.size(), 31u);  // 30 of its own name and the other one
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("backup/kelbo.conf.20000101-000010.000"))) << "the oldest went";
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("backup/kelbo.conf.20000101-000011.000")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("backup/other.conf.20000101-000000.000")));
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("backup").c_str(), &st), 0);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelbo::modules
