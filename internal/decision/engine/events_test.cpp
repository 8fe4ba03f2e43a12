/*
 * Checks that outcomes turn into exact JSON lines and that the log keeps those lines whole and in
 * order on a real file system. The line tests call EventLine alone with a fixed time, so their
 * expected strings are constant. The log tests open an EventLog in a temporary directory, push
 * lines through it and read the file back with a stream of their own. WriteEncoded returns after
 * the write, so a read may follow at once; after Append a test has to drain, reopen, close or poll
 * first. Renames, a small tmpfs and files cut mid-line play rotation, a full disk and a kill.
 */
#include "engine/events.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using testing::A;
using testing::P;

// The goldens spell this instant out as 2026-12-15T10:00:00Z, so a change to kT0 breaks their
// text.
const timex::Time kAt = timex::Time::FromUnix(testing::kT0);

report::Event WebEvent() {
  report::Event ev;
  ev.source = "http";
  ev.rule = "wp_login";
  ev.addr = A("192.0.2.7");
  ev.subject = P("192.0.2.7/32");
  ev.action = report::List::block;
  ev.count = 2.25;
  ev.vhost = "example.com";
  ev.method = "POST";
  ev.uri = "/wp-login.php?a=<b>&c";
  ev.ua = "Mozilla \"x\"";
  ev.status = 200;
  return ev;
}

TEST(EventLineTest, Goldens) {
  // With ten minutes added to kAt, "expires" must read 10:10:00Z. The permanent entry leaves the
  // expiry unset, so its line has no "expires" key but still says "enforced":false.
  Entry timed;
  timed.enforced = true;
  timed.expires = kAt.Add(std::chrono::minutes(10));
  timed.offense = 2;
  Entry permanent;
  permanent.offense = 1;

  // Method and status stay set while the URI is cleared. The expected line has neither, which
  // shows that the URI alone decides whether request keys are written.
  report::Event v6 = WebEvent();
  v6.addr = A("2001:db8::7");
  v6.subject = P("2001:db8::/64");
  v6.uri.clear();
  v6.ua.clear();
  v6.vhost.clear();
  v6.count = 2.24;
  v6.proxied = true;

  // Address and subject stay unset, as for an outcome that concerns no client; the line still has
  // both keys, with "invalid IP" and "invalid Prefix" as values.
  report::Event heal;
  heal.source = "system";
  heal.rule = "firewall";

  report::Event logline;
  logline.source = "log";
  logline.rule = "sshd";
  logline.addr = A("198.51.100.1");
  logline.subject = P("198.51.100.1/32");
  logline.count = 3;
  logline.line = "a\xff\tb\u2028";

  struct Row {
    const char* name;
    std::string action;
    report::Event ev;
    const Entry* entry;
    std::string reason;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"web decision", "block", WebEvent(), &timed, "r",
       R"({"action":"block","count":2.3,"enforced":true,"expires":"2026-12-15T10:10:00Z","ip":"192.0.2.7",)"
       R"("method":"POST","offense":2,"reason":"r","rule":"wp_login","source":"http","status":200,)"
       R"("subject":"192.0.2.7","time":"2026-12-15T10:00:00Z","ua":"Mozilla \"x\"",)"
       R"("uri":"/wp-login.php?a=\u003cb\u003e\u0026c","vhost":"example.com"})"},
      {"permanent, ipv6 network, proxied", "log:grey", v6, &permanent, "",
       R"({"action":"log:grey","count":2.2,"enforced":false,"ip":"2001:db8::7","offense":1,"proxied":true,)"
       R"("rule":"wp_login","source":"http","subject":"2001:db8::/64","time":"2026-12-15T10:00:00Z"})"},
      {"heal", "vraćeno", heal, nullptr, "kelbo tabela je bila obrisana i vraćena",
       R"({"action":"vraćeno","count":0,"ip":"invalid IP","reason":"kelbo tabela je bila obrisana i vraćena",)"
       R"("rule":"firewall","source":"system","subject":"invalid Prefix","time":"2026-12-15T10:00:00Z"})"},
      {"log line escapes", "izuzeto", logline, nullptr, "loopback",
       R"({"action":"izuzeto","count":3,"ip":"198.51.100.1","line":"a\ufffd\tb\u2028","reason":"loopback",)"
       R"("rule":"sshd","source":"log","subject":"198.51.100.1","time":"2026-12-15T10:00:00Z"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = EventLine(kAt, row.action, row.ev, row.entry, row.reason);
    ASSERT_TRUE(got.has_value());
    // Comparing the whole string pins key order and absent keys too, which parsing the JSON would
    // not.
    EXPECT_EQ(*got, row.want);
  }
}

