/*
 * Exercises the manager's runtime exclusions and its command handling against real files in
 * temporary directories. Most tests build a Rig, whose configuration a callback adjusts; the two
 * that need a bare Manager construct it directly with a captured log. WithCRS writes a rule tree
 * first, because adding or removing an exclusion goes through an apply, and without the tree the
 * generator fails, which the rollback test relies on. Results are checked from several sides: the
 * error text, the list in memory, the file on disk and the status record.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "files/files.h"
#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "wafmanager/manager.h"
#include "wafmanager/testing.h"

namespace kelbo::wafmanager {
namespace {

using testing::Rig;

// A rig whose generator has a rule tree, so that applies succeed.
std::function<void(config::Config&)> WithCRS(const std::string& root,
                                             const std::function<void(config::Config&)>& more = {}) {
  // Both arguments are captured by value, since the returned function outlives this call. The
  // extra callback runs last, so it can override what is set here.
  return [root, more](config::Config& c) {
    const testkit::CRSTree t = testkit::WriteCRS(root);
    c.waf.crs_dir = t.crs;
    c.waf.plugin_dir = t.plugins;
    c.waf.plugins = t.names;
    if (more) more(c);
  };
}

control::Request Ask(std::string host, std::vector<int64_t> rules, std::string mode = "") {
  return {.cmd = "waf_exclude", .reason = "za test", .host = std::move(host), .rules = std::move(rules),
          .mode = std::move(mode)};
}

// A file that cannot be examined gives 0, so comparing with 0600 fails for a missing file too. The
// mask drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(NewID, EightLowerHexDigits) {
  const std::regex hex("^[0-9a-f]{8}$");
  Result<std::string> a = NewID(), b = NewID();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, hex)) << *a;
  // Two ids of 32 random bits coincide about once in four billion runs.
  EXPECT_NE(*a, *b);
}

TEST(Exclusions, FileFormAddRemove) {
  // Declared before the rig so that it is destroyed after it: the rule tree has to exist for as
  // long as the manager may apply.
  const testkit::TempDir crs("wafmanager-crs");
  Rig rig(WithCRS(crs.path()));
  const std::string file = rig.tmp.Path("state/waf-exclusions.json");

  Result<waf::Exclusion> e = rig.m().Exclude("cli", Ask("shop.test", {942100}));
  ASSERT_TRUE(e) << e.error().message();
  Result<std::string> text = files::Read(file);
  ASSERT_TRUE(text);
  const std::string created = *jsonw::Encode(e->Created);
  // The whole text is compared, which also pins what is left out: path, target, off and detect
  // have no value here and do not appear.
  EXPECT_EQ(*text, "[\n  {\n    \"id\": \"" + e->ID +
                       "\",\n    \"host\": \"shop.test\",\n    \"rules\": [\n      942100\n    ],\n"
                       "    \"comment\": \"za test\",\n    \"by\": \"cli\",\n    \"created\": " +
                       created + "\n  }\n]");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(rig.tmp.Path("state")), 0700u);
  // The generated file carries it.
  Result<std::string> live = files::Read(rig.cfg->waf.config_file);
  ASSERT_TRUE(live);
  EXPECT_NE(live->find("942100"), std::string::npos);

  ASSERT_TRUE(rig.m().Unexclude(e->ID));
  // Removing the last entry rewrites the file as an empty list; it is not deleted.
  EXPECT_EQ(*files::Read(file), "[]");
  EXPECT_TRUE(rig.m().RuntimeExclusions().empty());
}

TEST(Exclusions, DuplicatesModesAndErrors) {
  const testkit::TempDir crs("wafmanager-crs");
  Rig rig(WithCRS(crs.path(), [](config::Config& c) {
    c.waf.exclusions = {config::WAFExclusion{.host = "shop.test", .rules = {941100}}};
  }));
  // Equal to one of kelbo.conf's: accepted.
  ASSERT_TRUE(rig.m().Exclude("cli", Ask("shop.test", {941100})));
  ASSERT_TRUE(rig.m().Exclude("cli", Ask("shop.test", {942100})));

  struct Case {
    const char* what;
    control::Request req;
    std::string err;
  };
  // The unknown mode is asked for with a rule that is already excluded, so its message also shows
  // that the mode is checked before duplicates.
  const Case cases[] = {
      {"the same again", Ask("shop.test", {942100}), "isti izuzetak već postoji"},
      {"mode rules is the empty mode", Ask("shop.test", {942100}, "rules"), "isti izuzetak već postoji"},
      {"unknown mode", Ask("shop.test", {942100}, "skip"), "način \"skip\" (rules, off, detect)"},
  };
  for (const Case& c : cases) {
    Result<waf::Exclusion> e = rig.m().Exclude("cli", c.req);
    ASSERT_FALSE(e) << c.what;
    EXPECT_EQ(e.error().message(), c.err) << c.what;
  }
  // Two accepted requests, three refused: a refusal leaves nothing in the list.
  EXPECT_EQ(rig.m().RuntimeExclusions().size(), 2u);

  // Rows from kelbo.conf have an empty id in the status, so an empty id must not find anything to
  // remove.
  Result<void> r = rig.m().Unexclude("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "izuzetak ne postoji (izuzeci iz kelbo.conf se menjaju tamo)");

  // The status lists kelbo.conf's first, without id and by "kelbo.conf".
  const WafStatus s = rig.m().StatusNow();
  ASSERT_TRUE(s.exclusions);
  // One row from kelbo.conf and two runtime ones, in the order they were added; 942100 is
  // therefore at index 2.
  ASSERT_EQ(s.exclusions->size(), 3u);
  EXPECT_EQ((*s.exclusions)[0].by, "kelbo.conf");
  EXPECT_TRUE((*s.exclusions)[0].id.empty());
  EXPECT_TRUE((*s.exclusions)[0].created.IsZero());
  EXPECT_EQ((*s.exclusions)[2].rules, (std::vector<int64_t>{942100}));
}

TEST(Exclusions, FailedApplyRollsBackAndLeavesTheFile) {
  // No rule tree: the generator fails.
  Rig rig;
  Result<waf::Exclusion> e = rig.m().Exclude("cli", Ask("shop.test", {942100}));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("CRS"), std::string::npos) << e.error().message();
  EXPECT_TRUE(rig.m().RuntimeExclusions().empty());
  // The save comes after a successful apply, so a failed first exclusion never creates the file.
  EXPECT_FALSE(files::Read(rig.tmp.Path("state/waf-exclusions.json")));
}

TEST(Exclusions, LoadMissingAndBroken) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
    size_t want;
    bool logged;
  };
  // "{}" is valid JSON but not a list, so it is logged and loads nothing, while a missing file is
  // silent.
  const Case cases[] = {
      {"missing", nullptr, 0, false},
      {"an object", "{}", 0, true},
      {"a list", R"([{"id":"0badc0de","host":"a.test","rules":[942100],"created":"2026-12-14T09:30:46Z"}])", 1, false},
  };
  for (const Case& c : cases) {
    const testkit::TempDir dir("wafmanager-load");
    if (c.content) testkit::WriteFile(dir.Path("state/waf-exclusions.json"), c.content);
    testkit::CapturedLog log;
    auto cfg = std::make_shared<config::Config>();
    cfg->state_dir = dir.Path("state");
    // Nothing is called between construction and the check, so the entries must have been loaded
    // by the constructor.
    Manager m({.config = [cfg] { return cfg; }, .log = &log.logger()});
    EXPECT_EQ(m.RuntimeExclusions().size(), c.want) << c.what;
    EXPECT_EQ(log.Text().find("waf izuzeci nisu učitani") != std::string::npos, c.logged) << c.what << log.Text();
  }
}

TEST(Handle, WordsWhileOffAndOn) {
  Rig rig([](config::Config& c) { c.waf.enabled = false; });
  struct Case {
    control::Request req;
    std::string err;  // empty: success
  };
  // While the WAF is off, the reading commands still answer and the changing ones are refused. An
  // unknown command is named as unknown rather than as refused.
  const Case off[] = {
      {{.cmd = "waf_status"}, ""},
      {{.cmd = "waf_events"}, ""},
      {{.cmd = "waf_rules"}, ""},
      // Refused before the mode is looked at.
      {{.cmd = "waf_exclude", .mode = "skip"}, "WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)"},
      {{.cmd = "waf_unexclude", .id = "x"}, "WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)"},
      {{.cmd = "waf_apply"}, "WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)"},
      {{.cmd = "waf_bla"}, "nepoznata komanda \"waf_bla\""},
  };
  for (const Case& c : off) {
    Result<control::Value> v = rig.m().Handle(c.req);
    EXPECT_EQ(v ? std::string() : v.error().message(), c.err) << c.req.cmd;
  }

  // The same manager sees the switch at once, because it asks for the configuration on each call.
  // The unknown id now gets as far as Unexclude's own error.
  rig.Set([](config::Config& c) { c.waf.enabled = true; });
  Result<control::Value> v = rig.m().Handle({.cmd = "waf_unexclude", .id = "x"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "izuzetak ne postoji (izuzeci iz kelbo.conf se menjaju tamo)");
  v = rig.m().Handle({.cmd = "waf_apply"});
  ASSERT_FALSE(v);  // no rule tree
  // A failed apply is also kept for the status, not only returned to the caller.
  EXPECT_FALSE(rig.m().StatusNow().apply_error.empty());
}

TEST(Handle, StatusWhileOffCarriesTheBlockers) {
  const testkit::TempDir dir("wafmanager-off");
  testkit::CapturedLog log;
  auto cfg = std::make_shared<config::Config>();
  cfg->state_dir = dir.Path("state");
  Manager m({.config = [cfg] { return cfg; },
             .log = &log.logger(),
             .blockers = [] { return std::vector<std::string>{"nijedan web server ne radi", "drugi razlog"}; }});
  Result<control::Value> v = m.Handle({.cmd = "waf_status"});
  ASSERT_TRUE(v);
  const std::string json = *v->Encode();
  // Several blockers are joined with "; " into one string.
  EXPECT_NE(json.find("\"blocked\":\"nijedan web server ne radi; drugi razlog\""), std::string::npos) << json;
  // Nothing was ever applied, so the zero time is written out as year 1.
  EXPECT_NE(json.find("\"applied\":\"0001-01-01T00:00:00Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"exclusions\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ban\":{\"blocked\":5,\"window\":\"10m\",\"action\":\"grey\",\"duration\":\"30m\"}"),
            std::string::npos)
      << json;
  // The daemon's status leaves `waf` out while it is off.
  service::StatusMembers members;
  m.Status(*cfg, members);
  // The daemon's status gets no member at all, unlike the waf_status command above, which answers
  // in full.
  EXPECT_TRUE(members.empty());
}

}  // namespace
}  // namespace kelbo::wafmanager
