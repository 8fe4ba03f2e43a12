#include "jsonr/reader.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kelbo::jsonr {
namespace {

// The tree told back from the recorded offsets only: a scalar as its
// bytes, a member as its key's bytes, ':' and its value.
std::string Outline(std::string_view text, const Node& n) {
  std::string out;
  if (n.kind == Kind::kObject) {
    out += '{';
    for (size_t i = 0; i < n.members.size(); ++i) {
      const Member& m = n.members[i];
      if (i > 0) out += ',';
      out += text.substr(m.key_start, m.key_end - m.key_start);
      out += "=" + m.key + ":" + Outline(text, m.value);
    }
    return out + '}';
  }
  if (n.kind == Kind::kArray) {
    out += '[';
    for (size_t i = 0; i < n.elems.size(); ++i) {
      if (i > 0) out += ',';
      out += Outline(text, n.elems[i]);
    }
    return out + ']';
  }
  return std::string(n.bytes(text));
}

TEST(Read, RecordsOffsets) {
  struct Case {
    std::string text;
    bool strict;
    std::string outline;
    size_t start, end;  // of the root
  };
  const std::vector<Case> cases = {
      {"{}", true, "{}", 0, 2},
      {" \t\r\n[ ] rest", true, "[]", 4, 7},
      {"{\"a\": [1, -2.5e+3, true],\n \"b\": {\"c\": null}, \"a\": false}", true,
       "{\"a\"=a:[1,-2.5e+3,true],\"b\"=b:{\"c\"=c:null},\"a\"=a:false}", 0, 56},
      {"{\"\\u0041\\n\": \"x\\\"y\"}", true, "{\"\\u0041\\n\"=A\n:\"x\\\"y\"}", 0, 20},
      {"12 34", true, "12", 0, 2},
      // The parser reads the longest number; what follows is the caller's.
      {"0123", true, "0", 0, 1},
      {"-1.5e3x", true, "-1.5e3", 0, 6},
      {"\"\xc3\xa9\"", true, "\"\xc3\xa9\"", 0, 4},
      // Bytes that are no UTF-8 are taken in strings and keys, and a key
      // decodes them to U+FFFD.
      {"{\"k\xff\": [\"\xc0\xaf\", \"\xed\xa0\x80\", \"x\xe2\x82\"]}", true,
       "{\"k\xff\"=k\xef\xbf\xbd:[\"\xc0\xaf\",\"\xed\xa0\x80\",\"x\xe2\x82\"]}", 0, 28},
      {"{\"a\": \"\\q\x01\xff\"}", false, "{\"a\"=a:\"\\q\x01\xff\"}", 0, 13},
      {"[[], {}, [[\"\\\"]\"]]]", false, "[[],{},[[\"\\\"]\"]]]", 0, 19},
      {"  nullx", false, "null", 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Read(c.text, {.strict = c.strict});
    ASSERT_TRUE(doc.has_value()) << "fault " << int(doc.error().fault) << " at " << doc.error().offset;
    EXPECT_EQ(Outline(c.text, doc->root), c.outline);
    EXPECT_EQ(doc->root.start, c.start);
    EXPECT_EQ(doc->root.end, c.end);
    EXPECT_EQ(doc->end, c.end);
  }
}

struct FaultCase {
  std::string text;
  Fault fault;
  size_t offset;
  std::string key = {};
};

void ExpectFaults(const std::vector<FaultCase>& cases, const Options& options) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Read(c.text, options);
    ASSERT_FALSE(doc.has_value()) << Outline(c.text, doc->root);
    EXPECT_EQ(int(doc.error().fault), int(c.fault));
    EXPECT_EQ(doc.error().offset, c.offset);
    EXPECT_EQ(doc.error().key, c.key);
  }
}

TEST(Read, StrictFaults) {
  ExpectFaults(
      {
          {"", Fault::kIncomplete, 0},
          {"  \n", Fault::kIncomplete, 3},
          {"{\"a\": [1, 2", Fault::kIncomplete, 11},
          {"{\"a\" 1}", Fault::kSyntax, 5},
          {"[1,]", Fault::kSyntax, 3},
          {"{\"a\": \"x\ny\"}", Fault::kSyntax, 8},
          {"[\"\\x\"]", Fault::kSyntax, 3},
          {"[\"\xff\" 1]", Fault::kSyntax, 5},
          {"[\"\xff\x01\"]", Fault::kSyntax, 3},
          {"[01]", Fault::kSyntax, 2},
          {"[1e999999999999999999999]", Fault::kExponent, 12},
          {"[\"\\ud800\\u0041\"]", Fault::kBadEscape, 10},
          {"[\"\\u12g4\"]", Fault::kBadEscape, 6},
          {std::string(65, '[') + std::string(65, ']'), Fault::kTooDeep, 64},
      },
      {});
}

