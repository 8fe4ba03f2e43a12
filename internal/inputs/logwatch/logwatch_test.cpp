#include "logwatch/logwatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testkit/testkit.h"

namespace kelbo::logwatch {
namespace {

using namespace std::chrono_literals;

// The shipped ssh rule.
constexpr const char* kSSHPattern =
    R"(sshd(?:-session)?\[\d+\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \d+(?: ssh2(?:: \S+ \S+)?| \[preauth\])?$)";

config::LogRule MakeRule(std::string name, std::string file, std::string contains, std::string pattern, int64_t limit,
                         std::chrono::nanoseconds window = 10min) {
  config::LogRule r;
  r.name = std::move(name);
  r.file = std::move(file);
  r.contains = std::move(contains);
  r.pattern = std::move(pattern);
  r.Re = std::make_shared<const RE2>(r.pattern);
  EXPECT_TRUE(r.Re->ok()) << r.pattern;
  r.limit = limit;
  r.window = window;
  r.action = "block";
  r.duration = 1h;
  return r;
}

config::LogRule SSHRule(const std::string& file, int64_t limit = 6) {
  return MakeRule("ssh", file, "sshd", kSSHPattern, limit);
}

std::string Failure(const std::string& user, const std::string& ip) {
  return "Dec 15 10:00:00 host sshd[123]: Failed password for " + user + " from " + ip + " port 22 ssh2";
}

class Collector : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::vector<report::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<report::Event> events_;
};

config::Config ConfigWith(std::vector<config::LogRule> rules) {
  config::Config c;
  c.log_rules = std::move(rules);
  return c;
}

TEST(Compile, GroupsByFileInFirstOccurrence) {
  config::Config c = ConfigWith({MakeRule("a", "/x", "", "(?P<ip>\\S+)", 1), MakeRule("b", "/y", "", "(?P<ip>\\S+)", 1),
                                 MakeRule("c", "/x", "", "(?P<count>\\d+) (?P<ip>\\S+)", 1)});
  c.ipv6_prefix = 56;
  Collector rep;
  std::vector<RulePtr> rules = Compile(c);
  ASSERT_EQ(rules.size(), 3u);
  std::vector<std::unique_ptr<Watcher>> ws = Group(rules, c, &rep, nullptr);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->Path, "/x");
  ASSERT_EQ(ws[0]->Rules.size(), 2u);
  EXPECT_EQ(ws[0]->Rules[0]->Cfg.name, "a");
  EXPECT_EQ(ws[0]->Rules[1]->Cfg.name, "c");
  EXPECT_EQ(ws[1]->Path, "/y");
  EXPECT_EQ(ws[1]->V6Bits, 56);
  EXPECT_EQ(ws[1]->Rep, &rep);
}

TEST(Rule, ContainsAndCountWeight) {
  const Rule r(MakeRule("imap", "/f", "auth failed", R"(auth failed, (?P<count>[^ ]*) attempts.*rip=(?P<ip>[0-9.]+))", 5),
               0, nullptr);
  struct Row {
    std::string line;
    bool matched;
    double weight;
  };
  const Row rows[] = {
      {"auth failed, 7 attempts rip=192.0.2.1", true, 7},
      {"auth failed, 250 attempts rip=192.0.2.1", true, 100},
      {"auth failed, 0 attempts rip=192.0.2.1", true, 1},
      {"auth failed, -3 attempts rip=192.0.2.1", true, 1},
      {"auth failed, x7 attempts rip=192.0.2.1", true, 1},
      {"auth failed,  attempts rip=192.0.2.1", true, 1},
      {"auth failed, 99999999999999999999999 attempts rip=192.0.2.1", true, 1},
      {"Auth failed, 7 attempts rip=192.0.2.1", false, 1},
  };
  for (const Row& row : rows) {
    Rule::Match m = r.Test(row.line);
    EXPECT_EQ(m.matched, row.matched) << row.line;
    EXPECT_EQ(m.weight, row.weight) << row.line;
  }
  EXPECT_EQ(r.Test(rows[0].line).ip, "192.0.2.1");
  const Rule no_contains(MakeRule("p", "/f", "needle", "(?P<ip>[0-9.]+)", 1), 0, nullptr);
  EXPECT_FALSE(no_contains.Test("192.0.2.1").matched);
}

