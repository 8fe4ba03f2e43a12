/*
 * Exercises the backup and the configuration transaction on real files in temporary directories.
 * One test calls WriteBackup directly; the others go through ChangeConfig with a Host whose reload
 * is a function the test sets. They compare whole file texts, permission bits, backup names and
 * the number of reloads, and so cover a refused value, a successful edit, a refused reload and a
 * put-back that fails.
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

// A file that can't be opened reads as "", so comparing with a non-empty text also proves that the
// file is there.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Sorted because directory order is unspecified; a missing backup directory gives an empty list.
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
  // Thirty old backups, with seconds 10 to 39. The one written next makes 31, so exactly the one
  // ending in 10 must go and 11 must stay.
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


// A configuration file under another name in a directory of its own, with
// a reload stand-in that each test scripts.
class ChangeConfigTest : public ::testing::Test {
 protected:
  // 0640 differs from the 0600 that ChangeConfig falls back to, so the mode check shows that the
  // bits were really copied.
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    std::ofstream(path_) << kText;
    ::chmod(path_.c_str(), 0640);
  }

  // The leading comment line is part of the text, so comparing a backup or a restored file with it
  // also checks that comments survive.
  static constexpr std::string_view kText =
      "# keep me\n{\n  \"mode\": \"log\",\n  \"state_dir\": \"\",\n  \"event_log\": \"\",\n"
      "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  // Member order matters: dir_ is built from tmp_, path_ from dir_, and host_ takes path_ and the
  // logger when it is initialised.
  testkit::TempDir tmp_;
  const std::string dir_ = tmp_.Path("etc");
  const std::string path_ = dir_ + "/moja.json";
  testkit::CapturedLog log_;
  std::function<Result<void>()> reload_ = [] { return Ok(); };
  int reloads_ = 0;
  Host host_{.cfg_path = path_, .log = &log_.logger(), .reload = [this] {
               // Counted before the scripted function runs, so a script sees 1 during the first
               // reload.
               ++reloads_;
               return reload_();
             }};
};

TEST_F(ChangeConfigTest, OwnDirectoryNameAndMode) {
  // "mnogo" is no rate, so loading the temporary copy fails. The message names that copy, and no
  // reload happens.
  Result<bool> bad = ChangeConfig(host_, "cli", {{confedit::P("network", "syn_rate"), "mnogo"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("nova konfiguracija nije ispravna, ništa nije promenjeno: " + dir_ +
                                                "/.kelbo.conf.edit: "))
      << bad.error().message();
  EXPECT_EQ(reloads_, 0);

  Result<bool> r = ChangeConfig(host_, "cli", {{confedit::P("mode"), "enforce"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(reloads_, 1);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::vector<std::string> names = Backups(dir_);
  // Exactly one backup also shows that the refused edit before it left none.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("moja.json.20")) << names[0];
  EXPECT_EQ(Slurp(dir_ + "/backup/" + names[0]), kText);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.kelbo.conf.edit"));
}

TEST_F(ChangeConfigTest, RefusedReloadPutsThePreviousTextBack) {
  // Refuses the first reload and accepts the second, which is the one made after the old text was
  // put back.
  reload_ = [this] { return reloads_ == 1 ? Result<void>(Error("engine odbija")) : Ok(); };
  Result<bool> r = ChangeConfig(host_, "cli", {{confedit::P("mode"), "enforce"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "daemon ne prihvata novu konfiguraciju, vraćena je prethodna: engine odbija");
  EXPECT_EQ(Slurp(path_), kText);
  EXPECT_EQ(reloads_, 2) << "the previous text is put in force again";
  EXPECT_EQ(Backups(dir_).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.kelbo.conf.edit"));
}

TEST_F(ChangeConfigTest, FailedPutBackIsSaidTruly) {
  // The refusing reload also blocks the temporary copy's place, so the
  // previous text cannot be written back.
  reload_ = [this] {
    // By the time of the reload the rename has freed this name, so a directory can take it, and
    // opening it for writing then fails.
    std::filesystem::create_directory(dir_ + "/.kelbo.conf.edit");
    return Result<void>(Error("engine odbija"));
  };
  Result<bool> r = ChangeConfig(host_, "cli", {{confedit::P("mode"), "enforce"}});
  ASSERT_FALSE(r.has_value());
  const std::vector<std::string> names = Backups(dir_);
  ASSERT_EQ(names.size(), 1u);
  const std::string backup = dir_ + "/backup/" + names[0];
  const std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("daemon ne prihvata novu konfiguraciju (engine odbija), a prethodna nije vraćena: open " +
                              dir_ + "/.kelbo.conf.edit: "))
      << msg;
  EXPECT_TRUE(msg.ends_with("; vrati je ručno iz " + backup)) << msg;
  EXPECT_EQ(msg.find("vraćena je prethodna"), std::string::npos);
  EXPECT_EQ(Slurp(backup), kText) << "the backup holds the previous text";
  EXPECT_NE(Slurp(path_), kText) << "the file holds the refused text, as the error says";
  // No second reload: the file still holds the refused text, so loading it again would serve
  // nothing.
  EXPECT_EQ(reloads_, 1);
  EXPECT_EQ(log_.Count("level=ERROR msg=\"prethodna konfiguracija nije vraćena\""), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("reload=\"engine odbija\""), 1u) << log_.Text();
}

}  // namespace
}  // namespace kelbo::modules
