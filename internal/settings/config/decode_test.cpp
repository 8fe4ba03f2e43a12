/*
 * Checks how configuration text becomes a filled struct: comment lines are blanked, the JSON is
 * read with the positions of its values, and the result is merged over defaults by the strict or
 * the lenient decoder. Inner and Outer cover the field kinds in small, while the real Config
 * serves the line limit, the lenient decoder and the shipped text. Refusals are mostly compared as
 * whole messages, so a change of wording, line or column in the decoder shows here. Several tests
 * also look at the target after a failure, since a failed decoding must leave it as it was.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "defconf/defconf.h"
#include "jsonw/encode.h"

namespace kelbo::config {
namespace {

using std::chrono::minutes;

// Comment lines become empty lines rather than vanish, because the error messages of the decoder
// count lines in the text as the user sees it.
TEST(StripComments, EmptiesCommentLinesAndKeepsLines) {
  struct Case {
    std::string in, want;
  };
  // A comment must be the first thing on its line after blanks, so "#" behind a value stays, and
  // one slash alone starts none. CR before a line feed goes. The byte order mark goes only when
  // its three bytes are complete; two of them stay as text. A last line without a line feed gets
  // one ("{}" gives "{}\n"), but text that comes out empty stays empty.
  const std::vector<Case> cases = {
      {"", ""},
      {"{}", "{}\n"},
      {"# a\n{\n  // b\n   # c\n}\n", "\n{\n\n\n}\n"},
      {"{\r\n\"a\": 1\r\n}\r\n", "{\n\"a\": 1\n}\n"},
      {"\xEF\xBB\xBF{}\n", "{}\n"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB", "\xEF\xBB\n"},
      {"{\"a\": 1} # not a comment\n", "{\"a\": 1} # not a comment\n"},
      {"\t/not/a/comment\n", "\t/not/a/comment\n"},
      {"a\n\nb", "a\n\nb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.in;
}

TEST(StripComments, StopsBeforeAnOverlongLine) {
  std::string longline(4 << 20, 'x');  // with its line feed one byte too many
  // The output ends with the last line that fits: the long line and the closing brace after it are
  // both missing.
  EXPECT_EQ(StripComments("{\n" + longline + "\n}\n"), "{\n");
  // 4194303 bytes and the line feed make exactly 4 MiB, the longest line that is kept. The size
  // expected below is 2 for the opening line, this line with its line feed, and 2 for the closing
  // one.
  std::string fits(4 * 1024 * 1024 - 1, 'x');
  EXPECT_EQ(StripComments("{\n" + fits + "\n}\n").size(), 2 + fits.size() + 1 + 2);
}

// A line over the limit is named with its number and length, not left to
// the JSON reader as the cut text it would see.
TEST(DecodeStrict, OverlongLineIsNamed) {
  const std::string head = "  \"mode\": \"";
  // The lengths are the limit itself, one byte over it and a whole MiB over it; only the first may
  // decode.
  for (const size_t with_lf : {size_t{4} << 20, (size_t{4} << 20) + 1, size_t{5} << 20}) {
    // The 2 leaves room for the closing quote and the line feed, so the line takes exactly with_lf
    // bytes in the text: 11 of head, with_lf - 13 of filling, one quote, one line feed.
    const std::string line = head + std::string(with_lf - head.size() - 2, 'x') + "\"";
    config::Config c;
    Result<void> r = DecodeStrict("# first\n{\n" + line + "\n}\n", c);
    if (with_lf <= (size_t{4} << 20)) {
      // GoogleTest evaluates the streamed operands only when the check fails, so error() is not
      // called on a result that holds a value. The same pattern recurs in the tests below.
      EXPECT_TRUE(r.has_value()) << with_lf << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << with_lf;
    // The line is the third because the comment line before the brace counts too, and the length
    // given includes the line feed.
    EXPECT_EQ(r.error().message(), "linija 3: red je duži od 4 MiB (" + std::to_string(with_lf) + " bajtova)");
  }
  // The first line alone, without a line feed.
  config::Config c;
  // Here the length in the message is that of the blanks alone, 4194304 + 1; no line feed is
  // counted that the text does not have.
  Result<void> r = DecodeStrict(std::string((4 << 20) + 1, ' '), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "linija 1: red je duži od 4 MiB (4194305 bajtova)");
}

// The defaults are all non-empty, so a member that kept its default can be told from one that was
// reset to an empty value.
struct Inner {
  std::string name = "n";
  int64_t count = 7;
  std::vector<std::string> tags = {"a", "b"};
};
// Boost.Describe gives the members their names for reflection. A field added to the struct must be
// added to this list as well, or it has no description to be found by.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, count, tags))

struct Outer {
  std::string mode = "log";
  bool on = true;
  int64_t number = 1;
  double factor = 2;
  // Starts without a value, so three states can be told apart: unset, true and false.
  std::optional<bool> maybe;
  // Read by the DecodeJson overload for Duration, whose failure ends the decoding at once, unlike
  // a plain type error.
  Duration window = minutes(5);
  Inner inner;
  std::vector<Inner> items;
  // The underscore is there because default is a reserved word in C++ and cannot name a member.
  std::string default_;  // key "default"
};
BOOST_DESCRIBE_STRUCT(Outer, (), (mode, on, number, factor, maybe, window, inner, items, default_))

TEST(DecodeStrict, MergesOverDefaults) {
  Outer o;
  Result<void> r = DecodeStrict(R"(
# settings
{
  "Mode": "enforce",
  "inner": {"count": 3},
  "inner": {"name": "x"},
  "items": [{"name": "i1"}, null, {"tags": ["t"]}],
  "maybe": false,
  "default": "d",
  "FACTOR": 1.5,
  "number": 5,
  "number": -6
}
// end
)",
                                o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.mode, "enforce");  // letter case does not matter
  // The text does not name this key, so the default stays.
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.number, -6);  // a key twice: the later wins
  EXPECT_EQ(o.factor, 1.5);
  EXPECT_EQ(o.maybe, std::optional<bool>(false));
  EXPECT_EQ(o.default_, "d");
  // A nested object twice sets the members of both.
  EXPECT_EQ(o.inner.name, "x");
  // The second "inner" object names only name, and must not put count back to 7.
  EXPECT_EQ(o.inner.count, 3);
  // Neither of the two "inner" objects names tags.
  EXPECT_EQ(o.inner.tags, (std::vector<std::string>{"a", "b"}));
  // Elements start from the element's own defaults; null leaves them so.
  ASSERT_EQ(o.items.size(), 3u);
  EXPECT_EQ(o.items[0].name, "i1");
  EXPECT_EQ(o.items[0].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.items[1].name, "n");
  EXPECT_EQ(o.items[2].tags, (std::vector<std::string>{"t"}));
}

// What null does depends on the type of the field: a string or an integer keeps its value, an
// optional loses it, a list becomes empty and a duration becomes zero.
TEST(DecodeStrict, NullAndLists) {
  Outer o;
  // These two fields are filled first, since their defaults are empty already and would hide
  // whether null clears them.
  o.maybe = true;
  o.items.resize(2);
  Result<void> r = DecodeStrict(
      R"({"mode": null, "number": null, "maybe": null, "window": null, "items": null,
          "inner": {"tags": ["only"]}})",
      o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.mode, "log");
  EXPECT_EQ(o.number, 1);
  EXPECT_FALSE(o.maybe.has_value());
  EXPECT_EQ(o.window, Duration());
  EXPECT_TRUE(o.items.empty());
  EXPECT_EQ(o.inner.tags, std::vector<std::string>{"only"});  // a list replaces the default whole
}

TEST(DecodeStrict, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"undefined key", "{\n  \"mdoe\": \"log\"\n}\n", "nepoznat ključ \"mdoe\""},
      {"undefined nested key", "{\"inner\": {\"nmae\": 1}}", "nepoznat ključ \"inner.nmae\""},
      {"undefined key in element", "{\"items\": [{}, {\"x\": 1}]}", "nepoznat ključ \"items[1].x\""},
      {"string for integer", "{\n\"number\": \"64\"\n}", "linija 2: vrednost number mora biti ceo broj, a ne string"},
      {"fraction for integer", "{\n\n\"number\": 64.0}",
       "linija 3: vrednost number mora biti ceo broj, a ne broj 64.0"},
      {"exponent for integer", "{\"number\": 1e3}", "linija 1: vrednost number mora biti ceo broj, a ne broj 1e3"},
      {"integer out of range", "{\"number\": 9223372036854775808}",
       "linija 1: vrednost number mora biti ceo broj u opsegu, a ne ceo broj 9223372036854775808"},
      {"number overflow", "{\"factor\": 1e999}", "linija 1: vrednost factor mora biti broj u opsegu, a ne broj 1e999"},
      {"number for flag", "{\"on\": 1}", "linija 1: vrednost on mora biti true ili false, a ne ceo broj 1"},
      {"string for optional flag", "{\"maybe\": \"yes\"}",
       "linija 1: vrednost maybe mora biti true ili false, a ne string"},
      {"object for list", "{\"items\": {}}", "linija 1: vrednost items mora biti lista, a ne objekat"},
      {"list for object ends on its last line", "{\"inner\": [\n1,\n2\n]}",
       "linija 4: vrednost inner mora biti objekat, a ne lista"},
      {"element type", "{\"inner\": {\"tags\": [\"a\", 5]}}",
       "linija 1: vrednost inner.tags[1] mora biti string, a ne ceo broj 5"},
      {"top value not an object", "\n[1]\n", "linija 2: glavna vrednost mora biti objekat, a ne lista"},
      {"first problem in text order wins", "{\"number\": \"x\",\n\"bogus\": 1}",
       "linija 1: vrednost number mora biti ceo broj, a ne string"},
      {"undefined key before a type error", "{\"bogus\": 1,\n\"number\": \"x\"}", "nepoznat ključ \"bogus\""},
      {"a bad duration ends decoding and wins", "{\"bogus\": 1,\n\"window\": \"abc\"}", "neispravno trajanje \"abc\""},
      {"syntax error wins over everything", "{\"bogus\": 1,\n\"window\": \"abc\",\n\"number\": 1,,\n}",
       "linija 3: neispravan JSON kod kolone 13"},
      {"comment behind a value", "{\n  \"mode\": \"log\" # enforce later\n}",
       "linija 2: neispravan JSON kod kolone 17"},
      {"missing comma", "{\n\"mode\": \"log\"\n\"number\": 2\n}", "linija 3: neispravan JSON kod kolone 1"},
      {"raw line feed in a string", "{\"mode\": \"lo\ng\"}", "linija 1: neispravan JSON kod kolone 13"},
      {"trailing text", "{}\nx\n", "linija 2: višak teksta posle zatvorene glavne vitičaste zagrade"},
      {"trailing text on the closing line", "{\n}  ]\n",
       "linija 2: višak teksta posle zatvorene glavne vitičaste zagrade"},
      {"second object", "{}\n\n# c\n{}\n", "linija 4: višak teksta posle zatvorene glavne vitičaste zagrade"},
      {"empty text", "", "nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"},
      {"only comments", "# a\n  // b\n\n", "nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"},
      {"ends inside the value", "{\n\"mode\": \"log\",\n", "neočekivan kraj JSON teksta"},
      {"ends after a member", "{\"mode\": \"lo\"", "neočekivan kraj JSON teksta"},
      // Every line gets its line feed, so a string open at the end of the
      // text meets a raw line feed.
      {"ends inside a string", "{\"mode\": \"lo", "linija 1: neispravan JSON kod kolone 13"},
      {"too deep", "{\"items\": " + std::string(70, '[') + std::string(70, ']') + "}",
       "linija 1: previše ugnežđeno (najviše 64 nivoa)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each case, so that nothing carries over from one text to the next.
    Outer o;
    Result<void> r = DecodeStrict(c.text, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Only number is compared here; the cut test at the end of the file compares the whole record.
    EXPECT_EQ(o.number, 1) << "target changed by a failed decoding";
  }
}

TEST(DecodeStrict, AcceptedEndings) {
  // Blanks, empty lines and comments may follow the closing brace, also on the brace's own line,
  // and the last line feed may be missing. Other text there is refused, as the trailing text cases
  // above show.
  for (std::string text :
       {"{}", "{}\n", "{}  \n\n  # done\n// really\n\n", "{} // same line\n", "  {\"mode\": \"x\"}"}) {
    Outer o;
    Result<void> r = DecodeStrict(text, o);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  }
}

TEST(DecodeStrict, LineNumbersCountCommentsAndCrlf) {
  Outer o;
  Result<void> r = DecodeStrict("# one\r\n{\r\n  // three\r\n  \"number\": true\r\n}\r\n", o);
  ASSERT_FALSE(r.has_value());
  // Both comment lines count, and CR with LF ends one line, not two.
  EXPECT_EQ(r.error().message(), "linija 4: vrednost number mora biti ceo broj, a ne true");
}

TEST(DecodeStrict, EscapedKeysAndUnicode) {
  Outer o;
  Result<void> r = DecodeStrict(R"({"mo\u0064e": "šđčćž \u00e9"})", o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.mode, "šđčćž é");
  // A byte that is no UTF-8 reads as U+FFFD, as the configuration editor
  // writes it; a control character stays an error.
  r = DecodeStrict("{\"mode\": \"\xff\xc0\xaf\"}", o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Each of the three bytes gives its own U+FFFD; they are not joined into one.
  EXPECT_EQ(o.mode, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  r = DecodeStrict("{\"mode\": \"\xff\x01\"}", o);
  ASSERT_FALSE(r.has_value());
  // The opening up to the quote takes 10 columns, the bad byte is column 11 and the control
  // character column 12. The bad byte counts as one column, though its replacement is three bytes
  // long.
  EXPECT_EQ(r.error().message(), "linija 1: neispravan JSON kod kolone 12");
}

TEST(ReadJson, PositionsOfValues) {
  // ReadJson accepts the word behind the object and reports in end where it stopped; refusing such
  // text is left to the decoder.
  const std::string_view text = "{\n  \"a\": [1,\n    2],\n  \"b\": {}\n}  \nrest";
  Result<JsonDocument> doc = ReadJson(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const jsonr::Source source(text, true);
  const jsonr::Value v(doc->root, source);
  EXPECT_EQ(v.line(), 1);
  EXPECT_EQ(v.end_line(), 5);
  const std::vector<jsonr::Member>& members = doc->root.members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  // Keys carry a byte offset, which the source turns into a line.
  EXPECT_EQ(source.Line(members[0].key_start), 2);
  const jsonr::Value a(members[0].value, source);
  EXPECT_EQ(a.line(), 2);
  EXPECT_EQ(a.end_line(), 3);
  // The element has a line of its own, one below the start of its list.
  EXPECT_EQ(a[1].line(), 3);
  EXPECT_EQ(members[1].value.kind, jsonr::Kind::kObject);
  // The value ends at the brace; the blanks after it were read too.
  EXPECT_EQ(doc->end, std::string_view("{\n  \"a\": [1,\n    2],\n  \"b\": {}\n}  \n").size());
}

}  // namespace
}  // namespace kelbo::config

namespace kelbo::config {
namespace {

TEST(DecodeLenient, SkipsUndefinedKeysOnly) {
  Config c = Default();
  // An undefined key is skipped together with its value, here an object, both at the top and
  // inside web; the defined keys beside it are still read.
  ASSERT_TRUE(DecodeLenient("# x\n{\"neki_novi\": {\"a\": 1}, \"web\": {\"stari\": 2, \"listen\": \":9000\"},\n"
                            "\"control_socket\": \"/tmp/k.sock\"}\n",
                            c)
                  .has_value());
  EXPECT_EQ(c.control_socket, "/tmp/k.sock");
  EXPECT_EQ(c.web.listen, ":9000");
  // Wrong types and syntax still fail, and leave the record as it was.
  Config d = Default();
  EXPECT_FALSE(DecodeLenient("{\"control_socket\": 5}", d).has_value());
  EXPECT_FALSE(DecodeLenient("{\"control_socket\": ", d).has_value());
  EXPECT_EQ(d.control_socket, Default().control_socket);
  // The same kind of key that passes above fails in the strict decoder.
  EXPECT_FALSE(DecodeStrict("{\"neki_novi\": 1}", d).has_value());
}

}  // namespace
}  // namespace kelbo::config

namespace kelbo::config {
namespace {

// The shipped text cut at every length. A cut before the top object's
// closing brace fails where the cut is: on the line of its last byte, or
// as an end inside the value, or, before the opening brace, as no value at
// all; and it leaves the record as it was. A cut after the brace reads as
// the whole text does.
TEST(DecodeStrict, EveryCutOfTheShippedText) {
  const std::string_view text = defconf::Text();
  // The offset of the opening brace, which stands alone on its line. If the search finds nothing,
  // npos + 1 wraps to 0 and the check below stops the test.
  const size_t open = text.find("\n{\n") + 1;
  // One past the closing brace: rfind gives the line feed before it, and 2 steps over both.
  const size_t close = text.rfind("\n}") + 2;
  ASSERT_GT(open, 0u);
  ASSERT_EQ(text.substr(close), "\n") << "the fixture ends at its brace";
  // Records are compared through their encoded text, which covers the encoded fields in one
  // comparison.
  const std::string before = jsonw::Encode(Default()).value();
  Config whole = Default();
  ASSERT_TRUE(DecodeStrict(text, whole));
  const std::string want = jsonw::Encode(whole).value();

  for (size_t n = 0; n < text.size(); ++n) {
    const std::string_view cut = text.substr(0, n);
    SCOPED_TRACE(testing::Message() << "cut at " << n << " of " << text.size());
    Config c = Default();
    Result<void> r = DecodeStrict(cut, c);
    // Only the last cut gets here, the one that drops just the final line feed.
    if (n >= close) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(jsonw::Encode(c).value(), want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(jsonw::Encode(c).value(), before) << "a failed decoding changed the record";
    const std::string& msg = r.error().message();
    // A cut of n bytes ends before offset n, so at n == open the brace itself is still missing and
    // only comments have been read.
    if (n <= open) {
      EXPECT_EQ(msg, "nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)");
      continue;
    }
    const size_t line = std::count(cut.begin(), cut.end() - 1, '\n') + 1;
    // The message for an end inside the value carries no line, so there is none to compare.
    if (msg != "neočekivan kraj JSON teksta") {
      EXPECT_TRUE(msg.starts_with(fmt::format("linija {}: ", line))) << msg;
    }
  }
}

}  // namespace
}  // namespace kelbo::config
