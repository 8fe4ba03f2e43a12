/*
 * Runs WafProbe on error logs written for the test and checks the printed report. Warning and
 * Denied build log lines that share a prefix, and lines with the same uid count as one request.
 * Conf points a minimal configuration at the logs, and Probe captures the output. One test covers
 * counts, the sample and the tables, the other the note about a tail that stopped short.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "wafcli/wafcli.h"

namespace kelbo::wafcli {
namespace {

const std::string kPrefix =
    "[Wed Dec 16 05:20:50.123456 2026] [security2:error] [pid 1234:tid 7] [client 198.51.100.7:51234] ";

// A single rule hit that blocks nothing; on its own it makes a request with the warning outcome.
std::string Warning(const std::string& uid, const std::string& uri) {
  return kPrefix +
         "ModSecurity: Warning. detected SQLi at ARGS:comment. [file \"/c/REQUEST-942.conf\"] [line \"46\"] "
         "[id \"942100\"] [msg \"SQL Injection\"] [hostname \"shop.test\"] [uri \"" + uri + "\"] [unique_id \"" + uid +
         "\"]\n";
}

// The line of a refused request. With a Warning line of the same uid it forms one blocked request.
std::string Denied(const std::string& uid, const std::string& uri) {
  return kPrefix +
         "ModSecurity: Access denied with code 403 (phase 2). Operator GE matched 5 at "
         "TX:blocking_inbound_anomaly_score. [file \"/c/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"222\"] "
         "[id \"949110\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] [hostname \"shop.test\"] "
         "[uri \"" + uri + "\"] [unique_id \"" + uid + "\"]\n";
}

// Returns what the probe printed and leaves its result in r. The stream is closed before buf is
// read, since only then are buffer and length final.
std::string Probe(const std::string& conf, int64_t n, Result<void>* r) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  *r = WafProbe(conf, n, out);
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// The logs argument is pasted into the JSON array as it stands, so callers pass paths already
// quoted and separated by commas.
std::string Conf(const testkit::TempDir& tmp, const std::string& logs) {
  const std::string conf = tmp.Path("kelbo.conf");
  testkit::WriteFile(conf, "{\"waf\": {\"server\": \"apache\", \"error_logs\": [" + logs + "]}}");
  return conf;
}

TEST(WafProbe, CountsSampleAndTables) {
  const testkit::TempDir tmp("wafcli-probe");
  const std::string log = tmp.Path("error_log");
  // The URI holds ESC "[2J", which must reach the terminal escaped.
  const std::string uri = "/a\x1b[2J";
  // Contains the word ModSecurity and a rule id but not the expected layout, so it becomes the
  // sample; with 500 extra characters it is sure to exceed the 400-byte cut.
  const std::string odd = "2026-12-16 odd ModSecurity layout [id \"942100\"] " + std::string(500, 'x');
  // Five lines: four mention ModSecurity, three of these parse, and they belong to two requests,
  // u1 and u2.
  testkit::WriteFile(log, Warning("u1", uri) + Denied("u1", uri) + Warning("u2", "/w") + odd + "\nother line\n");
  // The second log does not exist, to show that it gets its own line in the report without failing
  // the probe.
  const std::string conf = Conf(tmp, "\"" + log + "\", \"" + tmp.Path("none") + "\"");
  Result<void> r = Ok();
  const std::string out = Probe(conf, 20000, &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(out.find(log + ": 5 linija\n"), std::string::npos) << out;
  EXPECT_NE(out.find(tmp.Path("none") + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("ModSecurity linija: 4, prepoznato: 3, zahteva: 2\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("primer:\n  " + odd.substr(0, 400) + "...\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("blokirano 1, bi blokiralo 0, upozorenja 1\n"), std::string::npos) << out;
  // Rule 942100 was hit once in each request, hence 2.
  EXPECT_NE(out.find("\nPRAVILO  PUTA\n942100   2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b"), std::string::npos) << out;
  EXPECT_NE(out.find("blokirano  198.51.100.7  shop.test  /a\\x1b[2J"), std::string::npos) << out;
  // The space matters: a table row would pad the URI column after "/w".
  EXPECT_EQ(out.find("/w "), std::string::npos);  // warnings are not listed

  // Asking for zero lines is valid: the totals are all zero and the command still succeeds.
  const std::string none = Probe(conf, 0, &r);
  ASSERT_TRUE(r);
  EXPECT_NE(none.find(log + ": 0 linija\n"), std::string::npos) << none;
  EXPECT_NE(none.find("ModSecurity linija: 0, prepoznato: 0, zahteva: 0\n\nblokirano 0"), std::string::npos) << none;
}

// The tail reads the last 4 MiB only: a count beyond them says so, with
// the lines it read; a count within them does not.
TEST(WafProbe, SaysWhereTheTailStoppedShort) {
  const testkit::TempDir tmp("wafcli-probe");
  const std::string log = tmp.Path("error_log");
  // With the line feed each line takes 100 bytes, which makes the expected count easy to work out:
  // 4,194,304 / 100 gives 41,943 whole lines.
  const std::string line(99, 'x');
  std::string text;
  for (int i = 0; i < 50000; ++i) text += line + "\n";  // 5,000,000 bytes
  testkit::WriteFile(log, text);
  const std::string conf = Conf(tmp, "\"" + log + "\"");
  Result<void> r = Ok();
  std::string out = Probe(conf, 400000, &r);
  ASSERT_TRUE(r) << r.error().message();
  // 4 MiB of 100-byte lines, the cut first one dropped.
  EXPECT_NE(out.find(log + ": 41943 linija (traženo 400000; pročitano je samo poslednjih 4 MiB fajla)\n"),
            std::string::npos)
      << out.substr(0, 300);
  // The file is still larger than the tail, but 1000 lines need just 100,000 bytes, so the full
  // count is read and the plain wording is used.
  out = Probe(conf, 1000, &r);
  ASSERT_TRUE(r);
  EXPECT_NE(out.find(log + ": 1000 linija\n"), std::string::npos) << out.substr(0, 300);
}

}  // namespace
}  // namespace kelbo::wafcli
