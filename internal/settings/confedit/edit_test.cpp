/*
 * Runs Apply, GetLines and Append on small configuration texts and compares the results byte for
 * byte, so a lost blank, comment or line end fails like a wrong value. The Apply tables pair a
 * text and its edits with the expected text or error; the edits of a row go through one call, each
 * working on the text left by the one before. The Append test cuts an element out of one text with
 * GetLines, adds it to several others and reads it back with Get. The tests share only constants
 * and helpers, so they can run in any order.
 */
#include "confedit/edit.h"

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "confedit/path.h"

namespace kelbo::confedit {
namespace {

// A record to pass as an edit's value: Json's converting constructor encodes it through its
// description, which lets a test replace a whole object in one edit.
struct Decision {
  std::string action;
  std::string duration;
  std::vector<int> ports;
};
// The order of this list is the member order in the JSON the tests expect. Swapping two names here
// breaks the expected texts even though the struct stays the same.
BOOST_DESCRIBE_STRUCT(Decision, (), (action, duration, ports))

std::string CRLF(std::string_view lf) {
  // Expects text with bare line feeds: a line end that already had its '\r' would get a second
  // one. Converting both the input and the expected text lets one literal serve both layouts.
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The last member, "duration", shares its line with "action". A member inserted after it takes the
// indentation of that line, six blanks, and not the column where "duration" starts.
const char kRule[] =
    "{\n"
    "  # rules\n"
    "  \"http_rules\": [\n"
    "    {\n"
    "      \"name\": \"wp_login\",\n"
    "      \"limit\": 10, \"window\": \"5m\",\n"
    "      \"action\": \"block\", \"duration\": \"1h\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

struct Case {
  const char* name;
  std::string text;
  std::vector<Edit> edits;
  std::string want;
};

// An ASSERT leaves only the function it stands in, so the first failing Apply skips the remaining
// cases of the table, while a wrong text is reported and the loop goes on. The trace names the
// case in either report.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.text, c.edits);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Existing values are overwritten between their first and last byte. What lies outside stays, such
// as the two blanks after "syn":, while a comment inside a replaced array goes with it.
TEST(Apply, ReplacesValueBytesOnly) {
  const std::string waf =
      "# head\n"
      "{\n"
      "  \"waf\": {\n"
      "    # paranoia comment\n"
      "    \"paranoia\": 1,\n"
      "    \"engine\": \"detect\"\n"
      "  }\n"
      "}\n";
  const std::string waf2 =
      "# head\n"
      "{\n"
      "  \"waf\": {\n"
      "    # paranoia comment\n"
      "    \"paranoia\": 2,\n"
      "    \"engine\": \"detect\"\n"
      "  }\n"
      "}\n";
  // With a duplicate key the later member is the one changed, and the read-back must find that
  // same one. In the last case {"a": 1} becomes {"a": 2}, then {"a": 2, "b": 3}, then {"a": 4,
  // "b": 3}: the third edit replaces the first one's value and adds no second "a".
  RunCases({
      {"digit", waf, {{P("waf", "paranoia"), 2}}, waf2},
      {"digit with CRLF", CRLF(waf), {{P("waf", "paranoia"), 2}}, CRLF(waf2)},
      {"string grows",
       "{ \"waf\": { \"engine\": \"detect\" } }",
       {{P("waf", "engine"), "block"}},
       "{ \"waf\": { \"engine\": \"block\" } }"},
      {"later duplicate",
       "{\n  \"mode\": \"log\",\n  \"mode\": \"log\"\n}\n",
       {{P("mode"), "enforce"}},
       "{\n  \"mode\": \"log\",\n  \"mode\": \"enforce\"\n}\n"},
      {"multi-line empty array",
       "{\n  \"web\": {\n    \"allow\": [\n    ],\n    \"session_ttl\": \"12h\"\n  }\n}\n",
       {{P("web", "allow"), std::vector<std::string>{"10.0.0.1", "192.168.0.0/16"}}},
       "{\n  \"web\": {\n    \"allow\": [\"10.0.0.1\", \"192.168.0.0/16\"],\n    \"session_ttl\": \"12h\"\n  }\n}\n"},
      {"array with a comment inside",
       "{\n  \"a\": [\n    1,\n    # x\n    2\n  ]\n}",
       {{P("a"), std::vector<int>{}}},
       "{\n  \"a\": []\n}"},
      {"object replaced whole",
       "{\n  \"syn\":  { \"action\": \"grey\",  \"duration\": \"15m\" },\n  \"x\": 1\n}",
       {{P("syn"), Decision{"block", "1h", {80, 443}}}},
       "{\n  \"syn\":  { \"action\": \"block\", \"duration\": \"1h\", \"ports\": [80, 443] },\n  \"x\": 1\n}"},
      {"selected element",
       "{\"feeds\": [{\"name\": \"a\", \"api_key\": \"\"}, {\"name\": \"b\", \"api_key\": \"\"}]}",
       {{Path{K("feeds"), Where("name", "b"), K("api_key")}, "k<&>"}},
       "{\"feeds\": [{\"name\": \"a\", \"api_key\": \"\"}, {\"name\": \"b\", \"api_key\": \"k<&>\"}]}"},
      {"in order, each on the result of the one before",
       "{\"a\": 1}",
       {{P("a"), 2}, {P("b"), 3}, {P("a"), 4}},
       "{\"a\": 4, \"b\": 3}"},
  });
}

// A missing key goes in right after the last member's value, so the comma lands before anything
// that follows on that line: "a": 1 } becomes "a": 1, then a new line with "b": 2 }.
TEST(Apply, InsertsMissingMembers) {
  const std::string rule_enabled =
      "{\n"
      "  # rules\n"
      "  \"http_rules\": [\n"
      "    {\n"
      "      \"name\": \"wp_login\",\n"
      "      \"limit\": 10, \"window\": \"5m\",\n"
      "      \"action\": \"block\", \"duration\": \"1h\",\n"
      "      \"enabled\": false\n"
      "    }\n"
      "  ]\n"
      "}\n";
  // For a.b.c the value is wrapped from the inside out, {"c":1} and then {"b":{"c":1}}, and the
  // result is inserted under "a" on one line, even in a file with one member per line. An empty
  // object on one line loses the blanks between its braces; one spread over lines gets the member
  // two blanks deeper than the line of its opening brace.
  RunCases({
      {"after the last member, with its indentation",
       kRule,
       {{Path{K("http_rules"), Where("name", "wp_login"), K("enabled")}, false}},
       rule_enabled},
      {"with CRLF line ends",
       CRLF(kRule),
       {{Path{K("http_rules"), Where("name", "wp_login"), K("enabled")}, false}},
       CRLF(rule_enabled)},
      {"nested objects for the rest of the path",
       "{\n  \"mode\": \"log\"\n}\n",
       {{P("master", "url"), "https://master.example.net:8543"}},
       "{\n  \"mode\": \"log\",\n  \"master\": { \"url\": \"https://master.example.net:8543\" }\n}\n"},
      {"two levels",
       "{\n\t\"mode\": \"log\"\n}\n",
       {{P("a", "b", "c"), 1}},
       "{\n\t\"mode\": \"log\",\n\t\"a\": { \"b\": { \"c\": 1 } }\n}\n"},
      {"one-line object", "{\"o\": {\"a\": 1}}", {{P("o", "b"), 2}}, "{\"o\": {\"a\": 1, \"b\": 2}}"},
      {"comma before what follows on the line",
       "{\n  \"o\": {\n    \"a\": 1 }\n}",
       {{P("o", "b"), 2}},
       "{\n  \"o\": {\n    \"a\": 1,\n    \"b\": 2 }\n}"},
      {"empty one-line object", "{\"o\": {}}", {{P("o", "b"), 2}}, "{\"o\": { \"b\": 2 }}"},
      {"blanks in an empty object", "{\"o\": {   }}", {{P("o", "b"), 2}}, "{\"o\": { \"b\": 2 }}"},
      {"empty multi-line object", "{\n  \"o\": {\n  }\n}", {{P("o", "b"), 2}}, "{\n  \"o\": {\n    \"b\": 2\n  }\n}"},
      {"empty top object", "{\n}\n", {{P("mode"), "log"}}, "{\n  \"mode\": \"log\"\n}\n"},
      {"key escaped, no HTML escapes", "{}", {{P("a\"<b>"), "&"}}, "{ \"a\\\"<b>\": \"&\" }"},
  });
}

TEST(Apply, FormatsValuesOnOneLine) {
  // Map and parsed object keys come out sorted, record members in their described order. Braces
  // get inner blanks only when they hold something, brackets never do, and punctuation inside a
  // string is left alone.
  const std::vector<std::pair<Json, std::string>> cases = {
      {boost::json::parse(R"({"b": [1, 2], "a": 1})"), R"({ "a": 1, "b": [1, 2] })"},
      {boost::json::parse(R"({"e": {}, "f": [], "g": [{}]})"), R"({ "e": {}, "f": [], "g": [{}] })"},
      {"a, b: {c} [d] \"q\"", R"("a, b: {c} [d] \"q\"")"},
      {std::map<std::string, int>{{"z", 1}, {"y", 2}}, R"({ "y": 2, "z": 1 })"},
      {Decision{"grey", "15m", {}}, R"({ "action": "grey", "duration": "15m", "ports": [] })"},
      {1.5, "1.5"},
      {Json(), "null"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(want);
    // The value is already a Json, which the converting constructor excludes, so it is copied and
    // not encoded a second time.
    auto got = Apply("{\"v\": 0}", {{P("v"), value}});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::string("{\"v\": ") + want + "}");
    // The log form and the file form must agree, since both take their spacing from the same
    // formatting step.
    EXPECT_EQ(String(Edit{P("v"), value}), std::string("v = ") + want);
  }
}

// No configuration text is involved: the path is printed as given, whether or not it exists
// anywhere. A selector follows its key in brackets without a dot.
TEST(EditString, AsLogged) {
  EXPECT_EQ(String(Edit{P("waf", "paranoia"), 2}), "waf.paranoia = 2");
  EXPECT_EQ(String(Edit{P("web", "allow"), std::vector<std::string>{"10.0.0.1", "10.0.0.0/8"}}),
            "web.allow = [\"10.0.0.1\", \"10.0.0.0/8\"]");
  EXPECT_EQ(String(Edit{Path{K("feeds"), Where("name", "abuseipdb"), K("enabled")}, true}),
            "feeds[name=abuseipdb].enabled = true");
}

TEST(Apply, Failures) {
  const std::string feeds = "{\n  \"mode\": \"log\",\n  \"feeds\": [\n    { \"name\": \"a\" }\n  ]\n}\n";
  struct Failure {
    const char* name;
    std::string text;
    std::vector<Edit> edits;
    std::string want;
  };
  // Each message is the full path of the failing edit, a colon and the cause, and the cause names
  // only the steps up to the trouble. For rules[name=a].enabled the key "rules" is missing;
  // building the rest from the end wraps "enabled" first, then meets the selector and stops,
  // because an array element cannot be invented. In the read-back case the edit itself succeeds
  // and only the following Get finds nothing.
  const std::vector<Failure> cases = {
      {"no element",
       feeds,
       {{Path{K("feeds"), Where("name", "nosuch"), K("enabled")}, true}},
       "feeds[name=nosuch].enabled: nema stavke name=\"nosuch\""},
      {"whole element",
       feeds,
       {{Path{K("feeds"), Where("name", "a")}, 1}},
       "feeds[name=a]: stavka niza se ne menja cela"},
      {"whole missing element",
       feeds,
       {{Path{K("feeds"), Where("name", "x")}, 1}},
       "feeds[name=x]: stavka niza se ne menja cela"},
      {"not an object", feeds, {{P("mode", "x"), 1}}, "mode.x: mode nije objekat"},
      {"deeper not an object", "{\"a\": {\"b\": [1]}}", {{P("a", "b", "c"), 1}}, "a.b.c: a.b nije objekat"},
      {"not an array", feeds, {{Path{K("mode"), Where("name", "a"), K("x")}, 1}}, "mode[name=a].x: mode nije niz"},
      {"selector at the top", feeds, {{Path{Where("name", "a"), K("x")}, 1}}, "[name=a].x:  nije niz"},
      {"missing array",
       feeds,
       {{Path{K("rules"), Where("name", "a"), K("enabled")}, false}},
       "rules[name=a].enabled: rules[name=a] ne postoji"},
      {"missing array deeper",
       feeds,
       {{Path{K("waf"), K("ex"), Where("host", "h"), K("off")}, true}},
       "waf.ex[host=h].off: waf.ex[host=h] ne postoji"},
      {"empty path", feeds, {{Path{}, 1}}, ": prazna putanja"},
      {"parse error", "{\n  \"a\": 1\n  \"b\": 2\n}\n", {{P("a"), 2}}, "a: linija 3: očekujem ',' ili '}'"},
      {"no object", "[]", {{P("a"), 2}}, "a: konfiguracija nije JSON objekat"},
      // The renamed element no longer answers to its selector.
      {"read back differs",
       feeds,
       {{Path{K("feeds"), Where("name", "a"), K("name")}, "b"}},
       "feeds[name=a].name: izmena nije prošla proveru"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.text, c.edits);
    // The text is streamed only when the assertion fails, which is exactly when there is a value
    // to print.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Building the Json from a NaN does not fail; it stores the error, which surfaces when Apply asks
// for the compact text, before the configuration is parsed. Only the start of the message is
// checked, so the encoder's own wording may change.
TEST(Apply, ValueWithoutJsonForm) {
  auto got = Apply("{\"a\": 1}", {{P("a"), std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("a: json: ")) << got.error().message();
}

TEST(Apply, AllOrNothing) {
  const std::string text = "{\n  \"a\": 1,\n  \"b\": 2\n}\n";
  // The first edit succeeds on a working copy, the second fails because "b" is a number, and the
  // third is never reached. The result of the first is dropped with the copy.
  auto got = Apply(text, {{P("a"), 5}, {P("b", "c"), 1}, {P("d"), 1}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "b.c: b nije objekat");
  EXPECT_EQ(text, "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  // Without edits the loop body never runs, so the text comes back without even being parsed.
  auto none = Apply(text, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, text);
}

// Edits cut the original text at offsets found in its masked copy, so the mark's three bytes must
// count in both; otherwise each cut would land three bytes off. One edit replaces and the other
// inserts, which covers both kinds of cut.
TEST(Apply, ByteOrderMarkStays) {
  const std::string kBOM = "\xEF\xBB\xBF";
  const std::string text = "# c\n{\n  \"a\": 1\n}\n";
  const std::vector<Edit> edits = {{P("a"), 2}, {P("b"), true}};
  auto plain = Apply(text, edits);
  auto marked = Apply(kBOM + text, edits);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(*marked, kBOM + *plain);
}

TEST(Apply, NumbersCompareAsNumbers) {
  // 2.0 is written 2 and reads back equal; 1e2 stays as the file had it
  // only where nothing changes.
  auto got = Apply("{\"m\": 1e2, \"n\": 1}", {{P("n"), 2.0}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{\"m\": 1e2, \"n\": 2}");
}

// An element carried from one file into another keeps its comment and
// takes the target's indentation and line ends.
TEST(Append, ElementWithItsCommentInTheTargetLayout) {
  // The source has what the copying must cope with: a comma inside a comment, a comment of two
  // lines, an element spread over lines and a blank line within it.
  const std::string shipped =
      "{\n"
      "  \"log_rules\": [\n"
      "    # first\n"
      "    { \"name\": \"a\" },\n"
      "    # second,\n"
      "    # two lines\n"
      "    {\n"
      "      \"name\": \"b\",\n"
      "\n"
      "      \"limit\": 2\n"
      "    }\n"
      "  ]\n"
      "}\n";
  // From the element's line GetLines climbs over the two comment lines and stops at the element
  // "a", which is no comment.
  Result<std::optional<std::string>> lines = GetLines(shipped, {K("log_rules"), Where("name", "b")});
  ASSERT_TRUE(lines && *lines);
  EXPECT_EQ(**lines, "    # second,\n    # two lines\n    {\n      \"name\": \"b\",\n\n      \"limit\": 2\n    }");
  Result<std::optional<std::string>> first = GetLines(shipped, {K("log_rules"), Where("name", "a")});
  ASSERT_TRUE(first && *first);
  // The cut ends at the closing brace, so the separating comma stays behind; Append adds its own
  // where one is needed.
  EXPECT_EQ(**first, "    # first\n    { \"name\": \"a\" }");
  Result<std::optional<std::string>> none = GetLines(shipped, {K("log_rules"), Where("name", "c")});
  // An element that is not there is a success holding nothing. Only a text that does not parse
  // gives an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Row {
    std::string what, target, want;
  };
  // The block's own indentation is the four blanks of its first line. In the first row they are
  // exchanged for six, so "name" moves from six to eight; the blank line lacks them and stays
  // empty. Into [] the new indentation is the array line's two blanks plus two, and the closing
  // bracket moves to a line of its own. In the CRLF row the copied lines take the target's line
  // ends.
  const std::vector<Row> rows = {
      {"after the last element, deeper",
       "{\n  \"x\": 1,\n  \"log_rules\": [\n      # mine\n      { \"name\": \"m\" }\n  ],\n  \"y\": 2\n}\n",
       "{\n  \"x\": 1,\n  \"log_rules\": [\n      # mine\n      { \"name\": \"m\" },\n"
       "      # second,\n      # two lines\n      {\n        \"name\": \"b\",\n\n        \"limit\": 2\n      }\n"
       "  ],\n  \"y\": 2\n}\n"},
      {"into []", "{\n  \"log_rules\": []\n}\n",
       "{\n  \"log_rules\": [\n    # second,\n    # two lines\n    {\n      \"name\": \"b\",\n\n"
       "      \"limit\": 2\n    }\n  ]\n}\n"},
      {"into an empty array holding a comment", "{\n  \"log_rules\": [\n    # none yet\n  ]\n}\n",
       "{\n  \"log_rules\": [\n    # none yet\n    # second,\n    # two lines\n    {\n      \"name\": \"b\",\n\n"
       "      \"limit\": 2\n    }\n  ]\n}\n"},
      {"CRLF file", CRLF("{\n  \"log_rules\": [\n    { \"name\": \"m\" }\n  ]\n}\n"),
       CRLF("{\n  \"log_rules\": [\n    { \"name\": \"m\" },\n    # second,\n    # two lines\n    {\n"
            "      \"name\": \"b\",\n\n      \"limit\": 2\n    }\n  ]\n}\n")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Result<std::string> got = Append(r.target, {K("log_rules")}, **lines);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want);
    // Append does not read its result back as Apply does, so this checks that the new text parses
    // and that the element answers to its selector.
    Result<std::optional<std::string>> back = Get(*got, {K("log_rules"), Where("name", "b"), K("limit")});
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, "2");
  }

  // These messages have no leading path and colon, unlike those of Apply. A missing array is
  // refused, not created.
  EXPECT_EQ(Append("{\"log_rules\": {}}", {K("log_rules")}, "{}").error().message(), "log_rules nije niz");
  EXPECT_EQ(Append("{}", {K("log_rules")}, "{}").error().message(), "log_rules ne postoji");
  EXPECT_FALSE(Append("{", {K("log_rules")}, "{}").has_value());
}

}  // namespace
}  // namespace kelbo::confedit
