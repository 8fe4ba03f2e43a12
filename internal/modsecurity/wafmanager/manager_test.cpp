#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "files/files.h"
#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "wafmanager/manager.h"
#include "wafmanager/testing.h"

namespace kelbo::wafmanager {
namespace {

using testing::Rig;

const std::string kPrefix =
    "[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1234:tid 7] [client 198.51.100.7:51234] ";

std::string Warning942(const std::string& uid) {
  return kPrefix +
         "ModSecurity: Warning. detected SQLi at ARGS:comment. [file \"/c/REQUEST-942.conf\"] [line \"46\"] "
         "[id \"942100\"] [msg \"SQL Injection\"] [hostname \"shop.test\"] [uri \"/index.php\"] [unique_id \"" +
         uid + "\"]\n";
}

std::string Denied949(const std::string& uid) {
  return kPrefix +
         "ModSecurity: Access denied with code 403 (phase 2). Operator GE matched 5 at "
         "TX:blocking_inbound_anomaly_score. [file \"/c/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"222\"] "
         "[id \"949110\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] [hostname \"shop.test\"] "
         "[uri \"/index.php\"] [unique_id \"" +
         uid + "\"]\n";
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

uint64_t Count(const WafStatus& s, const std::string& outcome) {
  auto it = s.counts.find(outcome);
  return it == s.counts.end() ? 0 : it->second;
}

// Lines appended to the watched error log become transactions, and the
// repeated blocks of one client a ban; a stop flushes what is still open.
TEST(Manager, ErrorLogToTransactionsBanAndStopFlush) {
  const testkit::TempDir logs("wafmanager-logs");
  const std::string error_log = logs.Path("error_log");
  testkit::WriteFile(error_log, "old line ModSecurity: [id \"1\"] ] [:\n");
  Rig rig([&](config::Config& c) {
    c.waf.error_logs = {error_log};
    c.waf.ban.blocked = 2;
  });
  for (int i = 0; i < 2; ++i) Append(error_log, Warning942("u" + std::to_string(i)) + Denied949("u" + std::to_string(i)));
  ASSERT_TRUE(testkit::WaitFor([&] { return Count(rig.m().StatusNow(), "blocked") == 2; }));
  ASSERT_TRUE(testkit::WaitFor([&] { return rig.rep.Events().size() == 1; }));
  EXPECT_EQ(rig.rep.Events()[0].line, "ModSecurity pravila 942100");
  const WafStatus s = rig.m().StatusNow();
  EXPECT_EQ(s.lines, 4u);
  EXPECT_EQ(s.unparsed, 0u);  // the line before the start is not read

  // An open transaction reaches the statistics at the stop.
  Append(error_log, Warning942("u9"));
  ASSERT_TRUE(testkit::WaitFor([&] { return rig.m().StatusNow().lines == 5; }));
  rig.m().Stop();
  EXPECT_EQ(Count(rig.m().StatusNow(), "warning"), 1u);

  // A start with the WAF off only stops; the counts stay.
  rig.Set([](config::Config& c) { c.waf.enabled = false; });
  (void)rig.m().Start(*rig.cfg);
  Append(error_log, Warning942("u10") + Denied949("u10"));
  EXPECT_EQ(Count(rig.m().StatusNow(), "blocked"), 2u);
}

// A reload goes on where the old watcher stopped: lines written just
// before each of ten reloads are all counted, none twice.
TEST(Manager, ReloadsLoseNoErrorLogLine) {
  const testkit::TempDir logs("wafmanager-logs");
  const std::string error_log = logs.Path("error_log");
  testkit::WriteFile(error_log, "");
  Rig rig([&](config::Config& c) {
    c.waf.error_logs = {error_log};
    c.waf.ban.blocked = 0;
  });
  int n = 0;
  for (int reload = 0; reload < 10; ++reload) {
    for (int i = 0; i < 20; ++i, ++n) Append(error_log, Warning942("r" + std::to_string(n)) + Denied949("r" + std::to_string(n)));
    rig.m().Reload(*rig.cfg);
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(rig.m().StatusNow(), "blocked") >= 200; }))
      << Count(rig.m().StatusNow(), "blocked");
  rig.m().Stop();
  const WafStatus s = rig.m().StatusNow();
  EXPECT_EQ(s.lines, 400u);
  EXPECT_EQ(Count(s, "blocked"), 200u);
}

// The ban table outlives a reload that leaves the ban's settings alone.
TEST(Manager, AReloadKeepsTheBanCounts) {
  const testkit::TempDir logs("wafmanager-logs");
  const std::string error_log = logs.Path("error_log");
  testkit::WriteFile(error_log, "");
  Rig rig([&](config::Config& c) {
    c.waf.error_logs = {error_log};
    c.waf.ban.blocked = 2;
  });
  Append(error_log, Warning942("b1") + Denied949("b1"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Count(rig.m().StatusNow(), "blocked") == 1; }));
  rig.Set([](config::Config& c) { c.waf.paranoia = 2; });
  rig.m().Reload(*rig.cfg);
  Append(error_log, Warning942("b2") + Denied949("b2"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Count(rig.m().StatusNow(), "blocked") == 2; }));
  EXPECT_TRUE(testkit::WaitFor([&] { return rig.rep.Events().size() == 1; })) << "the second block of the subject bans";
}

