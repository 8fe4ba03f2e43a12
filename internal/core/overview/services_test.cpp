/*
 * Tests each stage of the service rows alone and then joined. The parser, the time conversion and
 * the row builder get fixed text, times and maps, so their tables need no systemd. The query and
 * the cache run against a shell script that stands in for systemctl, placed on PATH by the
 * fixture. That script logs its arguments on each run, which lets the tests check both the command
 * line and how often it was started.
 */
#include "overview/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testkit/testkit.h"

namespace kelbo::overview {
namespace {

TEST(ParseSystemdShow, Table) {
  struct Row {
    std::string name;
    std::string out;
    UnitProps want;
  };
  const std::vector<Row> rows = {
      {"empty", "", {}},
      {"two blocks, last without a trailing empty line",
       "Id=a.service\nLoadState=loaded\nActiveState=active\n\nId=b.service\nLoadState=not-found\n",
       {{"a.service", {{"Id", "a.service"}, {"LoadState", "loaded"}, {"ActiveState", "active"}}},
        {"b.service", {{"Id", "b.service"}, {"LoadState", "not-found"}}}}},
      {"split at the first equals sign, lines without one ignored",
       "Id=c.service\nnoise\nDescription=a=b\n\n",
       {{"c.service", {{"Id", "c.service"}, {"Description", "a=b"}}}}},
      {"a block without Id is dropped; runs of empty lines", "\n\nLoadState=loaded\n\n\nId=d\nSubState=\n\n",
       {{"d", {{"Id", "d"}, {"SubState", ""}}}}},
      {"carriage returns", "Id=e\r\nActiveState=failed\r\n", {{"e", {{"Id", "e"}, {"ActiveState", "failed"}}}}},
  };
  // The maps are compared whole, so an extra unit or property fails a row just as a missing one
  // does.
  for (const Row& r : rows) EXPECT_EQ(ParseSystemdShow(r.out), r.want) << r.name;
}

TEST(MonoToTime, Table) {
  const timex::Time now = timex::Time::FromUnix(1'800'000'000);
  struct Row {
    std::string text, uptime;
    int64_t want;  // Unix seconds; 0 for the zero time
  };
  // In the third row 1800000000 - 10.9 + 0.4 is 1799999989.5, and llround takes the half up to
  // 1799999990, which is 10 s before now. The rows that want 0 cover a zero timestamp and text
  // that is no positive number in either input.
  const std::vector<Row> rows = {
      {"1000000", "100.00 350.00\n", 1'800'000'000 - 100 + 1},  // 1 s after boot
      {"99600000", "100.00 1.0\n", 1'800'000'000 - 0},          // 99.6 s rounds to the second
      {"400000", "10.9", 1'800'000'000 - 10},                   // 0.4 + 0.1 remainder: rounded up
      {"0", "100.00 1.0\n", 0},
      {"", "100.00 1.0\n", 0},
      {"-5", "100.00 1.0\n", 0},
      {"12a", "100.00 1.0\n", 0},
      {"1000000", "", 0},
      {"1000000", "abc 1.0", 0},
      {"99999999999999999999", "100.00", 0},
  };
  for (const Row& r : rows) {
    timex::Time t = MonoToTimeAt(r.text, now, r.uptime);
    if (r.want == 0) {
      EXPECT_TRUE(t.IsZero()) << r.text << " / " << r.uptime;
    } else {
      EXPECT_EQ(t.Unix(), r.want) << r.text << " / " << r.uptime;
    }
  }
  // Goes through the real /proc/uptime, but the text is refused at its first character.
  EXPECT_TRUE(MonoToTime("x").IsZero());
  // The real clock: a time after boot lies before now.
  const timex::Time t = MonoToTime("1");
  // One microsecond after boot is in effect the boot time itself, so the result is set and not
  // later than now.
  ASSERT_FALSE(t.IsZero());
  EXPECT_LE(t.Unix(), timex::Time::Now().Unix());
}

// Takes the map by value and returns it with one unit added, so calls can be nested to describe
// several units.
UnitProps Unit(UnitProps props, const std::string& id, const std::string& load, const std::string& active,
               const std::string& sub = "") {
  // The timestamp "0" converts to the zero time, so no row built from these units depends on the
  // clock.
  props[id] = {{"Id", id}, {"LoadState", load}, {"ActiveState", active}, {"SubState", sub},
               {"ActiveEnterTimestampMonotonic", "0"}};
  return props;
}
// kelbo.service run by systemd with main process 42 (the tests' daemon).
UnitProps Self(UnitProps props = {}, const std::string& main_pid = "42", const std::string& active = "active") {
  props = Unit(std::move(props), "kelbo.service", "loaded", active, "running");
  // Set after Unit, which writes the unit's whole property map and would drop a main PID stored
  // earlier.
  props["kelbo.service"]["MainPID"] = main_pid;
  return props;
}

// The rows as "name|unit|state|sub|note".
std::vector<std::string> Texts(const std::vector<ServiceInfo>& rows) {
  // The bars keep empty fields visible: a process without a unit reads "nginx||active||" and then
  // its note. The since time is not part of the text.
  std::vector<std::string> out;
  for (const ServiceInfo& r : rows) out.push_back(r.name + "|" + r.unit + "|" + r.state + "|" + r.sub + "|" + r.note);
  return out;
}

TEST(BuildServices, Table) {
  // BuildServices writes kVersion into this note, so both expected texts have to change together
  // with the version.
  const std::string self = "kelbo|kelbo.service|active|running|verzija 0.9.3, PID 42";
  const std::string bare = "kelbo||active|running|verzija 0.9.3, PID 42, pokrenut van systemd-a";
  const std::string no_update =
      "kelbo ažuriranje|kelbo-update.service|not-found||jedinica nije instalirana: ažuriranje iz interfejsa ne radi "
      "(pokreni install.sh iz nove verzije)";
  struct Row {
    std::string name;
    std::vector<std::string> running;
    std::optional<UnitProps> props;
    std::vector<std::string> want;
  };
  // Most rows end in no_update because systemd answered but the update unit is not among its
  // units. Only the nullopt row lacks it, as no answer means no update row. In the apache row
  // httpd.service is "not-found" and skipped, so apache2.service supplies the unit, the state and
  // the journal hint.
  const std::vector<Row> rows = {
      {"systemctl missing: own row without a unit and running processes", {"nginx", "litespeed"}, std::nullopt,
       {bare, "nginx||active||proces radi (bez systemd jedinice)",
        "LiteSpeed||active||proces radi (bez systemd jedinice)"}},
      {"apache installed, inactive and not running: no row", {},
       Self(Unit({}, "httpd.service", "loaded", "inactive", "dead")), {self, no_update}},
      {"inactive but running: a row", {"apache"}, Self(Unit({}, "httpd.service", "loaded", "inactive", "dead")),
       {self, "Apache|httpd.service|inactive|dead|", no_update}},
      {"first loaded unit wins; failed gives the journal hint", {},
       Self(Unit(Unit({}, "httpd.service", "not-found", "inactive"), "apache2.service", "loaded", "failed", "failed")),
       {self, "Apache|apache2.service|failed|failed|web server ne radi: journalctl -u apache2.service", no_update}},
      {"nginx running without a loaded unit", {"nginx"}, Self(Unit({}, "nginx.service", "not-found", "inactive")),
       {self, "nginx||active||proces radi (bez systemd jedinice)", no_update}},
      {"litespeed's later unit", {"litespeed"}, Self(Unit({}, "lshttpd.service", "loaded", "active", "running")),
       {self, "LiteSpeed|lshttpd.service|active|running|", no_update}},
      {"update unit inactive", {}, Self(Unit({}, "kelbo-update.service", "loaded", "inactive", "dead")),
       {self, "kelbo ažuriranje|kelbo-update.service|inactive|dead|pokreće se samo za ažuriranje"}},
      {"update unit activating", {}, Self(Unit({}, "kelbo-update.service", "loaded", "activating", "start")),
       {self, "kelbo ažuriranje|kelbo-update.service|activating|start|ažuriranje je u toku"}},
      {"update unit failed", {}, Self(Unit({}, "kelbo-update.service", "loaded", "failed", "failed")),
       {self,
        "kelbo ažuriranje|kelbo-update.service|failed|failed|poslednje ažuriranje nije uspelo: journalctl -u "
        "kelbo-update.service"}},
      {"update unit in another state: no note", {}, Self(Unit({}, "kelbo-update.service", "loaded", "active", "exited")),
       {self, "kelbo ažuriranje|kelbo-update.service|active|exited|"}},
      {"a daemon started in a terminal beside an inactive kelbo.service", {}, Self({}, "0", "inactive"),
       {bare, no_update}},
      {"kelbo.service runs, but another process: this one is not it", {}, Self({}, "4242"), {bare, no_update}},
  };
  const timex::Time started = timex::Time::FromUnix(1'700'000'000);
  for (const Row& r : rows) {
    // The pid 42 matches the default main PID in Self, so a row gets the unit name unless it
    // passes another PID or state.
    std::vector<ServiceInfo> got = BuildServices(started, 42, r.running, r.props);
    EXPECT_EQ(Texts(got), r.want) << r.name;
    // The daemon's own row is pushed first in all cases, with or without an answer from systemd,
    // and carries the start time given.
    EXPECT_EQ(got.front().since, started) << r.name;
  }
}

// A fake systemctl first on PATH, written by the test; it counts its runs.
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    // The directory goes in front so that its systemctl wins, and the old path stays behind it
    // because the script needs cat.
    setenv("PATH", (tmp_.path() + ":" + old_path_).c_str(), 1);
  }
  // PATH belongs to the whole process, so later tests would look for programs in the removed
  // directory if it were not put back.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The script prints `out`, exits with `status` and appends its arguments
  // to the runs file.
  void Script(const std::string& out, int status = 0) {
    const std::string script = tmp_.Path("systemctl");
    // The output travels through a file, so its newlines and other characters need no shell
    // quoting.
    std::ofstream(tmp_.Path("out.txt")) << out;
    // The stream is a temporary and closes at the end of the statement; Linux refuses to execute a
    // file that is still open for writing. The script appends to the runs file, so runs add up
    // across several Script calls in one test.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << tmp_.Path("runs") << "\ncat " << tmp_.Path("out.txt")
                          << "\nexit " << status << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // One line for each run, holding its arguments. Before the first run the file does not exist and
  // the list is empty.
  std::vector<std::string> Runs() {
    std::ifstream f(tmp_.Path("runs"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  testkit::TempDir tmp_{"kelbo-systemctl"};
  std::string old_path_;
};

TEST_F(FakeSystemctl, QueryArgumentsAndFailures) {
  Script("Id=nginx.service\nLoadState=loaded\nActiveState=active\n");
  std::optional<UnitProps> got = SystemdUnits({"nginx.service", "x.service"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["nginx.service"]["ActiveState"], "active");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"show -p Id -p LoadState -p ActiveState -p SubState -p "
                                              "ActiveEnterTimestampMonotonic -p MainPID nginx.service x.service"}));
  // The output would parse, so only the exit status can make this query give nothing.
  Script("Id=nginx.service\n", 1);
  EXPECT_FALSE(SystemdUnits({"nginx.service"}).has_value()) << "a failing systemctl gives nothing";
  ::unlink(tmp_.Path("systemctl").c_str());
  // Removing the script is not enough: with the old path still in place a real systemctl on the
  // machine could answer.
  setenv("PATH", tmp_.path().c_str(), 1);
  EXPECT_FALSE(SystemdUnits({"nginx.service"}).has_value()) << "no systemctl at all";
}

TEST_F(FakeSystemctl, CacheKeepsRowsForEightSeconds) {
  Script("Id=nginx.service\nLoadState=loaded\nActiveState=failed\nSubState=failed\n\n"
         "Id=kelbo-update.service\nLoadState=loaded\nActiveState=inactive\n");
  ServiceCache cache;
  const timex::Time started = timex::Time::Now();
  std::vector<ServiceInfo> first = cache.Services(started, {});
  // The three rows are the daemon, nginx and the update unit. Apache and LiteSpeed have neither a
  // loaded unit nor a running process here.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].unit, "nginx.service");
  EXPECT_EQ(first[1].state, "failed");
  // Within 8 s neither a changed systemd nor another running list is seen.
  Script("Id=nginx.service\nLoadState=loaded\nActiveState=active\n");
  // A fresh query would turn nginx active and add a row for the running apache, so equal texts
  // show that the stored rows came back.
  std::vector<ServiceInfo> second = cache.Services(started, {"apache"});
  EXPECT_EQ(Texts(second), Texts(first));
  // Counts the script's runs directly, which also rules out a query whose result was thrown away.
  EXPECT_EQ(Runs().size(), 1u);
  const std::string args = Runs().front();
  // The web server units follow in the table's order, which is also the order in which
  // BuildServices prefers them.
  EXPECT_TRUE(args.ends_with(
      "kelbo-update.service httpd.service apache2.service nginx.service lsws.service lshttpd.service "
      "litespeed.service"))
      << args;
}

}  // namespace
}  // namespace kelbo::overview