TEST(Watcher, FiresOnceOverLimitWithEventFields) {
  config::Config c = ConfigWith({SSHRule("/f", 3)});
  Collector rep;
  std::vector<std::unique_ptr<Watcher>> ws = Group(Compile(c), c, &rep, nullptr);
  Watcher& w = *ws[0];
  const int64_t t = 1765785600000;
  for (int i = 0; i < 3; ++i) w.Line(Failure("root", "203.0.113.9"), t + i);
  EXPECT_EQ(rep.Size(), 0u) << "three is the limit, not over it";
  w.Line(Failure("root", "203.0.113.9"), t + 3);
  w.Line(Failure("root", "203.0.113.9"), t + 4);  // silent after firing
  w.Line("Dec 15 10:00:00 host sshd[1]: Failed password for root from dead::beef::1 port 22 ssh2", t + 5);
  ASSERT_EQ(rep.Size(), 1u);
  const report::Event ev = rep.Events()[0];
  EXPECT_EQ(ev.source, "log");
  EXPECT_EQ(ev.rule, "ssh");
  EXPECT_EQ(ev.addr.String(), "203.0.113.9");
  EXPECT_EQ(ipx::String(ev.subject), "203.0.113.9");
  EXPECT_EQ(ev.action, report::List::block);
  EXPECT_EQ(ev.duration, 1h);
  EXPECT_GT(ev.count, 3);
  EXPECT_EQ(ev.line, Failure("root", "203.0.113.9"));
  EXPECT_TRUE(ev.vhost.empty() && ev.uri.empty() && ev.ua.empty() && ev.status == 0 && !ev.proxied);
  EXPECT_EQ(w.Rules[0]->Matches(), 6u) << "an unparsable address still counts as matched";
  EXPECT_EQ(w.Rules[0]->Hits(), 1u);
}

// An attacker-chosen user name holding a byte that is not UTF-8 must not
// hide the failure from ".*"; the event keeps the line's own bytes.
TEST(Watcher, InvalidUTF8MatchesThroughRepairedCopy) {
  config::Config c = ConfigWith({SSHRule("/f", 1)});
  Collector rep;
  auto ws = Group(Compile(c), c, &rep, nullptr);
  const std::string line = Failure("ro\xFFot\xC3", "198.51.100.4");
  ASSERT_FALSE(RE2::PartialMatch(line, RE2(kSSHPattern))) << "the raw line would slip past the rule";
  ws[0]->Line(line, 1000);
  ws[0]->Line(line, 1001);
  ASSERT_EQ(rep.Size(), 1u);
  EXPECT_EQ(rep.Events()[0].line, line);
  EXPECT_EQ(rep.Events()[0].addr.String(), "198.51.100.4");
}

TEST(Watcher, IPv6SubjectsShareTheirPrefix) {
  config::Config c = ConfigWith({SSHRule("/f", 1)});
  Collector rep;
  auto ws = Group(Compile(c), c, &rep, nullptr);
  ws[0]->Line(Failure("a", "2001:db8:1:2::1"), 1000);
  ws[0]->Line(Failure("a", "2001:db8:1:2::77"), 1001);
  ASSERT_EQ(rep.Size(), 1u);
  EXPECT_EQ(ipx::String(rep.Events()[0].subject), "2001:db8:1:2::/64");
  EXPECT_EQ(rep.Events()[0].addr.String(), "2001:db8:1:2::77");
}

