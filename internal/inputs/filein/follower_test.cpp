#include "filein/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "config/config.h"
#include "filein/watcher.h"
#include "jsonw/writer.h"
#include "testkit/testkit.h"

namespace kelbo::filein {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FollowerTest : public ::testing::Test {
 public:  // the table of RotationAndTruncation works through it
  void SetUp() override {
    fs::create_directory(dir_);
    Append("probe.com", "");
  }
  void TearDown() override {
    Open(true);
    follower_.reset();
    ::chmod(dir_.c_str(), 0755);
  }

  void Start(Options o = {}) {
    if (o.Dirs.empty()) o.Dirs = {dir_};
    if (o.Tick == 0ns) o.Tick = 10ms;
    if (o.Rescan == 0ns) o.Rescan = 1h;
    o.Log = &log_;
    o.Proc = [this] {
      return [this](std::string_view line, std::string_view vhost, int64_t ms) {
        std::lock_guard lock(mu_);
        EXPECT_GT(ms, 0);
        if (vhost == "big") {
          ++big_;
        } else {
          lines_[std::string(vhost)].emplace_back(line);
        }
      };
    };
    o.Active = [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return active_;
    };
    bool watchable = true;
    for (const std::string& d : o.Dirs) watchable = watchable && fs::is_directory(d);
    follower_ = std::make_unique<Follower>(std::move(o));
    follower_->Start();
    // Changes made before the watches exist are seen only by a rescan.
    if (watchable) {
      ASSERT_TRUE(WaitFor([&] { return follower_->Info().inotify; }));
    }
  }

  void Append(const std::string& name, std::string_view text, const std::string& dir = "") {
    const std::string path = (dir.empty() ? dir_ : dir) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

  // pred runs under mu_.
  bool WaitFor(const std::function<bool()>& pred) {
    return testkit::WaitFor([&] {
      std::lock_guard lock(mu_);
      return pred();
    });
  }
  bool WaitFiles(int64_t n) {
    return WaitFor([&] { return follower_->Info().files == n; });
  }

  // Returns once every change made before it has been read: inotify reports
  // changes in order, so the probe line comes in the same pass or a later
  // one, and the next tick begins after that pass has ended.
  void Sync() {
    const std::string probe = "probe " + std::to_string(++probes_);
    Append("probe.com", probe + "\n");
    int at = 0;
    ASSERT_TRUE(WaitFor([&] {
      const auto& p = lines_["probe.com"];
      at = entered_;
      return !p.empty() && p.back() == probe;
    }));
    ASSERT_TRUE(WaitFor([&] { return entered_ > at; }));
  }

  // Lines of vhost so far.
  std::vector<std::string> Lines(const std::string& vhost) {
    std::lock_guard lock(mu_);
    return lines_[vhost];
  }

  // Holds the follower's thread in Active, at the start of a pass.
  void Close() {
    std::unique_lock lock(mu_);
    open_ = false;
    const int at = entered_;
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return entered_ > at; }));
  }
  void Open(bool active) {
    std::lock_guard lock(mu_);
    open_ = true;
    active_ = active;
    cv_.notify_all();
  }
  void SetActive(bool active) { Open(active); }
  int Ticks() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void WaitTicks(int n) {
    const int at = Ticks();
    ASSERT_TRUE(WaitFor([&] { return entered_ >= at + n; }));
  }

  size_t LogCount(std::string_view msg) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& l : log_lines_) n += l.find(msg) != std::string::npos;
    return n;
  }

  testkit::TempDir tmp_{"kelbo-filein"};
  const std::string root_ = tmp_.path(), dir_ = root_ + "/logs";
  std::unique_ptr<Follower> follower_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool active_ = true;
  int entered_ = 0;
  int probes_ = 0;
  uint64_t big_ = 0;
  std::map<std::string, std::vector<std::string>> lines_;
  std::vector<std::string> log_lines_;
  logx::Logger log_{[this](std::string_view line) {
                      std::lock_guard lock(mu_);
                      log_lines_.emplace_back(line);
                    },
                    logx::Level::kDebug, [] { return timex::Time(); }};
};

using Strings = std::vector<std::string>;

