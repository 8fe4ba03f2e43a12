// The scheduler over the real engine and the dry firewall, its timers on a
// fake clock: sources are local files or an HTTPS server of the test's own.
#include "feedsched/scheduler.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "fw/dry.h"
#include "testkit/feedserver.h"
#include "testkit/testkit.h"

namespace kelbo::feedsched {
namespace {

using namespace std::chrono_literals;

// n distinct public single addresses, starting at 20.0.0.0 + from.
std::string List(int n, int from = 0) {
  std::string s = "# fixture\n";
  for (int i = from; i < from + n; ++i) s += fmt::format("20.{}.{}.{}\n", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return s;
}

// Each test sets the feeds, starts the manager, then alternates between rewriting a source and
// moving the clock, and reads the outcome from the engine, the dry firewall and the log. mgr_ is
// declared last so that it is destroyed first, before the engine, clock and log it points to.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c = config::Default();
    c.mode = "enforce";
    c.bot_verify.enabled = false;
    c.state_dir = dir_.path() + "/state";
    cfg_ = Validated(c);
    eng_ = std::make_unique<engine::Engine>(*cfg_, dry_, nullptr, log_.logger());
    eng_->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    ASSERT_TRUE(eng_->Start());
  }
  void TearDown() override {
    // mgr_ is still null when a test is skipped before StartManager, as happens without the
    // openssl tool.
    if (mgr_) mgr_->Stop();
  }

  static std::shared_ptr<const config::Config> Validated(config::Config c) {
    auto r = c.Validate();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::make_shared<const config::Config>(std::move(c));
  }

  // Replaces the feeds of the configuration in force.
  void SetFeeds(std::vector<config::Feed> feeds) {
    // The manager reads the configuration through Cfg, hence the lock. A new object replaces the
    // old one and nothing is changed in place, so a holder of the earlier pointer keeps a
    // consistent copy. A running manager is told of the change separately, through Reload.
    std::lock_guard lock(mu_);
    config::Config c = *cfg_;
    c.feeds = std::move(feeds);
    cfg_ = Validated(c);
  }
  std::shared_ptr<const config::Config> Cfg() {
    std::lock_guard lock(mu_);
    return cfg_;
  }

  static config::Feed Feed(std::string name, std::string url, std::string refresh = "30m",
                           std::string action = "block") {
    config::Feed f;
    f.name = std::move(name);
    f.url = std::move(url);
    f.action = std::move(action);
    f.refresh = *config::ParseDuration(refresh);
    return f;
  }

  void StartManager(feeds::Client client = {}) {
    // The manager gets plain pointers to members of the fixture. A test that calls this more than
    // once stops the previous manager first, because the assignment destroys the old one only
    // after the new one is built.
    mgr_ = std::make_unique<Manager>(Manager::Options{.eng = eng_.get(),
                                                      .config = [this] { return Cfg(); },
                                                      .log = &log_.logger(),
                                                      .user_agent = "kelbo/0.9.3",
                                                      .client = std::move(client),
                                                      .clock = &clock_});
    ASSERT_TRUE(mgr_->Start(*Cfg()));
    // After the first pass, cached lists and local files are already in force. Lists from a server
    // are not: those tests need Pass(20s) for the first download.
    ASSERT_TRUE(testkit::WaitFor([&] { return mgr_->Passes() >= 1; }));
  }

  // Moves the clock and waits for the pass that follows.
  void Pass(std::chrono::nanoseconds d) {
    // Read before the clock moves. Read afterwards, the count could already include the pass just
    // triggered, and the wait would then look for one more that does not come.
    const int64_t before = mgr_->Passes();
    clock_.Advance(d);
    ASSERT_TRUE(testkit::WaitFor([&] { return mgr_->Passes() > before; })) << "no pass after " << d.count();
  }

  engine::FeedInfo Info(const std::string& name) {
    for (const auto& f : eng_->Status().feeds) {
      if (f.name == name) return f;
    }
    // Fails the test but lets it go on with an empty record, whose set is null.
    ADD_FAILURE() << "no feed " << name;
    return {};
  }

