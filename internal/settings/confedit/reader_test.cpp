/*
 * Pins down how the configuration text is read: the messages and offsets of parse(), the blanking
 * done by mask(), and the lookups of Get() along paths. Parse cases pass through mask() first, as
 * comments and a byte-order mark would otherwise be faults. Short texts fix exact results, while
 * the shipped text is cut at every length and only the range of the reported line is checked.
 */
#include "confedit/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"
#include "defconf/defconf.h"

namespace kelbo::confedit {
namespace {

// Nested(2) gives {"a": [[]]}: only the arrays are counted, and the object around them comes on
// top.
std::string Nested(int arrays) {
  return std::string("{\"a\": ") + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(Parse, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"a\": 1}\n{\"b\": 2}\n", "linija 2: višak teksta posle konfiguracije"},
      {"{\"a\": 1} x", "linija 1: višak teksta posle konfiguracije"},
      {"[1, 2]", "konfiguracija nije JSON objekat"},
      {"\"text\"", "konfiguracija nije JSON objekat"},
      {"", "linija 1: neočekivan kraj"},
      {"# only a comment\n", "linija 2: neočekivan kraj"},
      {"{\n  \"a\":\n", "linija 3: neočekivan kraj"},
      {"{\"a\": 01}", "linija 1: neispravan broj"},
      {"{\"a\": -}", "linija 1: neispravan broj"},
      {"{\"a\": 1.}", "linija 1: neispravan broj"},
      {"{\"a\": 1e+}", "linija 1: neispravan broj"},
      {"{\"a\": 1-2}", "linija 1: neispravan broj"},
      {"{\"a\": tru}", "linija 1: neočekivan tekst"},
      {"{\"a\": nul}", "linija 1: neočekivan tekst"},
      {"{\"a\": @}", "linija 1: neočekivan znak '@'"},
      {"{\"a\": 'x'}", "linija 1: neočekivan znak '\\''"},
      {"{\n  \"a\": \"broken\n  line\"\n}", "linija 2: string preko kraja reda"},
      {"{\"a\": \"open", "linija 1: nezatvoren string"},
      {"{\"a\": \"ends in \\", "linija 1: nezatvoren string"},
      {"{\"a\": 1,}", "linija 1: očekujem ime ključa"},
      {"{\n  \"a\": 1,\n}", "linija 3: očekujem ime ključa"},
      {"{a: 1}", "linija 1: očekujem ime ključa"},
      {"{\"\\x\": 1}", "linija 1: neispravan ključ"},
      {"{\"a\" 1}", "linija 1: očekujem ':' posle \"a\""},
      {"{\"a\tb\": 1}", "linija 1: neispravan ključ"},
      {"{\"a\": 1", "linija 1: nezatvoren objekat"},
      {"{\"a\": 1 \"b\": 2}", "linija 1: očekujem ',' ili '}'"},
      {"{\"a\": [1", "linija 1: nezatvoren niz"},
      {"{\"a\": [1 2]}", "linija 1: očekujem ',' ili ']'"},
      {"{\"a\": [1,]}", "linija 1: neočekivan znak ']'"},
      {Nested(65), "linija 1: previše ugnežđeno"},
      // A comment after a value on its line is no comment.
      {"{\n  \"mode\": \"log\" # not here\n}", "linija 2: očekujem ',' ili '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(mask(c.text));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Parse, Accepts) {
  // Nested(64) pairs with Nested(65) among the errors and fixes the depth limit from both sides. A
  // duplicate key is accepted here; Node::member() decides which one counts.
  const std::vector<std::string> texts = {
      "{}",
      " \t\r\n{ } \r\n\t",
      Nested(64),
      "{\"a\": [true, false, null, -0.5e+3, 0, 12, \"\\\"\\\\\", {}, []]}",
      "{\n  # comment\n    // another\n  \"a\": 1\n}\n# after\n",
      "\xEF\xBB\xBF# with a byte-order mark\n{\"a\": 1}\n",
      "{\"a\": 1, \"a\": 2}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    auto got = parse(mask(t));
    EXPECT_TRUE(got.has_value()) << got.error().message();
  }
}

TEST(Parse, RecordsOffsets) {
  const std::string text = "{\n  \"k\": [1, \"two\"],\n  \"o\": {\"x\": null}\n}";
  // The offsets come from the masked copy yet are used on the text itself, which works because
  // masking moves no byte.
  auto root = parse(mask(text));
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_EQ(root->members.size(), 2u);
  const Member& k = root->members[0];
  EXPECT_EQ(k.key, "k");
  EXPECT_EQ(text.substr(k.keyStart, 3), "\"k\"");
  EXPECT_EQ(text.substr(k.val.start, k.val.end - k.val.start), "[1, \"two\"]");
  ASSERT_EQ(k.val.elems.size(), 2u);
  EXPECT_EQ(k.val.elems[1].kind, '"');
  EXPECT_EQ(text.substr(k.val.elems[1].start, k.val.elems[1].end - k.val.elems[1].start), "\"two\"");
  const Node& o = root->members[1].val;
  EXPECT_EQ(o.kind, '{');
  EXPECT_EQ(o.members[0].val.kind, 'n');
  EXPECT_EQ(root->start, 0u);
  EXPECT_EQ(root->end, text.size());
}

// The shipped text cut at every length: each cut before the top object's
// closing brace fails on a line between its last non-blank byte and its
// end; each cut after it reads.
TEST(Parse, EveryCutOfTheShippedText) {
  const std::string_view text = defconf::Text();
  // Just past the last brace that begins a line. With a single line feed after it, n reaches close
  // only once: that cut must read and every shorter one must fail.
  const size_t close = text.rfind("\n}") + 2;
  ASSERT_EQ(text.substr(close), "\n") << "the fixture ends at its brace";
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "cut at " << n << " of " << text.size());
    const std::string masked = mask(text.substr(0, n));
    auto got = parse(masked);
    if (n >= close) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Searched in the masked copy, so comments after the last value count as blank and widen the
    // allowed range of lines.
    const size_t last = masked.find_last_not_of(" \t\r\n");
    const auto lo = last == std::string::npos ? 1 : std::count(masked.begin(), masked.begin() + last, '\n') + 1;
    const auto hi = std::count(masked.begin(), masked.end(), '\n') + 1;
    long line = 0;
    // Also fails when the message has no line number, as the one for a top value that is no
    // object.
    ASSERT_EQ(std::sscanf(got.error().message().c_str(), "linija %ld: ", &line), 1) << got.error().message();
    EXPECT_GE(line, lo) << got.error().message();
    EXPECT_LE(line, hi) << got.error().message();
  }
}

TEST(Mask, BlanksCommentLinesOnly) {
  const std::string text = "{\r\n  # note\r\n\t// other\n  \"a#\": \"//x\"\n}";
  // Every byte of a comment line goes, its tab and carriage return too.
  const std::string want =
      std::string("{\r\n") + std::string(9, ' ') + "\n" + std::string(9, ' ') + "\n  \"a#\": \"//x\"\n}";
  // Nine blanks each: two spaces, the six bytes of "# note" and the carriage return; then a tab
  // and the eight bytes of "// other". Markers inside strings stay, since they do not begin their
  // line.
  EXPECT_EQ(mask(text), want);
  // Three bytes of the mark and three of "# c"; the mark has to be blanked first for the "#" to
  // begin its line.
  EXPECT_EQ(mask("\xEF\xBB\xBF# c\n{}"), std::string(6, ' ') + "\n{}");
}

TEST(Get, FollowsPaths) {
  const std::string text =
      "{\n"
      "  \"mode\": \"log\",\n"
      "  \"mode\": \"enforce\",\n"
      "  \"list\": [\n"
      "    1,\n"
      "    # one more\n"
      "    2\n"
      "  ],\n"
      "  \"rules\": [\n"
      "    \"not an object\",\n"
      "    { \"name\": 5, \"v\": \"number name\" },\n"
      "    { \"name\": \"a\", \"name\": \"b\", \"v\": \"later name wins\" },\n"
      "    { \"name\": \"b\", \"v\": \"second b\" },\n"
      "    { \"name\": \"\\u0061\", \"v\": \"escaped a\" }\n"
      "  ]\n"
      "}\n";
  struct Case {
    Path path;
    std::optional<std::string> want;
  };
  // Selecting "b" stops at the element whose second name is "b"; selecting "a" passes it by,
  // although its first name is "a", and finds the escaped one. A step into a value of the wrong
  // kind gives nullopt, like a missing key, and no error.
  const std::vector<Case> cases = {
      {P("mode"), "\"enforce\""},
      {P("list"), "[\n    1,\n              \n    2\n  ]"},
      {{K("rules"), Where("name", "b"), K("v")}, "\"later name wins\""},
      {{K("rules"), Where("name", "a"), K("v")}, "\"escaped a\""},
      {{K("rules"), Where("name", "5")}, std::nullopt},
      {{K("rules"), Where("name", "c"), K("v")}, std::nullopt},
      {P("mode", "x"), std::nullopt},
      {{K("mode"), Where("name", "a")}, std::nullopt},
      {P("nosuch"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.path));
    auto got = Get(text, c.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The empty path is the top object.
  auto whole = Get(text, {});
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(whole->has_value());
  // The final line feed lies outside the object, hence the shorter length; the value comes back
  // with its comment line blanked, hence mask().
  EXPECT_EQ(**whole, mask(text).substr(0, text.size() - 1));
}

TEST(Get, ReportsParseErrors) {
  auto got = Get("{\n  \"a\": 1\n  \"b\": 2\n}", P("a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "linija 3: očekujem ',' ili '}'");
}

TEST(Get, ByteOrderMark) {
  auto got = Get("\xEF\xBB\xBF# c\n{ \"a\": [1] }\n", P("a"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "[1]");
}

TEST(PathString, Forms) {
  EXPECT_EQ(String(P("waf", "enabled")), "waf.enabled");
  EXPECT_EQ(String(Path{K("http_rules"), Where("name", "wp_login"), K("enabled")}),
            "http_rules[name=wp_login].enabled");
  EXPECT_EQ(String(Path{K("feeds"), Where("name", "abuseipdb"), K("api_key")}), "feeds[name=abuseipdb].api_key");
  // The dot belongs to the key step, so it follows the bracket even after a leading selector.
  EXPECT_EQ(String(Path{Where("a", "b"), K("c")}), "[a=b].c");
  EXPECT_EQ(String(Path{}), "");
}

}  // namespace
}  // namespace kelbo::confedit