TEST_F(FollowerTest, FollowsFromEndAndDeliversOnce) {
  Append("a.com-ssl_log", "old 1\nold 2\n");
  Start({.Rescan = 20ms});
  ASSERT_TRUE(WaitFiles(2));
  Append("a.com-ssl_log", "new 1\nnew 2\npar");
  Sync();
  EXPECT_EQ(Lines("a.com"), (Strings{"new 1", "new 2"}));
  Append("a.com-ssl_log", "tial\n\n");
  Sync();
  WaitTicks(10);  // rescans read every file again
  Sync();
  EXPECT_EQ(Lines("a.com"), (Strings{"new 1", "new 2", "partial", ""}));
  const Info info = follower_->Info();
  EXPECT_EQ(info, (Info{.files = 2, .inotify = true, .active = true, .skipped_bytes = 0}));
}

TEST_F(FollowerTest, FromStartReadsFirstScanWhole) {
  Append("a.com", "old\n");
  Start({.Rescan = 10ms, .FromStart = true});
  ASSERT_TRUE(WaitFor([&] { return !lines_["a.com"].empty(); }));
  EXPECT_EQ(Lines("a.com"), Strings{"old"});
}

TEST_F(FollowerTest, HugeFileAtStartFromEnd) {
  const std::string path = dir_ + "/huge.com";
  {
    std::ofstream(path) << "x\n";
  }
  ASSERT_EQ(::truncate(path.c_str(), int64_t{1} << 30), 0);  // sparse 1 GiB
  Start();
  ASSERT_TRUE(WaitFiles(2));
  Append("huge.com", "after\n");
  Sync();
  EXPECT_EQ(Lines("huge.com"), Strings{"after"});
  EXPECT_EQ(follower_->Info().skipped_bytes, 0u);
}

TEST_F(FollowerTest, NewFileFromFirstByte) {
  Start();
  ASSERT_TRUE(WaitFiles(1));
  Append("b.com.log", "first\nsecond\n");
  Sync();
  EXPECT_EQ(Lines("b.com"), (Strings{"first", "second"}));
  EXPECT_EQ(follower_->Info().files, 2);
}

