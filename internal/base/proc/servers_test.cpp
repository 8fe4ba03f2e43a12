/*
 * Checks which server names RunningServers reports and which files and directories RootOnly
 * accepts. One test starts real tenant processes and uses the system's own process table; the
 * other RunningServers tests build a table in a temporary directory with testkit::FakeProcess and
 * pass it as proc. In both cases the programs lie under a temporary root that is passed along, so
 * that paths such as /usr/sbin/nginx can be used without touching the host's files.
 */
#include "proc/servers.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::proc {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Has to match the ids written out in the setpriv arguments of TenantRuns, which repeat this
// number as text.
constexpr uid_t kTenant = 54321;

// A copy of sleep at root+path, owned by owner, its directory of mode
// dir_mode (every directory above it below root 0755).
void PutSleep(const std::string& root, const std::string& path, uid_t owner, mode_t dir_mode) {
  const fs::path file = root + path;
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // Modes are set outright because those from create_directories depend on the umask. For
  // /usr/local/lsws/bin/litespeed the prefixes are /usr, /usr/local, /usr/local/lsws and
  // /usr/local/lsws/bin; starting at 1 passes over the leading slash.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ASSERT_EQ(::chmod((root + path.substr(0, at)).c_str(), 0755), 0);
  }
  // The loop has just given this directory 0755 as well, so dir_mode must come after it.
  ASSERT_EQ(::chmod(file.parent_path().c_str(), dir_mode), 0);
  fs::copy_file("/usr/bin/sleep", file, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

// A program run as the tenant through setpriv, killed at the end.
class TenantRuns {
 public:
  explicit TenantRuns(const std::string& program) : program_(program) {
    // setpriv and then the program replace the child by exec, so pid_ stays the program's id. If
    // exec fails, _exit ends the child without running the test process's exit handlers.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("setpriv", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", program.c_str(), "900",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TenantRuns() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether setpriv has given way to the program.
  bool Started() const {
    std::error_code ec;
    // The link leads to the resolved path, so program_ must contain no symbolic links. A failed
    // read gives an empty path, which counts as not started.
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string() == program_;
  }

 private:
  std::string program_;
  pid_t pid_ = -1;
};

TEST(RunningServers, TenantProcessesOnTheRealTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as the tenant";
  struct Row {
    std::string name;
    std::string path;  // under the row's root
    uid_t owner;
    mode_t dir_mode;
    bool want;
  };
  // The refused rows differ from the accepted ones in place, owner or one write bit: 0775 adds the
  // group's, 0757 that of others.
  const std::vector<Row> rows = {
      {"a copy of sleep named litespeed elsewhere", "/tmp/litespeed", kTenant, 0755, false},
      {"the tenant's file at LiteSpeed's path", "/usr/local/lsws/bin/litespeed", kTenant, 0755, false},
      {"root's file in a group-writable directory", "/usr/local/lsws/bin/litespeed", 0, 0775, false},
      {"root's file in a directory others may write", "/usr/local/lsws/bin/lshttpd", 0, 0757, false},
      {"root's file at LiteSpeed's path", "/usr/local/lsws/bin/litespeed", 0, 0755, true},
      {"root's versioned program", "/usr/local/lsws/bin/lshttpd.6.3", 0, 0755, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir tmp("kelbo-servers");
    // The tenant has to be able to pass through this directory to execute the program below it.
    tmp.Chmod(0755);
    const std::string root = tmp.Path("root");
    PutSleep(root, row.path, row.owner, row.dir_mode);
    TenantRuns run(root + row.path);
    // Before the exec the process still shows setpriv as its program, and a row that wants no
    // names would pass without testing anything.
    ASSERT_TRUE(testkit::WaitFor([&] { return run.Started(); }));
    if (row.want) {
      EXPECT_TRUE(testkit::WaitFor([&] { return RunningServers({.root = root}) == Names{"litespeed", "lshttpd", "openlitespeed"}; }))
          << testing::PrintToString(RunningServers({.root = root}));
    } else {
      EXPECT_EQ(RunningServers({.root = root}), Names{});
    }
  }
}

TEST(RunningServers, Table) {
  struct Proc {
    int pid;
    std::string program;
  };
  struct Row {
    std::string name;
    std::vector<Proc> procs;
    Names want;
  };
  // In the first row the ids rise from nginx to httpd to apache2 while the wanted names start with
  // httpd, so the result cannot simply follow the ids.
  const std::vector<Row> rows = {
      {"the known programs, in the table's order",
       {{10, "/usr/sbin/nginx"}, {11, "/usr/sbin/httpd"}, {12, "/usr/sbin/apache2"}},
       {"httpd", "apache2", "nginx"}},
      {"other places and names", {{10, "/usr/local/apache/bin/httpd"}, {11, "/usr/local/nginx/sbin/nginx-debug"}},
       {"httpd", "nginx"}},
      {"OpenLiteSpeed stands for all three", {{10, "/usr/local/lsws/bin/openlitespeed"}},
       {"litespeed", "lshttpd", "openlitespeed"}},
      {"unknown places and names",
       {{10, "/usr/bin/nginx"}, {11, "/usr/sbin/xhttpd"}, {12, "/usr/sbin/sshd"}, {13, "/usr/local/lsws/nginx"}},
       {}},
      {"a deeper directory", {{10, "/usr/sbin/x/nginx"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir tmp("kelbo-servers");
    const std::string root = tmp.Path("root"), table = tmp.Path("proc");
    fs::create_directories(table + "/self");
    for (const Proc& p : row.procs) testkit::FakeProcess(table, p.pid, root, p.program);
    EXPECT_EQ(RunningServers({.root = root, .proc = table}), row.want);
  }
}

TEST(RunningServers, ReplacedProgramAndUnreadableEntries) {
  testkit::TempDir tmp("kelbo-servers");
  const std::string root = tmp.Path("root"), table = tmp.Path("proc");
  testkit::FakeProcess(table, 10, root, "/usr/sbin/nginx");
  // The kernel's form for a program removed since it started; the link
  // itself still leads to the file.
  const std::string replaced = root + "/usr/sbin/nginx (deleted)";
  fs::rename(root + "/usr/sbin/nginx", replaced);
  // create_symlink fails on an existing path, so the old link has to go first.
  fs::remove(table + "/10/exe");
  fs::create_symlink(replaced, table + "/10/exe");
  fs::create_directories(table + "/11");  // ended: no exe
  EXPECT_EQ(RunningServers({.root = root, .proc = table}), Names{"nginx"});
  EXPECT_EQ(RunningServers({.root = root, .proc = tmp.Path("none")}), Names{});
}

TEST(RunningServers, Firewalld) {
  testkit::TempDir tmp("kelbo-servers");
  const std::string root = tmp.Path("root"), table = tmp.Path("proc");
  testkit::FakeProcess(table, 10, root, "/usr/bin/python3");
  testkit::FakeProcess(table, 11, root, "/usr/sbin/firewalld");  // the script exists under root
  // Process 11 served to create the script file; without its entry the results rest on process 10
  // alone.
  fs::remove_all(table + "/11");
  const std::string script = root + "/usr/sbin/firewalld";
  // Rewrites the user and arguments of process 10. Each stream is a temporary that closes with its
  // statement, so the text is in the file before RunningServers looks.
  auto set = [&](const std::string& uids, const std::string& args) {
    std::ofstream(table + "/10/status") << "Name:\tfirewalld\nUmask:\t0022\nUid:\t" << uids << "\nGid:\t0\t0\t0\t0\n";
    std::ofstream(table + "/10/cmdline") << args;
  };
  struct Row {
    std::string name, uids, args;
    bool want;
  };
  // The explicit lengths keep the NUL bytes between arguments: /usr/bin/python3 has 16 characters,
  // so 17 takes in its NUL, and -s with its own makes 20.
  const std::vector<Row> rows = {
      {"root runs the script", "0\t0\t0\t0", std::string("/usr/bin/python3\0-s\0", 20) + script + '\0', true},
      {"a user runs the script", "54321\t54321\t54321\t54321",
       std::string("/usr/bin/python3\0", 17) + script + '\0', false},
      {"root runs another script", "0\t0\t0\t0", std::string("/usr/bin/python3\0", 17) + root + "/tmp/firewalld", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set(row.uids, row.args);
    EXPECT_EQ(RunningServers({.root = root, .proc = table}), row.want ? Names{"firewalld"} : Names{});
  }
  ASSERT_EQ(::chmod(script.c_str(), 0775), 0);
  set("0\t0\t0\t0", std::string("/usr/bin/python3\0", 17) + script);
  EXPECT_EQ(RunningServers({.root = root, .proc = table}), Names{}) << "a script its group may write";
}

TEST(RootOnly, Paths) {
  testkit::TempDir tmp("kelbo-servers");
  const std::string root = tmp.path();
  testkit::FakeProcess(tmp.Path("proc"), 1, root, "/a/b/prog");
  EXPECT_TRUE(RootOnly(root, "/a/b/prog"));
  EXPECT_TRUE(RootOnly(root, "/a/b", true));
  EXPECT_FALSE(RootOnly(root, "/a/b")) << "a directory is no file";
  EXPECT_FALSE(RootOnly(root, "/a/b/prog", true));
  EXPECT_FALSE(RootOnly(root, "/a/missing"));
  ASSERT_EQ(::chmod((root + "/a").c_str(), 0777), 0);
  EXPECT_FALSE(RootOnly(root, "/a/b/prog")) << "a directory above that others may write";
  // Restored so that the refusal below comes from the owner of /a/b and not from this mode.
  ASSERT_EQ(::chmod((root + "/a").c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root + "/a/b").c_str(), kTenant, kTenant), 0);
    EXPECT_FALSE(RootOnly(root, "/a/b/prog")) << "a directory of another owner";
  }
}

}  // namespace
}  // namespace kelbo::proc