// A local user who writes 205,000 one-off forged failures fills the ssh
// rule's table many times over; a real guesser coming after them is still
// counted and fires, the table's keys and evictions are counted, and the
// clean-up warns once that the rule's table is full.
TEST(Watcher, FloodOfOneOffAddressesDoesNotBlindTheRule) {
  config::Config c = ConfigWith({SSHRule("/f", 6)});
  c.safety.max_tracked_keys = 1000;
  Collector rep;
  testkit::CapturedLog log;
  auto ws = Group(Compile(c), c, &rep, &log.logger());
  Watcher& w = *ws[0];
  int64_t t = 1765785600000;
  for (uint32_t i = 0; i < 205000; ++i) {
    w.Line(Failure("root", ipx::Addr::V4(0x0a000000U + i).String()), ++t);
  }
  EXPECT_EQ(rep.Size(), 0u);
  EXPECT_EQ(w.Rules[0]->Tracked(), 1000);
  EXPECT_EQ(w.Rules[0]->Evicted(), 204000u);
  w.GC(t);
  EXPECT_EQ(log.Count("tabela pravila je puna"), 1u) << log.Text();
  EXPECT_EQ(log.Count("pravilo=ssh"), 1u) << log.Text();
  for (int i = 0; i < 7; ++i) w.Line(Failure("root", "203.0.113.5"), ++t);
  ASSERT_EQ(rep.Size(), 1u) << "the guesser after the flood";
  EXPECT_EQ(rep.Events()[0].addr.String(), "203.0.113.5");
  EXPECT_EQ(w.Rules[0]->Evicted(), 204001u);
  w.GC(t);
  EXPECT_EQ(log.Count("tabela pravila je puna"), 1u) << "one warning for the spell: " << log.Text();
}

