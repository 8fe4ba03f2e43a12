#include "daystats/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daystats/testutil.h"
#include "files/files.h"
#include "testkit/testkit.h"

namespace kelbo::daystats {
namespace {

using namespace std::chrono_literals;
using testutil::T;
using testutil::TestClock;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The copies of damaged files Open moved aside beside path, sorted.
std::vector<std::string> MovedAside(const std::string& path) {
  const std::filesystem::path p(path);
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(p.parent_path())) {
    if (f.path().filename().string().rfind(p.filename().string() + ".bad-", 0) == 0) out.push_back(f.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : zone_("UTC"), clock_(T("2026-12-15T10:30:00Z")), path_(dir_.path() + "/stats.json") {}

  std::unique_ptr<Store> Open() { return Store::Open(path_, clock_.Fn()); }

  testutil::ScopedZone zone_;
  testkit::TempDir dir_{"daystats"};
  TestClock clock_;
  std::string path_;
};

// The counter keys of each kind of event, in the day and the hour buckets,
// as the file holds them. The Serbian words of older events files count
// under the actions' codes.
TEST_F(StoreTest, EventsCountTheirKeysAndSaveTheFile) {
  auto s = Open();
  const timex::Time now = clock_.Now();
  s->Event(now, "block", "http", "wp_login");
  s->Event(now, "izuzeto", "http", "wp_login");
  s->Event(now, "log:grey", "log", "");
  s->Event(now.Add(-49h), "grey", "net", "net_syn");  // its day only
  s->Event(now.Add(1h), "prošao proveru", "challenge", "captcha");
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(path_),
            "{\"days\":{"
            "\"2026-12-13\":{\"a:grey\":1,\"r:net_syn\":1,\"s:net:grey\":1},"
            "\"2026-12-15\":{\"a:block\":1,\"a:exempt\":1,\"a:log:grey\":1,\"a:passed\":1,"
            "\"r:wp_login\":1,\"s:http:block\":1,\"s:log:log:grey\":1}},"
            "\"hours\":{"
            "\"2026-12-15T10\":{\"a:block\":1,\"a:exempt\":1,\"a:log:grey\":1,\"r:wp_login\":1,"
            "\"s:http:block\":1,\"s:log:log:grey\":1},"
            "\"2026-12-15T11\":{\"a:passed\":1}}}");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Read back, the same counts answer.
  auto again = Open();
  EXPECT_EQ(again->Sum({"a:block"}), (std::array<uint64_t, 5>{1, 1, 0, 1, 1}));
  EXPECT_EQ(again->Sum({"a:grey"}), (std::array<uint64_t, 5>{0, 0, 0, 1, 1}));
  EXPECT_FALSE(again->NeedsBackfill());
}

TEST_F(StoreTest, AddingNothingLeavesTheStoreUnchanged) {
  auto s = Open();
  s->Add("waf:blocked", 0);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing changed, nothing written";
  s->Add("waf:blocked", 2);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(path_), R"({"days":{"2026-12-15":{"waf:blocked":2}},"hours":{"2026-12-15T10":{"waf:blocked":2}}})");
}

TEST_F(StoreTest, GroupsMatchPrefixesAndSubtractOnlyInSeries) {
  auto s = Open();
  const timex::Time now = clock_.Now(), hour_ago = now.Add(-1h);
  s->AddAt(now, "a:block", 5);
  s->AddAt(now, "s:manual:block", 7);  // more manual than all: 0, not a wrap-around
  s->AddAt(hour_ago, "a:block", 9);
  s->AddAt(hour_ago, "s:manual:block", 2);
  s->AddAt(now, "r:ssh", 3);
  s->AddAt(now, "r:ftp", 4);
  s->AddAt(now, "s:*:block", 1);
  s->AddAt(now, "s:http:block", 5);

  const Group automatic = {"a:block", "-s:manual:block"};
  std::vector<Day> hourly = s->Hourly({automatic, {"r:*"}});
  ASSERT_EQ(hourly.size(), 24u);
  EXPECT_EQ(hourly.front().day, "2026-12-14T11");
  EXPECT_EQ(hourly.back().day, "2026-12-15T10");
  EXPECT_EQ(hourly.back().values, (std::vector<uint64_t>{0, 7}));
  EXPECT_EQ(hourly[22].day, "2026-12-15T09");
  EXPECT_EQ(hourly[22].values, (std::vector<uint64_t>{7, 0}));
  // Sum looks the "-" pattern up as a key of its own, which is not there.
  EXPECT_EQ(s->Sum(automatic)[1], 14u);
  EXPECT_EQ(s->Sum({"r:*"})[1], 7u);
  EXPECT_EQ(s->Sum({"s:*:block"})[1], 1u) << "a \"*\" inside a pattern is no wildcard";
  EXPECT_EQ(s->Sum({"r:ssh", "r:*"})[1], 10u) << "a key matched twice counts twice";

  std::vector<Day> daily = s->Series(3, {automatic});
  ASSERT_EQ(daily.size(), 3u);
  EXPECT_EQ(daily[0].day, "2026-12-13");
  EXPECT_EQ(daily[2].day, "2026-12-15");
  EXPECT_EQ(daily[2].values, (std::vector<uint64_t>{5}));
  EXPECT_EQ(daily[1].values, (std::vector<uint64_t>{0}));
}

// Every window of Sum and Prev, with the partial day weighed in Prev.
TEST_F(StoreTest, WindowsOfSumAndPrev) {
  clock_.Set(T("2026-12-15T06:00:00Z"));  // a quarter of today gone
  auto s = Open();
  const timex::Time now = clock_.Now();
  auto days_back = [&](int n) { return now.Add(-std::chrono::hours(24 * n)); };
  s->AddAt(days_back(7), "a:block", 400);
  for (int d = 8; d <= 13; ++d) s->AddAt(days_back(d), "a:block", 100);
  s->AddAt(days_back(14), "a:block", 1000);  // before every window
  s->AddAt(days_back(30), "a:block", 40);
  s->AddAt(days_back(59), "a:block", 1);
  s->AddAt(days_back(60), "a:block", 5000);
  s->AddAt(now, "a:block", 2);
  s->AddAt(days_back(1), "a:block", 3);
  s->AddAt(now.Add(-23h), "a:grey", 1);
  s->AddAt(now.Add(-24h), "a:grey", 3);
  s->AddAt(now.Add(-47h), "a:grey", 2);

  // 24 h, today, yesterday, 7 days, 30 days.
  EXPECT_EQ(s->Sum({"a:block"}), (std::array<uint64_t, 5>{2, 2, 3, 5, 2 + 3 + 400 + 600 + 1000}));
  // The day 7 back counts a quarter: 100 + 600.
  const std::array<uint64_t, 3> prev = s->Prev({"a:block"});
  EXPECT_EQ(prev[1], 700u);
  EXPECT_EQ(prev[2], 1u + 10u);
  EXPECT_EQ(s->Sum({"a:grey"})[0], 1u);
  EXPECT_EQ(s->Prev({"a:grey"})[0], 5u);
}

TEST_F(StoreTest, TopRanksByTotalThenKey) {
  auto s = Open();
  const timex::Time now = clock_.Now();
  s->AddAt(now, "r:wp_login", 5);
  s->AddAt(now.Add(-72h), "r:ssh", 5);
  s->AddAt(now, "r:ftp", 9);
  s->AddAt(now.Add(-24h * 31), "r:old", 100);  // outside the 30 days
  s->AddAt(now, "s:http:block", 50);
  EXPECT_EQ(s->Top("r:", 2), (std::vector<std::string>{"ftp", "ssh"}));
  EXPECT_EQ(s->Top("r:", 8), (std::vector<std::string>{"ftp", "ssh", "wp_login"}));
  EXPECT_TRUE(s->Top("r:", 0).empty());
}

TEST_F(StoreTest, SaveDropsWhatIsOlderThanTheKeptPeriods) {
  // Hour buckets fill only while they are recent: count them earlier.
  clock_.Set(T("2026-12-13T10:10:00Z"));
  auto s = Open();
  s->Add("a:block", 1);                                  // hour 48 back from the save: kept
  s->AddAt(T("2026-12-13T09:50:00Z"), "a:block", 1);    // the hour before: dropped
  s->AddAt(T("2026-10-14T12:00:00Z"), "a:block", 1);    // 62 days back: kept
  s->AddAt(T("2026-10-13T23:59:59Z"), "a:block", 1);    // 63 days back: dropped
  clock_.Set(T("2026-12-15T10:30:00Z"));
  ASSERT_TRUE(s->Save().has_value());
  const std::string text = Slurp(path_);
  EXPECT_NE(text.find("\"2026-12-13T10\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"2026-12-13T09\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"2026-10-14\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"2026-10-13\""), std::string::npos) << text;
  EXPECT_EQ(s->Since(), "2026-10-14");
}

// What each kind of file gives at open.
TEST_F(StoreTest, OpenReadsBothFormsAndNothingOfABadFile) {
  struct Row {
    std::string name, file;
    std::string since;
    uint64_t last24, yesterday;
    bool backfill;  // a damaged file is moved aside and refilled
  };
  const std::vector<Row> rows = {
      {"current, refill pending",
       R"({"days":{"2026-12-15":{"a:block":2}},"hours":{"2026-12-15T10":{"a:block":2}},"backfill_pending":true})",
       "2026-12-15", 2, 0, true},
      {"older form: days alone", R"({"2026-12-14":{"a:block":3},"days":{"x":1}})", "2026-12-14", 0, 3, false},
      {"current without hours", R"({"days":{"2026-12-14":{"a:block":4}}})", "2026-12-14", 0, 4, false},
      {"largest count", R"({"days":{"2026-12-14":{"a:block":18446744073709551615}}})", "2026-12-14", 0,
       18446744073709551615u, false},
      {"null counts are zero", R"({"days":{"2026-12-14":{"a:block":null}},"hours":null})", "2026-12-14", 0, 0,
       false},
      {"negative count", R"({"days":{"2026-12-14":{"a:block":-1}}})", "", 0, 0, true},
      {"fraction", R"({"days":{"2026-12-14":{"a:block":1.5}}})", "", 0, 0, true},
      {"count as text", R"({"days":{"2026-12-14":{"a:block":"1"}}})", "", 0, 0, true},
      {"bad flag", R"({"days":{"2026-12-14":{"a:block":1}},"backfill_pending":"yes"})", "", 0, 0, true},
      {"bad hours", R"({"days":{"2026-12-14":{"a:block":1}},"hours":[]})", "", 0, 0, true},
      {"an array", "[1,2]", "", 0, 0, true},
      {"no JSON", "stats", "", 0, 0, true},
      {"trailing bytes", R"({"days":{"2026-12-14":{"a:block":1}}} x)", "", 0, 0, true},
      {"empty", "", "", 0, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(path_, r.file);
    auto s = Open();
    EXPECT_EQ(s->Since(), r.since);
    const std::array<uint64_t, 5> sum = s->Sum({"a:block"});
    EXPECT_EQ(sum[0], r.last24);
    EXPECT_EQ(sum[2], r.yesterday);
    EXPECT_EQ(s->NeedsBackfill(), r.backfill);
    const std::vector<std::string> moved = MovedAside(path_);
    EXPECT_EQ(s->load_failure().has_value(), !moved.empty());
    if (r.since.empty()) {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0], path_ + ".bad-20261215-103000");
      EXPECT_EQ(Slurp(moved[0]), r.file);
      ASSERT_TRUE(s->load_failure()->moved.has_value());
      EXPECT_EQ(*s->load_failure()->moved, moved[0]);
      EXPECT_NE(s->load_failure()->err.message().find(path_ + ": "), std::string::npos)
          << s->load_failure()->err.message();
      std::filesystem::remove(moved[0]);
    } else {
      EXPECT_TRUE(moved.empty());
    }
  }
}

