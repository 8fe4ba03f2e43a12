/*
 * Exercises the reading side of the events log on small files written into a temporary directory.
 * The tests build lines with Ev, store them with WriteLines, call Read and turn the reply back
 * into its "n" numbers with Ns, so one comparison checks both selection and order. Numbers rise in
 * file order, which means a newest-first reply counts down. The remaining tests check the limit,
 * the mode filter, the choice of the rotated file and the text form of JSON members directly.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "jsonr/decode.h"
#include "testkit/testkit.h"

namespace kelbo::events {
namespace {

// Replaces whatever the file held and ends even the last line with a newline. An empty list leaves
// an empty file, enough for tests that look at names alone.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream f(path);
  for (const std::string& l : lines) f << l << "\n";
}

// Nothing is escaped, so the arguments must hold no quotes or backslashes. The fixed member order
// lets a test compare the reply's text byte for byte.
std::string Ev(std::string_view action, std::string_view subject, int n) {
  return "{\"action\":\"" + std::string(action) + "\",\"subject\":\"" + std::string(subject) +
         "\",\"n\":" + std::to_string(n) + "}";
}

// The "n" members of the reply, in reply order.
std::vector<int> Ns(const control::RawJson& raw) {
  std::vector<int> ns;
  auto tree = jsonr::ReadWhole(raw.text);
  EXPECT_TRUE(tree) << raw.text;
  // EXPECT_TRUE records a failure but does not stop, so this return keeps a bad reply from being
  // dereferenced below.
  if (!tree || !tree->root().is_array()) return ns;
  for (size_t i = 0; i < tree->root().size(); ++i) {
    ns.push_back(static_cast<int>(jsonr::ToBoost(*tree->root()[i].Find("n")).as_int64()));
  }
  return ns;
}

TEST(Limit, OutsideOneToThousandIsTwoHundred) {
  // Both edges, 1 and 1000, pass through. 1001 falls back to 200 and is not clamped to 1000.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 200}, {-5, 200}, {1001, 200}, {1, 1}, {1000, 1000}, {30, 30}};
  for (auto [in, want] : cases) EXPECT_EQ(Limit(in), want) << in;
}

TEST(ModeMatches, Filters) {
  struct Case {
    std::string_view mode, action;
    bool want;
  };
  // A mode is no prefix of its own: "block" does not take "log:block", and "allow" does not even
  // match an action spelled "allow".
  const std::vector<Case> cases = {
      {"", "anything", true},          {"log", "log:block", true},     {"log", "log:grey", true},
      {"log", "block", false},         {"allow", "izuzeto", true},     {"allow", "prošao proveru", true},
      {"allow", "allow", false},       {"block", "block", true},       {"block", "log:block", false},
      {"grey", "grey", true},
      // The codes the engine writes now, beside the older files' words.
      {"allow", "exempt", true},       {"allow", "passed", true},      {"allow", "healed", false},
      {"allow", "vraćeno", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeMatches(c.mode, c.action), c.want) << c.mode << " " << c.action;
}

TEST(Read, NewestFirstSkippingBrokenLinesUpToTheLimit) {
  testkit::TempDir dir;
  const std::string path = dir.Path("events.log");
  WriteLines(path, {Ev("block", "1.2.3.4", 1), "not json", "[1,2]", Ev("grey", "5.6.7.8", 2), Ev("block", "1.2.3.4", 3),
                    "{\"action\":\"block\",\"n\":4"});  // the last line still being written
  Result<control::RawJson> all = Read(path, "", "", 0);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Ns(*all), (std::vector<int>{3, 2, 1}));
  Result<control::RawJson> two = Read(path, "", "", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(Ns(*two), (std::vector<int>{3, 2}));
  // The object is handed on unchanged.
  EXPECT_EQ(two->text, "[" + Ev("block", "1.2.3.4", 3) + "," + Ev("grey", "5.6.7.8", 2) + "]");
}

TEST(Read, SubjectIsATrimmedCaseBlindSubstringOfTheLine) {
  testkit::TempDir dir;
  const std::string path = dir.Path("events.log");
  WriteLines(path, {Ev("block", "1.2.3.4", 1), "{\"action\":\"block\",\"rule\":\"SSH-Brute\",\"n\":2}",
                    Ev("block", "11.2.3.45", 3), Ev("grey", "9.9.9.9", 4)});
  Result<control::RawJson> r = Read(path, "  ssh ", "", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{2}));
  r = Read(path, "1.2.3.4", "", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{3, 1}));  // a plain substring test
  r = Read(path, "", "grey", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{4}));
}

TEST(Read, FilteredReadsGoOnIntoThePreviousRotation) {
  testkit::TempDir dir;
  const std::string path = dir.Path("events.log");
  WriteLines(path, {Ev("block", "a", 3), Ev("grey", "a", 4)});
  WriteLines(path + ".1", {Ev("block", "a", 1), Ev("block", "a", 2)});
  // The current file has one "block" event, number 3; the two still wanted come from the rotation,
  // 2 before 1.
  Result<control::RawJson> r = Read(path, "", "block", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{3, 2, 1}));
  r = Read(path, "", "block", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{3, 2}));
  // Without a filter only the current file is read.
  r = Read(path, "", "", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(Ns(*r), (std::vector<int>{4, 3}));
}

TEST(Read, EmptyPathMissingFileAndUnreadableFile) {
  testkit::TempDir dir;
  Result<control::RawJson> r = Read("", "", "", 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());  // null
  r = Read(dir.Path("none.log"), "x", "block", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "[]");
  EXPECT_FALSE(Read(dir.path(), "", "", 10));  // a directory is no events file
}

TEST(PreviousLog, DotOneThenTheGreatestDatedUncompressedOne) {
  testkit::TempDir dir;
  const std::string path = dir.Path("events.log");
  EXPECT_EQ(PreviousLog(path), "");
  WriteLines(path + "-20261201", {});
  WriteLines(path + "-20261215.gz", {});
  WriteLines(path + "-x", {});
  WriteLines(path + "-20261208", {});
  // "-20261215.gz" would be the greatest dated name but is compressed, and "-x" has no digit after
  // the dash, so "-20261208" beats "-20261201".
  EXPECT_EQ(PreviousLog(path), path + "-20261208");
  WriteLines(path + ".1", {});
  EXPECT_EQ(PreviousLog(path), path + ".1");
}

TEST(Str, Forms) {
  auto tree = jsonr::ReadWhole(R"({"s":"tekst","n":1.50,"i":7,"b":true,"z":null,"o":{"a":1}})");
  ASSERT_TRUE(tree);
  const jsonr::Value o = tree->root();
  EXPECT_EQ(Str(o.Find("s")), "tekst");
  EXPECT_EQ(Str(o.Find("n")), "1.5");
  EXPECT_EQ(Str(o.Find("i")), "7");
  EXPECT_EQ(Str(o.Find("b")), "true");
  EXPECT_EQ(Str(o.Find("z")), "");
  EXPECT_EQ(Str(o.Find("missing")), "");
  EXPECT_EQ(Str(o.Find("o")), R"({"a":1})");
}

}  // namespace
}  // namespace kelbo::events