// A real file followed by Run on a thread of its own, with a short poll.
class Follow : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Path("secure"); }
  void TearDown() override { Stop(); }

  void Start(bool from_start = false) {
    cfg_ = ConfigWith({MakeRule("fail", path_, "FAIL", R"(FAIL (?P<ip>\S+))", 1000000)});
    watchers_ = Group(Compile(cfg_), cfg_, &rep_, &log_.logger());
    w_ = watchers_[0].get();
    w_->Poll = 50ms;
    w_->FromStart = from_start;
    w_->OnLine = [this](std::string_view line, int64_t) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    thread_ = std::jthread([this](std::stop_token st) { w_->Run(st); });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // Waits until the watcher has opened a file n times.
  void WaitOpened(size_t n = 1) { ASSERT_TRUE(log_.WaitForLines("msg=pratim", n)) << log_.Text(); }
  void Append(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
  }
  void Append(const std::string& text) { Append(path_, text); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitLines(size_t n) {
    return testkit::WaitFor([&] { return Lines().size() >= n; });
  }

  testkit::TempDir dir_{"kelbo-logwatch"};
  std::string path_;
  testkit::CapturedLog log_;
  config::Config cfg_;
  Collector rep_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
  Watcher* w_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

using Strings = std::vector<std::string>;

TEST_F(Follow, ExistingFileFromItsEndPartialLineWaits) {
  Append("FAIL 192.0.2.1 old\nFAIL 192.0.2.1 old\n");
  Start();
  WaitOpened();
  EXPECT_NE(log_.Text().find("offset=38"), std::string::npos) << log_.Text();
  Append("FAIL 192.0.2.2 new\nFAIL 192.0.2.3 unfinished");
  ASSERT_TRUE(WaitLines(1));
  Append(" now\r\n");
  ASSERT_TRUE(WaitLines(2));
  Stop();
  EXPECT_EQ(Lines(), (Strings{"FAIL 192.0.2.2 new", "FAIL 192.0.2.3 unfinished now\r"}));
  EXPECT_EQ(w_->Rules[0]->Matches(), 2u);
}

TEST_F(Follow, FileCreatedAfterStartIsReadFromItsBeginning) {
  Start();
  ASSERT_TRUE(log_.WaitForLine("log fajl nije dostupan, čekam")) << log_.Text();
  Append("FAIL 192.0.2.1 a\n");
  ASSERT_TRUE(WaitLines(1));
  Stop();
  EXPECT_EQ(Lines(), (Strings{"FAIL 192.0.2.1 a"}));
  EXPECT_EQ(log_.Count("log fajl nije dostupan"), 1u) << "warned once per outage";
  EXPECT_NE(log_.Text().find("level=WARN msg=\"log fajl nije dostupan, čekam\" file=" + path_ + " err=\"open " + path_ +
                             ": No such file or directory\""),
            std::string::npos)
      << log_.Text();
}

// logrotate's default: the file is moved aside and a new one created; the
// writer keeps writing to the moved file for a while.
TEST_F(Follow, RenameAndCreate) {
  Append("x\n");
  Start();
  WaitOpened();
  Append("a1\n");
  ASSERT_TRUE(WaitLines(1));
  const std::string moved = path_ + ".1";
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  Append(moved, "a2\n");  // the writer has not reopened yet
  ASSERT_TRUE(WaitLines(2));
  Append("b1\n");
  WaitOpened(2);
  ASSERT_TRUE(WaitLines(3));
  Append(moved, "a3\n");  // still drained
  Append("b2\n");
  ASSERT_TRUE(WaitLines(5));
  Stop();
  Strings got = Lines();
  EXPECT_EQ(got.size(), 5u);
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (Strings{"a1", "a2", "a3", "b1", "b2"}));
}

// A reload at the moment of a rotation: the watcher has seen the new file
// at the path but is stopped before it opens it. The one that replaces it
// (given the place the first stopped at, as Watchers::Reload does) reads
// the new file from its start.
TEST(Watcher, StoppedBetweenRotationAndOpenLeavesTheNewFileWhole) {
  testkit::TempDir dir("kelbo-logwatch");
  const std::string path = dir.Path("secure");
  std::ofstream(path) << "FAIL 192.0.2.1 old\n";
  const config::Config cfg = ConfigWith({MakeRule("fail", path, "FAIL", R"(FAIL (?P<ip>\S+))", 1000000)});
  Collector rep;
  std::vector<std::unique_ptr<Watcher>> first = Group(Compile(cfg), cfg, &rep, nullptr);
  std::stop_source stop;
  first[0]->FromStart = true;
  first[0]->OnLine = [&](std::string_view, int64_t) {
    // The rotation lands while the old file's last line is handled, and
    // the stop right after it: the watcher notices the new inode next and
    // ends before its next open.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    std::ofstream(path) << "FAIL 192.0.2.2 new\n";
    stop.request_stop();
  };
  first[0]->Run(stop.get_token());
  ASSERT_TRUE(first[0]->Stopped().has_value()) << "no place to go on from";

  std::vector<std::unique_ptr<Watcher>> next = Group(Compile(cfg), cfg, &rep, nullptr);
  next[0]->Poll = 20ms;
  next[0]->Resume = *first[0]->Stopped();
  std::mutex mu;
  std::vector<std::string> lines;
  next[0]->OnLine = [&](std::string_view line, int64_t) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  std::jthread t([&](std::stop_token st) { next[0]->Run(st); });
  EXPECT_TRUE(testkit::WaitFor([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  t.request_stop();
  t.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"FAIL 192.0.2.2 new"}));
}

// Both the rename and lines in both files land between two polls.
TEST_F(Follow, RotationBetweenTwoPolls) {
  Append("x\n");
  Start();
  WaitOpened();
  Append("a1\n");
  ASSERT_TRUE(WaitLines(1));
  const std::string moved = path_ + ".1";
  Append("a2\n");
  ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
  Append(moved, "a3\n");
  Append("b1\nb2\n");
  ASSERT_TRUE(WaitLines(5));
  Append(moved, "a4\n");
  ASSERT_TRUE(WaitLines(6));
  Stop();
  Strings got = Lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"a1", "a2", "a3", "a4", "b1", "b2"})) << "each line once";
}

