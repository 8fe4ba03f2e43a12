// The statistics report: its rows over a real day-statistics store, its
// text form, and the whole road through the real daemon and client: the
// refill at start, the event hook, the file at shutdown, and a damaged file.
#include "daystats/report.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "client.h"
#include "daystats/store.h"
#include "daystats/testutil.h"
#include "jsonw/encode.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

// Checks the day statistics at three depths. The in-process tests feed a store on a fixed clock,
// build the report from it and compare rows, labels and JSON, while the printing tests hand fixed
// JSON text to the client's printer and compare its output. The daemon tests spawn the built
// program with a config in a temporary directory, wait on its log, query it through the command
// line and look at the files left after it stops. Those run on the real clock, so their event
// times are computed back from now, and they depend on order: events file first, then start,
// queries, stop, and only then stats.json.
extern char** environ;

namespace kelbo::daystats {
namespace {

using namespace std::chrono_literals;
using daystats::testutil::T;
namespace json = boost::json;

class StatsReportTest : public ::testing::Test {
 protected:
  // The fixed instant makes the windows below exact: with UTC days, today is 2026-12-15, the 24
  // hourly slots run from 2026-12-14T11 to 2026-12-15T10, and the 30 days start at 2026-11-16 (15
  // days of November plus 15 of December).
  StatsReportTest() : zone_("UTC"), clock_(T("2026-12-15T10:30:00Z")) {}
  // The store works on this fixture's directory and clock. A test holds it in a local variable, so
  // it is gone before either of them is destroyed.
  std::unique_ptr<daystats::Store> Open() { return daystats::Store::Open(dir_.path() + "/stats.json", clock_.Fn()); }