TEST(Manager, MissingErrorLogWarns) {
  Rig rig;
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return rig.log.Text().find("WAF: nije pronađen error log web servera (waf.error_logs)") != std::string::npos; }));
}

// An apply that finds nothing to do keeps the last result and its time,
// and clears the last error.
TEST(Manager, ApplyKeepsTheLastResultWhenNothingChanged) {
  const testkit::TempDir crs("wafmanager-crs");
  const testkit::CRSTree t = testkit::WriteCRS(crs.path());
  Rig rig([&](config::Config& c) {
    c.waf.crs_dir = t.crs;
    c.waf.plugin_dir = t.plugins;
    c.waf.plugins = t.names;
    c.waf.test_command = {"apachectl", "-t"};
    c.waf.reload_command = {"apachectl", "graceful"};
  });
  waf::Applied first = rig.m().Apply(true);
  ASSERT_FALSE(first.error) << first.error->message();
  ASSERT_TRUE(first.result.changed);
  const WafStatus after_first = rig.m().StatusNow();
  EXPECT_FALSE(after_first.applied.IsZero());
  EXPECT_EQ(after_first.crs, "4.7.0");

  // A generation error: version emptied, error stored, file untouched.
  const std::string live = *files::Read(rig.cfg->waf.config_file);
  rig.Set([](config::Config& c) { c.waf.crs_dir = "/nonexistent/crs"; });
  waf::Applied bad = rig.m().Apply(false);
  ASSERT_TRUE(bad.error);
  WafStatus s = rig.m().StatusNow();
  EXPECT_TRUE(s.crs.empty());
  EXPECT_FALSE(s.apply_error.empty());
  EXPECT_EQ(*files::Read(rig.cfg->waf.config_file), live);

  rig.Set([&](config::Config& c) { c.waf.crs_dir = t.crs; });
  waf::Applied same = rig.m().Apply(false);
  ASSERT_FALSE(same.error);
  EXPECT_FALSE(same.result.changed);
  s = rig.m().StatusNow();
  EXPECT_TRUE(s.apply_error.empty());
  EXPECT_EQ(s.applied, after_first.applied);
}

