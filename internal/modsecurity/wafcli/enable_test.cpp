/*
 * Tests the text edits, the key scan and the whole command on real files in a temporary directory.
 * The EnableWAF table compares complete output, so a lost comment or moved blank shows up as a
 * failure. The WafEnable test runs one file through success, a repeated run, a refusal by the
 * loader and a refusal by the editor, rewriting the file before each refusal.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files/files.h"
#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "wafcli/wafcli.h"

namespace kelbo::wafcli {
namespace {

// Each row gives either the exact resulting text or, with fails set, the exact error message.
TEST(EnableWAF, Edits) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;  // the edited text, or the error
    bool fails = false;
  };
  // Spelled out again because the constant in enable.cpp has internal linkage; a change to the
  // wording there must be repeated here.
  const std::string block =
      "\n\n  # WAF (ModSecurity + OWASP CRS), dodao kelbo waf enable; sva podešavanja: kelbo.conf.new\n"
      "  \"waf\": { \"enabled\": true }\n";
  const Case cases[] = {
      {"false becomes true", "{\n  \"waf\": {\"engine\": \"block\", \"enabled\": false}\n}\n",
       "{\n  \"waf\": {\"engine\": \"block\", \"enabled\": true}\n}\n"},
      {"already true", "{\"waf\": {\"enabled\": true}}", "{\"waf\": {\"enabled\": true}}"},
      {"member inserted", "{\n  \"waf\": {\n    \"engine\": \"block\"\n  }\n}",
       "{\n  \"waf\": {\n    \"enabled\": true,\n    \"engine\": \"block\"\n  }\n}"},
      {"other sections and deeper keys untouched",
       "{\"network\": {\"enabled\": false}, \"waf\": {\"ban\": {\"enabled\": false}}}",
       "{\"network\": {\"enabled\": false}, \"waf\": {\n    \"enabled\": true,\"ban\": {\"enabled\": false}}}"},
      {"no waf member", "{\n  \"mode\": \"enforce\"\n  # kraj\n}\n",
       "{\n  \"mode\": \"enforce\"," + block + "  # kraj\n}\n"},
      {"empty object", "{}", "{" + block + "}"},
      {"commented waf and a hash in a string",
       "{\n  # \"waf\": {\n  \"contact\": \"a#b\"\n}", "{\n  # \"waf\": {\n  \"contact\": \"a#b\"," + block + "}"},
      {"enabled not boolean", "{\"waf\": {\"enabled\": 1}}", "waf.enabled nije true/false", true},
      {"unterminated string", "{\"waf\": {\"enabled", "nezatvoren string", true},
      {"no closing brace", "{\"mode\": \"log\"", "nema zatvorene glavne vitičaste zagrade", true},
  };
  for (const Case& c : cases) {
    // Rows are independent, but an ASSERT that fails ends the whole test and skips the rows after
    // it.
    Result<std::string> got = EnableWAF(c.in);
    if (c.fails) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(JsonScan, DepthsAndMatching) {
  // The commented "x" must not be reported. The array and the object inside it each add a level,
  // which puts "c" at depth 4, while "d" is back at 1.
  const std::string t = "{\n// \"x\": 1\n\"a\": {\"b\": [1, {\"c\": 2}]}, \"d\": 3}";
  std::vector<std::pair<std::string, int>> keys;
  Result<size_t> close = JsonScan(t, [&](std::string_view k, int depth, size_t) {
    keys.emplace_back(std::string(k), depth);
    return true;
  });
  ASSERT_TRUE(close);
  // The text ends with the outer closing brace, so its offset is the last index.
  EXPECT_EQ(*close, t.size() - 1);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 4}, {"d", 1}}));
  // Searching from index 1 skips the outer brace and finds the one opening the value of "a"; its
  // partner is the brace after the square bracket.
  EXPECT_EQ(Matching(t, t.find('{', 1)), static_cast<int64_t>(t.find("]}") + 1));
  // The brace is inside a string that never ends, so it cannot count as the match.
  EXPECT_EQ(Matching("{\"a\": \"}", 0), -1);
}

// Gives the permission bits without the file type, or 0 when stat fails, which no check for 0600
// can mistake for success.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Runs WafEnable with an in-memory stream and returns what it printed; the result itself goes to
// r.
std::string Enable(const std::string& path, Result<void>* r) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  *r = WafEnable(path, out);
  // buf and len are reliable only after the stream is flushed or closed, so the string is built
  // after fclose. The buffer belongs to the caller and is freed here.
  std::fclose(out);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(WafEnable, WritesBackupAndChecks) {
  const testkit::TempDir tmp("wafcli-enable");
  const std::string conf = tmp.Path("kelbo.conf");
  // The comment line has to come through the edit unchanged, which a parse and rewrite would lose.
  const std::string before = "{\n  # moj komentar\n  \"mode\": \"log\",\n  \"waf\": {\"enabled\": false}\n}\n";
  testkit::WriteFile(conf, before);
  Result<void> r = Ok();
  std::string out = Enable(conf, &r);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*files::Read(conf), "{\n  # moj komentar\n  \"mode\": \"log\",\n  \"waf\": {\"enabled\": true}\n}\n");
  EXPECT_EQ(ModeOf(conf), 0600u);
  std::string backup;
  // The backup's name holds the time of the run, so it is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().starts_with("kelbo.conf.bak-")) backup = e.path().string();
  }
  ASSERT_FALSE(backup.empty());
  // Only the length can be compared: 15 characters of prefix and 15 of date and time, 30 together.
  EXPECT_EQ(std::filesystem::path(backup).filename().string().size(), std::string("kelbo.conf.bak-20261216-093046").size());
  EXPECT_EQ(*files::Read(backup), before);
  EXPECT_EQ(ModeOf(backup), 0600u);
  EXPECT_EQ(out, "WAF uključen u " + conf + " (prethodna verzija: " + backup + ")\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.Path(".kelbo.conf.waf.tmp")));

  // The file now has the value true, so this run takes the early return that reports it as already
  // enabled.
  out = Enable(conf, &r);
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "WAF je već uključen u " + conf + "\n");

  // The loader refuses the edit: nothing changes.
  const std::string broken = "{\n  \"mode\": \"nesto\"\n}\n";
  // EnableWAF can edit this text, as it has no waf member and closes properly; the refusal comes
  // later, from loading the temporary file.
  testkit::WriteFile(conf, broken);
  out = Enable(conf, &r);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("izmenjena konfiguracija nije ispravna ("), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("); " + conf + " nije menjan"), std::string::npos);
  EXPECT_EQ(*files::Read(conf), broken);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path(".kelbo.conf.waf.tmp")));

  // Here the editor itself gives up, before a temporary file is written, and the message tells the
  // user what to add by hand.
  testkit::WriteFile(conf, "{\"waf\": {\"enabled\": 1}}");
  (void)Enable(conf, &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), conf + ": ne mogu da uključim waf automatski (waf.enabled nije true/false); upiši "
                                        "\"waf\": {\"enabled\": true} ručno");
}

}  // namespace
}  // namespace kelbo::wafcli
