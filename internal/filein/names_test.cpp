/*
 * Checks how a log file's name is cut down to its host name and how a process listing is searched
 * for LiteSpeed. The process tests build a tree shaped like /proc in a temporary directory and
 * pass its root to the search, so what really runs on the host plays no part.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "filein/litespeed.h"
#include "filein/vhost.h"
#include "testkit/testkit.h"

namespace kelbo::filein {
namespace {

TEST(VhostFromName, Suffixes) {
  struct Case {
    std::string name, want;
  };
  // In example.com-ssl_log-Mar-2025.gz the .gz, the month with its year and the -ssl_log must all
  // go, but example.com-ssl_log.log loses just .log.
  const std::vector<Case> cases = {
      {"example.com", "example.com"},
      {"example.com-ssl_log", "example.com"},
      {"example.com.log", "example.com"},
      {"example.com-Jan-2025", "example.com"},
      {"example.com-ssl_log-Dec-2025", "example.com"},
      {"example.com-Dec-2025.gz", "example.com"},
      {"example.com-ssl_log-Mar-2025.gz", "example.com"},
      {"example.com.gz", "example.com"},
      // Lower-case month: not an archive suffix.
      {"example.com-dec-2025", "example.com-dec-2025"},
      {"example.com-Dec-25", "example.com-Dec-25"},
      // Each suffix is removed once and in order.
      {"example.com-ssl_log.log", "example.com-ssl_log"},
      {"example.com-Dec-2025-Jan-2025", "example.com-Dec-2025"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VhostFromName(c.name), c.want) << c.name;
  }
}

class LiteSpeedTest : public ::testing::Test {
 protected:
  void Proc(const std::string& entry, const std::string& comm) {
    std::filesystem::create_directories(root_ + "/" + entry);
    std::ofstream(root_ + "/" + entry + "/comm") << comm;
  }

  // Must stay above root_, which is initialised from it; members are built in the order of
  // declaration.
  testkit::TempDir tmp_{"kelbo-proc"};
  const std::string root_ = tmp_.path();
};

TEST_F(LiteSpeedTest, NamesAndEntries) {
  struct Case {
    std::string entry, comm;
    bool want;
  };
  const std::vector<Case> cases = {
      {"100", "lshttpd\n", true},
      {"101", "litespeed\n", true},
      {"102", " openlitespeed \n", true},
      {"103", "lshttpd2\n", false},
      {"104", "httpd\n", false},
      // Only entries that begin with a digit are processes.
      {"self", "lshttpd\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.comm);
    // A match left from an earlier row, such as 100 with lshttpd, would turn the later false rows
    // true.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    Proc("1", "systemd\n");
    Proc(c.entry, c.comm);
    EXPECT_EQ(LiteSpeedRunning(root_), c.want);
  }
}

TEST_F(LiteSpeedTest, UnreadableEntriesAndMissingProc) {
  // Comm gives "" here and the search goes on; readdir promises no order, so 201 may also be met
  // first.
  std::filesystem::create_directories(root_ + "/200");  // no comm: ended meanwhile
  Proc("201", "lshttpd\n");
  EXPECT_TRUE(LiteSpeedRunning(root_));
  EXPECT_FALSE(LiteSpeedRunning(root_ + "/missing"));
}

}  // namespace
}  // namespace kelbo::filein
