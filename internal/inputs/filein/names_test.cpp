/*
 * Checks how a log file's name is cut down to its vhost and how a running LiteSpeed is recognised.
 * The suffix cases are a plain table of inputs and results. The fixture's tests build a made-up
 * process table and program tree in a temporary directory and point LiteSpeedRunning at both
 * through its arguments. The last test starts a real process and searches the host's own /proc, so
 * it skips itself unless run as root.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The order shows in the results: "example.com-ssl_log-Mar-2025.gz" loses ".gz", then the month,
// then "-ssl_log", while "example.com-ssl_log.log" keeps "-ssl_log" because ".log" goes after it.
TEST(VhostFromName, Suffixes) {
  struct Case {
    std::string name, want;
  };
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
  // A process entry of the test's table running root+program.
  void Proc(const std::string& entry, const std::string& program) {
    if (entry[0] >= '0' && entry[0] <= '9') {
      testkit::FakeProcess(proc_, std::stoi(entry), root_, program);
      return;
    }
    // FakeProcess takes a number, so an entry such as "self" is built as process 1 and renamed; an
    // entry 1 made earlier moves away with it.
    testkit::FakeProcess(proc_, 1, root_, program);
    std::filesystem::rename(proc_ + "/1", proc_ + "/" + entry);
  }

  // Must stay declared before proc_ and root_, whose initialisers call it.
  testkit::TempDir tmp_{"kelbo-proc"};
  const std::string proc_ = tmp_.Path("proc");
  const std::string root_ = tmp_.Path("root");
};

TEST_F(LiteSpeedTest, ProgramsAndEntries) {
  struct Case {
    std::string entry, program;
    bool want;
  };
  // Directory and program must both fit: 103 has the right directory but another program, 105 the
  // right name in another directory.
  const std::vector<Case> cases = {
      {"100", "/usr/local/lsws/bin/lshttpd", true},
      {"101", "/usr/local/lsws/bin/litespeed", true},
      {"102", "/usr/local/lsws/bin/openlitespeed", true},
      {"103", "/usr/local/lsws/bin/lswsctrl", false},
      {"104", "/usr/sbin/httpd", false},
      {"105", "/usr/local/bin/litespeed", false},
      // Only entries that begin with a digit are processes.
      {"self", "/usr/local/lsws/bin/lshttpd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.program);
    // All cases share one fixture, so a LiteSpeed left over from 102 would turn the false expected
    // for 103 into true.
    std::filesystem::remove_all(proc_);
    std::filesystem::remove_all(root_);
    Proc("1", "/usr/lib/systemd/systemd");
    Proc(c.entry, c.program);
    EXPECT_EQ(LiteSpeedRunning(proc_, root_), c.want);
  }
}

TEST_F(LiteSpeedTest, UnreadableEntriesAndMissingProc) {
  std::filesystem::create_directories(proc_ + "/200");  // no exe: ended meanwhile
  Proc("201", "/usr/local/lsws/bin/lshttpd");
  // Entry 200 must not end the search, in whatever order the directory lists the two.
  EXPECT_TRUE(LiteSpeedRunning(proc_, root_));
  EXPECT_FALSE(LiteSpeedRunning(proc_ + "/missing", root_));
}

// On the real process table: a tenant's copy of some program named
// litespeed switches nothing on; LiteSpeed's own root-owned program does.
TEST(LiteSpeedRunning, TenantCopyIsNoLiteSpeed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as the tenant";
  testkit::TempDir tmp("kelbo-ls");
  tmp.Chmod(0755);
  const std::string root = tmp.Path("root");
  struct Case {
    std::string name, path;
    uid_t owner;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the tenant's copy of sleep named litespeed", tmp.Path("litespeed"), 54321, false},
      {"root's program at LiteSpeed's path, run by the tenant", root + "/usr/local/lsws/bin/litespeed", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    // Opens each directory below tmp to the tenant whatever the umask: five for the second case,
    // from bin up to root, and none for the first, whose program lies in tmp itself.
    for (std::filesystem::path p = std::filesystem::path(c.path).parent_path(); p.string().size() > tmp.path().size();
         p = p.parent_path()) {
      ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    }
    std::filesystem::copy_file("/usr/bin/sleep", c.path);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    // The pid stays the same through setpriv and the program it starts. If execlp fails, _exit
    // keeps the child from running on as a second copy of the test.
    if (pid == 0) {
      ::execlp("setpriv", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", c.path.c_str(), "900",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until both execs are done the exe link names another program; a failed read gives an empty
    // path and is simply tried again.
    ASSERT_TRUE(testkit::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == c.path;
    }));
    EXPECT_EQ(LiteSpeedRunning("/proc", root), c.want);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace kelbo::filein
