// The daemon's updater: the stagger, the state files, the words it
// answers, the timed loop, and the start of the unit through a recording
// systemctl stand-in.
#include "update/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/feedserver.h"
#include "testkit/testkit.h"

namespace kelbo::update {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// AutoDelay must depend on the host name alone, so the expected minutes are exact. The 100 for
// "web1" is the same wait that HTTPSWaitsForThisServersTurn finds in the log as 1h40m0s.
TEST(StaggerTest, DelayAndPublished) {
  EXPECT_EQ(AutoDelay("a"), minutes(160));
  EXPECT_EQ(AutoDelay("web1"), minutes(100));
  EXPECT_EQ(AutoDelay(""), minutes(61));

  const timex::Time now = timex::Time::FromUnix(1800000000);
  const timex::Time seen = now.Add(-minutes(10));
  struct Case {
    std::string name;
    timex::Time date, first_seen, want;
  };
  // The earlier of the release's date and its first sighting wins, and a zero time counts as
  // absent. With seen 10 minutes before now, a date 4 hours back is kept, while one 5 minutes back
  // gives way to seen; now is the answer when both are absent.
  const std::vector<Case> cases = {
      {"dated before it was seen: the date", now.Add(-hours(4)), seen, now.Add(-hours(4))},
      {"no date: first seen", {}, seen, seen},
      {"dated in the future: first seen", now.Add(hours(1)), seen, seen},
      {"dated after it was seen: first seen", now.Add(-minutes(5)), seen, seen},
      {"nothing: now", {}, {}, now},
      {"a date and no first seen: the date", now.Add(-hours(1)), {}, now.Add(-hours(1))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Published(Release{.version = "1.0.0", .date = c.date}, c.first_seen, now), c.want) << c.name;
  }
}

class StateTest : public ::testing::Test {
 protected:
  // Only the path is set. The directory does not exist yet, so the first WriteState has to create
  // it, and the 0700 check below depends on that.
  void SetUp() override { cfg_.state_dir = dir_.path() + "/state"; }
  std::string Path(std::string_view name) { return cfg_.state_dir + "/" + std::string(name); }
  testkit::TempDir dir_;
  config::Config cfg_ = config::Default();
};

TEST_F(StateTest, FilesAreIndentedWithoutFinalLineEndAndKeepZeroTimes) {
  ASSERT_TRUE(WriteState(Path(kRunFile), update::Run{.state = "running", .from = "0.9.3", .to = "?"}));
  // Compared byte for byte: the unset by and error fields are left out, while unset times are
  // still written, as year 1.
  EXPECT_EQ(*files::Read(Path(kRunFile)),
            "{\n  \"state\": \"running\",\n  \"from\": \"0.9.3\",\n  \"to\": \"?\",\n"
            "  \"started\": \"0001-01-01T00:00:00Z\",\n  \"finished\": \"0001-01-01T00:00:00Z\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(Path(kRunFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(cfg_.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(Path(kRunFile) + ".tmp"));

  // 1500000000 ns is 1.5 s, so the round trip also covers fractions of a second. first_seen is
  // left unset and must come back as zero.
  Check c{.latest = Release{.version = "0.9.4", .notes = "n", .date = timex::Time::FromUnix(100)},
          .checked = timex::Time::FromUnixNanos(1500000000),
          .seen_version = "0.9.4"};
  ASSERT_TRUE(WriteState(Path(kCheckFile), c));
  auto back = ReadState<Check>(Path(kCheckFile));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->latest->version, "0.9.4");
  EXPECT_EQ(back->latest->date, timex::Time::FromUnix(100));
  EXPECT_EQ(back->checked, c.checked);
  EXPECT_TRUE(back->first_seen.IsZero());
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // ReadState runs, which must give nothing rather than a half-filled Check.
  std::ofstream(Path(kCheckFile), std::ios::trunc) << "{broken";
  EXPECT_FALSE(ReadState<Check>(Path(kCheckFile)));
}

TEST_F(StateTest, FailedInstall) {
  const timex::Time t = timex::Time::FromUnix(1700000000);
  struct Case {
    std::string name;
    std::optional<FailedRelease> failed;
    Release r;
    bool want;
  };
  // A release counts as failed when its version equals the recorded one and its date is not later
  // than the recorded date. With t recorded, t itself matches and t plus 1 second does not; a date
  // missing on either side leaves the version alone to decide.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, {.version = "0.9.4", .date = t}, false},
      {"another version", FailedRelease{"0.9.5", t}, {.version = "0.9.4", .date = t}, false},
      {"same version and date", FailedRelease{"0.9.4", t}, {.version = "0.9.4", .date = t}, true},
      {"published again later", FailedRelease{"0.9.4", t}, {.version = "0.9.4", .date = t.Add(seconds(1))}, false},
      {"recorded without a date", FailedRelease{"0.9.4", {}}, {.version = "0.9.4", .date = t}, true},
      {"release without a date", FailedRelease{"0.9.4", t}, {.version = "0.9.4"}, true},
  };
  for (const Case& c : cases) {
    // Clears the record of the previous case, so that a case without a record does not read the
    // one before it.
    std::filesystem::remove(Path(kFailedFile));
    if (c.failed) {
      ASSERT_TRUE(WriteState(Path(kFailedFile), *c.failed));
    }
    EXPECT_EQ(FailedInstall(cfg_, &c.r), c.want) << c.name;
  }
  // The last case leaves its record on disk, so the answer here comes from the null release and
  // not from the want of a record.
  EXPECT_FALSE(FailedInstall(cfg_, nullptr));
}

