/*
 * Each test writes a small CRS tree into a temporary directory, derives options from it and checks
 * what Generate returns. The shared options are valid as they stand, so a test changes only the
 * field it is about, and a different result can be put down to that change. The texts are compared
 * whole against stored files in one test and by searched fragments in the others, where a leading
 * or closing line feed in the fragment ties it to the line's start or end. Error texts are
 * compared too, as their wording and the order of the checks are part of what is pinned.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "waf/generate.h"
#include "waf/internal.h"

namespace kelbo::waf {
namespace {

namespace fs = std::filesystem;

// Valid options over the tree `t`: the fields not set here keep the struct's defaults, paranoia 1,
// thresholds 5 and 4, no exclusions, and EngineOn false, so no base configuration is expected
// unless a test turns it on.
GenerateOptions Options(const testkit::CRSTree& t, std::string kind = "apache") {
  GenerateOptions o;
  o.CRSDir = t.crs;
  o.PluginDir = t.plugins;
  o.Plugins = t.names;
  o.Engine = "detect";
  o.SkipHosts = R"(^(?:cpanel|webmail)\.)";
  o.Kind = std::move(kind);
  return o;
}

// The stored text with the placeholder replaced by this run's directory. KELBO_TESTDATA must be
// set, as a std::string cannot be built from null. A file that does not open gives an empty text,
// so the comparison fails. The search starts again from the beginning after each replacement:
// `root` must not contain the placeholder itself, or the loop would not end.
std::string Golden(const std::string& name, const std::string& root) {
  std::ifstream in(std::string(std::getenv("KELBO_TESTDATA")) + "/generate/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// The order matters, since the position decides the rule id and the stored texts follow it. The
// entries differ on purpose: any host with a path and a target, a mixed-case host whose comment
// holds a line feed and a backslash, a wildcard host in detection, and two rules listed in
// descending order.
const std::vector<Exclusion> kFour = {
    {.Host = "*", .Path = "/wp-admin/", .Rules = {942100}, .Target = "ARGS:content"},
    {.Host = "Shop.Test", .Off = true, .Comment = "a\nb\\c"},
    {.Host = "*.blog.test", .Path = "/x/", .Detect = true},
    {.Host = "*", .Rules = {942200, 942100}},
};

// The whole text, byte for byte, for both server forms.
TEST(Generate, Golden) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  GenerateOptions o = Options(t);
  o.Exclusions = kFour;
  Result<Generated> g = Generate(o);
  // ASSERT rather than EXPECT: the lines below dereference the result, which holds no text on an
  // error.
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->version, "4.7.0");
  EXPECT_EQ(g->text, Golden("apache-detect.conf", tmp.path()));
  // Only the kind changes; the exclusions and directories stay, so the differences between the two
  // stored texts come from the server form alone.
  o.Kind = "nginx";
  g = Generate(o);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->text, Golden("nginx-detect.conf", tmp.path()));
  // LiteSpeed reads the Apache form of ModSecurity's directives: the
  // wildcard include stays quoted there.
  o.Kind = "litespeed";
  // No third stored file: the expected text is nginx's with its one wildcard include put in
  // quotes.
  std::string litespeed = Golden("nginx-detect.conf", tmp.path());
  const std::string bare = "Include " + t.crs + "/rules/*.conf\n";
  // Checked first because std::string::replace throws when given npos as its position.
  ASSERT_NE(litespeed.find(bare), std::string::npos);
  // The replaced length covers the line feed at the end of `bare`, so the new line brings its own.
  litespeed.replace(litespeed.find(bare), bare.size(), "Include \"" + t.crs + "/rules/*.conf\"\n");
  EXPECT_EQ(Generate(o)->text, litespeed);
}

// Empty settings leave out their sections altogether, headings included, and the SecMarker lines
// keep their place as the set of rule files changes.
TEST(Generate, Blocks) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  GenerateOptions o = Options(t);
  o.Engine = "block";
  o.SkipHosts = "";
  o.Plugins = {};
  Result<Generated> g = Generate(o);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  // With no host expression, plugins or exclusions, neither these two rules nor the headings for
  // exclusions, plugins and unconditional exclusions may appear.
  EXPECT_EQ(g->text.find("1950004"), std::string::npos);
  EXPECT_EQ(g->text.find("1950012"), std::string::npos);
  EXPECT_EQ(g->text.find("# --- Izuzeci"), std::string::npos);
  EXPECT_EQ(g->text.find("# --- CRS dodaci"), std::string::npos);
  EXPECT_EQ(g->text.find("# Bezuslovni"), std::string::npos);
  // The comma after the number makes it match the whole id, not the start of a longer one.
  EXPECT_NE(g->text.find("id:1950090,"), std::string::npos);
  EXPECT_NE(g->text.find("id:1950020,"), std::string::npos);

  // Markers before the first file at or after REQUEST-949 and RESPONSE-959.
  testkit::WriteFile(fs::path(t.crs) / "rules" / "RESPONSE-950-DATA-LEAKAGES.conf", "");
  // The directory is read anew by this call, so the file just written is picked up.
  g = Generate(o);
  ASSERT_TRUE(g.has_value());
  const std::string r = t.crs + "/rules/";
  // A marker is where a skipAfter lands, so its place decides which files are skipped. The names
  // are in sorted order: 942 is below 949 and stays before the request marker, 950 is below 959
  // and stays before the response marker. Were the second marker put before the first RESPONSE
  // file instead, 950 would land on the wrong side of it.
  const std::string want = "# --- OWASP CRS 4.7.0\nInclude \"" + r + "REQUEST-901-INITIALIZATION.conf\"\nInclude \"" + r +
                           "REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"\nSecMarker KELBO_STATIC_REQ\nInclude \"" + r +
                           "REQUEST-949-BLOCKING-EVALUATION.conf\"\nInclude \"" + r +
                           "RESPONSE-950-DATA-LEAKAGES.conf\"\nSecMarker KELBO_STATIC_RESP\nInclude \"" + r +
                           "RESPONSE-959-BLOCKING-EVALUATION.conf\"\nInclude \"" + r +
                           "RESPONSE-980-CORRELATION.conf\"\n\n# --- \"detect\"";
  EXPECT_NE(g->text.find(want), std::string::npos) << g->text;

  // No response file: its marker comes after the last include.
  for (const char* f : {"RESPONSE-950-DATA-LEAKAGES.conf", "RESPONSE-959-BLOCKING-EVALUATION.conf",
                        "RESPONSE-980-CORRELATION.conf"}) {
    // The three RESPONSE files go, which leaves REQUEST-949 as the last include.
    fs::remove(fs::path(t.crs) / "rules" / f);
  }
  g = Generate(o);
  ASSERT_TRUE(g.has_value());
  // The marker is written even with nothing after it, as a skipAfter needs it as a target. The two
  // line feeds show that it closes the section.
  EXPECT_NE(g->text.find("REQUEST-949-BLOCKING-EVALUATION.conf\"\nSecMarker KELBO_STATIC_RESP\n\n"), std::string::npos);
}

// crsIncludes is called directly, with lists that Generate's own checks on the CRS directory would
// not let through.
TEST(Generate, MarkersWithoutRuleFiles) {
  // Both markers are written for an empty list too. In the next case the lower-case
  // "crs-custom.conf" sorts after both REQUEST-949 and RESPONSE-959, as "c" comes after "R" in
  // byte order, so both markers fall before it.
  EXPECT_EQ(crsIncludes({}), "SecMarker KELBO_STATIC_REQ\nSecMarker KELBO_STATIC_RESP\n");
  // One file first for both markers: the request marker first.
  EXPECT_EQ(crsIncludes({"/c/rules/crs-custom.conf"}),
            "SecMarker KELBO_STATIC_REQ\nSecMarker KELBO_STATIC_RESP\nInclude \"/c/rules/crs-custom.conf\"\n");
}

// Directories reach the text resolved: the link, the "/./", the doubled slash and the ".." are
// gone from the includes.
TEST(Generate, Paths) {
  testkit::TempDir tmp;
  // Blanks and non-ASCII letters are ordinary: written as they are.
  const std::string root = tmp.path() + "/šuma i drvo";
  const testkit::CRSTree t = testkit::WriteCRS(root);
  fs::create_symlink(t.crs, tmp.path() + "/crs-link");
  // LiteSpeed's form fits here: it writes the wildcard include, which Apache's does not, and takes
  // the blank in the path, which nginx's refuses.
  GenerateOptions o = Options(t, "litespeed");
  o.CRSDir = tmp.path() + "/crs-link/./";
  o.PluginDir = root + "//plugins/../plugins";
  Result<Generated> g = Generate(o);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_NE(g->text.find("Include \"" + root + "/crs/crs-setup.conf.example\"\n"), std::string::npos);
  EXPECT_NE(g->text.find("Include \"" + root + "/crs/rules/*.conf\"\n"), std::string::npos);
  EXPECT_NE(g->text.find("Include \"" + root + "/plugins/wordpress/wordpress-rule-exclusions-after.conf\"\n"),
            std::string::npos);
}

// Where the server sets no rule engine, ModSecurity's default, Off, would
// hold, and nothing else of the base configuration the CRS needs is set:
// the file sets all of it before the CRS. Where the server sets an engine,
// its own base configuration holds and none of it is written.
TEST(Generate, BaseConfigurationWhereTheServerSetsNoEngine) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  // The leading line feed shows that a directive starts its own line. The limits are in bytes:
  // 134217728 is 128 MiB (128 * 1024 * 1024), 1048576 is 1 MiB and 524288 is 512 KiB.
  const std::vector<std::string> base = {
      "\nSecRuleEngine On\nSecRequestBodyAccess On\n",
      "ctl:requestBodyProcessor=XML\"\n",
      "ctl:requestBodyProcessor=JSON\"\n",
      "\nSecRequestBodyLimit 134217728\n",
      "\nSecRequestBodyNoFilesLimit 1048576\n",
      "\nSecRule REQBODY_ERROR \"!@eq 0\" \"id:1950032,phase:2,deny,status:400,",
      "\nSecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \"id:1950033,phase:2,deny,status:400,",
      "\nSecResponseBodyAccess On\nSecResponseBodyMimeType text/plain text/html text/xml\n",
      "\nSecResponseBodyLimit 524288\nSecResponseBodyLimitAction ProcessPartial\n",
      "\nSecPcreMatchLimit 1000\nSecPcreMatchLimitRecursion 1000\n",
  };
  for (const char* kind : {"apache", "nginx"}) {
    GenerateOptions o = Options(t, kind);
    Result<Generated> g = Generate(o);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    // Mostly prefixes: "SecRequestBody" covers the access, limit and limit action directives at
    // once, and "SecPcre" both match limits.
    for (const char* directive : {"SecRuleEngine", "SecRequestBody", "SecResponseBody", "requestBodyProcessor",
                                  "REQBODY_ERROR", "MULTIPART_STRICT_ERROR", "SecPcre"}) {
      EXPECT_EQ(g->text.find(directive), std::string::npos) << kind << " " << directive;
    }
    o.EngineOn = true;
    g = Generate(o);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    // The setup file is the first part of the CRS to be loaded, so a place before it is before the
    // rules as well.
    const size_t setup = g->text.find("crs-setup.conf.example");
    for (const std::string& want : base) {
      const size_t at = g->text.find(want);
      EXPECT_NE(at, std::string::npos) << kind << " " << want;
      // npos is the largest size_t, so a missing fragment fails here too.
      EXPECT_LT(at, setup) << kind << " " << want;
    }
    // "detect" refuses no body over the limit: it is inspected in part.
    ASSERT_EQ(o.Engine, "detect");
    EXPECT_NE(g->text.find("\nSecRequestBodyLimitAction ProcessPartial\n"), std::string::npos) << kind;
    EXPECT_EQ(g->text.find("Reject"), std::string::npos) << kind;
    o.Engine = "block";
    // Kept in a variable of its own, because the loop below still reads the "detect" text in `g`.
    Result<Generated> block = Generate(o);
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_NE(block->text.find("\nSecRequestBodyLimitAction Reject\n"), std::string::npos) << kind;
    // A body that fails to parse is refused only where the request is not
    // in detection: the chain asks for no detect mark.
    for (const char* id : {"id:1950032,", "id:1950033,"}) {
      const size_t rule = g->text.find(id);
      ASSERT_NE(rule, std::string::npos) << id;
      // The end of the rule's first line; a chained rule has to follow directly.
      const size_t next = g->text.find('\n', rule);
      // 47 is the full length of the expected piece, both line feeds included, so nothing may
      // stand between the two lines or after the second. "&TX:kelbo_detect" counts the variable: 0
      // when it was not set, and only then does the chain match and the deny apply.
      EXPECT_EQ(g->text.compare(next, 47, "\n    SecRule &TX:kelbo_detect \"@eq 0\" \"t:none\"\n"), 0)
          << kind << " " << id;
    }
  }
}

// nginx's ModSecurity cannot open the CRS's wildcard include quoted, and a
// blank splits it unquoted: refused for nginx, written for the others.
TEST(Generate, BlankInADirectoryIsRefusedForNginx) {
  // Two trees, one under a directory with a blank and one without, let each setting be mended in
  // turn.
  testkit::TempDir tmp;
  const std::string root = tmp.path() + "/my waf";
  const testkit::CRSTree t = testkit::WriteCRS(root);
  const testkit::CRSTree plain = testkit::WriteCRS(tmp.path() + "/plain");
  GenerateOptions o = Options(t, "nginx");
  // Both directories hold a blank here, and the error names crs_dir: it is checked first.
  Result<Generated> g = Generate(o);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "waf.crs_dir: putanja \"" + t.crs +
                                     "\" sadrži razmak, a ModSecurity za nginx (libmodsecurity 3) ne učitava pravila "
                                     "sa takve putanje");
  // With crs_dir mended, the same message comes for plugin_dir, so the check covers each directory
  // separately.
  o.CRSDir = plain.crs;
  g = Generate(o);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "waf.plugin_dir: putanja \"" + t.plugins +
                                     "\" sadrži razmak, a ModSecurity za nginx (libmodsecurity 3) ne učitava pravila "
                                     "sa takve putanje");
  o.PluginDir = plain.plugins;
  EXPECT_TRUE(Generate(o).has_value());
  // The tree with the blank again, now for Apache, where both paths are written in quotes.
  EXPECT_TRUE(Generate(Options(t, "apache")).has_value());
}

// Real plugins ship no after file (and need not ship a config file): an
// include of a missing one would keep the server from loading anything.
TEST(Generate, PluginFilesOnlyWhereTheyExist) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  // A different optional file is removed from each plugin, so the checks below also show that one
  // missing file does not drop the plugin's other includes.
  fs::remove(fs::path(t.plugins) / "wordpress" / "wordpress-rule-exclusions-after.conf");
  fs::remove(fs::path(t.plugins) / "nextcloud" / "nextcloud-rule-exclusions-config.conf");
  for (const char* kind : {"apache", "nginx"}) {
    Result<Generated> g = Generate(Options(t, kind));
    ASSERT_TRUE(g.has_value()) << kind << ": " << g.error().message();
    const std::string p = t.plugins + "/";
    EXPECT_EQ(g->text.find("wordpress-rule-exclusions-after.conf"), std::string::npos) << kind;
    EXPECT_EQ(g->text.find("nextcloud-rule-exclusions-config.conf"), std::string::npos) << kind;
    EXPECT_NE(g->text.find("Include \"" + p + "wordpress/wordpress-rule-exclusions-config.conf\"\n"),
              std::string::npos) << kind;
    EXPECT_NE(g->text.find("Include \"" + p + "nextcloud/nextcloud-rule-exclusions-after.conf\"\n"),
              std::string::npos) << kind;
    EXPECT_NE(g->text.find("Include \"" + p + "nextcloud/nextcloud-rule-exclusions-before.conf\"\n"),
              std::string::npos) << kind;
  }
  // The before file stays required.
  fs::remove(fs::path(t.plugins) / "wordpress" / "wordpress-rule-exclusions-before.conf");
  // The before file is what tells that a plugin exists: without it the error is the same as for a
  // plugin whose directory is not there.
  Result<Generated> g = Generate(Options(t));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "CRS dodatak \"wordpress\" ne postoji u " + t.plugins);
}

TEST(Generate, Errors) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  // Three CRS directories, each failing one step later: no setup file, a setup file without a
  // version in its banner, and a version but no rule files.
  fs::create_directories(tmp.path() + "/empty");
  fs::create_directories(tmp.path() + "/nobanner/rules");
  testkit::WriteFile(tmp.path() + "/nobanner/crs-setup.conf.example", "# OWASP CRS\n");
  fs::create_directories(tmp.path() + "/no949");
  testkit::WriteFile(tmp.path() + "/no949/crs-setup.conf.example", "# OWASP CRS ver.4.1.0\n");
  // A before file that exists but cannot be read as a file.
  fs::create_directories(tmp.path() + "/badplugins/x/x-rule-exclusions-before.conf");

  // One failing case: `change` is applied to valid options, so the expected error can come only
  // from what it alters. Only the start of the message is compared, since some go on with further
  // detail.
  struct Row {
    std::string name;
    std::function<void(GenerateOptions&)> change;
    std::string err;  // the start of the error
  };
  // The lambdas in the table hold this by reference, so it has to outlive them.
  const std::string d = tmp.path();
  // The bad paths with a quote, backslash or line feed do not exist on disk, yet the error is
  // about their characters: that check comes before the directory is read. The exclusion's number
  // in the message counts from 1, so the entry at index 2 is "izuzetak 3".
  const std::vector<Row> rows = {
      {"no setup file", [&](GenerateOptions& o) { o.CRSDir = d + "/empty"; }, "CRS nije pronađen u " + d + "/empty: "},
      {"no banner", [&](GenerateOptions& o) { o.CRSDir = d + "/nobanner"; },
       d + "/nobanner: nepoznata verzija CRS-a"},
      {"no 949", [&](GenerateOptions& o) { o.CRSDir = d + "/no949"; }, "CRS u " + d + "/no949 je nepotpun: "},
      {"engine", [](GenerateOptions& o) { o.Engine = "on"; }, "waf.engine mora biti block ili detect"},
      {"paranoia", [](GenerateOptions& o) { o.Paranoia = 5; }, "waf: paranoia 1-4, pragovi >= 1"},
      {"threshold", [](GenerateOptions& o) { o.Outbound = 0; }, "waf: paranoia 1-4, pragovi >= 1"},
      {"skip_hosts not compiling", [](GenerateOptions& o) { o.SkipHosts = "(a"; }, "waf.skip_hosts: neispravan izraz"},
      {"skip_hosts quote", [](GenerateOptions& o) { o.SkipHosts = "a\"b"; }, "waf.skip_hosts: neispravan izraz"},
      // RE2 takes the line feed; the text would split the rule and
      // switch the engine off.
      {"skip_hosts line feed", [](GenerateOptions& o) { o.SkipHosts = "^a\nSecRuleEngine Off"; },
       "waf.skip_hosts: neispravan izraz"},
      {"skip_hosts tab", [](GenerateOptions& o) { o.SkipHosts = "^a\tb"; }, "waf.skip_hosts: neispravan izraz"},
      {"third exclusion",
       [](GenerateOptions& o) { o.Exclusions = {kFour[0], kFour[1], {.Host = "localhost", .Off = true}}; },
       "izuzetak 3: \"localhost\" nije ime sajta"},
      {"plugin name", [](GenerateOptions& o) { o.Plugins = {"wordpress", "WordPress"}; },
       "waf.plugins: \"WordPress\""},
      {"plugin missing", [&](GenerateOptions& o) { o.Plugins = {"joomla"}; },
       "CRS dodatak \"joomla\" ne postoji u " + t.plugins},
      {"before file unreadable for hoisting",
       [&](GenerateOptions& o) {
         // The before file of "x" is a directory: it passes the check for existence and fails only
         // when it is read for hoisting.
         o.PluginDir = d + "/badplugins";
         o.Plugins = {"x"};
       },
       d + "/badplugins/x/x-rule-exclusions-before.conf nije običan fajl"},
      {"quote in crs_dir", [&](GenerateOptions& o) { o.CRSDir = d + "/a\"b"; },
       "waf.crs_dir: putanja \"" + d + "/a\\\"b\" ne sme sadržati navodnike, obrnutu kosu crtu ni kontrolne znakove"},
      {"backslash in crs_dir", [&](GenerateOptions& o) { o.CRSDir = d + "/a\\b"; }, "waf.crs_dir: putanja "},
      {"line feed in plugin_dir", [&](GenerateOptions& o) { o.PluginDir = d + "/p\nSecRuleEngine Off"; },
       "waf.plugin_dir: putanja "},
  };
  for (const Row& row : rows) {
    // Fresh options for each row, so that no change carries over to the next.
    GenerateOptions o = Options(t);
    row.change(o);
    Result<Generated> g = Generate(o);
    ASSERT_FALSE(g.has_value()) << row.name;
    EXPECT_TRUE(g.error().message().starts_with(row.err)) << row.name << ": " << g.error().message();
  }
  // Hoisting reads files only for Apache: the same before file is no
  // error for nginx.
  GenerateOptions o = Options(t, "nginx");
  o.PluginDir = d + "/badplugins";
  o.Plugins = {"x"};
  EXPECT_TRUE(Generate(o).has_value());
}

// The number of exclusions is bounded by the range of rule ids set aside for them.
TEST(Generate, ExclusionLimit) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  GenerateOptions o = Options(t);
  // With one id for each position, 9900 entries end at 1959999, which makes the first 1950100
  // (1950100 + 9899 = 1959999). The entries are identical, and still each takes an id: duplicates
  // are not merged.
  o.Exclusions.assign(9900, Exclusion{.Host = "shop.test", .Rules = {942100}});
  Result<Generated> g = Generate(o);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_NE(g->text.find("\"id:1959999,"), std::string::npos);
  EXPECT_EQ(g->text.find("\"id:1960000,"), std::string::npos);
  // Entry 9901 would need id 1960000, outside the range, so the whole configuration is refused
  // rather than cut at the limit.
  o.Exclusions.push_back(Exclusion{.Host = "shop.test", .Rules = {942100}});
  g = Generate(o);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "previše izuzetaka");
}

}  // namespace
}  // namespace kelbo::waf
