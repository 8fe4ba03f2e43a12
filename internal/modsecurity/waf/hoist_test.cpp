/*
 * Checks hoisting from the text of single rules up to files on disk. The table in the first test
 * runs whole plugin texts through hoistText against a fixed set of CRS ids and compares both the
 * hoisted ids and the directives. The second test pins how lines and action lists are cut, and the
 * last one builds a small CRS tree in a temporary directory, reads its ids and uses them to hoist
 * from a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "waf/internal.h"

namespace kelbo::waf {
namespace {

// Must not contain 942999: the rows about ids outside the CRS depend on its absence.
const RuleIDs kCRS = {942100, 941100, 920350};

// The id is fixed at 9507100, which the switch rows aim at by number. The given actions come last,
// so a trailing comma in them ends the whole list.
std::string Rule(const std::string& actions) { return "SecAction \"id:9507100,phase:1,pass,t:none,nolog,ver:'x'," + actions + "\""; }

TEST(Hoist, Actions) {
  struct Row {
    std::string name, text;
    std::vector<int64_t> ids;
    std::vector<std::string> directives;
  };
  // Empty ids and directives mean that nothing was hoisted. The rows with several rules mostly
  // pair one that must stay with one that must move, which shows that a guard or switch stops
  // where it should. In the tag row both rules share one id, so only wp-off and wp-on tell them
  // apart.
  const std::vector<Row> rows = {
      {"single id in the CRS", Rule("ctl:ruleRemoveById=942100"), {9507100}, {"SecRuleRemoveById 942100"}},
      {"range, whatever the set", Rule("ctl:ruleRemoveById=942100-942199"), {9507100},
       {"SecRuleRemoveById 942100-942199"}},
      {"single id not in the CRS", Rule("ctl:ruleRemoveById=942999"), {}, {}},
      {"chain", Rule("ctl:ruleRemoveById=942100,chain"), {}, {}},
      {"setvar", Rule("ctl:ruleRemoveById=942100,setvar:tx.x=1"), {}, {}},
      {"phase 2", "SecAction \"id:9507100,phase:2,pass,nolog,ctl:ruleRemoveById=942100\"", {}, {}},
      {"target by id", Rule("ctl:ruleRemoveTargetById=942100;ARGS:content"), {9507100},
       {"SecRuleUpdateTargetById 942100 \"!ARGS:content\""}},
      {"target by id not in the CRS", Rule("ctl:ruleRemoveTargetById=942999;ARGS:content"), {}, {}},
      {"tag with a hyphen", Rule("ctl:ruleRemoveTargetByTag=attack-sqli;ARGS:content"), {}, {}},
      {"tag", Rule("ctl:ruleRemoveTargetByTag=language_php;ARGS:content"), {9507100},
       {"SecRuleUpdateTargetByTag \"language_php\" \"!ARGS:content\""}},
      {"target without semicolon", Rule("ctl:ruleRemoveTargetById=942100"), {}, {}},
      {"unconditional SecRule, continued, comments and blanks between",
       "# plugin\n\nSecRule REQUEST_FILENAME \"@unconditionalMatch\" \\\r\n    \"id:9507101,phase:1,pass,t:none,nolog,\\\n"
       "    msg:'a, b',ctl:ruleRemoveById=941100,ctl:ruleRemoveById=920350\"\n",
       {9507101}, {"SecRuleRemoveById 941100", "SecRuleRemoveById 920350"}},
      {"trailing comma", Rule("ctl:ruleRemoveById=942100,"), {}, {}},
      {"skipAfter guards until its marker",
       "SecRule REQUEST_COOKIES \"@rx x\" \"id:9507110,phase:1,pass,nolog,skipAfter:END-X\"\n" +
           Rule("ctl:ruleRemoveById=942100") + "\nSecMarker \"END-X\"\n" +
           "SecAction \"id:9507111,phase:1,pass,nolog,ctl:ruleRemoveById=941100\"\n",
       {9507111}, {"SecRuleRemoveById 941100"}},
      {"no id", "SecAction \"phase:1,pass,nolog,ctl:ruleRemoveById=942100\"", {}, {}},
      // The plugin's own off switch removes its rules for the request; a
      // start-up directive would stay whatever it says.
      {"the plugin's switch removes it by id range",
       "SecRule TX:wordpress-rule-exclusions-plugin_enabled \"@eq 0\" "
       "\"id:9507099,phase:1,pass,nolog,ctl:ruleRemoveById=9507100-9507999\"\n" +
           Rule("ctl:ruleRemoveById=942100") + "\n" +
           "SecAction \"id:9508001,phase:1,pass,nolog,ctl:ruleRemoveById=941100\"\n",
       {9508001}, {"SecRuleRemoveById 941100"}},
      {"an earlier rule removes it by id",
       "SecRule ARGS:x \"@eq 1\" \"id:9507001,phase:1,pass,nolog,ctl:ruleRemoveById=9507100\"\n" +
           Rule("ctl:ruleRemoveById=942100"),
       {}, {}},
      {"an earlier rule removes its tag",
       "SecRule ARGS:x \"@eq 1\" \"id:9507001,phase:1,pass,nolog,ctl:ruleRemoveByTag=wp-off\"\n" +
           Rule("tag:'wp-off',ctl:ruleRemoveById=942100") + "\n" + Rule("tag:'wp-on',ctl:ruleRemoveById=941100"),
       {9507100}, {"SecRuleRemoveById 941100"}},
      {"an earlier rule can switch the engine",
       "SecRule ARGS:x \"@eq 1\" \"id:9507001,phase:1,pass,nolog,ctl:ruleEngine=DetectionOnly\"\n" +
           Rule("ctl:ruleRemoveById=942100"),
       {}, {}},
      {"a later switch does not reach back",
       Rule("ctl:ruleRemoveById=942100") + "\n" +
           "SecRule ARGS:x \"@eq 1\" \"id:9507001,phase:1,pass,nolog,ctl:ruleRemoveById=9507100-9507999\"\n",
       {9507100}, {"SecRuleRemoveById 942100"}},
      {"msg not quoted", Rule("msg:x,ctl:ruleRemoveById=942100"), {}, {}},
  };
  // The row's name is printed on failure, since every row fails at the same two lines.
  for (const Row& row : rows) {
    HoistResult r = hoistText(row.text, kCRS);
    EXPECT_EQ(r.ids, row.ids) << row.name;
    EXPECT_EQ(r.directives, row.directives) << row.name;
  }
}

TEST(Hoist, LogicalLines) {
  // Traced: "a " joins "b" across the backslash and the CRLF is dropped; the comment and the blank
  // line vanish; "d " keeps its blank and is ended by the empty line after it; "e" is still
  // pending when the text ends and is pushed last.
  EXPECT_EQ(logicalLines("a \\\n  b\r\n# c\n\n d \\\n\n e\\"),
            (std::vector<std::string>{"a b", "d ", "e"}));
  // The comma inside the quotes does not cut, the blank before the last comma is trimmed, and the
  // empty piece after it stays, which is what makes hoistActions refuse a trailing comma.
  EXPECT_EQ(splitActions("id:1, msg:'a,b' ,"), (std::vector<std::string>{"id:1", "msg:'a,b'", ""}));
  EXPECT_EQ(splitActions(""), (std::vector<std::string>{""}));
}

TEST(Hoist, Files) {
  testkit::TempDir tmp;
  const std::filesystem::path crs = std::filesystem::path(tmp.path()) / "crs";
  std::filesystem::create_directories(crs / "rules");
  // Each stream is a temporary, closed at the end of its statement, so the content is on disk
  // before it is read. The second rule has its id on a continuation line.
  std::ofstream(crs / "rules" / "REQUEST-942-APPLICATION-ATTACK-SQLI.conf")
      << "SecRule ARGS \"@rx x\" \"id:942100,phase:2,block\"\nSecRule ARGS \"@rx y\" \\\n  \"id:942200\"\n";
  std::ofstream(crs / "rules" / "REQUEST-941.conf") << "SecRule ARGS \"@rx x\" \"id:941100\"\n";
  // Has an id but not the .conf ending, so 111 must be missing from the set.
  std::ofstream(crs / "rules" / "notes.txt") << "id:111\n";
  Result<RuleIDs> ids = crsRuleIDs(crs.string());
  // Stops the test here on failure, because the set is dereferenced below.
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (RuleIDs{942100, 942200, 941100}));

  const std::string before = (std::filesystem::path(tmp.path()) / "before.conf").string();
  // 942200 is not in kCRS, so the directive can only come from the set just read from disk.
  std::ofstream(before) << Rule("ctl:ruleRemoveById=942200") << "\n";
  Result<HoistResult> r = hoist(before, *ids);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->directives, std::vector<std::string>{"SecRuleRemoveById 942200"});
  EXPECT_FALSE(hoist(before + ".missing", *ids).has_value());

  // A directory whose name ends in .conf passes the name filter of ruleFiles but cannot be read as
  // a file; one such entry must fail the whole call, not just shorten the set.
  std::filesystem::create_directories(crs / "rules" / "BROKEN.conf");
  EXPECT_FALSE(crsRuleIDs(crs.string()).has_value());
}

}  // namespace
}  // namespace kelbo::waf