// A run is shown as running while the file says so, the lock is held and the unit's time limit has
// not passed. The test breaks the lock condition first and the age condition last.
TEST_F(StateTest, LastRunLeftRunningIsShownFailed) {
  const timex::Time now = timex::Time::Now();
  ASSERT_TRUE(WriteState(Path(kRunFile), update::Run{.state = "running", .from = "0.9.3", .to = "0.9.4", .started = now}));
  auto freed = LastRun(cfg_, now);
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->state, "failed") << "nobody holds the lock";
  EXPECT_TRUE(freed->error.starts_with("prekinuto (kelbo-update je zaustavljen pre kraja"));
  EXPECT_NE(files::Read(Path(kRunFile))->find("running"), std::string::npos) << "the file is not changed";

  // flock belongs to the open file description, so a lock held through this descriptor also shuts
  // out a second open in the same process. O_CREAT makes the file but not its directory, which
  // exists by now because of WriteState above.
  sys::Fd lock(open(Path(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(LockFree(cfg_.state_dir));
  EXPECT_EQ(LastRun(cfg_, now)->state, "running");
  // Within the unit's limit a run holding the lock is still running;
  // systemd has ended one older than it.
  EXPECT_EQ(LastRun(cfg_, now.Add(minutes(59)))->state, "running");
  // The lock is still held here, so age alone changes the answer.
  EXPECT_EQ(LastRun(cfg_, now.Add(minutes(61)))->state, "failed") << "over the unit's 60 minutes";
}

// A systemctl stand-in that records its arguments, one call a line, and
// fails when told to.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(rel_);
    // The script records its arguments before it looks for the fail file, so a failed start shows
    // up in Calls() too. Its exit status 5 and its text come back in the updater's error.
    std::ofstream(systemctl_) << "#!/bin/sh\necho \"$@\" >> '" << calls_ << "'\n"
                              << "if [ -e '" << fail_ << "' ]; then echo 'Unit not found.'; exit 5; fi\n";
    chmod(systemctl_.c_str(), 0755);
    auto c = std::make_shared<config::Config>(config::Default());
    c->state_dir = dir_.path() + "/state";
    c->update.url = "file://" + rel_;
    cfg_ = c;
  }
  // The config callback reads cfg_ at each call, so a test can swap the whole configuration. The
  // callback and the log pointer refer into the fixture, which must therefore outlive the updater.
  Updater::Options Opt() {
    return {.version = "0.9.3",
            .config = [this] { return cfg_; },
            .log = &log_.logger(),
            .hostname = [] { return std::string("web1"); },
            .systemctl = systemctl_};
  }
  void Publish(const std::string& v) { std::ofstream(rel_ + "/version.txt", std::ios::trunc) << v << "\n"; }
  // A missing record file gives an empty string, so a test can compare "nothing was started" like
  // any other outcome.
  std::string Calls() {
    auto t = files::Read(calls_);
    return t ? *t : "";
  }
  // Dispatches a request without the daemon: the command must be served by the Words() table and
  // also match a route, exactly or by prefix. The first match in Routes() order answers; "no
  // route" means that the two lists do not both cover the word.
  Result<control::Value> Word(Updater& u, const control::Request& req) {
    for (auto& r : u.Routes()) {
      if (control::FindServing(std::span<const control::Word>(Updater::Words()), req.cmd) &&
          (r.word.prefix ? req.cmd.starts_with(r.word.word) : r.word.word == req.cmd)) {
        return r.handle(req);
      }
    }
    return Error("no route");
  }
  std::string Encoded(const Result<control::Value>& v) { return v ? *v->Encode() : "error: " + v.error().message(); }

  // Declared before the paths below because they are initialised from it, in declaration order.
  testkit::TempDir dir_;
  testkit::CapturedLog log_;
  std::string rel_ = dir_.path() + "/rel";
  std::string systemctl_ = dir_.path() + "/systemctl";
  std::string calls_ = dir_.path() + "/calls";
  std::string fail_ = dir_.path() + "/fail";
  // The configuration is const once shared: a test edits a copy and then swaps the pointer.
  std::shared_ptr<const config::Config> cfg_;
};