// Each apply reads the server's own rule engine setting on the manager's
// host, writes the base configuration only where there is none, and the
// status shows what it read at once, not a probe of minutes ago.
TEST(Manager, EachApplyShowsTheServersRuleEngineItRead) {
  const testkit::TempDir crs("wafmanager-crs");
  const testkit::CRSTree t = testkit::WriteCRS(crs.path());
  Rig rig([&](config::Config& c) {
    c.waf.crs_dir = t.crs;
    c.waf.plugin_dir = t.plugins;
    c.waf.plugins = t.names;
    c.waf.test_command = {"apachectl", "-t"};
    c.waf.reload_command = {"apachectl", "graceful"};
  });
  const std::string main = rig.tmp.Path("root") + "/etc/apache2/apache2.conf";
  struct Row {
    std::string setting;  // the server's file; empty: none
    std::string value, file;
    bool base;  // the generated file sets the engine and the base configuration
  } rows[] = {
      {"SecRuleEngine DetectionOnly\n", "DetectionOnly", "/etc/apache2/apache2.conf", false},
      {"SecRuleEngine Off\n", "Off", "/etc/apache2/apache2.conf", false},
      {"", "", "", true},
      {"SecRuleEngine On\n", "On", "/etc/apache2/apache2.conf", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    if (r.setting.empty()) {
      std::filesystem::remove(main);
    } else {
      testkit::WriteFile(main, r.setting);
    }
    (void)rig.m().StatusNow();  // a probe of the old setting, cached for minutes
    waf::Applied a = rig.m().Apply(false);
    ASSERT_FALSE(a.error) << a.error->message();
    const WafStatus s = rig.m().StatusNow();
    EXPECT_EQ(s.server_rule_engine, r.value);
    EXPECT_EQ(s.server_rule_file, r.file);
    const std::string text = *files::Read(rig.cfg->waf.config_file);
    EXPECT_EQ(text.find("\nSecRuleEngine On\n") != std::string::npos, r.base);
    EXPECT_EQ(text.find("ctl:requestBodyProcessor=JSON") != std::string::npos, r.base);
  }
}

// Switched off, the status names no include the switch removed and the
// server the environment knows, not the one the last start detected.
TEST(Manager, StatusWhileOffShowsTheHostAsItIsNow) {
  const std::string include = "/etc/apache2/conf.d/modsec_kelbo.conf";
  Rig rig([](config::Config& c) {
    c.waf.enabled = false;
    c.waf.server = "auto";
  });
  testkit::WriteFile(rig.tmp.Path("root") + "/usr/sbin/apachectl", "");
  testkit::WriteFile(rig.tmp.Path("root") + include, "Include " + rig.cfg->waf.config_file + "\n");
  rig.Set([](config::Config& c) { c.waf.enabled = true; });
  rig.m().Reload(*rig.cfg);
  WafStatus s = rig.m().StatusNow();
  EXPECT_EQ(s.server.kind, "apache");
  EXPECT_EQ(s.server.include, include);

  std::filesystem::remove(rig.tmp.Path("root") + include);
  rig.Set([](config::Config& c) { c.waf.enabled = false; });
  rig.m().Reload(*rig.cfg);
  s = rig.m().StatusNow();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.server.include, "");
  EXPECT_EQ(s.server.kind, "apache") << "no environment's word: detection's";

  {
    std::lock_guard l(rig.cfg_mu);
    rig.env_server = "nginx";
  }
  s = rig.m().StatusNow();
  EXPECT_EQ(s.server.kind, "nginx");
  EXPECT_EQ(s.server.test, (std::vector<std::string>{"/usr/sbin/nginx", "-t"}));
  // A server named in kelbo.conf is the one the WAF goes into.
  rig.Set([](config::Config& c) { c.waf.server = "apache"; });
  EXPECT_EQ(rig.m().StatusNow().server.kind, "apache");
}

const std::vector<std::string> kTest = {"apachectl", "-t"};
const std::vector<std::string> kStageCheck = {"apachectl", "-t", "-D", "KELBO_WAF_TEST"};
constexpr const char* kInclude = "/etc/apache2/conf.d/modsec_kelbo.conf";

// The WAF over a CRS tree, with Apache's include under the rig's host root
// naming the given configuration files (and their staged copies when
// staged).
void UseCRS(Rig& rig, const testkit::CRSTree& t, const std::vector<std::string>& files, bool staged) {
  std::string include = staged ? "<IfDefine KELBO_WAF_TEST>\n" : "";
  for (const std::string& f : files) include += staged ? "Include " + f + ".new\n" : "";
  if (staged) include += "</IfDefine>\n<IfDefine !KELBO_WAF_TEST>\n";
  for (const std::string& f : files) include += "Include " + f + "\n";
  if (staged) include += "</IfDefine>\n";
  testkit::WriteFile(rig.tmp.Path("root") + kInclude, include);
  rig.Set([&](config::Config& c) {
    c.waf.crs_dir = t.crs;
    c.waf.plugin_dir = t.plugins;
    c.waf.plugins = t.names;
    c.waf.include_file = kInclude;
    c.waf.test_command = kTest;
    c.waf.reload_command = {"apachectl", "graceful"};
  });
}

