#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

}  // namespace
}  // namespace kelbo::wafmanager