TEST_F(StoreTest, CoveredAsFarAsTheOldestBucket) {
  auto empty = Open();
  EXPECT_EQ(empty->Since(), "");
  EXPECT_EQ(empty->Covered(), (std::array<bool, 3>{false, false, false}));

  const timex::Time now = clock_.Now();
  auto s = Open();
  s->AddAt(now.Add(-46h), "a:block", 1);
  s->AddAt(now.Add(-24h * 12), "a:block", 1);
  EXPECT_EQ(s->Covered(), (std::array<bool, 3>{false, false, false}));
  s->AddAt(now.Add(-47h), "a:block", 1);
  s->AddAt(now.Add(-24h * 13), "a:block", 1);
  EXPECT_EQ(s->Covered(), (std::array<bool, 3>{true, true, false}));
  s->AddAt(now.Add(-24h * 59), "a:block", 1);
  EXPECT_EQ(s->Covered(), (std::array<bool, 3>{true, true, true}));
}

// A missing file asks for a refill; a begun refill is saved as such, and so
// asks again at the next open until one ends.
TEST_F(StoreTest, RefillIsAskedForUntilOneEnds) {
  auto s = Open();
  EXPECT_TRUE(s->NeedsBackfill());
  s->Add("a:block", 1);
  s->BeginBackfill();
  EXPECT_EQ(s->Since(), "") << "a refill starts from nothing";
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(path_), R"({"days":{},"hours":{},"backfill_pending":true})");
  auto reopened = Open();
  EXPECT_TRUE(reopened->NeedsBackfill());
  EXPECT_EQ(reopened->Backfill("", 31, clock_.Now()), 0u);
  EXPECT_FALSE(reopened->NeedsBackfill());
  ASSERT_TRUE(reopened->Save().has_value()) << "the end of a refill is a change";
  EXPECT_EQ(Slurp(path_), R"({"days":{},"hours":{}})");
}

