#include "testkit/testkit.h"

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

}  // namespace
}  // namespace kelbo::testkit