TEST_F(UpdaterTest, WordsCheckAndStart) {
  Updater u(Opt());
  Publish("0.9.3");
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_install"})), "error: nema novije verzije (proveri ponovo)");
  // The word does reach a handler, which rejects it by name; otherwise the text would be "no
  // route".
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_nothing"})), "error: nepoznata komanda \"update_nothing\"");

  Publish("0.9.4");
  auto checked = u.CheckNow({}, false);
  // A check that did not fail, and no run yet: neither is written.
  const std::string status = *control::Value(checked).Encode();
  EXPECT_EQ(status.find("\"error\""), std::string::npos) << status;
  EXPECT_EQ(status.find("\"last\""), std::string::npos) << status;
  EXPECT_TRUE(checked.available);
  ASSERT_TRUE(checked.latest);
  EXPECT_EQ(checked.latest->version, "0.9.4");
  EXPECT_TRUE(Calls().empty()) << "a check that is not timed starts nothing";
  EXPECT_TRUE(log_.WaitForLine("dostupna je nova verzija"));
  auto saved = ReadState<Check>(cfg_->state_dir + "/update-check.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->seen_version, "0.9.4");
  // This check is the first to see 0.9.4, so first_seen is its own time. Published falls back to
  // that time when a release has no date.
  EXPECT_EQ(saved->first_seen, saved->checked);

  // While this file exists the script exits with 5. The failed start must leave no pending run, or
  // the next install would be refused as already under way.
  std::ofstream(fail_) << "";
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_install"})),
            "error: systemctl start kelbo-update.service: izlazni status 5 Unit not found.");
  EXPECT_FALSE(u.StatusOf(*cfg_).running) << "no pending run after a failed start";
  std::filesystem::remove(fail_);

  auto started = Word(u, {.cmd = "update_install", .by = "web/ana"});
  ASSERT_TRUE(started) << started.error().message();
  // Two lines, because the failed attempt was recorded as well.
  EXPECT_EQ(Calls(), "start --no-block kelbo-update.service\nstart --no-block kelbo-update.service\n");
  EXPECT_EQ(*files::Read(cfg_->state_dir + "/update-request.json"),
            "{\n  \"by\": \"web/ana\",\n  \"to\": \"0.9.4\"\n}");
  // No update.json has been written yet, so the run shown here comes from the request just
  // accepted, with its target and requester.
  auto st = u.StatusOf(*cfg_);
  EXPECT_TRUE(st.running) << "the pending run bridges the wait for the unit";
  ASSERT_TRUE(st.last);
  EXPECT_EQ(st.last->to, "0.9.4");
  EXPECT_EQ(st.last->by, "web/ana");
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_install"})), "error: ažuriranje je već u toku");
  EXPECT_TRUE(log_.WaitForLine("msg=\"ažuriranje pokrenuto\" ko=web/ana verzija=0.9.4")) << log_.Text();

  // The installation's own record, written at once, replaces the bridge.
  ASSERT_TRUE(WriteState(cfg_->state_dir + "/update.json",
                         update::Run{.state = "ok", .from = "0.9.3", .to = "0.9.4", .started = timex::Time::Now()}));
  st = u.StatusOf(*cfg_);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.last->state, "ok");
}