TEST_F(StoreTest, AFailedSaveIsTriedAgainAfterTheNextChange) {
  const std::string blocker = dir_.path() + "/state";
  WriteFile(blocker, "x");
  const std::string path = blocker + "/stats.json";
  auto s = Store::Open(path, clock_.Fn());
  s->Add("a:block", 1);
  Result<void> r = s->Save();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(blocker), std::string::npos) << r.error().message();
  std::filesystem::remove(blocker);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  s->Add("a:block", 1);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(path), R"({"days":{"2026-12-15":{"a:block":2}},"hours":{"2026-12-15T10":{"a:block":2}}})");
  struct stat st {};
  ASSERT_EQ(stat(blocker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Cut at every byte, a real file gives an empty store and never a crash;
// the store then counts and saves as usual.
TEST_F(StoreTest, EveryTruncationOfARealFileOpensEmpty) {
  {
    auto s = Open();
    const timex::Time now = clock_.Now();
    s->BeginBackfill();
    s->Event(now, "block", "http", "wp_login");
    s->Event(now.Add(-30h), "grey", "log", "ssh");
    s->Event(now.Add(-24h * 5), "log:block", "net", "net_scan");
    s->Event(now, "prošao proveru", "challenge", "captcha");
    s->Add("waf:blocked", 3);
    s->Event(now, "block", "manual", "ručno");
    ASSERT_TRUE(s->Save().has_value());
  }
  const std::string full = Slurp(path_);
  ASSERT_GT(full.size(), 100u);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    WriteFile(path_, full.substr(0, n));
    auto s = Open();
    EXPECT_EQ(s->Since(), "");
    EXPECT_EQ(s->Sum({"a:*"}), (std::array<uint64_t, 5>{}));
    EXPECT_TRUE(s->NeedsBackfill()) << "moved aside, so refilled";
    const std::vector<std::string> moved = MovedAside(path_);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(Slurp(moved[0]), full.substr(0, n));
    std::filesystem::remove(moved[0]);
    if (n % 37 == 0) {
      s->Add("a:block", 1);
      ASSERT_TRUE(s->Save().has_value());
      EXPECT_EQ(Open()->Sum({"a:block"})[1], 1u);
    }
  }
  WriteFile(path_, full);
  EXPECT_EQ(Open()->Sum({"a:block"})[1], 2u);
  EXPECT_TRUE(Open()->NeedsBackfill());
}

// A damaged file is kept whole under a name of its own; the store is
// refilled from the events file as for a missing one, and the save that
// follows leaves the copy as it was.
TEST_F(StoreTest, DamagedFileIsMovedAsideAndRefilled) {
  const std::string damaged = R"({"days":{"2026-12-14":{"a:block":7}},"hou)";
  WriteFile(path_, damaged);
  const std::string events = dir_.path() + "/events.log";
  WriteFile(events, R"({"action":"block","count":1,"enforced":true,"ip":"192.0.2.7","offense":1,"reason":"proba",)"
                    R"("rule":"r1","source":"http","subject":"192.0.2.7","time":"2026-12-15T09:00:00Z"})"
                    "\n");
  auto s = Open();
  ASSERT_TRUE(s->load_failure().has_value());
  const std::string copy = path_ + ".bad-20261215-103000";
  ASSERT_TRUE(s->load_failure()->moved.has_value()) << s->load_failure()->moved.error().message();
  EXPECT_EQ(*s->load_failure()->moved, copy);
  EXPECT_EQ(Slurp(copy), damaged);
  ASSERT_TRUE(s->NeedsBackfill());
  s->BeginBackfill();
  EXPECT_EQ(s->Backfill(events, 31, clock_.Now()), 1u);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(copy), damaged);
  auto again = Open();
  EXPECT_FALSE(again->load_failure().has_value());
  EXPECT_FALSE(again->NeedsBackfill());
  EXPECT_EQ(again->Sum({"a:block"})[1], 1u);

  // A second damaged file the same second does not replace the first copy.
  WriteFile(path_, "{");
  auto third = Open();
  ASSERT_TRUE(third->load_failure().has_value());
  EXPECT_EQ(*third->load_failure()->moved, copy + "-1");
  EXPECT_EQ(Slurp(copy), damaged);
  EXPECT_EQ(Slurp(copy + "-1"), "{");
}