TEST(EventLineTest, LineCutAt400Bytes) {
  struct Row {
    std::string line;
    std::string want;  // the "line" value as written
  };
  const std::string a400(400, 'a');
  // "é" is two bytes; the cut falls inside the one starting at byte 399.
  const std::string split = std::string(399, 'a') + "\xc3\xa9" + "zz";
  const std::vector<Row> rows = {
      {a400, a400},
      {a400 + "b", a400 + "..."},
      {split, std::string(399, 'a') + "\\ufffd..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.size());
    report::Event ev;
    ev.line = row.line;
    auto got = EventLine(kAt, "izuzeto", ev, nullptr, "");
    ASSERT_TRUE(got.has_value());
    // The closing quote is part of the search, so a value with anything after the expected text
    // does not match.
    EXPECT_NE(got->find("\"line\":\"" + row.want + "\""), std::string::npos) << *got;
  }
}

TEST(EventLineTest, CountRounding) {
  struct Row {
    double count;
    const char* want;
  };
  // One decimal is kept, and whole numbers have none. 2.25 is exact in binary, so it is a true
  // tie: it must go away from zero, to 2.3 and -2.3, where rounding to even would give 2.2.
  for (const Row& row : std::vector<Row>{{2.25, "2.3"}, {2.24, "2.2"}, {3, "3"}, {0, "0"}, {-2.25, "-2.3"}, {2.5, "2.5"}}) {
    SCOPED_TRACE(row.count);
    report::Event ev;
    ev.count = row.count;
    auto got = EventLine(kAt, "x", ev, nullptr, "");
    ASSERT_TRUE(got.has_value());
    // The trailing comma ends the number, so 2.31 could not pass for 2.3. It relies on another key
    // following "count".
    EXPECT_NE(got->find(std::string("\"count\":") + row.want + ","), std::string::npos) << *got;
  }
  // JSON has no way to write NaN, so the whole line must fail rather than hold a broken number.
  report::Event nan;
  nan.count = std::nan("");
  EXPECT_FALSE(EventLine(kAt, "x", nan, nullptr, "").has_value());
}

class EventLogTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, so an empty result does not prove that
  // the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Must stay above dir_, which is initialised from it; members are built in the order they are
  // declared.
  testkit::TempDir tmp_{"kelbo-events"};
  const std::string dir_ = tmp_.path();
};