  void Write(const std::string& path, const std::string& text) {
    // The cache directory under state_dir does not exist before the start, so a test that plants a
    // cache needs it made here. Opening the stream truncates the file, and the temporary closes it
    // at the end of the statement, so a pass that follows reads the whole new text.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  testkit::TempDir dir_;
  testkit::CapturedLog log_;
  fw::Dry dry_;
  // Starts at the wall time: caches loaded at start are due by their files'
  // modification times.
  FakeClock clock_{timex::Time::Now()};
  std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<Manager> mgr_;
};

TEST(CacheFile, NameReplacesEveryOtherByte) {
  EXPECT_EQ(CacheFile("/var/lib/kelbo", "spamhaus-drop"), "/var/lib/kelbo/feeds/spamhaus-drop.txt");
  // The space and both slashes become one underscore each, while the two-byte letter becomes two,
  // since the replacement goes by bytes. Dots stay, but without slashes the name cannot lead out
  // of the feeds directory.
  EXPECT_EQ(CacheFile("/s", "a b/../č.x_Y-9"), "/s/feeds/a_b_.._" "__" ".x_Y-9.txt");
}

TEST_F(SchedulerTest, CacheEnforcedAtStartWithoutNetwork) {
  // Nothing listens on port 1: only the cache can bring the lists.
  const std::string url = "https://127.0.0.1:1/drop.txt";
  const std::string cache = CacheFile(cfg_->state_dir, "drop");
  Write(cache, "198.51.100.0/24\n10.0.0.1\n203.0.113.5\n");
  ASSERT_TRUE(feeds::WriteMeta(cache + ".meta", {.etag = "\"1\"", .url = url}));
  const std::string other = CacheFile(cfg_->state_dir, "moved");
  Write(other, "192.0.2.1\n");
  ASSERT_TRUE(feeds::WriteMeta(other + ".meta", {.url = "https://127.0.0.1:1/old.txt"}));
  SetFeeds({Feed("drop", url, "12h"), Feed("moved", "https://127.0.0.1:1/new.txt", "12h", "grey")});
  struct stat st{};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);

  StartManager();
  EXPECT_EQ(dry_.StaticList("feedblock"), (std::vector<ipx::Prefix>{*ipx::ParsePrefix("198.51.100.0/24"),
                                                                    *ipx::ParsePrefix("203.0.113.5")}));
  EXPECT_TRUE(dry_.StaticList("feedgrey").empty()) << "a cache of another URL is ignored";
  engine::FeedInfo drop = Info("drop");
  EXPECT_EQ(drop.entries, 2);
  // A cached list is as old as its file: the time shown is the modification time, not the time of
  // the start.
  EXPECT_EQ(drop.updated.Unix(), st.st_mtim.tv_sec);
  EXPECT_EQ(log_.Count("lista nije preuzeta"), 0u) << "no download before the first check";
  EXPECT_EQ(eng_->Check(*ipx::ParseAddr("198.51.100.7")).feed, "drop");