// Links planted at the fixed temporary name and at the file itself: the
// save writes neither target and leaves a regular file of mode 0600.
TEST_F(StoreTest, SaveNeverWritesThroughAPlantedLink) {
  const std::string victim_tmp = dir_.path() + "/victim-tmp", victim = dir_.path() + "/victim";
  WriteFile(victim_tmp, "keep me");
  WriteFile(victim, "keep me too");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(symlink(victim_tmp.c_str(), (path_ + ".tmp").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);

  auto s = Open();
  s->Add("a:block", 1);
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(Slurp(victim_tmp), "keep me");
  EXPECT_EQ(Slurp(victim), "keep me too");
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Open()->Sum({"a:block"})[1], 1u);
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << "left behind: " << e.path();
  }
}

// Saves from many threads at once: each succeeds, and the file ends with
// every count, because one save has its file in place before the next
// encodes.
TEST_F(StoreTest, ConcurrentSavesEndWithTheNewestCounts) {
  auto s = Open();
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kRounds; ++j) {
          s->Add("a:block", 1);
          if (!s->Save()) failed.fetch_add(1);
          (void)s->Sum({"a:block"});
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Open()->Sum({"a:block"})[1], static_cast<uint64_t>(kThreads * kRounds));
}

// A process killed at any moment of its saves leaves the file whole: the
// last save it finished or a later one.
TEST_F(StoreTest, AKilledSaverLeavesAWholeFile) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t before = Store::Open(path_)->Sum({"a:block"})[3];  // 7 days: the test may pass a midnight
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto s = Store::Open(path_);
      for (;;) {
        s->Add("a:block", 1);
        if (!s->Save()) _exit(3);
        if (write(fds[1], "x", 1) != 1) _exit(4);
      }
    }
    close(fds[1]);
    // Killed once it has told of a random number of saves.
    const uint64_t want = 1 + rng() % 30;
    uint64_t saves = 0;
    char c;
    while (saves < want && read(fds[0], &c, 1) == 1) ++saves;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(saves, want) << "the saver stopped on its own";
    while (read(fds[0], &c, 1) == 1) ++saves;
    close(fds[0]);
    // Each told save is in; the kill may have come after one more.
    const uint64_t count = Store::Open(path_)->Sum({"a:block"})[3];
    EXPECT_GE(count, before + saves);
    EXPECT_LE(count, before + saves + 1);
  }
}