TEST_F(UpdaterTest, EmptyAddress) {
  auto c = std::make_shared<config::Config>(*cfg_);
  c->update.url = "";
  cfg_ = c;
  Updater u(Opt());
  // The check word itself succeeds and carries the problem in the status's error field. The
  // install word turns the same problem into a refusal, unless force is set.
  auto st = Word(u, {.cmd = "update_check"});
  ASSERT_TRUE(st);
  EXPECT_NE(Encoded(st).find(R"("error":"update.url nije podešen")"), std::string::npos) << Encoded(st);
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_install"})), "error: provera nije uspela: update.url nije podešen");
  EXPECT_NE(Encoded(Word(u, {.cmd = "update_install", .force = true})).find("\"running\":true"), std::string::npos)
      << "force passes the availability test";
}

// An unusable key (the all-zero placeholder) switches updates off: no
// check fetches anything, no installation starts, the status and the log
// say why.
TEST_F(UpdaterTest, AnUnusableKeySwitchesUpdatesOff) {
  auto c = std::make_shared<config::Config>(*cfg_);
  c->update.auto_ = true;
  c->update.public_keys = {std::string(43, 'A') + "="};
  // Validate succeeds and leaves the reason in KeyProblem, so it has to run before the updater
  // reads this configuration.
  ASSERT_TRUE(c->Validate().has_value());
  ASSERT_FALSE(c->update.KeyProblem.empty());
  cfg_ = c;
  Publish("0.9.4");
  auto opt = Opt();
  opt.first_wait = std::chrono::milliseconds(10);
  Updater u(opt);
  ASSERT_TRUE(u.Start(*cfg_));
  EXPECT_TRUE(log_.WaitForLine("msg=\"ažuriranja su isključena\"")) << log_.Text();
  // 0.9.4 is published and could be found, so a missing latest shows that the check ended before
  // the fetch.
  const update::Status checked = u.CheckNow({}, true);
  EXPECT_EQ(checked.error, c->update.KeyProblem);
  EXPECT_FALSE(checked.latest) << "nothing fetched";
  EXPECT_EQ(u.StatusOf(*cfg_).error, c->update.KeyProblem);
  // Force passes the availability test but not this one.
  EXPECT_EQ(Encoded(Word(u, {.cmd = "update_install", .force = true})), "error: " + c->update.KeyProblem);
  // Stopping first ends the timed loop, so no start can follow the reading of Calls().
  u.Stop();
  EXPECT_EQ(Calls(), "") << "no installation started";
}

TEST_F(UpdaterTest, TimedLoopInstallsFromAFileSourceAtOnce) {
  auto c = std::make_shared<config::Config>(*cfg_);
  c->update.auto_ = true;
  cfg_ = c;
  Publish("0.9.4");
  auto opt = Opt();
  opt.first_wait = std::chrono::milliseconds(10);
  Updater u(opt);
  ASSERT_TRUE(u.Start(*cfg_));
  // The host name web1 has a stagger of 100 minutes, yet the start is expected within this short
  // wait: a file source skips the stagger.
  EXPECT_TRUE(testkit::WaitFor([&] { return Calls() == "start --no-block kelbo-update.service\n"; })) << Calls();
  // The loop sets this time on its own thread, so it is polled. A time more than 359 minutes ahead
  // cannot come from the 10 ms first wait.
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto st = u.StatusOf(*cfg_);
    return st.next > timex::Time::Now().Add(minutes(359));
  })) << "the next wait is the interval with its jitter";
  u.Stop();
  EXPECT_TRUE(log_.WaitForLine("msg=\"ažuriranje pokrenuto\" ko=auto verzija=0.9.4")) << log_.Text();

  // A release that failed and was rolled back is not tried again.
  ASSERT_TRUE(WriteState(cfg_->state_dir + "/update-failed.json", FailedRelease{.version = "0.9.4"}));
  std::filesystem::remove(cfg_->state_dir + "/update.json");
  // This updater is never started; its one timed check is called directly. The failure record
  // above has no date, so it matches 0.9.4 whatever the release's date is.
  Updater again(opt);
  again.CheckNow({}, true);
  EXPECT_TRUE(log_.WaitForLine("automatsko ažuriranje preskočeno: ova verzija je već instalirana i vraćena"));
}