  // The first check comes 20 s after the start: only the feed without a
  // usable cache is due, and its failure leaves the cached lists.
  Pass(20s);
  EXPECT_EQ(log_.Count("lista nije preuzeta, ostaje prethodna"), 1u);
  EXPECT_NE(log_.Text().find("lista=moved"), std::string::npos);
  EXPECT_EQ(Info("drop").entries, 2);
  EXPECT_NE(Info("moved").error, "");
}

TEST_F(SchedulerTest, ShrinkGuardRefusesTwiceThenAccepts) {
  const std::string path = dir_.path() + "/list.txt";
  Write(path, List(1000));
  SetFeeds({Feed("f", "file://" + path)});
  StartManager();
  EXPECT_EQ(Info("f").entries, 1000);

  // One entry below half of 1000. The guard compares with the list in force, which stays at 1000
  // through both refusals, so the same file is refused again until the third time.
  Write(path, List(499));
  for (int refusal = 1; refusal <= 2; ++refusal) {
    Pass(31min);
    EXPECT_EQ(log_.Count("lista odbijena"), static_cast<size_t>(refusal));
    EXPECT_NE(log_.Text().find(fmt::format("pre=1000 sada=499 puta={}", refusal)), std::string::npos) << log_.Text();
    EXPECT_EQ(Info("f").entries, 1000) << "refusal " << refusal;
    EXPECT_EQ(Info("f").error, kShrunkText);
    EXPECT_EQ(dry_.StaticList("feedblock").size(), 1000u);
  }
  Pass(31min);
  EXPECT_EQ(log_.Count("lista je i treći put manja; prihvaćena"), 1u);
  EXPECT_EQ(Info("f").entries, 499);
  EXPECT_EQ(Info("f").error, "");
  EXPECT_EQ(dry_.StaticList("feedblock").size(), 499u);
}

TEST_F(SchedulerTest, ShrinkGuardBorders) {
  struct Row {
    std::string name;
    std::vector<int> sizes;  // at start, then one download each
    std::vector<int> entries;
    // The third row traced: 400 is under half of 1000 and refused; 900 is accepted and clears the
    // count; 400 is under half of 900 and refused twice. That makes three refusals, but no third
    // one in a row.
    size_t refusals, third_time;
  } rows[] = {
      {"half of 1000 is accepted", {1000, 500}, {1000, 500}, 0, 0},
      {"99 may drop to nothing", {99, 0}, {99, 0}, 0, 0},
      {"a normal list after a refusal resets the count",
       {1000, 400, 900, 400, 400},
       {1000, 1000, 900, 900, 900},
       3,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir_.path() + "/" + std::to_string(&r - rows) + ".txt";
    Write(path, List(r.sizes[0]));
    // The feed keeps its name and the engine lives on across rows; the row's index in the path
    // gives each row a URL of its own.
    SetFeeds({Feed("f", "file://" + path)});
    log_.Clear();
    StartManager();
    EXPECT_EQ(Info("f").entries, r.entries[0]);
    for (size_t i = 1; i < r.sizes.size(); ++i) {
      Write(path, List(r.sizes[i], static_cast<int>(i) * 7));
      Pass(31min);
      EXPECT_EQ(Info("f").entries, r.entries[i]) << "download " << i;
    }
    EXPECT_EQ(log_.Count("lista odbijena"), r.refusals);
    EXPECT_EQ(log_.Count("treći put"), r.third_time);
    mgr_->Stop();
  }
}

TEST_F(SchedulerTest, BackOffAfterErrors) {
  struct Row {
    std::string refresh;
    // A six-hour feed is tried again after an hour; a feed with a shorter refresh waits no longer
    // than that refresh.
    std::chrono::minutes retry;
  } rows[] = {{"6h", 60min}, {"30m", 30min}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.refresh);
    SetFeeds({Feed("gone", "file://" + dir_.path() + "/missing.txt", r.refresh)});
    log_.Clear();
    StartManager();
    Pass(20s);
    EXPECT_EQ(log_.Count("lista nije preuzeta"), 1u);
    // Checks every minute; the retry comes only once its time passed.
    auto waited = 20s + 0s;
    // waited counts from the start, but the failure came at 20 s. For 60 minutes the loop ends at
    // 3560 s, which is 3540 s after the failure; the 120 s that follow make it 3660 s, past the
    // retry time.
    while (waited + 60s < r.retry) {
      Pass(60s);
      waited += 60s;
    }
    EXPECT_EQ(log_.Count("lista nije preuzeta"), 1u) << "too early after " << waited.count() << "s";
    Pass(120s);
    EXPECT_EQ(log_.Count("lista nije preuzeta"), 2u);
    mgr_->Stop();
  }
}

// A pass in which neither a feed's list nor the protected prefixes changed
// builds nothing again: each feed keeps its set, and only a changed list or
// a new allow entry is filtered and built anew.
TEST_F(SchedulerTest, OnlyAChangedListOrProtectionRebuildsAFeed) {
  const std::string a = dir_.path() + "/a.txt", b = dir_.path() + "/b.txt";
  Write(a, List(5));
  Write(b, List(4, 100));
  SetFeeds({Feed("a", "file://" + a, "30m"), Feed("b", "file://" + b, "30m", "grey")});
  StartManager();
  // The sets are compared by address, since a rebuilt set with equal contents would pass any
  // comparison of entries.
  const ipx::Set* set_a = Info("a").set.get();
  const ipx::Set* set_b = Info("b").set.get();
  ASSERT_NE(set_a, nullptr);
  ASSERT_EQ(dry_.StaticList("feedblock").size(), 5u);

  // Long enough for the next minute's check, far short of the 30-minute refresh.
  Pass(61s);
  EXPECT_EQ(Info("a").set.get(), set_a) << "rebuilt without a change";
  EXPECT_EQ(Info("b").set.get(), set_b) << "rebuilt without a change";

  Write(a, List(6));
  Pass(31min);
  EXPECT_EQ(Info("a").entries, 6);
  EXPECT_NE(Info("a").set.get(), set_a);
  EXPECT_EQ(dry_.StaticList("feedblock").size(), 6u);
  EXPECT_EQ(dry_.StaticList("feedgrey").size(), 4u);
  set_a = Info("a").set.get();

  ASSERT_TRUE(eng_->Allow(ipx::ParsePrefix("20.0.0.101").value(), 0s, "partner").has_value());
  Pass(61s);
  EXPECT_EQ(Info("b").entries, 3) << "the new allow entry is not filtered out";
  EXPECT_EQ(dry_.StaticList("feedgrey").size(), 3u);
  EXPECT_FALSE(Info("b").set->ContainsAddr(ipx::ParseAddr("20.0.0.101").value()));
  EXPECT_EQ(Info("a").entries, 6);
}

TEST_F(SchedulerTest, NotModifiedMovesOnlyTheTime) {
  auto certs = feeds::testserver::MakeCerts(dir_.path());
  if (certs.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
  const std::string body = List(3);
  feeds::testserver::Server srv(certs, "127.0.0.1", [&](const feeds::testserver::Request& req,
                                                        const feeds::testserver::Writer& w) {
    // The first request carries no tag and gets the body; the second sends back the stored tag and
    // gets the 304 without one.
    if (req.Get("if-none-match") == "\"v1\"") {
      w("HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n");
    } else {
      w(feeds::testserver::Answer(200, body, "ETag: \"v1\"\r\n"));
    }
  });
  SetFeeds({Feed("web", srv.base() + "/list")});
  StartManager({.timeout = 20s, .ca_file = certs.ca});
  Pass(20s);
  EXPECT_EQ(log_.Count("lista osvežena"), 1u);
  const timex::Time first = Info("web").updated;
  // Exact equality holds because the fake clock stands still between calls of Pass.
  EXPECT_EQ(first, clock_.Now());
  // The cache keeps the body as received, comment line included, not the filtered entries.
  EXPECT_EQ(*files::Read(CacheFile(cfg_->state_dir, "web")), body);

  Pass(31min);
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[1].Get("if-none-match"), "\"v1\"");
  EXPECT_EQ(log_.Count("lista osvežena"), 1u) << "a 304 is no refresh";
  EXPECT_EQ(Info("web").entries, 3);
  EXPECT_GT(Info("web").updated, first);
}

TEST_F(SchedulerTest, ReloadResetsOnlyChangedFeeds) {
  const std::string a = dir_.path() + "/a.txt", b = dir_.path() + "/b.txt";
  Write(a, List(5));
  Write(b, List(7, 100));
  SetFeeds({Feed("one", "file://" + a, "12h"), Feed("two", "file://" + b, "12h", "grey")});
  StartManager();
  EXPECT_EQ(Info("one").entries, 5);

  // The same URLs: the loaded feeds keep their schedule.
  Write(a, List(6));
  int64_t before = mgr_->Passes();
  // Reload brings on a pass by itself, without the clock moving. The file now has six addresses,
  // so a count of five shows that it was not read again before its 12 hours were up.
  mgr_->Reload(*Cfg());
  ASSERT_TRUE(testkit::WaitFor([&] { return mgr_->Passes() > before; }));
  EXPECT_EQ(Info("one").entries, 5);

  // A new URL is due at once; a feed taken out leaves the firewall.
  const std::string c = dir_.path() + "/c.txt";
  Write(c, List(9, 200));
  SetFeeds({Feed("one", "file://" + c, "12h")});
  before = mgr_->Passes();
  mgr_->Reload(*Cfg());
  ASSERT_TRUE(testkit::WaitFor([&] { return mgr_->Passes() > before; }));
  EXPECT_EQ(Info("one").entries, 9);
  EXPECT_EQ(eng_->Status().feeds.size(), 1u);
  EXPECT_TRUE(dry_.StaticList("feedgrey").empty());
  EXPECT_EQ(dry_.StaticList("feedblock").size(), 9u);
}

TEST_F(SchedulerTest, FailedCacheCommitIsWarnedAndTheListHolds) {
  auto certs = feeds::testserver::MakeCerts(dir_.path());
  if (certs.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
  feeds::testserver::Server srv(certs, "127.0.0.1", [&](const feeds::testserver::Request&,
                                                        const feeds::testserver::Writer& w) {
    w(feeds::testserver::Answer(200, List(4)));
  });
  // The feeds directory cannot be made: a file holds its name.
  Write(cfg_->state_dir + "/feeds", "x");
  SetFeeds({Feed("web", srv.base() + "/list")});
  StartManager({.timeout = 20s, .ca_file = certs.ca});
  Pass(20s);
  ASSERT_EQ(log_.Count("keš liste nije sačuvan; lista važi iz memorije"), 1u) << log_.Text();
  EXPECT_NE(log_.Text().find("lista=web"), std::string::npos);
  EXPECT_EQ(Info("web").entries, 4);
  // A failed cache write is only a log warning: the download itself succeeded, so the feed shows
  // no error and its entries reach the firewall.
  EXPECT_EQ(Info("web").error, "");
  EXPECT_EQ(dry_.StaticList("feedblock").size(), 4u);
}

}  // namespace
}  // namespace kelbo::feedsched