// copytruncate: the content is copied away and the file cut to zero in
// place; the same inode goes on.
TEST_F(Follow, CopyTruncate) {
  Append("x\n");
  Start();
  WaitOpened();
  Append("a1 a long line that the new content after truncation will be shorter than\n");
  ASSERT_TRUE(WaitLines(1));
  std::filesystem::copy_file(path_, path_ + ".1");
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  Append("b1\n");
  ASSERT_TRUE(WaitLines(2));
  Stop();
  EXPECT_EQ(Lines().back(), "b1");
  EXPECT_EQ(Lines().size(), 2u);
}

// `: > file`, and new content that outgrows the old offset before the next
// poll: only the 64 bytes before the offset show the rewrite.
TEST_F(Follow, TruncationAndRewriteInPlace) {
  Append("x\n");
  Start();
  WaitOpened();
  Append("a1\n");
  ASSERT_TRUE(WaitLines(1));
  { std::ofstream trunc(path_, std::ios::trunc); }
  Append("b1\n");
  ASSERT_TRUE(WaitLines(2));
  EXPECT_EQ(Lines()[1], "b1");

  // Rewritten whole to a larger size in one step (as `cp other file`).
  const std::string other = dir_.Path("other");
  Append(other, "c1 rewritten in place and longer than everything before\nc2\n");
  std::filesystem::copy_file(other, path_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(WaitLines(4));
  Stop();
  EXPECT_EQ(Lines(), (Strings{"a1", "b1", "c1 rewritten in place and longer than everything before", "c2"}));
}

// An over-long line is dropped whole up to its line feed, even when the
// forged part that follows the first 64 KiB arrives in later reads.
TEST_F(Follow, OverlongLineDroppedWhole) {
  Append("");
  Start(/*from_start=*/true);
  WaitOpened();
  const std::string forged = "FAIL 203.0.113.66";
  Append("FAIL 192.0.2.1 before\n" + std::string(kMaxLine - 10, 'u'));
  ASSERT_TRUE(WaitLines(1));
  // The watcher has read the first line, and with it holds the unfinished one.
  Append(std::string(20, 'u') + " " + forged + "\n");
  Append(std::string(3 * kMaxLine, 'v') + forged + "\nFAIL 192.0.2.1 after\n");
  const std::string exact(kMaxLine, 'w');
  Append(exact + "\n");
  ASSERT_TRUE(WaitLines(3));
  Stop();
  EXPECT_EQ(Lines(), (Strings{"FAIL 192.0.2.1 before", "FAIL 192.0.2.1 after", exact}));
  EXPECT_EQ(w_->Overlong(), 2u);
  EXPECT_EQ(w_->Rules[0]->Matches(), 2u);
}

// A FIFO, a device or a site user's link put at the path is never read: the watcher warns once,
// naming it, goes on polling, and reads the regular file that takes its
// place from its start. Each case runs on a rig of its own: a watcher stuck
// in open() or in an endless read fails the test rather than hanging it,
// and the rig is left to the stuck thread.
TEST(Watcher, NonRegularPathIsSkippedWithOneWarning) {
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    const char* reason;  // after the path
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, "nije običan fajl (imenovana cev)"},
      {"/dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()); }, "nije običan fajl (znakovni uređaj)"},
      // A site's user's link to a file it may not read.
      {"foreign link",
       [](const std::string& p) { return symlink("/etc/shadow", p.c_str()) || lchown(p.c_str(), 65534, 65534); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir("kelbo-logwatch");
    const std::string path = dir.Path("secure");
    ASSERT_EQ(c.make(path), 0);
    struct Rig {
      testkit::CapturedLog log;
      Collector rep;
      config::Config cfg;
      std::vector<std::unique_ptr<Watcher>> ws;
      std::mutex mu;
      std::vector<std::string> lines;
      std::atomic<bool> ended{false};
      std::stop_source stop;
      std::thread thread;
    };
    auto* rig = new Rig;
    rig->cfg = ConfigWith({MakeRule("fail", path, "FAIL", R"(FAIL (?P<ip>\S+))", 1000000)});
    rig->ws = Group(Compile(rig->cfg), rig->cfg, &rig->rep, &rig->log.logger());
    Watcher& w = *rig->ws[0];
    w.Poll = 20ms;
    w.OnLine = [rig](std::string_view line, int64_t) {
      std::lock_guard lock(rig->mu);
      rig->lines.emplace_back(line);
    };
    rig->thread = std::thread([rig, &w, st = rig->stop.get_token()] {
      w.Run(st);
      rig->ended = true;
    });
    struct End {
      Rig* rig;
      ~End() {
        rig->stop.request_stop();
        if (testkit::WaitFor([&] { return rig->ended.load(); })) {
          rig->thread.join();
          delete rig;
        } else {
          ADD_FAILURE() << "the watcher did not stop";
          rig->thread.detach();
        }
      }
    } end{rig};

    ASSERT_TRUE(rig->log.WaitForLine("log fajl nije dostupan, čekam")) << rig->log.Text();
    const std::string reason =
        c.reason != nullptr ? c.reason : "vodi kroz vezu " + path + " koja nije root-ova; takav log se ne čita";
    EXPECT_NE(rig->log.Text().find("file=" + path + " err=\"" + path + " " + reason + "\""), std::string::npos)
        << rig->log.Text();
    // Polls go on after the warning without another one.
    std::vector<testkit::ThreadState> before;
    ASSERT_TRUE(testkit::WaitFor([&] {
      before = testkit::OtherThreads();
      return std::any_of(before.begin(), before.end(), [](const testkit::ThreadState& t) { return t.syscall >= 0; });
    }));
    ASSERT_TRUE(testkit::WaitForRewait(before));
    EXPECT_EQ(rig->log.Count("log fajl nije dostupan"), 1u) << rig->log.Text();

    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(path) << "FAIL 192.0.2.1 a\n";
    ASSERT_TRUE(testkit::WaitFor([&] {
      std::lock_guard lock(rig->mu);
      return !rig->lines.empty();
    }));
    std::lock_guard lock(rig->mu);
    EXPECT_EQ(rig->lines, (Strings{"FAIL 192.0.2.1 a"}));
  }
}

TEST(TailLines, EndsOfFiles) {
  testkit::TempDir dir("kelbo-tail");
  const std::string small = dir.Path("small");
  std::ofstream(small) << "first\r\nsecond\nthird\nlast without newline";
  EXPECT_EQ(TailLines(small, 0)->size(), 0u);
  EXPECT_EQ(*TailLines(small, 2), (Strings{"third", "last without newline"}));
  EXPECT_EQ(*TailLines(small, 100), (Strings{"first", "second", "third", "last without newline"}));

  // 10 MB of numbered lines: only the last 4 MiB are read, the first (cut)
  // line there dropped.
  const std::string big = dir.Path("big");
  {
    std::ofstream f(big);
    for (int i = 0; i < 1000000; ++i) f << "line " << i << " xxx\n";  // ~14 MB
  }
  Result<Strings> all = TailLines(big, 10000000);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->back(), "line 999999 xxx");
  size_t bytes = 0;
  for (const std::string& l : *all) bytes += l.size() + 1;
  EXPECT_LE(bytes, static_cast<size_t>(kTailBytes));
  EXPECT_GT(bytes, static_cast<size_t>(kTailBytes) - 20);
  EXPECT_EQ(all->front().rfind("line ", 0), 0u) << all->front();
  EXPECT_EQ(*TailLines(big, 2), (Strings{"line 999998 xxx", "line 999999 xxx"}));

  Result<Strings> missing = TailLines(dir.Path("nope"), 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(errs::kNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("nope") + ": No such file or directory");
  Result<Strings> isdir = TailLines(dir.path(), 5);
  ASSERT_FALSE(isdir.has_value());
  EXPECT_FALSE(isdir.error().Is(errs::kNotExist));

  const std::string longline = dir.Path("long");
  std::ofstream(longline) << "a\n" << std::string(kTailMaxLine + 1, 'x') << "\nb\n";
  Result<Strings> refused = TailLines(longline, 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("1 MiB"), std::string::npos);
}

}  // namespace
}  // namespace kelbo::logwatch