TEST(Read, StrictByLinesStopsWhereTheLineEnds) {
  // A \u escape cut by a line feed: with the whole text the parser looks
  // at four bytes at once, by lines it meets the line feed alone.
  const std::string text = "[\"\\u00\n9\", \"" + std::string(40, 'x') + "\"]";
  auto whole = Read(text, {});
  auto lines = Read(text, {.by_lines = true});
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(int(lines.error().fault), int(Fault::kBadEscape));
  EXPECT_EQ(lines.error().offset, 6u);
  EXPECT_EQ(int(whole.error().fault), int(Fault::kBadEscape));
  EXPECT_EQ(whole.error().offset, 5u);
  // Reading by lines still reads values across lines, and ends at the text.
  auto ok = Read("{\n\"a\":\n[1,\n2]}\n", {.by_lines = true});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->root.members.at(0).value.elems.size(), 2u);
  auto cut = Read("{\n\"a\":\n", {.by_lines = true});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(int(cut.error().fault), int(Fault::kIncomplete));
  EXPECT_EQ(cut.error().offset, 7u);
}

// `n` objects open, each in the member "a" of the one before.
std::string Members(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "{\"a\":";
  return s;
}

TEST(Read, LooseFaults) {
  ExpectFaults(
      {
          {"", Fault::kEnd, 0},
          {"{\"a\":  ", Fault::kEnd, 7},
          {"{\"a\": @}", Fault::kBadChar, 6},
          {"{\"a\": \"x\ny\"}", Fault::kLineFeedInString, 8},
          {"{\"a\": \"x", Fault::kOpenString, 8},
          {"{\"a\": \"x\\", Fault::kOpenString, 9},
          {"{\"a\": 1-2}", Fault::kBadNumber, 9},
          {"{\"a\": 01 }", Fault::kBadNumber, 8},
          {"{\"a\": tru}", Fault::kBadLiteral, 6},
          {"{\"a\": 1, }", Fault::kKeyExpected, 9},
          {"{\"a\\x\": 1}", Fault::kBadKey, 6},
          {"{\"a\\u00e9\" 1}", Fault::kColonExpected, 11, "a\xc3\xa9"},
          {"{\"a\": 1 ", Fault::kOpenObject, 8},
          {"{\"a\": 1 2}", Fault::kCommaOrBrace, 8},
          {"[1, 2", Fault::kOpenArray, 5},
          {"[1 2]", Fault::kCommaOrBracket, 3},
          // A member's value too deep: the fault stands before the blanks.
          {Members(65) + " 1", Fault::kTooDeep, 325},
      },
      {.strict = false});
}

TEST(Read, NestingLimits) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Read(nested(64), {.strict = true, .max_depth = 64}).has_value());
  EXPECT_FALSE(Read(nested(65), {.strict = true, .max_depth = 64}).has_value());
  // Loose: the innermost value stands inside at most max_depth containers.
  EXPECT_TRUE(Read(nested(65), {.strict = false, .max_depth = 64}).has_value());
  EXPECT_FALSE(Read(nested(66), {.strict = false, .max_depth = 64}).has_value());
  // Deep trees take no call stack of their own.
  auto deep = Read(nested(100000), {.strict = false, .max_depth = 200000});
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->root.end, 200000u);
  // And none as they go, objects as arrays.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "0" + std::string(100000, '}');
  EXPECT_TRUE(Read(objects, {.strict = false, .max_depth = 200000}).has_value());
}

// Every cut of a valid text fails at or before the cut, under both
// grammars; no cut is read as a shorter value.
TEST(Read, EveryCutFails) {
  const std::string text =
      "{\"a\": [1, -2.5e+3, true, false, null], \"b\\u00e9\": {\"c\": \"x\\\"\\\\y\"},\n \"d\": [[], {}], \"e\": 0}";
  ASSERT_TRUE(Read(text, {}).has_value());
  for (bool strict : {true, false}) {
    for (size_t n = 0; n < text.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "strict " << strict << ", cut at " << n);
      auto doc = Read(std::string_view(text).substr(0, n), {.strict = strict});
      ASSERT_FALSE(doc.has_value());
      EXPECT_LE(doc.error().offset, n);
      // A number cut short is no number; anything else is incomplete.
      if (strict && doc.error().fault != Fault::kSyntax) {
        EXPECT_EQ(int(doc.error().fault), int(Fault::kIncomplete));
        EXPECT_EQ(doc.error().offset, n);
      }
    }
  }
}