TEST_F(FollowerTest, RotationAndTruncation) {
  struct Case {
    std::string name;
    // Changes site.com after "1" was read; the lines to come are "2" and "3".
    std::function<void(FollowerTest&)> change;
  };
  const std::vector<Case> cases = {
      {"rename and new file",
       [](FollowerTest& t) {
         t.Append("site.com", "2\n");
         fs::rename(t.dir_ + "/site.com", t.dir_ + "/site.com.1");
         t.Append("site.com", "3\n");
       }},
      {"replaced by rename over it",
       [](FollowerTest& t) {
         t.Append("site.com", "2\n");
         t.Sync();
         t.Append("next", "3\n", t.root_);
         fs::rename(t.root_ + "/next", t.dir_ + "/site.com");
       }},
      {"truncated",
       [](FollowerTest& t) {
         t.Append("site.com", "2\n");
         t.Sync();
         ASSERT_EQ(::truncate((t.dir_ + "/site.com").c_str(), 0), 0);
         t.Append("site.com", "3\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    follower_.reset();
    lines_.clear();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Append("site.com", std::string(100, 'o') + "\n");  // the past, never read
    Start();
    ASSERT_TRUE(WaitFiles(1));
    Append("site.com", "1\n");
    Sync();
    c.change(*this);
    ASSERT_TRUE(WaitFor([&] { return lines_["site.com"].size() >= 3; })) << ::testing::PrintToString(Lines("site.com"));
    Sync();
    EXPECT_EQ(Lines("site.com"), (Strings{"1", "2", "3"}));
  }
}

TEST_F(FollowerTest, ExcludedAndSpecialEntries) {
  config::Config cfg = config::Default();
  const auto exclude = std::make_shared<const RE2>(cfg.access_logs.exclude);
  const Strings excluded = {"a.com-bytes_log", "a.com-ftp_log", "a.com.gz", "a.com.bkup2", "a.com.tmp",
                            "a.com~", "ftpxferlog.1", ".hidden"};
  for (const std::string& n : excluded) Append(n, "old\n");
  fs::create_directory(dir_ + "/sub.com");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.com").c_str(), 0644), 0);
  Append("target.com", "", root_);
  fs::create_symlink(root_ + "/target.com", dir_ + "/link.com");
  Start({.Exclude = exclude, .Rescan = 20ms});
  ASSERT_TRUE(WaitFiles(2));  // probe.com and link.com
  for (const std::string& n : excluded) Append(n, "new\n");
  Append("late.com-bytes_log", "new\n");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo2.com").c_str(), 0644), 0);
  fs::create_directory(dir_ + "/sub2.com");
  Append("target.com", "via link\n", root_);
  // Changes behind a link are seen by the rescan's reading of every file.
  ASSERT_TRUE(WaitFor([&] { return !lines_["link.com"].empty(); }));
  WaitTicks(5);
  Sync();
  EXPECT_EQ(follower_->Info().files, 2);
  EXPECT_EQ(Lines("link.com"), Strings{"via link"});
  std::lock_guard lock(mu_);
  for (const auto& [vhost, lines] : lines_) {
    EXPECT_TRUE(vhost == "probe.com" || vhost == "link.com") << vhost;
  }
}

// A tenant of the host can write into the domlog directory: neither its
// own file, nor root's that it may write, nor its link to root's file is
// read; each is named in one warning however often it grows.
TEST_F(FollowerTest, OnlyRootsOwnLogsAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the tenant";
  tmp_.Chmod(0755);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  Append("secret.com", "root's line\n", root_);
  ASSERT_EQ(::chmod((root_ + "/secret.com").c_str(), 0644), 0);
  Start({.Rescan = 20ms});
  ASSERT_TRUE(WaitFiles(1));
  auto tenant = [](const std::string& script) {
    const std::string cmd = "setpriv --reuid=54321 --regid=54321 --clear-groups sh -c '" + script + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  const std::string own = dir_ + "/tenant.com", link = dir_ + "/link.com";
  const std::string group = dir_ + "/group.com", good = dir_ + "/good.com";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string line = "GET /.env " + std::to_string(round);
    tenant("umask 022; echo \"" + line + "\" >> " + own);
    if (round == 0) tenant("ln -s " + root_ + "/secret.com " + link);
    Append("secret.com", "root's line " + std::to_string(round) + "\n", root_);
    Append("group.com", line + "\n");
    ASSERT_EQ(::chmod(group.c_str(), 0664), 0);
    Append("good.com", line + "\n");
    ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
    WaitTicks(5);
    Sync();
  }
  EXPECT_EQ(Lines("good.com"), (Strings{"GET /.env 0", "GET /.env 1"}));
  EXPECT_EQ(Lines("tenant.com"), Strings{});
  EXPECT_EQ(Lines("link.com"), Strings{});
  EXPECT_EQ(Lines("group.com"), Strings{});
  for (const std::string& path : {own, link, group}) {
    EXPECT_EQ(LogCount("level=WARN msg=\"access log se ne čita\" file=" + path + " "), 1u) << path;
  }
  EXPECT_EQ(LogCount("access log se ne čita\" file=" + good), 0u);
}

TEST_F(FollowerTest, EmptyExcludeExcludesNothing) {
  Start({.Exclude = std::make_shared<const RE2>("")});
  Append("a.com", "x\n");
  Sync();
  EXPECT_EQ(Lines("a.com"), Strings{"x"});
}

TEST_F(FollowerTest, InactivePassesOver) {
  Append("a.com", "");
  Start({.Rescan = 10ms});
  ASSERT_TRUE(WaitFiles(2));
  SetActive(false);
  Append("a.com", "while paused\n");
  WaitTicks(10);
  EXPECT_FALSE(follower_->Info().active);
  SetActive(true);
  // A pass that began while paused passes over what is written during it;
  // the line goes in once a pass has seen the follower active again.
  ASSERT_TRUE(testkit::WaitFor([&] { return follower_->Info().active; }));
  Append("a.com", "resumed\n");
  Sync();
  EXPECT_EQ(Lines("a.com"), Strings{"resumed"});
}

TEST_F(FollowerTest, BacklogLimit) {
  const std::string line = std::string(63, 'b') + "\n";
  std::string mib;
  for (int i = 0; i < (1 << 20) / 64; ++i) mib += line;
  Append("big", "");
  Start();
  ASSERT_TRUE(WaitFiles(2));
  struct Case {
    int mib;
    uint64_t skipped;
  };
  for (const Case& c : {Case{20, 4u << 20}, Case{16, 0}}) {
    SCOPED_TRACE(c.mib);
    const uint64_t before = follower_->Info().skipped_bytes;
    {
      std::lock_guard lock(mu_);
      big_ = 0;
    }
    // Held between passes, so the whole growth comes in one read.
    Close();
    for (int i = 0; i < c.mib; ++i) Append("big", mib);
    Open(true);
    Sync();
    ASSERT_TRUE(WaitFor([&] { return big_ >= (16u << 20) / 64; }));
    EXPECT_EQ(follower_->Info().skipped_bytes - before, c.skipped);
    std::lock_guard lock(mu_);
    EXPECT_EQ(big_, (16u << 20) / 64);
  }
  EXPECT_EQ(LogCount("msg=\"preskačem zaostale linije\" file=" + dir_ + "/big\n"), 1u);
}

// Where the skip lands inside a line, the cut end of that line is passed
// over: only whole lines are handed on.
TEST_F(FollowerTest, BacklogSkipDropsTheCutLine) {
  const std::string line = std::string(99, 'b') + "\n";
  std::string lines;
  for (int i = 0; i < 210000; ++i) lines += line;  // 21,000,000 bytes
  Append("big", "");
  Start();
  ASSERT_TRUE(WaitFiles(2));
  Close();
  Append("big", lines);
  Open(true);
  Sync();
  // The skip lands 84 bytes into a line: 16 bytes of it, then 167,772 lines.
  ASSERT_EQ((lines.size() - kMaxBacklog) % line.size(), 84u);
  ASSERT_TRUE(WaitFor([&] { return big_ >= 167772; }));
  Sync();
  std::lock_guard lock(mu_);
  EXPECT_EQ(big_, 167772u);
  EXPECT_EQ(follower_->Info().skipped_bytes, lines.size() - kMaxBacklog);
  EXPECT_EQ(follower_->Info().long_lines, 0u);
}

// A request line hidden past 64 KiB in a long User-Agent is never handed
// on, however the long line arrives; each long line is counted once, and
// the line after it is read as usual.
TEST_F(FollowerTest, LongLinesDroppedWhole) {
  const std::string head = R"(203.0.113.9 - - [15/Dec/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" "Mozilla/5.0 )";
  const std::string hidden =
      R"(198.51.100.250 - - [15/Dec/2026:10:00:01 +0000] "POST /wp-login.php HTTP/1.1" 200 5 "-" "x")";
  // A line of exactly n bytes that ends in the hidden request.
  auto line_of = [&](size_t n) { return head + std::string(n - head.size() - hidden.size(), 'A') + hidden; };
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each read before the next
    uint64_t long_lines;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"unfinished past 64 KiB, its end with the request later",
       {head + std::string(70000, 'A'), hidden + "\nnormal 1\n"},
       1,
       {"normal 1"}},
      {"complete in one read chunk", {line_of(100000) + "\nnormal 2\n"}, 1, {"normal 2"}},
      {"across read chunks", {line_of(kChunk + 50000) + "\nnormal 3\n"}, 1, {"normal 3"}},
      {"two long lines in a row",
       {line_of(kMaxLine + 1) + "\n" + line_of(kMaxLine + 1) + "\nnormal 4\n"},
       2,
       {"normal 4"}},
      {"exactly the limit is a line", {line_of(kMaxLine) + "\nnormal 5\n"}, 0, {line_of(kMaxLine), "normal 5"}},
      {"unfinished at exactly the limit", {line_of(kMaxLine), "\nnormal 6\n"}, 0, {line_of(kMaxLine), "normal 6"}},
  };
  Start();
  ASSERT_TRUE(WaitFiles(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_["a.com"].clear();
    }
    const uint64_t before = follower_->Info().long_lines;
    for (const std::string& w : c.writes) {
      Append("a.com", w);
      Sync();
    }
    // Long lines are shown by their length and their first bytes.
    auto show = [](const Strings& lines) {
      std::string out;
      for (const std::string& l : lines) out += std::to_string(l.size()) + " bytes \"" + l.substr(0, 20) + "\"; ";
      return out;
    };
    const Strings got = Lines("a.com");
    EXPECT_TRUE(got == c.want) << "got: " << show(got) << "\nwant: " << show(c.want);
    EXPECT_EQ(follower_->Info().long_lines - before, c.long_lines);
  }
}

TEST_F(FollowerTest, LostEventsReadEveryFile) {
  // The burst's names fill the path queue but are not logs to follow:
  // following eight thousand files would make the pass itself the wait.
  Start({.Exclude = std::make_shared<const RE2>(R"(\.tmp$)")});
  ASSERT_TRUE(WaitFiles(1));
  // Held after the pass took its changes: the burst fills the path queue
  // and the change of probe.com is lost; only reading every file finds it.
  Close();
  for (size_t i = 0; i <= kPathQueue; ++i) Append("burst" + std::to_string(i) + ".tmp", "");
  Append("probe.com", "after burst\n");
  Open(true);
  EXPECT_TRUE(WaitFor([&] { return !lines_["probe.com"].empty(); }));
  EXPECT_EQ(Lines("probe.com"), Strings{"after burst"});
}

TEST_F(FollowerTest, LaterScanWithoutInotify) {
  // The directory is missing at start: a warning, no watch, every file is
  // read on every tick and files come in through rescans.
  const std::string later = root_ + "/later";
  fs::create_directory(later);
  Append("old.com", "old\n", later);  // created before any scan
  Start({.Dirs = {dir_ + "/x"}, .Rescan = 10ms});
  WaitTicks(5);
  EXPECT_FALSE(follower_->Info().inotify);
  fs::rename(later, dir_ + "/x");
  Append("new.com", "new\n", dir_ + "/x");
  ASSERT_TRUE(WaitFor([&] { return !lines_["new.com"].empty(); }));
  ASSERT_TRUE(WaitFiles(2));
  Append("old.com", "more\n", dir_ + "/x");
  ASSERT_TRUE(WaitFor([&] { return !lines_["old.com"].empty(); }));
  WaitTicks(5);
  EXPECT_EQ(Lines("old.com"), Strings{"more"});
  EXPECT_EQ(Lines("new.com"), Strings{"new"});
  EXPECT_EQ(LogCount("level=WARN msg=\"direktorijum sa logovima nije dostupan\" dir=" + dir_ +
                     "/x err=\"open " + dir_ + "/x: No such file or directory\"\n"),
            1u);
  EXPECT_EQ(LogCount("inotify watch"), 1u);
}

TEST_F(FollowerTest, VanishedDirectoryComesBackWithoutReplay) {
  Append("a.com", "old\n");
  Start({.Rescan = 10ms});
  ASSERT_TRUE(WaitFiles(2));
  fs::rename(dir_, root_ + "/away");
  ASSERT_TRUE(WaitFiles(0));
  Append("a.com", "while away\n", root_ + "/away");
  fs::rename(root_ + "/away", dir_);
  ASSERT_TRUE(WaitFiles(2));
  Sync();
  Append("a.com", "back\n");
  Sync();
  EXPECT_EQ(Lines("a.com"), Strings{"back"});
}

TEST_F(FollowerTest, UnlistableDirectoryKeepsItsFiles) {
  Append("a.com", "");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // As root, the follower's threads take an unprivileged file-system
  // identity (inherited from the starting thread), so permissions bind.
  std::thread starter([&] {
    if (::geteuid() == 0) ::setfsuid(65534);
    Start({.Rescan = 10ms});
  });
  starter.join();
  ASSERT_TRUE(WaitFiles(2));
  ASSERT_EQ(::chmod(dir_.c_str(), 0311), 0);  // no listing; paths still open
  WaitTicks(10);
  EXPECT_EQ(follower_->Info().files, 2);
  Append("a.com", "still followed\n");
  Sync();
  EXPECT_EQ(Lines("a.com"), Strings{"still followed"});
  fs::remove(dir_ + "/a.com");
  EXPECT_TRUE(WaitFiles(1));
  EXPECT_EQ(LogCount("direktorijum sa logovima nije dostupan"), 0u);
}

TEST_F(FollowerTest, StopIsPrompt) {
  Start({.Tick = 1h, .FromStart = false});
  ASSERT_TRUE(WaitFiles(1));
  // Both threads waiting: the watcher in poll, the ticker on its timer.
  ASSERT_TRUE(testkit::WaitFor(
      [] { return testkit::ThreadsIn({SYS_poll}) >= 1 && testkit::ThreadsIn({SYS_futex}) >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  follower_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  follower_->Stop();  // again: nothing
}

TEST(InfoJson, Keys) {
  struct Case {
    Info info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.files = 3, .inotify = true, .active = false}, R"({"files":3,"inotify":true,"active":false})"},
      {{.files = 0, .inotify = false, .active = true, .skipped_bytes = 7},
       R"({"files":0,"inotify":false,"active":true,"skipped_bytes":7})"},
      {{.files = 1, .inotify = true, .active = true, .long_lines = 2},
       R"({"files":1,"inotify":true,"active":true,"long_lines":2})"},
  };
  for (const Case& c : cases) {
    jsonw::Writer w;
    jsonw::Write(w, c.info);
    EXPECT_EQ(w.str(), c.want);
  }
}

}  // namespace
}  // namespace kelbo::filein
