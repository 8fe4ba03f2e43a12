// `kelbo waf generate` through the real binary: the configuration's
// exclusions first, then the runtime ones, and the generator's text as it is.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/crs.h"
#include "testkit/rerun.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "waf/generate.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;
using testbin::Outcome;

std::string Config(const std::string& dir, const testkit::CRSTree& t, const std::string& more) {
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "{\n  \"state_dir\": \"" << dir << "/state\",\n  \"waf\": {\"crs_dir\": \"" << t.crs
                      << "\", \"plugin_dir\": \"" << t.plugins << "\", \"plugins\": [\"wordpress\", \"nextcloud\"], "
                      << "\"server\": \"apache\"" << more << "}\n}\n";
  return conf;
}

TEST(WafGenerate, ConfigThenRuntimeExclusions) {
  const testkit::TempDir tmp("kelbo-waf");
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  const std::string conf =
      Config(tmp.path(), t,
             R"(, "exclusions": [{"host": "shop.test", "rules": [942100]}, {"host": "a.test", "off": true, "comment": "x"}])");
  testkit::WriteFile(tmp.path() + "/state/waf-exclusions.json",
                     R"([{"id": "0a1b2c3d", "host": "b.test", "detect": true, "comment": "runtime", "by": "web/ana",)"
                     R"( "created": "2026-12-16T05:00:00Z"}])");
  Outcome o = Kelbo({"-c", conf, "waf", "generate"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("# shop.test: kelbo.conf: \nSecRule SERVER_NAME \"@rx ^(?:www\\.)?shop\\.test$\" "
                       "\"id:1950100,"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("# a.test: kelbo.conf: x\nSecRule SERVER_NAME \"@rx ^(?:www\\.)?a\\.test$\" \"id:1950101,"),
            std::string::npos);
  EXPECT_NE(o.out.find("# b.test: runtime\nSecRule SERVER_NAME \"@rx ^(?:www\\.)?b\\.test$\" \"id:1950102,"),
            std::string::npos);
  // The apache form of the generator, unchanged.
  Result<std::string> direct = waf::GenerateText(conf);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(o.out, *direct);
  EXPECT_NE(o.out.find("SecMarker KELBO_STATIC_REQ"), std::string::npos);

  // A runtime file that does not decode gives no runtime exclusions, silently.
  testkit::WriteFile(tmp.path() + "/state/waf-exclusions.json", "[{\"host\": 5}]");
  o = Kelbo({"-c", conf, "waf", "generate"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.find("id:1950102,"), std::string::npos);
  EXPECT_NE(o.out.find("id:1950101,"), std::string::npos);
}

TEST(WafGenerate, Errors) {
  const testkit::TempDir tmp("kelbo-waf");
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  const std::string conf = Config(tmp.path(), t, R"(, "exclusions": [{"host": "x", "off": true}])");
  Outcome o = Kelbo({"-c", conf, "waf", "generate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "greška: izuzetak 1: \"x\" nije ime sajta (primer.rs, *.primer.rs ili *)\n");

  o = Kelbo({"-c", tmp.path() + "/none.conf", "waf", "generate"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("greška: open " + tmp.path() + "/none.conf: ")) << o.err;

  // Without a subcommand: the usage text as the error.
  o = Kelbo({"-c", conf, "waf"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("greška: upotreba: kelbo waf <komanda>\n  status ")) << o.err;
}

// `kelbo waf apply` without a daemon applies offline: the server's test
// (here a script of the test's own) decides, and a refusal leaves the live
// file as it was. LiteSpeed (which takes the text in place) keeps the
// outcome independent of the web servers this machine runs.
TEST(WafApply, OfflineWhenTheDaemonIsNotThere) {
  // As root, in a PID namespace of its own: a LiteSpeed that another test
  // runs meanwhile (the switches' real-server test starts one) would count
  // as this machine's.
  if (std::getenv("KELBO_WAF_NS_CHILD") == nullptr && geteuid() == 0 &&
      std::system("unshare -n -p -f --mount-proc true >/dev/null 2>&1") == 0) {
    const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_WAF_NS_CHILD", {"-n"});
    EXPECT_EQ(run.status, 0) << run.out;
    return;
  }
  const testkit::TempDir tmp("kelbo-waf");
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  const std::string live = tmp.Path("waf/kelbo-modsec.conf");
  std::ofstream(tmp.Path("include.conf")) << "IncludeOptional " << live << "\n";
  std::ofstream(tmp.Path("check.sh")) << "[ -e " << tmp.Path("refuse")
                                      << " ] && { echo 'AH00526: Syntax error on line 3'; exit 1; }\nexit 0\n";
  const std::string conf = tmp.Path("kelbo.conf");
  std::ofstream(conf) << "{\n  \"state_dir\": \"" << tmp.path() << "/state\",\n  \"control_socket\": \""
                      << tmp.path() << "/none.sock\",\n  \"waf\": {\"crs_dir\": \"" << t.crs << "\", \"plugin_dir\": \""
                      << t.plugins << "\", \"plugins\": [\"wordpress\"], \"server\": \"litespeed\", \"config_file\": \"" << live
                      << "\", \"include_file\": \"" << tmp.Path("include.conf") << "\", \"test_command\": [\"/bin/sh\", \""
                      << tmp.Path("check.sh") << "\"], \"reload_command\": [\"/bin/true\"]}\n}\n";

  Outcome o = Kelbo({"-c", conf, "waf", "apply"});
  EXPECT_EQ(o.status, 0) << o.err;
  // LiteSpeed's processes do not run here, so its reload is left for its start.
  EXPECT_EQ(o.out, "WAF: web server ne radi; nova konfiguracija važi kad se pokrene\n");
  std::ifstream in(live);
  const std::string applied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(applied, *waf::GenerateText(conf));

  o = Kelbo({"-c", conf, "waf", "apply"});
  EXPECT_EQ(o.out, "WAF konfiguracija je već aktuelna.\n");

  std::ofstream(tmp.Path("refuse")) << "";
  o = Kelbo({"-c", conf, "waf", "apply", "--force"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "greška: web server odbija novu ModSecurity konfiguraciju, ostaje prethodna: AH00526: Syntax error on line 3\n");
  std::ifstream again(live);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), applied);
}

}  // namespace
}  // namespace kelbo::cli