TEST(DecodeString, Texts) {
  struct Case {
    std::string quoted;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\"\"", ""},
      {"\"plain\"", "plain"},
      {"\"a\\\"b\\\\c\\/d\\n\"", "a\"b\\c/d\n"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      // Each byte that begins no valid UTF-8 sequence is U+FFFD; valid
      // sequences, escaped or not, stay.
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xff" "b\xfe\"", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"\"x\xe2\x82\"", "x\xef\xbf\xbd\xef\xbf\xbd"},                      // cut short
      {"\"\xe2\x82\\u00e9\"", "\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9"},          // cut short by an escape
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                         // overlong '/'
      {"\"\xe0\x80\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // overlong, three bytes
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\"\xef\xbf\xbd \xc5\xa1 \xf0\x9f\x98\x80\"", "\xef\xbf\xbd \xc5\xa1 \xf0\x9f\x98\x80"},
      {"\"\\n\xff\"", "\n\xef\xbf\xbd"},
      {" \"x\" ", "x"},
      {"\"\\x\"", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {"\"", std::nullopt},
      {"x", std::nullopt},
      {"5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(DecodeString(c.quoted), c.want);
  }
}

// A string ends at the first quote after an even run of backslashes,
// however long the string and the runs.
TEST(Read, StringsEndAtTheirClosingQuote) {
  const std::vector<std::string> strings = {
      R"("")", R"("\\")", R"("\"")", R"("\\\\")", R"("a\\\"b")", R"("\\\"\\")",
      "\"" + std::string(40, 'x') + "\\\\\"", "\"" + std::string(17, '\\') + "\"" + std::string(17, 'y') + "\"",
  };
  std::string text = "[";
  for (size_t i = 0; i < strings.size(); ++i) text += (i > 0 ? ", " : "") + strings[i];
  text += "]";
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    auto doc = Read(text, {.strict = strict});
    ASSERT_TRUE(doc.has_value()) << "fault " << int(doc.error().fault) << " at " << doc.error().offset;
    ASSERT_EQ(doc->root.elems.size(), strings.size());
    for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(doc->root.elems[i].bytes(text), strings[i]);
  }
}

// Each byte that stops the plain run, at every place across the eight-byte
// words the check reads at once.
TEST(PlainLength, StopsAtTheFirstByteThatIsNoText) {
  for (size_t n = 0; n <= 20; ++n) {
    const std::string plain(n, 'a');
    EXPECT_EQ(PlainLength(plain), n);
    EXPECT_EQ(PlainLength(std::string(n, ' ') + std::string(n, '\x7f')), 2 * n);
    for (size_t at = 0; at < n; ++at) {
      for (char bad : {'\x00', '\x01', '\x1f', '"', '\\', '\x80', '\xc5', '\xff'}) {
        std::string s = plain;
        s[at] = bad;
        EXPECT_EQ(PlainLength(s), at) << "length " << n << ", byte " << int(static_cast<unsigned char>(bad));
      }
    }
  }
}

TEST(DecodeNumber, Kinds) {
  struct Case {
    std::string text;
    std::optional<Number> want;
  };
  const std::vector<Case> cases = {
      {"0", Number(int64_t{0})},
      {"-9223372036854775808", Number(INT64_MIN)},
      {"9223372036854775808", Number(uint64_t{9223372036854775808u})},
      {"18446744073709551616", Number(18446744073709551616.0)},
      {"1.5", Number(1.5)},
      {"2e3", Number(2000.0)},
      {"7, 8", Number(int64_t{7})},
      {"7\n", Number(int64_t{7})},
      {"-", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeNumber(c.text), c.want);
  }
}

// Whole numbers are read without the parser; they come out as the
// parser gives them, whatever follows and however the text goes on.
TEST(DecodeNumber, WholeNumbersAsTheParserGivesThem) {
  for (std::string text : {"0", "-0", "7", "-7", "123456789012345678", "-123456789012345678", "1234567890123456789",
                           "-9223372036854775808", "9223372036854775807", "18446744073709551615", "100", "0.5",
                           "1e2", "10E-1", "2.0"}) {
    SCOPED_TRACE(text);
    const boost::json::value parsed = boost::json::parse(text);
    Number want;
    if (parsed.is_int64()) {
      want = parsed.get_int64();
    } else if (parsed.is_uint64()) {
      want = parsed.get_uint64();
    } else {
      want = parsed.get_double();
    }
    for (const std::string& rest : {std::string(), std::string(","), std::string("]"), std::string(" \n")}) {
      for (bool more : {true, false}) EXPECT_EQ(DecodeNumber(text + rest, more), want) << "rest " << rest;
    }
  }
}

TEST(Validator, TakesOneValueFromPieces) {
  const std::string stream = "{\"a\": [1, \"x\"]}{\"next\": 1}";
  Validator v(64);
  size_t taken = 0;
  for (size_t i = 0; i < stream.size() && !v.done(); ++i) {
    auto n = v.Write(std::string_view(stream).substr(i, 1), true);
    ASSERT_TRUE(n.has_value()) << "byte " << i;
    taken += *n;
  }
  EXPECT_TRUE(v.done());
  EXPECT_EQ(taken, 15u);

  Validator bad(64);
  ASSERT_TRUE(bad.Write("[1,", true).has_value());
  auto n = bad.Write(" ]", true);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().offset, 1u);  // counted from these bytes

  Validator cut(64);
  ASSERT_TRUE(cut.Write("[1", true).has_value());
  auto end = cut.Write({}, false);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(int(end.error().fault), int(Fault::kIncomplete));
}

}  // namespace
}  // namespace kelbo::jsonr