// Europe/Belgrade over its two clock changes of 2026: 02:00 CET becomes
// 03:00 CEST on 29 March, 03:00 CEST becomes 02:00 CET on 25 October.
TEST(StoreZone, BelgradeHoursAndDaysAcrossClockChanges) {
  testutil::ScopedZone zone("Europe/Belgrade");
  testkit::TempDir dir("daystats");
  TestClock clock(T("2026-10-25T03:30:00+01:00"));
  auto s = Store::Open(dir.path() + "/stats.json", clock.Fn());

  // The hour from 02:00 to 03:00 comes twice and is one bucket.
  s->Event(T("2026-10-25T00:30:00Z"), "block", "http", "");  // 02:30 CEST
  s->Event(T("2026-10-25T01:30:00Z"), "block", "http", "");  // 02:30 CET
  s->Event(T("2026-10-25T02:30:00Z"), "block", "http", "");  // 03:30 CET
  std::vector<Day> hourly = s->Hourly({{"a:block"}});
  ASSERT_EQ(hourly.size(), 23u) << "24 hours back hold 23 hour keys";
  EXPECT_EQ(hourly.back().day, "2026-10-25T03");
  EXPECT_EQ(hourly.back().values[0], 1u);
  EXPECT_EQ(hourly[21].day, "2026-10-25T02");
  EXPECT_EQ(hourly[21].values[0], 2u);
  EXPECT_EQ(hourly[20].day, "2026-10-25T01");
  EXPECT_EQ(hourly.front().day, "2026-10-24T05");
  EXPECT_EQ(s->Sum({"a:block"})[0], 3u);

  // The lost hour: 01:59:59 CET is followed by 03:00 CEST.
  clock.Set(T("2026-03-29T03:30:00+02:00"));
  s->Event(T("2026-03-29T00:59:59Z"), "grey", "log", "ssh");
  s->Event(T("2026-03-29T01:00:00Z"), "grey", "log", "ssh");
  hourly = s->Hourly({{"a:grey"}});
  ASSERT_EQ(hourly.size(), 24u);
  EXPECT_EQ(hourly[23].day, "2026-03-29T03");
  EXPECT_EQ(hourly[22].day, "2026-03-29T01");
  EXPECT_EQ(hourly[23].values[0], 1u);
  EXPECT_EQ(hourly[22].values[0], 1u);
  EXPECT_EQ(hourly.front().day, "2026-03-28T03");

  // Local midnight begins the day: 23:30 UTC on New Year's Eve is 1 January.
  clock.Set(T("2027-01-01T12:00:00+01:00"));
  s->Event(T("2026-12-31T23:30:00Z"), "block", "net", "net_syn");
  s->Event(T("2026-12-31T22:59:59Z"), "block", "net", "net_syn");
  std::vector<Day> daily = s->Series(2, {{"r:net_syn"}});
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[1].day, "2027-01-01");
  EXPECT_EQ(daily[1].values[0], 1u);
  EXPECT_EQ(daily[0].values[0], 1u);
}

