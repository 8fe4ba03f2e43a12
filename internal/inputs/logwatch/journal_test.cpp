#include "logwatch/journal.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "config/decode.h"
#include "defconf/defconf.h"
#include "msg/msg.h"
#include "logwatch/logwatch.h"
#include "logwatch/watchers.h"
#include "testkit/journald.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

namespace kelbo::logwatch {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChild = "KELBO_JOURNAL_NS_CHILD";

class Recorder : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::vector<report::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<report::Event> events_;
};

// The shipped configuration, its log rules all on.
config::Config Shipped() {
  config::Config c = config::Default();
  EXPECT_TRUE(config::DecodeStrict(defconf::Text(), c).has_value());
  for (config::LogRule& r : c.log_rules) r.enabled = true;
  c.allow_files.clear();
  c.proxy_files.clear();
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

const config::LogRule* Named(const config::Config& c, const std::string& name) {
  for (const config::LogRule& r : c.log_rules) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The shipped syslog rules match their program's lines as rsyslog writes
// them (traditional and RFC 3339 time) and as the journal's entries are
// rebuilt, but not the same text inside another program's line, where any
// local user can put it.
TEST(ShippedRules, TiedToTheProgramField) {
  const config::Config c = Shipped();
  struct Row {
    std::string rule, line;
    bool match;
  };
  const std::string ssh = "sshd[4242]: Failed password for root from 203.0.113.5 port 5221 ssh2";
  const std::string imap =
      "dovecot: imap-login: Disconnected (auth failed, 3 attempts in 9 secs): user=<a>, method=PLAIN, "
      "rip=203.0.113.6, lip=192.0.2.1";
  const std::string ftp = "pure-ftpd: (?@203.0.113.7) [WARNING] Authentication failed for user [a]";
  const std::vector<Row> rows = {
      {"ssh", "Dec 18 01:52:10 web1 " + ssh, true},
      {"ssh", "Dec  8 01:52:10 web1 " + ssh, true},
      {"ssh", "2026-12-18T01:52:10.123456+00:00 web1 " + ssh, true},
      {"ssh", SyslogLine(1797558730000000, "web1", "sshd", "4242",
                         "Failed password for root from 203.0.113.5 port 5221 ssh2"),
       true},
      {"ssh", "Dec 18 01:52:10 web1 php: " + ssh, false},
      {"ssh", "Dec 18 01:52:10 web1 cron[1]: x " + ssh, false},
      {"imap_pop3", "Dec 18 01:52:10 web1 " + imap, true},
      {"imap_pop3", SyslogLine(1797558730000000, "web1", "dovecot", "", imap.substr(9)), true},
      {"imap_pop3", "Dec 18 01:52:10 web1 logger: " + imap, false},
      {"ftp", "Dec 18 01:52:10 web1 " + ftp, true},
      {"ftp", "Dec 18 01:52:10 web1 pure-ftpd[77]: " + ftp.substr(11), true},
      {"ftp", "Dec 18 01:52:10 web1 httpd: GET /?x=" + ftp, false},
  };
  for (const Row& r : rows) {
    const config::LogRule* cfg = Named(c, r.rule);
    ASSERT_NE(cfg, nullptr) << r.rule;
    Rule rule(*cfg, 100, nullptr);
    EXPECT_EQ(rule.Test(r.line).matched, r.match) << r.rule << ": " << r.line;
  }
}

// A journal entry as its syslog line: pid only when there is one, control
// bytes of the message escaped as rsyslog does, so no entry makes two lines.
TEST(SyslogLine, AsTheSyslogFileHoldsIt) {
  const std::string line = SyslogLine(0, "h", "sshd", "1", "a\nb\tc\x7f");
  EXPECT_TRUE(line.ends_with(" h sshd[1]: a#012b#011c#177")) << line;
  EXPECT_TRUE(SyslogLine(0, "h", "dovecot", "", "m").ends_with(" h dovecot: m"));
  EXPECT_EQ(line.size(), std::string("Jan  1 00:00:00").size() + line.substr(15).size());
}

// Where a source comes from: the journal only for syslog files while
// journald runs (or when asked), a service's own file never.
TEST(SourceOf, ByFileAndSetting) {
  struct Row {
    std::string file, source;
    bool journald;
    Source want;
  };
  const std::vector<Row> rows = {
      {"/var/log/secure", "auto", true, Source::kJournal},
      {"/var/log/auth.log", "auto", true, Source::kJournal},
      {"/var/log/secure", "auto", false, Source::kSyslogFile},
      {"/var/log/secure", "file", true, Source::kSyslogFile},
      {"/var/log/exim_mainlog", "auto", true, Source::kServiceFile},
      {"/var/log/exim_mainlog", "file", false, Source::kServiceFile},
      {"/var/log/exim_mainlog", "journal", false, Source::kJournal},
      {"/var/log/secure.1", "auto", true, Source::kServiceFile},
  };
  for (const Row& r : rows) {
    config::LogRule rule;
    rule.file = r.file;
    rule.source = r.source;
    EXPECT_EQ(SourceOf(rule, r.journald), r.want) << r.file << " " << r.source << " " << r.journald;
  }
}

config::LogRule TestRule(const std::string& file);

// Each watcher says what is wrong with its source before it runs: a syslog
// file read as it is, the journal by name where no journald writes.
TEST(Group, WarnsOfItsSource) {
  config::LogRule secure = TestRule("/var/log/secure");
  config::LogRule named = TestRule("/var/log/exim_mainlog");
  named.name = "named";
  named.source = "journal";
  config::Config c;
  c.log_rules = {secure, named};
  testkit::CapturedLog log;
  std::vector<std::unique_ptr<Watcher>> ws = Group(Compile(c), c, nullptr, &log.logger(), false);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->From, Source::kSyslogFile);
  EXPECT_EQ(ws[0]->Warning(), msg::F(msg::kLogSvakiKorisnikMozeUpisati, "/var/log/secure"));
  EXPECT_EQ(ws[1]->From, Source::kJournal);
  EXPECT_EQ(ws[1]->Warning(), msg::F(msg::kLogJournalNijeDostupan, "/var/log/exim_mainlog", msg::kJournaldNeRadi));
  EXPECT_EQ(log.Lines().size(), 2u) << log.Text();
  ws = Group(Compile(c), c, nullptr, nullptr, true);
  EXPECT_EQ(ws[0]->From, Source::kJournal);
  EXPECT_EQ(ws[0]->Warning(), "");
  EXPECT_EQ(ws[1]->Warning(), "");
}

config::LogRule TestRule(const std::string& file) {
  config::LogRule r;
  r.name = "own";
  r.file = file;
  r.pattern = R"(FAIL (?P<ip>\S+))";
  r.Re = std::make_shared<const RE2>(r.pattern);
  r.limit = 1;
  r.window = 10min;
  r.action = "block";
  r.duration = 1h;
  return r;
}

// A service's own file that others may write is not read, with one warning
// in the log and in the status; once only its owner can write it, what is
// written from then on is read.
TEST(Watchers, ServiceFileOthersMayWriteIsNotRead) {
  testkit::TempDir dir("kelbo-journal");
  const std::string f = dir.Path("mainlog");
  std::ofstream(f) << "";
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  testkit::CapturedLog log;
  auto rep = std::make_shared<Recorder>();
  Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 20ms});
  config::Config c;
  c.log_rules = {TestRule(f)};
  ASSERT_TRUE(ws.Start(c).has_value());
  ASSERT_TRUE(log.WaitForLines("ne čitam", 1)) << log.Text();
  std::ofstream(f, std::ios::app) << "FAIL 192.0.2.1\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return !ws.Status()->at(0).warning.empty(); }));
  EXPECT_EQ(ws.Status()->at(0).warning, msg::F(msg::kLogDrugiMoguDaMenjaju, f));
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 1)) << log.Text();
  std::ofstream(f, std::ios::app) << "FAIL 192.0.2.2\nFAIL 192.0.2.2\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return ws.Status()->at(0).matches == 2; })) << ws.Status()->at(0).matches;
  EXPECT_EQ(ws.Status()->at(0).warning, "");
  ASSERT_EQ(rep->Events().size(), 1u);
  EXPECT_EQ(rep->Events()[0].addr.String(), "192.0.2.2");
  EXPECT_EQ(log.Count("ne čitam"), 1u) << log.Text();

  // Its directory open to others is refused alike.
  ws.Stop();
  dir.Chmod(0777);
  ASSERT_TRUE(ws.Start(c).has_value());
  ASSERT_TRUE(testkit::WaitFor([&] { return !ws.Status()->at(0).warning.empty(); }));
  dir.Chmod(0700);
  ws.Stop();
}

