/*
 * Pins the exact bytes the writer produces, since readers and stored files depend on them. Tables
 * of input and expected text cover strings and numbers, and one nested document is written both
 * compact and indented. Further tests check that misuse and non-finite numbers record an error,
 * and that a parsed tree comes out with sorted keys.
 */
#include "jsonw/writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace kelbo::jsonw {
namespace {

std::string StringJson(std::string_view s, bool escape_html) {
  Writer w(Options{.escape_html = escape_html});
  w.String(s);
  // Holds for the rows with invalid UTF-8 as well: bad bytes are replaced in the text and are not
  // counted as an error.
  EXPECT_TRUE(w.ok());
  return w.str();
}

struct StringCase {
  std::string in;
  std::string html;   // with HTML escaping (the default)
  std::string plain;  // without
};

TEST(WriterTest, StringEscapes) {
  const std::vector<StringCase> cases = {
      {"plain", R"("plain")", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")", R"("\u000b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")", R"("<a href='x'>&</a>")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"Đorđe šćž € \U0001F600", "\"Đorđe šćž € \U0001F600\"", "\"Đorđe šćž € \U0001F600\""},
      {"\u0085\u00a0\ufeff", "\"\u0085\u00a0\ufeff\"", "\"\u0085\u00a0\ufeff\""},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},        // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"x\xe2\x82", R"("x\ufffd\ufffd")", R"("x\ufffd\ufffd")"},     // cut short
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},      // a real U+FFFD
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    EXPECT_EQ(StringJson(cases[i].in, true), cases[i].html);
    EXPECT_EQ(StringJson(cases[i].in, false), cases[i].plain);
  }
}

TEST(WriterTest, KeysAreEscapedLikeStrings) {
  Writer w;
  w.BeginObject();
  // Keys share AppendString with values, so both the HTML option and the short escapes apply to
  // them.
  w.Key("<k>\n");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u003e\n":1})");
}

struct DoubleCase {
  double in;
  std::string want;
};

TEST(WriterTest, Doubles) {
  // The rows sit on both sides of the notation limits: 1e-6 is still fixed and 1e-7 is not, 1e20
  // is written out and 1e21 is not. 1e-10 shows that a two-digit exponent loses nothing, and -0.0
  // that the sign of zero is kept.
  const std::vector<DoubleCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.str(), c.want) << "value " << c.want;
  }
}

TEST(WriterTest, FloatsUseTheirOwnDigits) {
  Writer w;
  w.BeginArray();
  w.Float(0.1f);
  // The exponent limit and the dropped zero apply to float as well, through the same template.
  w.Float(1e-7f);
  w.Float(3.0f);
  w.EndArray();
  EXPECT_EQ(w.str(), "[0.1,1e-7,3]");
}

TEST(WriterTest, Integers) {
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Int(0);
  // This value is above the int64 range and so needs Uint; passed to Int it would turn negative.
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(WriterTest, NonFiniteIsRefused) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    w.Double(v);
    w.EndArray();
    // Must be an ASSERT: error() dereferences an optional that is empty when no error was
    // recorded.
    ASSERT_FALSE(w.ok()) << v;
    EXPECT_EQ(w.error().message(), "json: vrednost nije konačan broj");
  }
  Writer w;
  // Float has its own finite check, separate from the one in Double.
  w.Float(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(w.ok());
}

// One document with an object inside an array inside an object, both kinds of empty container, and
// a member after them, so that commas and indentation are tried when a level is opened and when it
// is closed.
void WriteNested(Writer& w) {
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.Key("c");
  w.Null();
  w.EndObject();
  w.EndArray();
  w.Key("empty_obj");
  w.BeginObject();
  w.EndObject();
  w.Key("empty_arr");
  w.BeginArray();
  w.EndArray();
  w.Key("t");
  w.Bool(true);
  w.EndObject();
}

TEST(WriterTest, CompactAndIndented) {
  Writer compact;
  WriteNested(compact);
  EXPECT_TRUE(compact.ok());
  EXPECT_TRUE(compact.complete());
  // Members come out in call order, with empty_obj before empty_arr; the sorting is done by
  // WriteValue, not by Writer.
  EXPECT_EQ(compact.str(), R"({"a":1,"b":[1,{"c":null}],"empty_obj":{},"empty_arr":[],"t":true})");

  Writer indented(Options{.indent = true});
  WriteNested(indented);
  EXPECT_TRUE(indented.ok());
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"t\": true\n"
            "}");
}

TEST(WriterTest, RawIsInsertedAsValue) {
  Writer w;
  w.BeginArray();
  w.Int(1);
  // The comma before the object comes from Raw, which takes its place in the array like any other
  // value, while the text itself is left alone.
  w.Raw(R"({"x":[2]})");
  w.EndArray();
  EXPECT_EQ(w.str(), R"([1,{"x":[2]}])");
}

TEST(WriterTest, MisuseIsAnError) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*calls)(Writer&);
  };
  const std::vector<Case> cases = {
      {"value without key", [](Writer& w) { w.BeginObject(); w.Int(1); w.EndObject(); }},
      {"key outside object", [](Writer& w) { w.BeginArray(); w.Key("k"); w.EndArray(); }},
      {"key without value", [](Writer& w) { w.BeginObject(); w.Key("k"); w.EndObject(); }},
      {"mismatched end", [](Writer& w) { w.BeginObject(); w.EndArray(); }},
      {"end without begin", [](Writer& w) { w.EndObject(); }},
      {"two top-level values", [](Writer& w) { w.Int(1); w.Int(2); }},
  };
  for (const auto& c : cases) {
    Writer w;
    c.calls(w);
    EXPECT_FALSE(w.ok()) << c.name;
  }
}

TEST(WriteValueTest, SortsKeysAndNormalisesNumbers) {
  // Byte order puts the empty key first, then "B" (0x42), "a" (0x61), "b" and last "ä", whose
  // first UTF-8 byte is 0xc3. 2.0 is parsed as a double and written as 2, while
  // 18446744073709551615 does not fit int64 and stays exact as a uint64.
  const auto v = boost::json::parse(
      R"({"b": 2.0, "a": [3, -4, 1.5e-7, 18446744073709551615], "B": {"z": "<", "y": null}, "ä": true, "": false})");
  Writer w;
  WriteValue(w, v);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"":false,"B":{"y":null,"z":"\u003c"},"a":[3,-4,1.5e-7,18446744073709551615],"b":2,"ä":true})");

  Writer indented(Options{.indent = true, .escape_html = false});
  // Sorting and the writer's options work together: k, j, i come back as i, j, k, and '<' stays
  // bare with HTML escaping off.
  WriteValue(indented, boost::json::parse(R"({"k": {}, "j": [], "i": "<"})"));
  EXPECT_EQ(indented.str(), "{\n  \"i\": \"<\",\n  \"j\": [],\n  \"k\": {}\n}");
}

}  // namespace
}  // namespace kelbo::jsonw
