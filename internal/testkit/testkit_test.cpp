#include "testkit/testkit.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/rerun.h"
#include "testkit/testbin.h"

extern char** environ;

namespace kelbo::testkit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WaitFor, AnswersAsTheConditionDoes) {
  struct Row {
    const char* name;
    int true_from;  // the call from which the condition holds; 0: never
    bool want;
  };
  const std::vector<Row> rows = {
      {"at once", 1, true},
      {"after a few calls", 5, true},
      {"never", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;
    EXPECT_EQ(WaitFor([&] { return ++calls == row.true_from; }, 200ms), row.want);
    if (row.true_from > 0) {
      EXPECT_EQ(calls, row.true_from);
    } else {
      EXPECT_GT(calls, 2) << "polled more than once before giving up";
    }
  }
}

TEST(WaitFor, SeesAnotherThreadsChange) {
  std::atomic<bool> done{false};
  std::jthread t([&] { done = true; });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
}

TEST(TempDir, FreshPrivateAndRemovedWithItsContents) {
  std::string kept;
  {
    TempDir a("kelbo-kit"), b("kelbo-kit");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().rfind(::testing::TempDir(), 0), 0u) << a.path();
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(a.Path("x.conf"), a.path() + "/x.conf");
    fs::create_directories(a.Path("sub/deeper"));
    std::ofstream(a.Path("sub/deeper/f")) << "text";
    a.Chmod(0755);
    EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(CapturedLog, KeepsLinesWithoutTime) {
  CapturedLog log;
  log.logger().Debug("prvi", {{"a", 1}});
  log.logger().Warn("drugi red");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"level=DEBUG msg=prvi a=1\n", "level=WARN msg=\"drugi red\"\n"}));
  EXPECT_EQ(log.Text(), "level=DEBUG msg=prvi a=1\nlevel=WARN msg=\"drugi red\"\n");
  EXPECT_EQ(log.Count("level="), 2u);
  EXPECT_EQ(log.Count("treći"), 0u);
  log.Clear();
  EXPECT_EQ(log.Text(), "");

  CapturedLog warn_only(logx::Level::kWarn);
  warn_only.logger().Info("skriven");
  EXPECT_EQ(warn_only.Text(), "");
}

TEST(CapturedLog, WaitsForLinesFromOtherThreads) {
  CapturedLog log;
  std::jthread writer([&] {
    for (int i = 0; i < 3; ++i) log.logger().Info("korak", {{"i", i}});
  });
  EXPECT_TRUE(log.WaitForLine("korak i=2"));
  EXPECT_TRUE(log.WaitForLines("korak", 3));
  EXPECT_FALSE(log.WaitForLines("korak", 4, 50ms));
  EXPECT_FALSE(log.WaitForLine("nikad", 50ms));
}

// Two readers of pipes of their own: one is woken and waits again, the
// other stays asleep.
TEST(OtherThreads, ShowWhatEachWaitsInAndWhetherItWoke) {
  EXPECT_EQ(ThreadsIn({SYS_read}), 0);
  int woken[2], asleep[2];
  ASSERT_EQ(pipe(woken), 0);
  ASSERT_EQ(pipe(asleep), 0);
  struct Close {
    int* fds[2];
    ~Close() {
      for (int* p : fds) close(p[0]), close(p[1]);
    }
  } closer{{woken, asleep}};  // last to go, after the readers are joined
  std::atomic<pid_t> woken_tid{0}, asleep_tid{0};
  std::vector<std::jthread> readers;
  readers.emplace_back([&] {
    woken_tid = gettid();
    char c;
    for (int i = 0; i < 2; ++i) (void)!read(woken[0], &c, 1);
  });
  readers.emplace_back([&] {
    asleep_tid = gettid();
    char c;
    (void)!read(asleep[0], &c, 1);
  });
  // Whatever fails below, the readers get their bytes before they are
  // joined; declared after them, this runs first.
  struct Release {
    int* woken;
    int* asleep;
    ~Release() {
      for (const char* b : {"y", "y"}) (void)!write(woken[1], b, 1);
      (void)!write(asleep[1], "z", 1);
    }
  } release{woken, asleep};
  ASSERT_TRUE(WaitFor([] { return ThreadsIn({SYS_read}) == 2; }));
  EXPECT_EQ(ThreadsIn({SYS_pause, SYS_read}), 2);
  EXPECT_EQ(ThreadsIn({SYS_pause}), 0);

  // A sanitizer may run a thread of its own: look only at the readers.
  auto waits_of = [](const std::vector<ThreadState>& threads, pid_t tid) {
    for (const ThreadState& t : threads) {
      if (t.tid == std::to_string(tid)) return t.syscall == SYS_read ? t.waits : 0;
    }
    return uint64_t{0};
  };
  const std::vector<ThreadState> before = OtherThreads();
  ASSERT_GT(waits_of(before, woken_tid), 0u);
  ASSERT_GT(waits_of(before, asleep_tid), 0u);
  ASSERT_EQ(write(woken[1], "x", 1), 1);
  EXPECT_TRUE(WaitFor([&] { return waits_of(OtherThreads(), woken_tid) > waits_of(before, woken_tid); }));
  EXPECT_EQ(waits_of(OtherThreads(), asleep_tid), waits_of(before, asleep_tid));
}