// On the real journald: seven failed SSH passwords sent by an unprivileged
// user through /dev/log land in /var/log/secure as sshd's, but the rule
// reads the journal and counts none; the same seven from root fire for
// their address. Without journald the same file is read as it is, with the
// warning that any user can write it.
TEST(Watchers, JournalBelievesOnlyRoot) {
  if (std::getenv(kChild) == nullptr) {
    if (!testkit::CanRunJournald()) GTEST_SKIP() << "needs root, unshare, logger, setpriv and systemd-journald";
    const testkit::Rerun run = testkit::RerunInNamespaces(kChild, {"-m"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  ASSERT_TRUE(testkit::PrivateRunAndLog());
  testkit::TempDir dir("kelbo-journal");
  config::Config c = Shipped();
  const config::LogRule* ssh = Named(c, "ssh");
  ASSERT_NE(ssh, nullptr);
  ASSERT_EQ(ssh->file, testkit::kSecure);
  c.log_rules = {*ssh};
  std::ofstream(testkit::kSecure) << "";
  const std::string forged = "Failed password for root from 203.0.113.5 port 5221 ssh2";
  const std::string real = "Failed password for root from 203.0.113.9 port 5221 ssh2";

  {
    // No journald: the file, read as it is, and the warning.
    testkit::CapturedLog log;
    auto rep = std::make_shared<Recorder>();
    Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 20ms});
    ASSERT_TRUE(ws.Start(c).has_value());
    EXPECT_EQ(ws.Status()->at(0).source, "file");
    EXPECT_EQ(ws.Status()->at(0).warning, msg::F(msg::kLogSvakiKorisnikMozeUpisati, testkit::kSecure));
    EXPECT_EQ(log.Count("svaki lokalni korisnik"), 1u) << log.Text();
  }

  testkit::Journald jd(dir.path());
  ASSERT_TRUE(jd.Start());
  ASSERT_TRUE(testkit::WaitFor([] { return JournaldRuns(); }));
  testkit::CapturedLog log;
  auto rep = std::make_shared<Recorder>();
  Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 20ms});
  ASSERT_TRUE(ws.Start(c).has_value());
  ASSERT_EQ(ws.Status()->at(0).source, "journal");
  EXPECT_EQ(ws.Status()->at(0).warning, "");

  ASSERT_TRUE(testkit::Journald::Log(54321, "sshd[4242]", forged, 7));
  ASSERT_TRUE(testkit::WaitFor([] { return testkit::Journald::SecureLines() >= 7; }));
  ASSERT_TRUE(testkit::Journald::Log(0, "sshd[4243]", real, 7));
  ASSERT_TRUE(testkit::WaitFor([&] { return ws.Status()->at(0).matches >= 7; })) << ws.Status()->at(0).matches;
  ASSERT_TRUE(testkit::WaitFor([] { return testkit::Journald::SecureLines() >= 14; }));

  // What the file holds: the forged lines look like sshd's.
  std::ifstream in(testkit::kSecure);
  std::string first;
  std::getline(in, first);
  Rule probe(*ssh, 100, nullptr);
  EXPECT_TRUE(probe.Test(first).matched) << first;
  EXPECT_NE(first.find("203.0.113.5"), std::string::npos) << first;

  EXPECT_EQ(ws.Status()->at(0).matches, 7u);
  const std::vector<report::Event> evs = rep->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].addr.String(), "203.0.113.9");
  EXPECT_EQ(evs[0].rule, "ssh");

  // A reload goes on after the last entry read: nothing counted twice.
  ws.Reload(c);
  ASSERT_TRUE(testkit::Journald::Log(0, "sshd[4244]", real, 1));
  ASSERT_TRUE(testkit::WaitFor([&] { return ws.Status()->at(0).matches >= 8; })) << ws.Status()->at(0).matches;
  EXPECT_EQ(ws.Status()->at(0).matches, 8u);
  ws.Stop();
}

}  // namespace
}  // namespace kelbo::logwatch