TEST_F(UpdaterTest, HTTPSWaitsForThisServersTurn) {
  auto certs = feeds::testserver::MakeCerts(dir_.path());
  if (certs.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
  feeds::testserver::Server srv(certs, "127.0.0.1", [](const feeds::testserver::Request&,
                                                        const feeds::testserver::Writer& w) {
    w(feeds::testserver::Answer(200, "0.9.4\n"));
  });
  auto c = std::make_shared<config::Config>(*cfg_);
  c->update.auto_ = true;
  c->update.url = srv.base() + "/rel/";
  cfg_ = c;
  auto opt = Opt();
  opt.client = Client{.ca_file = certs.ca, .timeout = seconds(20)};
  Updater u(opt);
  auto st = u.CheckNow({}, true);
  EXPECT_TRUE(st.available);
  // The version was first seen by this very check, so the whole delay of web1 is left: 100
  // minutes, printed as 1h40m0s.
  EXPECT_TRUE(log_.WaitForLine("msg=\"automatsko ažuriranje sačekaće svoj red (serveri se ne ažuriraju svi "
                               "odjednom)\" verzija=0.9.4 još=1h40m0s"))
      << log_.Text();
  EXPECT_TRUE(Calls().empty());
}

// Checks asked while one is under way (panel clicks, a script) wait for
// it and share its answer: one fetch from the release host.
TEST_F(UpdaterTest, ConcurrentChecksShareOneFetch) {
  auto certs = feeds::testserver::MakeCerts(dir_.path());
  if (certs.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
  // The flags cross threads: entered tells the test that the first fetch has reached the server,
  // and release lets the server answer. Holding the answer back keeps that check under way while
  // the others arrive.
  std::atomic<bool> entered{false}, release{false};
  feeds::testserver::Server srv(certs, "127.0.0.1", [&](const feeds::testserver::Request&,
                                                        const feeds::testserver::Writer& w) {
    entered = true;
    testkit::WaitFor([&] { return release.load(); }, seconds(30));
    w(feeds::testserver::Answer(200, "0.9.4\n"));
  });
  auto c = std::make_shared<config::Config>(*cfg_);
  c->update.url = srv.base() + "/rel/";
  cfg_ = c;
  auto opt = Opt();
  opt.client = Client{.ca_file = certs.ca, .timeout = seconds(20)};
  Updater u(opt);
  // Sized before the threads start, so each caller writes its own element and none of them moves.
  // An element still empty after the joins means that a call gave no answer.
  std::vector<std::optional<update::Status>> got(3);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { got[0] = u.CheckNow({}, false); });
  ASSERT_TRUE(testkit::WaitFor([&] { return entered.load(); }, seconds(30)));
  // i is captured by value because the loop changes it while the threads run.
  for (size_t i = 1; i < got.size(); ++i) callers.emplace_back([&, i] { got[i] = u.CheckNow({}, false); });
  // The result is kept and tested only after the joins, because leaving the test with joinable
  // threads would end the process through std::terminate.
  const bool waited = testkit::WaitFor([&] { return u.checks_waiting() == 2; }, seconds(10));
  // Must come before the joins, since the callers are waiting for the server's answer.
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_TRUE(waited) << "the later checks did not wait for the first";
  EXPECT_EQ(srv.requests().size(), 1u);
  for (const auto& st : got) {
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->latest);
    EXPECT_EQ(st->latest->version, "0.9.4");
  }
}

}  // namespace
}  // namespace kelbo::update
