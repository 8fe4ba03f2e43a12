/*
 * Writes event files into a temporary directory, runs Store::Backfill over them and compares the
 * returned count and the ranked rules with what should have counted. The lines mostly carry a rule
 * name of their own, so a rule in the result tells which file or line was read. A test clock fixes
 * the end of the range and, through the number of days, its start. Where the begun state matters,
 * a test saves the store and opens it again to ask whether a refill is still due.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "daystats/store.h"
#include "daystats/testutil.h"
#include "testkit/testkit.h"

namespace kelbo::daystats {
namespace {

using namespace std::chrono_literals;
using testutil::T;
using testutil::TestClock;

// An events-file line as the engine writes it.
std::string Line(const std::string& time, const std::string& rule, const std::string& action = "block") {
  // The values are pasted in without JSON escaping, which lets a test put a raw byte such as \xff
  // into a rule. The time comes last, so a line cut short has lost it.
  return "{\"action\":\"" + action +
         "\",\"count\":1,\"enforced\":true,\"ip\":\"192.0.2.7\",\"offense\":1,\"reason\":\"proba\",\"rule\":\"" +
         rule + "\",\"source\":\"http\",\"subject\":\"192.0.2.7\",\"time\":\"" + time + "\"}";
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void Gzip(const std::string& path, const std::string& data) {
  // The path stands in single quotes in a shell command, so it must not hold such a quote itself.
  // A failed ASSERT_EQ returns from this helper only; the calling test carries on.
  WriteFile(path + ".plain", data);
  ASSERT_EQ(std::system(("gzip -c '" + path + ".plain' > '" + path + "'").c_str()), 0);
  std::filesystem::remove(path + ".plain");
}

class BackfillTest : public ::testing::Test {
 protected:
  BackfillTest() : zone_("UTC"), clock_(T("2026-12-15T10:30:00Z")), events_(dir_.path() + "/events.log") {}

  // Each call opens the same stats.json, so a later store starts from what an earlier one saved.
  std::unique_ptr<Store> Open() { return Store::Open(dir_.path() + "/stats.json", clock_.Fn()); }
  // Every rule the refill counted, in order.
  static std::vector<std::string> Rules(const Store& s) { return s.Top("r:", 1000); }

  // The order of the members matters: events_ is built from dir_.path(), so dir_ must be declared
  // before it. zone_ comes first and is therefore destroyed last.
  testutil::ScopedZone zone_;
  testkit::TempDir dir_{"daystats"};
  TestClock clock_;
  std::string events_;
};

// Which rotated copies are read, and that nothing blocks on a FIFO or
// stops at a file that is no gzip.
TEST_F(BackfillTest, ReadsTheFileAndItsRotatedCopies) {
  const std::string now = "2026-12-15T09:00:00Z";
  struct Row {
    std::string suffix;
    bool gz;
    bool read;
  };
  // Compressed copies count by number from 1 to 12, so .0.gz and .13.gz stay unread, and .1 is the
  // one plain numbered copy. After a dash the first character must be a digit: -9 is read, -x is
  // not. A dated name that ends in .gz goes through the gzip reader.
  const std::vector<Row> rows = {
      {"", false, true},          {".1", false, true},           {".1.gz", true, true},
      {".2.gz", true, true},      {".12.gz", true, true},        {".13.gz", true, false},
      {".0.gz", true, false},     {".2", false, false},          {"-20261201", false, true},
      {"-20261202.gz", true, true}, {"-9", false, true},         {"-x", false, false},
      {"x", false, false},        {".1.bz2", false, false},
  };
  std::set<std::string> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The row's index makes the rule unique, so an unexpected "file5" in the result points at
    // .13.gz.
    const std::string rule = "file" + std::to_string(i);
    const std::string path = events_ + rows[i].suffix;
    if (rows[i].gz) {
      Gzip(path, Line(now, rule) + "\n");
    } else {
      WriteFile(path, Line(now, rule) + "\n");
    }
    if (rows[i].read) want.insert(rule);
  }
  // A plain file under a gzip name, a FIFO and a directory under read names.
  WriteFile(events_ + ".3.gz", Line(now, "plain-as-gz") + "\n");
  // Opening a FIFO for reading without O_NONBLOCK would wait for a writer that never comes, and
  // the test would hang here. The refill opens it without waiting and then skips it, like the
  // directory below, because it is no regular file.
  ASSERT_EQ(mkfifo((events_ + "-20261203").c_str(), 0600), 0);
  std::filesystem::create_directory(events_ + ".4.gz");
  // Two gzip members in one file.
  Gzip(dir_.path() + "/a.gz", Line(now, "member1") + "\n");
  Gzip(dir_.path() + "/b.gz", Line(now, "member2") + "\n");
  // Joined gzip files form one valid gzip file, so the reader has to go on after the end of the
  // first member. The names a.gz and b.gz do not begin with the events file's name and are not
  // read by themselves.
  ASSERT_EQ(std::system(("cat '" + dir_.path() + "/a.gz' '" + dir_.path() + "/b.gz' > '" + events_ + ".5.gz'").c_str()), 0);
  want.insert({"member1", "member2"});

  auto s = Open();
  s->BeginBackfill();
  // Eight rows and two gzip members make ten lines. The count would show a file read twice, which
  // the set of rules below would hide.
  EXPECT_EQ(s->Backfill(events_, 31, clock_.Now()), want.size());
  const std::vector<std::string> got = Rules(*s);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

// Which lines count: one JSON object each, a time in [now - 29 days, end),
// an action; other members are ignored whatever they hold.
TEST_F(BackfillTest, LinesThatCountAndLinesThatDoNot) {
  const std::string ok = "2026-12-15T09:00:00Z";
  struct Row {
    std::string name, line;
    std::string rule;  // counted under this rule; empty: not counted
  };
  // Going back 29 days from 2026-12-15T10:30:00Z gives 2026-11-16T10:30:00Z, which still counts,
  // while the end itself does not. The row with an offset is 10:00:00Z and so lies before the end.
  // Most rejected lines still name a rule, so one counted by mistake shows up in the final
  // comparison.
  const std::vector<Row> rows = {
      {"plain", Line(ok, "plain"), "plain"},
      {"at the start", Line("2026-11-16T10:30:00Z", "start"), "start"},
      {"before the start", Line("2026-11-16T10:29:59Z", "early"), ""},
      {"just before the end", Line("2026-12-15T10:29:59Z", "late"), "late"},
      {"at the end", Line("2026-12-15T10:30:00Z", "end"), ""},
      {"with an offset", Line("2026-12-15T11:00:00+01:00", "offset"), "offset"},
      {"empty action", Line(ok, "noaction", ""), ""},
      {"no action", R"({"rule":"missing","source":"http","time":")" + ok + "\"}", ""},
      {"no time", R"({"action":"block","rule":"notime"})", ""},
      {"null time", R"({"action":"block","rule":"nulltime","time":null})", ""},
      {"time a number", R"({"action":"block","rule":"numtime","time":5})", ""},
      {"time no time", R"({"action":"block","rule":"badtime","time":"juče"})", ""},
      {"source null", R"({"action":"block","rule":"nullsource","source":null,"time":")" + ok + "\"}", "nullsource"},
      {"source a number", R"({"action":"block","rule":"numsource","source":1,"time":")" + ok + "\"}", ""},
      {"rule an array", R"({"action":"block","rule":["x"],"time":")" + ok + "\"}", ""},
      {"action an object", R"({"action":{"a":1},"rule":"objaction","time":")" + ok + "\"}", ""},
      {"nested members ignored",
       R"({"x":{"action":"","time":5,"rule":[]},"y":[{"time":1}],"action":"block","rule":"nested","time":")" + ok +
           "\"}",
       "nested"},
      {"other members of any type", R"({"a":[1,2.5,true,null,{}],"action":"block","rule":"others","time":")" + ok + "\"}",
       "others"},
      {"the last of a repeated member", R"({"action":"","action":"block","rule":"repeat","time":")" + ok + "\"}",
       "repeat"},
      {"null keeps a member", R"({"action":"block","action":null,"rule":"keep","time":")" + ok + "\"}", "keep"},
      {"escaped key and value", R"({"act\u0069on":"block","rule":"esc\u00e9","time":")" + ok + "\"}", "escé"},
      {"an array line", "[" + Line(ok, "array") + "]", ""},
      {"a text line", "\"block\"", ""},
      {"trailing bytes", Line(ok, "trailing") + " x", ""},
      {"trailing blanks", Line(ok, "blanks") + "  \t", "blanks"},
      {"carriage return", Line(ok, "crlf") + "\r", "crlf"},
      {"cut short", Line(ok, "cut").substr(0, 60), ""},
      {"empty line", "", ""},
      {"bad UTF-8", Line(ok, "bad\xff"), ""},
      {"last line without a line feed", Line(ok, "last"), "last"},
  };
  std::string text;
  std::set<std::string> want;
  for (size_t i = 0; i < rows.size(); ++i) {
    text += rows[i].line;
    // The last row gets no line feed, so it reaches the reader's end-of-file branch; its row must
    // stay the last in the table.
    if (i + 1 < rows.size()) text += "\n";
    if (!rows[i].rule.empty()) want.insert(rows[i].rule);
  }
  WriteFile(events_, text);
  auto s = Open();
  // 29 days: the start day is within the 30 that Top ranks.
  EXPECT_EQ(s->Backfill(events_, 29, clock_.Now()), want.size());
  const std::vector<std::string> got = Rules(*s);
  const std::set<std::string> counted(got.begin(), got.end());
  // The loop names the row that was missed; the comparison after it also catches rules that should
  // not have counted.
  for (const Row& r : rows) {
    if (!r.rule.empty()) {
      EXPECT_TRUE(counted.count(r.rule)) << r.name;
    }
  }
  EXPECT_EQ(counted, want);
}

// A line up to 1 MiB is read; a longer one ends its file, and the next file
// is read as usual.
TEST_F(BackfillTest, ALineOverOneMebibyteEndsItsFile) {
  const std::string ok = "2026-12-15T09:00:00Z";
  // Fills the line with x up to exactly size bytes, the line feed not included. The 2 leaves room
  // for the closing quote and brace. size must be at least the head's length plus 2, or the
  // unsigned subtraction wraps round.
  auto padded = [&](const std::string& rule, size_t size) {
    std::string head = R"({"action":"block","rule":")" + rule + R"(","time":")" + ok + R"(","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const size_t mib = size_t{1} << 20;
  ASSERT_EQ(padded("exact", mib).size(), mib);
  // The line of exactly 1048576 bytes passes and reading goes on behind it, so this file gives
  // three lines. The .1 copy gives one, as its second line is a byte too long, and the .2.gz copy
  // gives none.
  WriteFile(events_, Line(ok, "first") + "\n" + padded("exact", mib) + "\n" + Line(ok, "after-exact") + "\n");
  WriteFile(events_ + ".1", Line(ok, "second") + "\n" + padded("long", mib + 1) + "\n" + Line(ok, "after-long") + "\n");
  Gzip(events_ + ".2.gz", padded("long-gz", mib + 1) + "\n" + Line(ok, "after-long-gz") + "\n");
  WriteFile(events_ + "-1", Line(ok, "next-file"));
  auto s = Open();
  EXPECT_EQ(s->Backfill(events_, 31, clock_.Now()), 5u);
  // Each rule was counted once, and the expected list has such ties in name order, not in the
  // order of reading.
  EXPECT_EQ(Rules(*s), (std::vector<std::string>{"after-exact", "exact", "first", "next-file", "second"}));
}

// A gzip copy cut short gives the lines before the cut and no more.
TEST_F(BackfillTest, ACutGzipCopyGivesItsLinesBeforeTheCut) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += Line("2026-12-15T09:00:00Z", "r" + std::to_string(i)) + "\n";
  Gzip(events_ + ".1.gz", text);
  const auto size = std::filesystem::file_size(events_ + ".1.gz");
  // Half of the compressed bytes need not hold half of the lines, so the test asks only for some
  // lines but not all.
  std::filesystem::resize_file(events_ + ".1.gz", size / 2);
  auto s = Open();
  const uint64_t n = s->Backfill(events_, 31, clock_.Now());
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 5000u);
}

// With no events file configured the refill reads nothing, not even the
// rotated names relative to the working directory, and still ends.
TEST_F(BackfillTest, AnEmptyEventsPathReadsNothing) {
  const std::string dir = dir_.path();
  const std::string line = Line("2026-12-15T09:00:00Z", "cwd") + "\n";
  // These are the names that appending the rotated suffixes to an empty path would give, so a
  // refill that did not check for the empty path would find them in the working directory.
  for (const char* name : {".1", "-1", "-20261201"}) WriteFile(dir + "/" + name, line);
  Gzip(dir + "/.1.gz", line);
  // The working directory belongs to the whole process, so it is changed in a child to leave the
  // other tests alone. The return code tells which step failed: 2 the chdir, 3 something counted,
  // 4 the save, 5 a refill still due after reopening.
  const int rc = testkit::InChild([&] {
    if (chdir(dir.c_str()) != 0) return 2;
    auto s = Open();
    s->BeginBackfill();
    if (s->Backfill("", 31, clock_.Now()) != 0 || !s->Since().empty()) return 3;
    if (!s->Save()) return 4;
    return Store::Open(dir + "/stats.json", clock_.Fn())->NeedsBackfill() ? 5 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// A refill told to stop ends early and stays begun, so the next start
// refills again.
TEST_F(BackfillTest, AStoppedRefillStaysBegun) {
  WriteFile(events_, Line("2026-12-15T09:00:00Z", "x") + "\n");
  auto s = Open();
  s->BeginBackfill();
  std::stop_source stop;
  // The stop is requested before the call, so the refill returns at its check ahead of the first
  // file and never reaches the step that clears pending_.
  stop.request_stop();
  EXPECT_EQ(s->Backfill(events_, 31, clock_.Now(), stop.get_token()), 0u);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_TRUE(Open()->NeedsBackfill());
}

// The start lies whole calendar days back in local time, over a clock
// change too.
TEST(BackfillZone, BelgradeStartIsCalendarDaysBack) {
  testutil::ScopedZone zone("Europe/Belgrade");
  testkit::TempDir dir("daystats");
  TestClock clock(T("2026-04-05T12:00:00+02:00"));
  const std::string events = dir.path() + "/events.log";
  WriteFile(events, Line("2026-03-26T10:59:59Z", "early") + "\n" + Line("2026-03-26T11:00:00Z", "start") + "\n" +
                        Line("2026-03-29T01:30:00Z", "after-change") + "\n");
  auto s = Store::Open(dir.path() + "/stats.json", clock.Fn());
  // Ten calendar days before 12:00 on 5 April is 12:00 on 26 March, which is 11:00:00Z as the
  // clocks had not yet changed. Ten times 86400 seconds would give 10:00:00Z and count the early
  // line too.
  EXPECT_EQ(s->Backfill(events, 10, clock.Now()), 2u);
  EXPECT_EQ(s->Top("r:", 10), (std::vector<std::string>{"after-change", "start"}));
  // Eleven days run from 26 March to 5 April, both included, so index 3 is 29 March. The line at
  // 01:30Z that day falls at 03:30 local time, just after the change.
  std::vector<Day> days = s->Series(11, {{"r:start"}, {"r:after-change"}});
  ASSERT_EQ(days.size(), 11u);
  EXPECT_EQ(days[0].day, "2026-03-26");
  EXPECT_EQ(days[0].values, (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(days[3].day, "2026-03-29");
  EXPECT_EQ(days[3].values, (std::vector<uint64_t>{0, 1}));
}

}  // namespace
}  // namespace kelbo::daystats