TEST_F(EventLogTest, CreatesDirectoriesAndFileWithModes) {
  const std::string path = dir_ + "/a/b/events.log";
  // A umask of 077 would turn 0640 into 0600 and 0750 into 0700, so the checks below hold only if
  // the modes are set regardless of it. The old mask comes back before the first ASSERT, which
  // could leave the test early.
  const mode_t old = ::umask(077);
  auto log = OpenEventLog(path);
  ::umask(old);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  (*log)->Write(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  // std::map iterates in key order, so "a" comes first although "b" was listed first.
  EXPECT_EQ(Read(path), "{\"a\":1,\"b\":2}\n");
}

TEST_F(EventLogTest, ReopenAfterRenameWritesNewFile) {
  const std::string path = dir_ + "/events.log";
  auto log = OpenEventLog(path);
  ASSERT_TRUE(log.has_value());
  (*log)->WriteEncoded("{\"n\":1}");
  // A rename does not touch the open descriptor: it still refers to the same file, now under its
  // new name.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  (*log)->WriteEncoded("{\"n\":2}");  // still the rotated file
  ASSERT_TRUE((*log)->Reopen().has_value());
  (*log)->WriteEncoded("{\"n\":3}");
  EXPECT_EQ(Read(path + ".1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(Read(path), "{\"n\":3}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EventLogTest, FailedReopenKeepsOldFileAndCloseDropsLines) {
  const std::string path = dir_ + "/events.log";
  auto log = OpenEventLog(path);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  // A directory in the file's place cannot be opened for writing.
  std::filesystem::create_directory(path);
  auto r = (*log)->Reopen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path + ": Is a directory");
  (*log)->WriteEncoded("{\"n\":1}");
  (*log)->Close();
  (*log)->WriteEncoded("{\"n\":2}");
  EXPECT_EQ(Read(path + ".1"), "{\"n\":1}\n");
}

// A full disk: every line in the file stays whole, and each lost line is
// told once, the first at once and the rest at most once a minute, also
// when the disk has room again.
TEST_F(EventLogTest, FullDiskKeepsWholeLinesAndTellsTheLoss) {
  const std::string mnt = dir_ + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // A tmpfs of limited size gives a genuine ENOSPC, part-way through a write too, without filling
  // the machine's disk.
  if (::mount("kelbo-test", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs: " << std::strerror(errno);
  }
  // Declared before the EventLog, so it is destroyed after it, also when an ASSERT returns early.
  // MNT_DETACH lets the unmount succeed even if something on the mount is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Half the room goes to a file that is removed later.
  const std::string filler = mnt + "/filler";
  { std::ofstream(filler) << std::string(32 << 10, 'x'); }

  // The logger and the clock's variable are declared before the EventLog because it uses both
  // until it is destroyed.
  testkit::CapturedLog log;
  // Atomic because the writer thread may read the clock while the test moves it.
  std::atomic<int64_t> now{testing::kT0};
  auto events = OpenEventLog(mnt + "/events.log", &log.logger(), [&] { return timex::Time::FromUnix(now.load()); });
  ASSERT_TRUE(events.has_value()) << events.error().message();
  // Lengths vary, so writes end inside a page and the last ones are short.
  int written = 0;
  auto line = [&written] {
    ++written;
    return "{\"n\":" + std::to_string(written) + ",\"pad\":\"" + std::string(40 + written % 37, 'p') + "\"}";
  };
  // The shortest line takes 57 bytes with its line feed, so 1000 lines need at least 57,000 bytes
  // where at most 32,768 are free: the disk must fill.
  for (int i = 0; i < 1000; ++i) (*events)->WriteEncoded(line());

  const char* kWarn = "msg=\"događaji nisu upisani u events fajl\"";
  // Collects the tally of each loss warning in log order; stoi stops at the first character after
  // the digits.
  auto counts = [&] {
    std::vector<int> out;
    const std::string key = " događaja=";
    for (const std::string& l : log.Lines()) {
      const size_t at = l.find(key);
      if (l.find(kWarn) != std::string::npos && at != std::string::npos) {
        out.push_back(std::stoi(l.substr(at + key.size())));
      }
    }
    return out;
  };
  // Whole lines, in the order written (a shorter line may still fit where
  // a longer one did not), and how many.
  auto kept = [&] {
    const std::string text = Read(mnt + "/events.log");
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "half a line at the end";
    std::istringstream in(text);
    int n = 0;
    int64_t last = 0;
    // Numbers must rise strictly but may skip, since lost lines leave gaps. A line that does not
    // parse ends the count with -1.
    for (std::string l; std::getline(in, l); ++n) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(l, ec);
      EXPECT_FALSE(ec) << "line " << n + 1 << ": " << l;
      if (ec) return -1;
      EXPECT_GT(v.at("n").as_int64(), last) << l;
      last = v.at("n").as_int64();
    }
    return n;
  };
  const int kept_full = kept();
  ASSERT_GT(kept_full, 0);
  ASSERT_LT(kept_full, written) << "the disk never filled";
  // The clock has not moved since the first loss, so that one is told and the hundreds after it
  // are only counted.
  EXPECT_EQ(counts(), std::vector<int>{1}) << log.Text();
  EXPECT_NE(log.Text().find("level=WARN " + std::string(kWarn) + " fajl=" + mnt + "/events.log događaja=1 err=\"write " +
                            mnt + "/events.log: No space left on device\""),
            std::string::npos)
      << log.Text();

  // Within the minute the losses are only counted; once it has passed, a
  // line that fits again brings the tally.
  now += 59;
  (*events)->WriteEncoded(line());
  EXPECT_EQ(counts().size(), 1u);
  // Total losses less the one already told. If 420 of 1001 lines were kept, 581 were lost and 580
  // are still untold. The line written at 59 seconds is included if it was lost.
  const int lost_untold = written - kept() - 1;
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  // 59 + 2 makes 61 seconds since the warning, past the one-minute limit, and the removed filler
  // has made room for the next line.
  now += 2;
  (*events)->WriteEncoded(line());
  EXPECT_EQ(counts(), (std::vector<int>{1, lost_untold})) << log.Text();
  const std::string text = Read(mnt + "/events.log");
  // The leading line feed in the suffix proves that the new line was not glued to the rest of a
  // failed write.
  EXPECT_TRUE(text.ends_with("\n{\"n\":" + std::to_string(written) + ",\"pad\":\"" + std::string(40 + written % 37, 'p') + "\"}\n"));
  EXPECT_EQ(kept(), written - lost_untold - 1);

  // Losses after the last warning are told when the file is closed; a
  // batch that fills the disk half-way keeps its whole lines.
  { std::ofstream(filler) << std::string(64 << 10, 'x'); }
  // Append lets many lines reach the disk in one write, so a failure can fall in the middle of a
  // batch, unlike the single-line writes above.
  for (int i = 0; i < 200; ++i) (*events)->Append(line());
  (*events)->Drain();
  EXPECT_TRUE(Read(mnt + "/events.log").ends_with("\n"));
  for (int i = 0; i < 200; ++i) (*events)->WriteEncoded(line());
  // Taken just before Close, with the clock still inside the minute, so the one extra warning can
  // be put down to Close.
  const std::vector<int> before_close = counts();
  (*events)->Close();
  std::vector<int> after_close = counts();
  ASSERT_EQ(after_close.size(), before_close.size() + 1) << log.Text();
  int told = 0;
  for (int c : after_close) told += c;
  // Each line is either in the file or in exactly one warning's tally; a line lost silently or
  // told twice breaks the sum.
  EXPECT_EQ(kept() + told, written);
}

// Appended lines and log lines reach their files by themselves, in the
// order of the appends, without anybody draining the buffer.
TEST_F(EventLogTest, AppendedLinesAreWrittenByTheWriter) {
  const std::string path = dir_ + "/events.log";
  testkit::CapturedLog log;
  auto events = OpenEventLog(path);
  ASSERT_TRUE(events.has_value());
  std::string want;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  // Held over Append, AppendLog and the addition to want, so the expected text grows in the very
  // order of the appends.
  sync::Mutex order_mu;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string line = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        // The appends' order is the file's order, whichever thread makes them.
        sync::MutexLock lock(order_mu);
        (*events)->Append(line);
        // Needs to live only until AppendLog returns, as the log line is formatted during the
        // call.
        const std::vector<logx::Attr> a = {{"i", i}};
        (*events)->AppendLog(log.logger(), logx::Level::kInfo, "odluka", a);
        want += line + "\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  // Nobody drains here, so the test polls until the writer thread has written all 2000 lines by
  // its own timing.
  EXPECT_TRUE(testkit::WaitFor([&] { return Read(path) == want; })) << Read(path).size() << " of " << want.size();
  EXPECT_TRUE(log.WaitForLines("msg=odluka", kThreads * kEach));
}

// A rotation keeps every line appended before Reopen in the rotated file,
// and Close writes what is still buffered.
TEST_F(EventLogTest, ReopenAndCloseWriteTheBufferFirst) {
  const std::string path = dir_ + "/events.log";
  auto events = OpenEventLog(path);
  ASSERT_TRUE(events.has_value());
  for (int i = 0; i < 100; ++i) (*events)->Append("{\"n\":" + std::to_string(i) + "}");
  // Some of the 100 lines may still be in memory at this point. Reopen has to write them through
  // the old descriptor before it changes files, or they would land in the new one.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE((*events)->Reopen().has_value());
  (*events)->Append("{\"n\":100}");
  (*events)->Close();
  std::string old;
  for (int i = 0; i < 100; ++i) old += "{\"n\":" + std::to_string(i) + "}\n";
  EXPECT_EQ(Read(path + ".1"), old);
  EXPECT_EQ(Read(path), "{\"n\":100}\n");
}

// A kill in the middle of a write leaves half a line at the end; the next
// run's first record must not be glued to it, and the cut is told once.
TEST_F(EventLogTest, HalfLastLineIsCutAtOpen) {
  // Over 100 KiB without a line feed, so the end of the last whole line lies far back from the end
  // of the file.
  const std::string long_half = "{\"action\":\"block\",\"line\":\"" + std::string(100 << 10, 'x');
  struct Case {
    const char* name;
    std::string before;  // the file as the killed run left it
    std::string kept;    // what stays of it
  } cases[] = {
      {"half after whole lines", "{\"n\":1}\n{\"n\":2}\n{\"n\":", "{\"n\":1}\n{\"n\":2}\n"},
      {"only a half line", "{\"n\":", ""},
      {"half longer than one read", "{\"n\":1}\n" + long_half, "{\"n\":1}\n"},
      {"whole lines only", "{\"n\":1}\n", "{\"n\":1}\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/events.log";
    { std::ofstream(path, std::ios::trunc | std::ios::binary) << c.before; }
    testkit::CapturedLog log;
    auto events = OpenEventLog(path, &log.logger());
    ASSERT_TRUE(events.has_value()) << events.error().message();
    (*events)->WriteEncoded("{\"n\":3}");
    (*events)->Close();
    EXPECT_EQ(Read(path), c.kept + "{\"n\":3}\n");
    int warnings = 0;
    for (const std::string& l : log.Lines()) {
      if (l.find("events fajl se završavao nepotpunim redom") != std::string::npos) {
        ++warnings;
        // The bytes cut off: in the first case 21 bytes before less 16 kept, so bajtova=5.
        EXPECT_NE(l.find("bajtova=" + std::to_string(c.before.size() - c.kept.size())), std::string::npos) << l;
        EXPECT_NE(l.find("red=odsečen"), std::string::npos) << l;
      }
    }
    // A file that is empty or already ends in a line feed must be left alone without a warning.
    EXPECT_EQ(warnings, c.before == c.kept ? 0 : 1);
  }
}

TEST_F(EventLogTest, EmptyPathOpensNothing) {
  auto log = OpenEventLog("");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE((*log)->Reopen().has_value());
  (*log)->WriteEncoded("{}");  // dropped, no crash
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(EventLogTest, OpenFailsWithSystemText) {
  std::filesystem::create_directory(dir_ + "/d");
  // A failed first open returns an error and no EventLog, unlike a failed Reopen, which has a
  // previous file to go on with.
  auto log = OpenEventLog(dir_ + "/d");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "open " + dir_ + "/d: Is a directory");
}

}  // namespace
}  // namespace kelbo::engine