  daystats::testutil::ScopedZone zone_;
  testkit::TempDir dir_{"kelbo-stats"};
  daystats::testutil::TestClock clock_;
};

// Joins the keys in row order, so a single string comparison checks which rows are present and how
// they are ordered.
std::string Keys(const std::vector<StatRow>& rows) {
  std::string out;
  for (const StatRow& r : rows) out += (out.empty() ? "" : ",") + r.key;
  return out;
}

TEST_F(StatsReportTest, AnEmptyStoreGivesTheNineRowsOfZeros) {
  auto s = Open();
  const StatsData r = StatsReport(*s);
  EXPECT_EQ(Keys(r.main), "block,grey,log,manual,shared,passed,waf_blocked,waf_detected,exempt");
  for (const StatRow& row : r.main) {
    // The five values follow the periods in the JSON below: 24 h, today, yesterday, 7 days, 30
    // days. Later tests index by this order, so values[1] is today and values[4] the 30 days.
    EXPECT_EQ(row.values, (std::vector<uint64_t>{0, 0, 0, 0, 0})) << row.key;
    EXPECT_EQ(row.prev, (std::vector<uint64_t>{0, 0, 0})) << row.key;
  }
  Result<std::string> text = jsonw::Encode(r);
  ASSERT_TRUE(text.has_value());
  const std::string& j = *text;
  // Compared as raw text rather than parsed, because the order of the members and the left-out
  // hint are part of what is checked.
  EXPECT_TRUE(j.starts_with(
      R"({"periods":["24 h","Danas","Juče","7 dana","30 dana"],"main":[{"key":"block","label":"Blokirane adrese",)"
      R"("hint":"automatske blokade u firewall-u","values":[0,0,0,0,0],"prev":[0,0,0]},)"))
      << j;
  EXPECT_NE(j.find(R"({"key":"manual","label":"Ručne blokade","values":[0,0,0,0,0],"prev":[0,0,0]})"),
            std::string::npos)
      << "no hint, no key";
  EXPECT_NE(j.find(R"(],"by_source":null,"rules":null,"covered":[false,false,false],"series":["Blokirano",)"
                   R"("Greylist","Samo zabeleženo","WAF blokirao","WAF bi blokirao"],"hourly":[{"day":"2026-12-14T11",)"
                   R"("values":[0,0,0,0,0]},)"),
            std::string::npos)
      << j;
  EXPECT_EQ(r.hourly.size(), 24u);
  ASSERT_EQ(r.daily.size(), 30u);
  EXPECT_EQ(r.daily.front().day, "2026-11-16");
  EXPECT_EQ(r.daily.back().day, "2026-12-15");

  // The same JSON goes on to the client's printer: null sections and a missing first day must
  // leave no heading and no closing line behind.
  std::string out;
  ASSERT_TRUE(cli::PrintStatsReply(&out, j, {}, clock_.Now()).has_value());
  EXPECT_EQ(out.find("PO VRSTI"), std::string::npos) << out;
  EXPECT_EQ(out.find("NAJČEŠĆA PRAVILA"), std::string::npos) << out;
  EXPECT_EQ(out.find("Statistika od"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("UKUPNO    ")) << out;
}

// The manual row counts blocks: a manual grey is neither a manual block
// nor an automatic grey.
TEST_F(StatsReportTest, AManualGreyIsNoManualBlock) {
  auto s = Open();
  const timex::Time now = clock_.Now();
  s->Event(now, "block", "manual", "ručno");
  s->Event(now, "grey", "manual", "ručno");
  s->Event(now, "grey", "manual", "ručno");
  const StatsData r = StatsReport(*s);
  std::map<std::string, uint64_t> today;
  // Index 1 is today's column, where the three events just added fall.
  for (const StatRow& row : r.main) today[row.key] = row.values[1];
  EXPECT_EQ(today["manual"], 1u);
  EXPECT_EQ(today["block"], 0u);
  EXPECT_EQ(today["grey"], 0u);
}

// Walks a mix of events through the report. The block, grey and manual rows overlap in their
// sources, so the expected numbers show which events each row leaves out.
TEST_F(StatsReportTest, RowsSourcesAndRules) {
  auto s = Open();
  const timex::Time now = clock_.Now();
  for (int i = 0; i < 3; ++i) s->Event(now, "block", "http", "wp_login");
  s->Event(now, "block", "manual", "ručno");
  // With the line above, the manual counter stands at 1 + 4 = 5 against 3 + 1 = 4 blocks in total.
  // In uint64_t, 4 - 5 would wrap to 18446744073709551615, so the automatic row has to stop at 0.
  s->AddAt(now, "s:manual:block", 4);  // more manual blocks than blocks: 0, no wrap-around
  s->Event(now, "grey", "shared", "node1/ssh");
  // Exactly 24 hours back is 2026-12-14T10:30, in hour slot 10, while the 24 h window opens at
  // slot 11. The event therefore counts for yesterday, 7 days and 30 days but not for 24 h, which
  // gives the 0,0,1,1,1 expected of the log row.
  s->Event(now.Add(-24h), "log:block", "net", "net_scan");
  // This event brings in the tenth row, "healed", which the empty store's report does not have.
  s->Event(now, "vraćeno", "system", "firewall");
  s->Event(now, "prošao proveru", "challenge", "captcha");
  s->Event(now, "passed", "challenge", "captcha");  // the code, as the engine writes it now
  s->Add("waf:blocked", 7);
  const StatsData r = StatsReport(*s);

  EXPECT_EQ(Keys(r.main), "block,grey,log,manual,shared,passed,waf_blocked,waf_detected,exempt,healed");
  // Looks a row up by key and returns a copy. A missing key is recorded with ADD_FAILURE, because
  // the fatal ASSERT macros return without a value and cannot be used in a lambda that returns a
  // row.
  auto row = [&](std::string_view key) {
    for (const StatRow& x : r.main) {
      if (x.key == key) return x;
    }
    ADD_FAILURE() << key;
    return StatRow{};
  };
  EXPECT_EQ(row("block").values, (std::vector<uint64_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(row("grey").values, (std::vector<uint64_t>{0, 0, 0, 0, 0})) << "shared greys are not automatic";
  EXPECT_EQ(row("manual").values, (std::vector<uint64_t>{5, 5, 0, 5, 5}));
  EXPECT_EQ(row("shared").values, (std::vector<uint64_t>{1, 1, 0, 1, 1}));
  EXPECT_EQ(row("log").values, (std::vector<uint64_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(row("passed").values[1], 2u) << "the older word and the code count together";
  EXPECT_EQ(row("waf_blocked").values[1], 7u);
  EXPECT_EQ(row("healed").label, "Firewall tabela vraćena");

  ASSERT_TRUE(r.by_source.has_value());
  // The system and challenge events above give no source row of their own.
  EXPECT_EQ(Keys(*r.by_source), "http,net,manual,shared");
  EXPECT_EQ(r.by_source->front().label, "Sajtovi (HTTP pravila)");
  EXPECT_EQ(r.by_source->front().values[1], 3u);
  EXPECT_TRUE(r.by_source->front().hint.empty());
  ASSERT_TRUE(r.rules.has_value());
  // wp_login leads with 3 hits. The other three have one each and stand in byte order of their
  // keys. The firewall and captcha rules are not listed.
  EXPECT_EQ(Keys(*r.rules), "wp_login,net_scan,node1/ssh,ručno");
  EXPECT_EQ(r.rules->front().label, "Pogađanje lozinke na WordPress prijavi");
  EXPECT_EQ((*r.rules)[2].label, "SSH (server node1)");
  // The day of the oldest event, the log:block of 24 hours before the clock.
  EXPECT_EQ(r.since, "2026-12-14");
  // The columns follow "series": blocked, grey, only logged, WAF blocked, WAF would block. Today
  // has just the 7 WAF blocks, since the automatic block and grey counts are 0 and the logged
  // event belongs to yesterday.
  EXPECT_EQ(r.daily.back().values, (std::vector<uint64_t>{0, 0, 0, 7, 0}));
}

// Covers known rules, unknown ones that stay as they are, and names with a server in front. In
// "a/b/ftp" the outermost server ends up last: "b/ftp" gives "FTP (Pure-FTPd) (server b)", and "
// (server a)" follows it.
TEST(RuleLabel, Tables) {
  struct Row {
    std::string rule, label;
  };
  const Row rows[] = {
      {"web_login", "Pogađanje lozinke za kelbo"},
      {"http_flood", "Previše zahteva sa jedne adrese (zamena za mod_evasive)"},
      {"imap_pop3", "Prijem pošte (IMAP/POP3, Dovecot)"},
      {"ručno", "Ručno"},
      {"srv2.example.com/ssh", "SSH (server srv2.example.com)"},
      {"a/b/ftp", "FTP (Pure-FTPd) (server b) (server a)"},
      {"node/custom", "custom (server node)"},
      {"my_rule", "my_rule"},
  };
  for (const Row& r : rows) EXPECT_EQ(RuleLabel(r.rule), r.label) << r.rule;
}

// Labels pad by characters, numbers right-aligned in 8, sections only with
// rows.
TEST(PrintStats, AlignedSectionsAndTheFirstDay) {
  // The "passed" row needs the raw-string delimiter j, because its label ends in (captcha)
  // followed by a quote, and that pair would close a plain R"( literal in the middle of the text.
  const std::string data =
      R"({"periods":["24 h","Danas","Juče","7 dana","30 dana"],)"
      R"("main":[{"key":"block","label":"Blokirane adrese","values":[1,2,3,4,123456789],"prev":[0,0,0]},)"
      R"j({"key":"passed","label":"Prošli proveru (captcha)","values":[0,0,0,0,0],"prev":[0,0,0]}],)j"
      R"("by_source":[{"key":"log","label":"Ručno","values":[5,5,5,5,5],"prev":[0,0,0]}],"rules":null,)"
      R"("since":"2026-11-01","covered":[true,false,false],"series":[],"hourly":[],"daily":[]})";
  std::string out;
  ASSERT_TRUE(cli::PrintStatsReply(&out, data, {}, timex::Time()).has_value());
  // The label column here is 24 characters, the length of "Prošli proveru (captcha)", whose š
  // takes two bytes in UTF-8; padding by bytes would shift that row. Two spaces and a field of 8
  // follow for every number. The nine digits of 123456789 do not fit the field, and are printed
  // whole, one place further right, instead of being cut.
  EXPECT_EQ(out,
            "UKUPNO                        24 h     Danas      Juče    7 dana   30 dana\n"
            "Blokirane adrese                 1         2         3         4  123456789\n"
            "Prošli proveru (captcha)         0         0         0         0         0\n"
            "\n"
            "PO VRSTI                      24 h     Danas      Juče    7 dana   30 dana\n"
            "Ručno                            5         5         5         5         5\n"
            "\n"
            "Statistika od 2026-11-01.\n");
  std::string bad;
  // Valid JSON of the wrong shape: the call must fail and leave the output untouched, not half
  // written.
  EXPECT_FALSE(cli::PrintStatsReply(&bad, "[]", {}, timex::Time()).has_value());
  EXPECT_EQ(bad, "");
}

// A rule label comes from outside (a shared entry's "node/rule" from
// another server): its control characters are shown escaped, and the
// columns line up with what is shown.
TEST(PrintStats, RuleLabelsAreEscaped) {
  const std::string data =
      R"({"periods":["24 h","Danas","Juče","7 dana","30 dana"],"main":[],"by_source":[],)"
      R"("rules":[{"key":"rule:x","label":"node-with-long-name/\u001b[2J\nrule","values":[1,0,0,0,0],"prev":[0,0,0]}],)"
      R"("since":""})";
  std::string out;
  ASSERT_TRUE(cli::PrintStatsReply(&out, data, {}, timex::Time()).has_value());
  // The escaped label is 20 + 4 + 3 + 2 + 4 = 33 characters wide, against 29 before escaping, and
  // the header is padded to 33 as well. The empty main and by_source arrays print no heading, and
  // the empty "since" leaves only the blank line after the section.
  EXPECT_EQ(out,
            "NAJČEŠĆA PRAVILA                       24 h     Danas      Juče    7 dana   30 dana\n"
            "node-with-long-name/\\x1b[2J\\nrule         1         0         0         0         0\n"
            "\n");
}

// The daemon through the real binary.

pid_t StartDaemon(const std::string& conf, const std::string& log) {
  return testbin::SpawnDaemon({.conf = conf, .log = log});
}

int Stop(pid_t pid) { return testbin::StopDaemon(pid); }

// Fixture for tests that run the daemon as a process of its own. The config, state directory,
// sockets and log lie under one temporary directory, so a test can restart the daemon on the same
// files by calling Start again with the same config.
class StatsDaemonTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& event_log) {
    const std::string conf = dir_ + "/kelbo.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a daemon can read it. The tests write their events files in the same way.
    std::ofstream(conf) << "{\n"
                        << "  \"mode\": \"enforce\",\n"
                        << "  \"state_dir\": \"" << dir_ << "/state\",\n"
                        << "  \"event_log\": \"" << event_log << "\",\n"
                        << "  \"control_socket\": \"" << dir_ << "/control.sock\",\n"
                        << "  \"http_socket\": \"" << dir_ << "/http.sock\",\n"
                        << "  \"nginx_socket\": \"\",\n"
                        << "  \"access_logs\": {\"mode\": \"off\"},\n"
                        << "  \"web\": {\"listen\": \"\"},\n"
                        << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
    return conf;
  }
  // Started and answering its control socket.
  pid_t Start(const std::string& conf) {
    pid_t pid = StartDaemon(conf, log_);
    const bool up = testkit::WaitFor([&] { return testbin::Slurp(log_).find("kelbo radi") != std::string::npos; });
    // Not fatal, because a function that returns a value cannot use ASSERT; the caller still gets
    // the pid and can stop the process.
    EXPECT_TRUE(up) << testbin::Slurp(log_);
    return pid;
  }
  // Puts "-c conf" in front of the arguments, so the command finds the control socket of this
  // test's daemon.
  testbin::Outcome Kelbo(const std::string& conf, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", conf});
    return testbin::Kelbo(args);
  }
  // Polls, because the line is written by another process and may come after the daemon has
  // reported that it runs.
  bool Logged(const std::string& what) {
    return testkit::WaitFor([&] { return testbin::Slurp(log_).find(what) != std::string::npos; });
  }
  // Builds one line of the events file by plain concatenation. Nothing is escaped, so the
  // arguments must not contain quotes or backslashes.
  std::string LineOf(const std::string& time, const std::string& action, const std::string& source,
                     const std::string& rule) {
    return R"({"action":")" + action + R"(","count":1,"ip":"192.0.2.7","rule":")" + rule + R"(","source":")" + source +
           R"(","subject":"192.0.2.7","time":")" + time + "\"}\n";
  }

  // The order of these members matters: dir_ is initialised from tmp_, and log_ from dir_.
  testkit::TempDir tmp_{"kelbo-stats"};
  const std::string dir_ = tmp_.path();
  const std::string log_ = dir_ + "/daemon.log";
};

// A first start refills from the events file and its rotated copy; the
// engine's events count from then on; the file is written at shutdown and
// read at the next start, which does not refill again.
TEST_F(StatsDaemonTest, RefillCountAndKeep) {
  const std::string events = dir_ + "/events.log";
  const std::string yesterday = timex::FormatRFC3339UTC(timex::Time::Now().Add(-24h));
  const std::string earlier = timex::FormatRFC3339UTC(timex::Time::Now().Add(-72h));
  std::ofstream(events) << LineOf(yesterday, "block", "http", "wp_login") << LineOf(yesterday, "grey", "log", "ssh");
  // The second line is not JSON and must be skipped, so the count logged below is 3: two events
  // from the current file and one from the rotated copy.
  std::ofstream(events + ".1") << LineOf(earlier, "block", "http", "wp_login") << "nije json\n";
  const std::string conf = WriteConfig(events);
  pid_t pid = Start(conf);
  ASSERT_TRUE(Logged("msg=\"statistika popunjena iz events.log\" događaja=3")) << testbin::Slurp(log_);

  testbin::Outcome text = Kelbo(conf, {"stats"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("UKUPNO ")) << text.out;
  EXPECT_NE(text.out.find("\nSajtovi (HTTP pravila)     "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nPogađanje lozinke na WordPress prijavi  "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nStatistika od "), std::string::npos) << text.out;

  // A block from the command line counts as manual. It must appear in main[3] and leave the
  // automatic blocks in main[0] at the two from the events files.
  ASSERT_EQ(Kelbo(conf, {"block", "198.51.100.9", "1h"}).status, 0);
  testbin::Outcome raw = Kelbo(conf, {"stats", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_TRUE(raw.out.starts_with(R"({"periods":["24 h","Danas","Juče","7 dana","30 dana"],"main":[{)")) << raw.out;
  EXPECT_TRUE(raw.out.ends_with("}\n")) << "the daemon's data as it came";
  EXPECT_EQ(raw.out.find('\n'), raw.out.size() - 1);
  const json::object report = json::parse(raw.out).as_object();
  EXPECT_EQ(report.at("main").at(3).at("key"), "manual");
  EXPECT_EQ(report.at("main").at(3).at("values").at(1), 1);
  EXPECT_EQ(report.at("main").at(0).at("values").at(4), 2) << "two automatic blocks in 30 days";

  EXPECT_EQ(Stop(pid), 0);
  const std::string file = dir_ + "/state/stats.json";
  // The keyword struct is needed because the function stat, called below, has the same name as the
  // type.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Read after Stop, since the counters reach the file at shutdown. The manual block came through
  // the running engine, not the refill, so finding it here shows that live events are saved too.
  EXPECT_NE(testbin::Slurp(file).find("\"s:manual:block\":1"), std::string::npos) << testbin::Slurp(file);
  EXPECT_EQ(testbin::Slurp(file).find("backfill_pending"), std::string::npos);

  pid = Start(conf);
  testbin::Outcome again = Kelbo(conf, {"stats", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  const json::object kept = json::parse(again.out).as_object();
  EXPECT_EQ(kept.at("main").at(3).at("values").at(1), 1);
  // The events file is still in place, so a second refill would count its blocks again on top of
  // the saved ones.
  EXPECT_EQ(kept.at("main").at(0).at("values").at(4), 2) << "not refilled twice";
  EXPECT_EQ(Stop(pid), 0);
  // Relies on the second start beginning a fresh log: the first run's log did contain this line.
  EXPECT_EQ(testbin::Slurp(log_).find("statistika popunjena"), std::string::npos) << testbin::Slurp(log_);
}

// Without an events file the refill reads nothing, not even rotated names
// in the daemon's working directory, and ends at once.
TEST_F(StatsDaemonTest, NoEventsFileRefillsNothing) {
  const std::string conf = WriteConfig("");
  pid_t pid = Start(conf);
  ASSERT_TRUE(Logged("msg=\"statistika popunjena iz events.log\" događaja=0")) << testbin::Slurp(log_);
  EXPECT_EQ(Stop(pid), 0);
  // Comparing the whole file shows that no counter and no leftover marker was written.
  EXPECT_EQ(testbin::Slurp(dir_ + "/state/stats.json"), R"({"days":{},"hours":{}})");
}

// An empty state_dir keeps the statistics in memory, as an empty event_log
// keeps no events file: refilled from the events file at start, counted,
// and nothing written into the daemon's working directory.
TEST_F(StatsDaemonTest, EmptyStateDirKeepsTheStatisticsInMemory) {
  const std::string events = dir_ + "/events.log";
  std::ofstream(events) << LineOf(timex::FormatRFC3339UTC(timex::Time::Now().Add(-1h)), "block", "http", "wp_login");
  std::string conf = WriteConfig(events);
  std::string text = testbin::Slurp(conf);
  const std::string from = "\"state_dir\": \"" + dir_ + "/state\"";
  // Guards the replacement below: if WriteConfig spelled the member differently, find would return
  // npos and replace would throw.
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), "\"state_dir\": \"\"");
  std::ofstream(conf, std::ios::trunc) << text;
  const std::string work = dir_ + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  // Starts the daemon inside the empty directory, so a file opened by a relative path would land
  // there and be seen at the end. It bypasses Start, which takes no prefix, and the wait for the
  // refill line takes the place of Start's own wait.
  const pid_t pid = testbin::SpawnDaemon({.conf = conf, .log = log_, .prefix = {"env", "-C", work}});
  ASSERT_TRUE(Logged("msg=\"statistika popunjena iz events.log\" događaja=1")) << testbin::Slurp(log_);
  ASSERT_EQ(Kelbo(conf, {"block", "198.51.100.9", "1h"}).status, 0);
  testbin::Outcome raw = Kelbo(conf, {"stats", "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const json::object report = json::parse(raw.out).as_object();
  // Uses the 24 h column rather than today's: an event from one hour ago belongs to yesterday when
  // the test runs at half past midnight, but it is always within the last 24 hours.
  EXPECT_EQ(report.at("main").at(0).at("values").at(0), 1) << raw.out;
  EXPECT_EQ(report.at("main").at(3).at("values").at(0), 1) << raw.out;
  EXPECT_EQ(Stop(pid), 0) << testbin::Slurp(log_);
  // Checked after Stop, because shutdown is the moment when a statistics file would be written.
  EXPECT_TRUE(std::filesystem::is_empty(work)) << "written into the working directory";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/state"));
}

// A damaged stats.json: the daemon starts, reports zeros, does not refill
// (the file exists) and runs on. The store's own test opens every cut; a
// daemon's start costs more, so here the cuts are a spread of them.
TEST_F(StatsDaemonTest, EveryCutOfTheFileStillRuns) {
  const std::string events = dir_ + "/events.log";
  const std::string now = timex::FormatRFC3339UTC(timex::Time::Now().Add(-1h));
  std::ofstream(events) << LineOf(now, "block", "http", "wp_login") << LineOf(now, "izuzeto", "http", "")
                        << LineOf(now, "prošao proveru", "challenge", "captcha");
  const std::string conf = WriteConfig(events);
  pid_t pid = Start(conf);
  ASSERT_TRUE(Logged("događaja=3"));
  ASSERT_EQ(Stop(pid), 0);
  const std::string file = dir_ + "/state/stats.json";
  const std::string full = testbin::Slurp(file);
  // Over 50 bytes, the cuts below are all different and size - 2 cannot wrap. For 100 bytes they
  // are 0, 1, 2, 20, 33, 50, 66, 80, 98 and 99, each a proper prefix that lacks at least the last
  // byte.
  ASSERT_GT(full.size(), 50u);
  const size_t size = full.size();
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size / 5, size / 3, size / 2, size * 2 / 3, size * 4 / 5, size - 2,
                   size - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    // Cuts from the full text saved before the loop, since the daemon of the previous round has
    // written a stats.json of its own in the meantime.
    std::ofstream(file, std::ios::trunc) << full.substr(0, n);
    pid = Start(conf);
    testbin::Outcome o = Kelbo(conf, {"stats", "--json"});
    ASSERT_EQ(o.status, 0) << o.err << testbin::Slurp(log_);
    ASSERT_EQ(Stop(pid), 0) << testbin::Slurp(log_);
    // The cut file is kept whole aside, warned about, and refilled.
    EXPECT_NE(testbin::Slurp(log_).find("statistika nije učitana, krećem od nule"), std::string::npos)
        << testbin::Slurp(log_);
    std::vector<std::string> moved;
    for (const auto& f : std::filesystem::directory_iterator(dir_ + "/state")) {
      if (f.path().filename().string().rfind("stats.json.bad-", 0) == 0) moved.push_back(f.path().string());
    }
    ASSERT_EQ(moved.size(), 1u);
    // The file set aside must hold exactly the bytes that were cut, even when that is none at all.
    EXPECT_EQ(testbin::Slurp(moved[0]), full.substr(0, n));
    // Removed so that the next round again finds exactly one; otherwise the count above would grow
    // with each cut.
    std::filesystem::remove(moved[0]);
  }
}

}  // namespace
}  // namespace kelbo::daystats
