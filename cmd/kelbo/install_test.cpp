// `make install` into a staging tree (DESTDIR): every shipped unit starts
// a program that the install put there, the events file gets a rotation
// rule that makes the daemon reopen it, and an operator's kelbo.conf
// survives a second install.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;

int MakeInstall(const std::string& dest, const std::string& log) {
  const std::string cmd = "make -s -C '" + std::string(KELBO_SOURCE_DIR) + "' install-files DESTDIR='" + dest +
                          "' KELBO_BIN='" + std::string(KELBO_BINARY) + "' >'" + log + "' 2>&1";
  return std::system(cmd.c_str());
}

TEST(MakeInstall, UnitsStartTheInstalledProgramAndTheEventsFileRotates) {
  if (std::system("command -v make >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is not installed";
  testkit::TempDir dir("kelbo-install");
  const std::string dest = dir.Path("root");
  ASSERT_EQ(MakeInstall(dest, dir.Path("make.log")), 0) << testbin::Slurp(dir.Path("make.log"));

  // Every unit's ExecStart names a program in the tree, executable, and
  // the one the install put there.
  int units = 0;
  for (const auto& e : fs::directory_iterator(dest + "/etc/systemd/system")) {
    if (e.path().extension() != ".service") continue;
    units++;
    std::istringstream lines(testbin::Slurp(e.path()));
    int starts = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ExecStart=")) continue;
      starts++;
      const std::string program = line.substr(10, line.find(' ') - 10);
      SCOPED_TRACE(e.path().filename().string() + ": " + line);
      ASSERT_TRUE(program.starts_with("/")) << program;
      struct stat st{};
      ASSERT_EQ(::stat((dest + program).c_str(), &st), 0) << dest + program << " is missing";
      EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << std::oct << st.st_mode;
      EXPECT_EQ(fs::file_size(dest + program), fs::file_size(KELBO_BINARY));
    }
    EXPECT_EQ(starts, 1) << e.path();
  }
  EXPECT_EQ(units, 3);

  // The rotation rule names the default events file and reopens it in the
  // daemon (SIGHUP through the unit's reload).
  const std::string conf = testbin::Slurp(dest + "/etc/kelbo/kelbo.conf");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(conf, m, std::regex("\"event_log\": \"([^\"]+)\""))) << conf;
  const std::string rule = testbin::Slurp(dest + "/etc/logrotate.d/kelbo");
  EXPECT_NE(rule.find(m[1].str() + " {"), std::string::npos) << rule;
  EXPECT_TRUE(std::regex_search(rule, std::regex("postrotate\\s+systemctl reload kelbo\\.service"))) << rule;
  EXPECT_TRUE(std::regex_search(rule, std::regex("\\n\\s*rotate [0-9]+\\n"))) << rule;
  EXPECT_EQ(fs::status(dest + "/etc/kelbo/kelbo.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second install replaces the program and keeps the operator's file.
  std::ofstream(dest + "/etc/kelbo/kelbo.conf") << "{\"mode\": \"log\"}\n";
  ASSERT_EQ(MakeInstall(dest, dir.Path("make2.log")), 0) << testbin::Slurp(dir.Path("make2.log"));
  EXPECT_EQ(testbin::Slurp(dest + "/etc/kelbo/kelbo.conf"), "{\"mode\": \"log\"}\n");
  EXPECT_NE(testbin::Slurp(dir.Path("make2.log")).find("exists, left as it is"), std::string::npos);
}

}  // namespace
}  // namespace kelbo::cli
