#include "filein/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testkit/testkit.h"

namespace kelbo::filein {
namespace {

using namespace std::chrono_literals;

// One inotify record as the kernel writes it: the name NUL-padded to `pad`.
std::string Record(int wd, uint32_t mask, std::string_view name, size_t pad) {
  std::string r(16 + pad, '\0');
  const uint32_t fields[4] = {static_cast<uint32_t>(wd), mask, 0, static_cast<uint32_t>(pad)};
  std::memcpy(r.data(), fields, sizeof fields);
  std::memcpy(r.data() + 16, name.data(), name.size());
  return r;
}

TEST(WalkEvents, RecordsNamesAndTruncation) {
  const std::string buf = Record(1, IN_CREATE, "a.log", 16) + Record(2, IN_Q_OVERFLOW, "", 0) +
                          Record(1, IN_MODIFY, "b", 4) + Record(3, IN_MODIFY, "cut", 16).substr(0, 20);
  std::vector<std::tuple<int, uint32_t, std::string>> got;
  WalkEvents(buf, [&](int wd, uint32_t mask, std::string_view name) { got.emplace_back(wd, mask, name); });
  const std::vector<std::tuple<int, uint32_t, std::string>> want = {
      {1, IN_CREATE, "a.log"}, {2, IN_Q_OVERFLOW, ""}, {1, IN_MODIFY, "b"}};
  EXPECT_EQ(got, want);
}

class WatcherTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) {
    const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
  }

  // Takes until `done` holds for what was taken.
  bool TakeUntil(Watcher& w, const std::function<bool(const std::set<std::string>&, bool)>& done) {
    return testkit::WaitFor([&] {
      std::vector<std::string> paths;
      lost_ |= w.Take(&paths);
      taken_.insert(paths.begin(), paths.end());
      return done(taken_, lost_);
    });
  }

  testkit::TempDir tmp_{"kelbo-watch"};
  const std::string dir_ = tmp_.path();
  std::set<std::string> taken_;
  bool lost_ = false;
  logx::Logger log_{[](std::string_view line) { lines.emplace_back(line); }, logx::Level::kDebug,
                    [] { return timex::Time(); }};
  static inline std::vector<std::string> lines;
};

TEST_F(WatcherTest, ChangedPathsOnceEach) {
  std::atomic<bool> working{false};
  auto w = Watcher::Start({dir_}, kPathQueue, log_, &working);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(working.load());
  for (int i = 0; i < 5; ++i) Touch("a.com");
  Touch("b.com");
  const std::set<std::string> want = {dir_ + "/a.com", dir_ + "/b.com"};
  EXPECT_TRUE(TakeUntil(*w, [&](const auto& got, bool) { return got == want; }));
  // The reader may have taken a path's first event before its later ones
  // were made, so those may still come. A file moved in from outside is one
  // event after all of them: once its path is taken, every earlier event
  // has been read and nothing is left behind it.
  const testkit::TempDir outside("kelbo-watch-out");
  { std::ofstream(outside.Path("z.com")) << "z\n"; }
  ASSERT_EQ(std::rename(outside.Path("z.com").c_str(), (dir_ + "/z.com").c_str()), 0);
  bool lost = false;
  EXPECT_TRUE(TakeUntil(*w, [&](const auto& got, bool l) {
    lost = l;
    return got.count(dir_ + "/z.com") > 0;
  }));
  EXPECT_FALSE(lost);

  // Many changes of one path between two Takes give it once. They are fed
  // as one buffer, as the reader gets them from one read, so that no Take
  // can come between them.
  std::string records;
  for (int i = 0; i < 5; ++i) records += Record(1, IN_MODIFY, "a.com", 16);
  records += Record(1, IN_CREATE, "c.com", 16) + Record(1, IN_MODIFY, "c.com", 16) +
             Record(1, IN_CLOSE_WRITE, "c.com", 16);
  w->Handle(records);
  std::vector<std::string> again;
  EXPECT_FALSE(w->Take(&again));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{dir_ + "/a.com", dir_ + "/c.com"})) << "a path came twice";
  w.reset();
  EXPECT_FALSE(working.load());
}

TEST_F(WatcherTest, FullQueueLosesChanges) {
  std::atomic<bool> working{false};
  auto w = Watcher::Start({dir_}, 4, log_, &working);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);  // named: g++ 12 -O3 warns falsely (-Wrestrict) on "x" + temporary
    Touch("f" + n);
  }
  std::vector<std::string> paths;
  // The reader may take the events in several reads; wait for all of them.
  EXPECT_TRUE(TakeUntil(*w, [](const auto&, bool lost) { return lost; }));
  EXPECT_LE(taken_.size(), 10u);
}

TEST_F(WatcherTest, KernelOverflowLosesChanges) {
  std::atomic<bool> working{false};
  auto w = Watcher::Start({dir_}, kPathQueue, log_, &working);
  ASSERT_NE(w, nullptr);
  w->Handle(Record(-1, IN_Q_OVERFLOW, "", 0));
  std::vector<std::string> paths;
  EXPECT_TRUE(w->Take(&paths));
  EXPECT_FALSE(w->Take(&paths));
  // Records of unknown watches or without a name change nothing.
  w->Handle(Record(999, IN_MODIFY, "x", 4) + Record(1, IN_MODIFY, "", 0));
  EXPECT_FALSE(w->Take(&paths));
  EXPECT_TRUE(paths.empty());
}

TEST_F(WatcherTest, NoWatchableDirectory) {
  lines.clear();
  std::atomic<bool> working{false};
  const std::string missing = dir_ + "/missing";
  EXPECT_EQ(Watcher::Start({missing}, kPathQueue, log_, &working), nullptr);
  EXPECT_FALSE(working.load());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=WARN msg=\"inotify watch\" dir=" + missing +
                          " err=\"inotify_add_watch " + missing + ": No such file or directory\"\n");
}

TEST_F(WatcherTest, DestructionIsPrompt) {
  std::atomic<bool> working{false};
  auto w = Watcher::Start({dir_}, kPathQueue, log_, &working);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(testkit::WaitFor([] { return testkit::ThreadsIn({SYS_poll}) >= 1; })) << "the reader never waited";
  const auto start = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kelbo::filein