// The staging check runs once per applier: a reload with another
// waf.config_file gets a new applier, which checks again; other changes keep
// the applier and its cache.
TEST(Manager, ANewConfigFileOnReloadGetsANewApplier) {
  const testkit::TempDir crs("wafmanager-crs");
  const testkit::CRSTree t = testkit::WriteCRS(crs.path());
  Rig rig([](config::Config& c) { c.waf.enabled = false; });
  const std::string first = rig.cfg->waf.config_file, second = rig.tmp.Path("waf/other-modsec.conf");
  UseCRS(rig, t, {first, second}, true);
  rig.Set([](config::Config& c) { c.waf.enabled = true; });

  // Each reload's apply ends with the in-place test (the stand-in server
  // never reads the staged copy).
  rig.m().Reload(*rig.cfg);
  ASSERT_TRUE(testkit::WaitFor([&] { return rig.Runs(kTest) == 1; }));
  EXPECT_EQ(rig.Runs(kStageCheck), 1);
  EXPECT_TRUE(files::Read(first));

  rig.Set([](config::Config& c) { c.waf.paranoia = 2; });
  rig.m().Reload(*rig.cfg);
  ASSERT_TRUE(testkit::WaitFor([&] { return rig.Runs(kTest) == 2; }));
  EXPECT_EQ(rig.Runs(kStageCheck), 1) << "the same applier keeps its staging check";

  rig.Set([&](config::Config& c) { c.waf.config_file = second; });
  rig.m().Reload(*rig.cfg);
  ASSERT_TRUE(testkit::WaitFor([&] { return rig.Runs(kTest) == 3; }));
  EXPECT_EQ(rig.Runs(kStageCheck), 2) << "a new file's applier checks the staging again";
  auto text = files::Read(second);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("tx.blocking_paranoia_level=2"), std::string::npos);
}

// Whether the thread is waiting in the kernel on a lock.
bool InFutex(pid_t tid) {
  for (const testkit::ThreadState& s : testkit::OtherThreads()) {
    if (s.tid == std::to_string(tid)) return s.syscall == SYS_futex;
  }
  return false;
}

// While one apply waits on the web server's test, a second apply and a
// Locked function wait for it; the second then finds the first's file and
// has nothing to do, and the first's result stays the one shown.
TEST(Manager, ConcurrentAppliesRunOneAfterTheOther) {
  const testkit::TempDir crs("wafmanager-crs");
  const testkit::CRSTree t = testkit::WriteCRS(crs.path());
  Rig rig([](config::Config& c) { c.waf.enabled = false; });
  UseCRS(rig, t, {rig.cfg->waf.config_file}, false);

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> inside{0}, most{0};
  rig.on_run = [&](const std::vector<std::string>& argv) {
    most = std::max(most.load(), ++inside);
    if (argv == kTest) {
      std::unique_lock l(mu);
      if (!entered) {
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
    }
    --inside;
  };

  std::optional<waf::Applied> a1, a2;
  std::thread t1([&] { a1.emplace(rig.m().Apply(false)); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, testkit::kWaitTimeout, [&] { return entered; }));
  }
  std::atomic<pid_t> tid2{0}, tid3{0};
  std::atomic<bool> a2_done{false}, fn_ran{false};
  std::atomic<int> inside_fn{-1};
  std::thread t2([&] {
    tid2 = gettid();
    a2.emplace(rig.m().Apply(false));
    a2_done = true;
  });
  std::thread t3([&] {
    tid3 = gettid();
    Result<void> r = rig.m().Locked([&]() -> Result<void> {
      inside_fn = inside.load();
      fn_ran = true;
      return Ok();
    });
    EXPECT_TRUE(r);
  });
  const bool both_wait = testkit::WaitFor([&] { return tid2 != 0 && tid3 != 0 && InFutex(tid2) && InFutex(tid3); });
  EXPECT_TRUE(both_wait);
  EXPECT_FALSE(a2_done) << "the second apply ran while the first was testing";
  EXPECT_FALSE(fn_ran) << "a Locked function ran while an apply was testing";
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  t1.join();
  t2.join();
  t3.join();

  EXPECT_EQ(most, 1);
  EXPECT_EQ(inside_fn, 0);
  ASSERT_FALSE(a1->error) << a1->error->message();
  EXPECT_TRUE(a1->result.changed);
  EXPECT_TRUE(a1->result.tested);
  ASSERT_FALSE(a2->error) << a2->error->message();
  EXPECT_FALSE(a2->result.changed) << "the second apply found the first's file";
  EXPECT_EQ(rig.Runs(kTest), 1);
  const WafStatus s = rig.m().StatusNow();
  EXPECT_FALSE(a1->result.note.empty());
  EXPECT_EQ(s.note, a1->result.note);
  EXPECT_FALSE(s.applied.IsZero());
}

}  // namespace
}  // namespace kelbo::wafmanager