// The elapsed part of a day with 23 and with 25 hours weighs the oldest
// day of the previous week.
TEST(StoreZone, BelgradePartialDaysOfTwentyThreeAndTwentyFiveHours) {
  testutil::ScopedZone zone("Europe/Belgrade");
  testkit::TempDir dir("daystats");
  struct Row {
    std::string now, day7;
    uint64_t count, want;
  };
  const Row rows[] = {
      // 06:00 CEST on the short day: 5 of 23 hours gone.
      {"2026-03-29T06:00:00+02:00", "2026-03-22T12:00:00+01:00", 2301, 500},
      // 06:00 CET on the long day: 7 of 25 hours gone.
      {"2026-10-25T06:00:00+01:00", "2026-10-18T12:00:00+02:00", 2501, 700},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.now);
    TestClock clock(T(r.now));
    auto s = Store::Open(dir.path() + "/stats.json", clock.Fn());
    s->AddAt(T(r.day7), "a:block", r.count);
    EXPECT_EQ(s->Prev({"a:block"})[1], r.want);
  }
}

// A save after the clocks went back drops hours by their key 48 hours back.
TEST(StoreZone, BelgradeSaveKeepsFortyEightHoursOverAClockChange) {
  testutil::ScopedZone zone("Europe/Belgrade");
  testkit::TempDir dir("daystats");
  TestClock clock(T("2026-10-24T02:10:00Z"));  // 04:10 CEST
  auto s = Store::Open(dir.path() + "/stats.json", clock.Fn());
  s->Add("a:block", 1);
  s->AddAt(T("2026-10-24T01:50:00Z"), "a:block", 1);  // 03:50 CEST
  clock.Set(T("2026-10-26T02:30:00Z"));              // 03:30 CET, 48 h after 04:30 CEST
  ASSERT_TRUE(s->Save().has_value());
  const std::string text = Slurp(dir.path() + "/stats.json");
  EXPECT_NE(text.find("\"2026-10-24T04\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"2026-10-24T03\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kelbo::daystats