// `sh -c script` in a process group of its own, as SpawnDaemon starts the
// daemon; the script writes the pid of its background child to `file`.
// The sleepers hold no descriptor of the test's and end by themselves
// after two minutes should a broken helper miss them.
pid_t SpawnGroup(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char* const*>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

pid_t PidIn(const std::string& file) {
  pid_t pid = 0;
  WaitFor([&] { return (std::ifstream(file) >> pid) && pid > 0; });
  return pid;
}

bool Gone(pid_t pid) {
  return WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
}

// The owner ends its child and whatever of the child's group is left: a
// child that ignores SIGTERM is killed after the wait, and a background
// process of a child that ended never outlives it.
TEST(Process, EndsTheChildAndItsGroup) {
  struct Row {
    const char* name;
    const char* trap;  // before the script's wait
    int want;          // Stop's answer
  };
  const std::vector<Row> rows = {
      {"ends on SIGTERM", "", -1},
      {"ignores SIGTERM", "trap '' TERM; ", -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const std::string file = tmp.Path("bg.pid");
    testbin::Process p(SpawnGroup(std::string(row.trap) + "sleep 120 </dev/null >/dev/null 2>&1 & echo $! >" + file + "; wait"));
    const pid_t bg = PidIn(file);
    ASSERT_GT(bg, 0);
    EXPECT_EQ(p.Stop(std::chrono::seconds(1)), row.want);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_TRUE(Gone(bg)) << bg;
  }
}

// An owner that leaves its scope, as an assertion makes it, stops the
// child; a released one leaves it to the caller.
TEST(Process, LeavingTheScopeStopsAndReleaseKeeps) {
  TempDir tmp;
  const std::string file = tmp.Path("bg.pid");
  pid_t kept = -1;
  {
    testbin::Process stopped(SpawnGroup("sleep 120 </dev/null >/dev/null 2>&1 & echo $! >" + file + "; wait"));
    ASSERT_GT(PidIn(file), 0);
    testbin::Process released(SpawnGroup("exec sleep 120 </dev/null >/dev/null 2>&1"));
    kept = released.Release();
  }
  EXPECT_TRUE(Gone(PidIn(file)));
  ASSERT_GT(kept, 0);
  EXPECT_EQ(::kill(kept, 0), 0) << "a released child was stopped";
  EXPECT_EQ(testbin::StopDaemon(kept), -1);
}

// The child run is the first process of a PID namespace: a sleeper it
// starts and never ends dies with it even when the child aborts, skipping
// every destructor. The sleeper is known by the unique time it sleeps.
TEST(Rerun, WhatTheChildStartedEndsWithIt) {
  const char* mark = "KELBO_TESTKIT_RERUN_CHILD";
  const std::string nap = "120." + std::to_string(::getpid());
  if (const char* seconds = std::getenv("KELBO_TESTKIT_NAP"); std::getenv(mark) != nullptr && seconds != nullptr) {
    const char* argv[] = {"sleep", seconds, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) std::_Exit(3);
    std::printf("sleeper started\n");
    std::fflush(stdout);
    std::abort();
  }
  if (::geteuid() != 0 || std::system("unshare -n -p -f --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and unshare for network and PID namespaces";
  }
  ::setenv("KELBO_TESTKIT_NAP", nap.c_str(), 1);
  const Rerun run = RerunInNamespaces(mark, {"-n"});
  ::unsetenv("KELBO_TESTKIT_NAP");
  EXPECT_NE(run.out.find("sleeper started"), std::string::npos) << run.out;
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_FALSE(run.timed_out);
  // No process anywhere still sleeps the child's time.
  const auto sleeping = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmd.find(nap) != std::string::npos && cmd.starts_with("sleep")) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return !sleeping(); }));
}

}  // namespace
}  // namespace kelbo::testkit
