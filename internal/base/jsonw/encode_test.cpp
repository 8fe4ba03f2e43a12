/*
 * These tests encode small values with Encode and compare either the whole JSON text or the error
 * message. Types in namespace other bring their own ToJson. The records below them are described,
 * so Write passes them to WriteRecord, which goes through the members in the order of the
 * description. One filled record serves the compact, indented and NaN tests, each changing its own
 * copy.
 */
#include "jsonw/encode.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

// Types of another package with their own encoding, as durations and
// addresses have; found by argument-dependent lookup.
namespace other {

// Not described, so its ToJson is the only encoding it has; without that, Write would stop at its
// static_assert.
struct Seconds {
  std::int64_t n;
};
void ToJson(kelbo::jsonw::Writer& w, const Seconds& s) { w.String(std::to_string(s.n) + "s"); }

// Described, but its own ToJson still wins.
struct Point {
  int x;
  int y;
};
BOOST_DESCRIBE_STRUCT(Point, (), (x, y))
void ToJson(kelbo::jsonw::Writer& w, const Point& p) {
  w.BeginArray();
  w.Int(p.x);
  w.Int(p.y);
  w.EndArray();
}

// A faulty encoding that never closes what it opens.
struct Broken {};
void ToJson(kelbo::jsonw::Writer& w, const Broken&) { w.BeginArray(); }

}  // namespace other

namespace kelbo::jsonw {
namespace {

using other::Seconds;

struct Inner {
  std::string name;
  std::optional<int> port;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, port))

struct Outer {
  int id = 0;
  std::string default_;
  Inner inner;
  std::vector<Inner> list;
  std::map<std::string, int> counts;
  std::optional<std::string> note;
  // The ToJson of Seconds doesn't take an optional, so this follows the optional rule first: left
  // out when absent, otherwise the held value is written through ToJson, as "30s".
  std::optional<Seconds> wait;
  Seconds ttl{};
  double ratio = 0;
  bool on = false;
  std::vector<int> empty;
};
// This list sets both which members are written and their order; a field missing here would be
// missing from the JSON without any error.
BOOST_DESCRIBE_STRUCT(Outer, (), (id, default_, inner, list, counts, note, wait, ttl, ratio, on, empty))

Outer Sample() {
  Outer o;
  o.id = 7;
  o.default_ = "x<y";
  o.inner = {"a", 80};
  o.list = {{"b", std::nullopt}, {"c", 443}};
  o.counts = {{"b", 1}, {"a", 2}};
  o.note = std::nullopt;
  o.wait = Seconds{30};
  o.ttl = Seconds{5};
  o.ratio = 2.0;
  o.on = true;
  return o;
}

TEST(EncodeTest, RecordCompact) {
  const auto got = Encode(Sample());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The text has no "note" because an absent optional member is skipped, while the unmarked empty
  // vector stays as []. The counts were given as b, a and come out sorted by the map.
  EXPECT_EQ(*got,
            R"({"id":7,"default":"x\u003cy","inner":{"name":"a","port":80},)"
            R"("list":[{"name":"b"},{"name":"c","port":443}],"counts":{"a":2,"b":1},)"
            R"("wait":"30s","ttl":"5s","ratio":2,"on":true,"empty":[]})");
}

TEST(EncodeTest, RecordIndented) {
  Outer o = Sample();
  o.list.clear();
  o.counts.clear();
  const auto got = Encode(o, Options{.indent = true, .escape_html = false});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got,
            "{\n"
            "  \"id\": 7,\n"
            "  \"default\": \"x<y\",\n"
            "  \"inner\": {\n"
            "    \"name\": \"a\",\n"
            "    \"port\": 80\n"
            "  },\n"
            "  \"list\": [],\n"
            "  \"counts\": {},\n"
            "  \"wait\": \"30s\",\n"
            "  \"ttl\": \"5s\",\n"
            "  \"ratio\": 2,\n"
            "  \"on\": true,\n"
            "  \"empty\": []\n"
            "}");
}

TEST(EncodeTest, MapKeysInByteOrder) {
  // In UTF-8 "ä" begins with byte 0xC3, which must compare as unsigned to land after "b" (0x62);
  // "B" (0x42) comes before "a" (0x61).
  const std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"ä", 4}};
  EXPECT_EQ(Encode(m).value(), R"({"B":3,"a":2,"b":1,"ä":4})");
}

TEST(EncodeTest, Scalars) {
  EXPECT_EQ(Encode(true).value(), "true");
  // An 8-bit integer is a character type in C++, but the integral branch writes it as a number.
  EXPECT_EQ(Encode(std::uint8_t{200}).value(), "200");
  EXPECT_EQ(Encode(std::int16_t{-3}).value(), "-3");
  EXPECT_EQ(Encode(UINT64_MAX).value(), "18446744073709551615");
  EXPECT_EQ(Encode(0.5f).value(), "0.5");
  EXPECT_EQ(Encode("lit").value(), R"("lit")");
  EXPECT_EQ(Encode(std::string_view("sv")).value(), R"("sv")");
  // Only record members are left out when absent; at the top level or inside a vector an absent
  // optional has to be null.
  EXPECT_EQ(Encode(std::optional<int>()).value(), "null");
  EXPECT_EQ(Encode(std::vector<std::optional<int>>{1, std::nullopt}).value(), "[1,null]");
  EXPECT_EQ(Encode(boost::json::parse(R"({"b":1.0,"a":1})")).value(), R"({"a":1,"b":1})");
}

TEST(EncodeTest, NonFiniteFails) {
  Outer o = Sample();
  o.ratio = std::nan("");
  const auto got = Encode(o);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: vrednost nije konačan broj");
}

TEST(EncodeTest, OwnEncodingWinsOverDescription) {
  EXPECT_EQ(Encode(other::Point{1, 2}).value(), "[1,2]");
  EXPECT_EQ(Encode(std::vector<other::Point>{{3, 4}}).value(), "[[3,4]]");
}

TEST(EncodeTest, UnfinishedValueFails) {
  // BeginArray alone sets no error, so Encode passes the ok() check and fails at complete().
  const auto got = Encode(other::Broken{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: nepotpuna vrednost");
}

struct Sparse {
  std::string name;
  std::string note;
  bool flag = false;
  std::int64_t n = 0;
  double d = 0;
  std::vector<int> list;
  std::map<std::string, int> counts;
  std::optional<std::map<std::string, int>> maybe_counts;
  std::optional<Inner> inner;
  std::optional<std::vector<int>> nullable;
  std::optional<int> plain;
};
// Marks are matched by key as plain text, so a misspelled name in the lists below would compile
// and have no effect.
BOOST_DESCRIBE_STRUCT(Sparse, (), (name, note, flag, n, d, list, counts, maybe_counts, inner, nullable, plain))
KELBO_JSON_OMIT_EMPTY(Sparse, note, flag, n, d, list, counts, maybe_counts, inner)
KELBO_JSON_NULL_WHEN_ABSENT(Sparse, nullable)

enum class Color { red, default_ };
BOOST_DESCRIBE_ENUM(Color, red, default_)

TEST(EncodeTest, MarkedMembersLeftOutWhenEmpty) {
  Sparse full;
  full.name = "a";
  full.note = "b";
  full.flag = true;
  full.n = -1;
  full.d = 0.5;
  full.list = {1};
  // The map has an entry, so it is not empty even though the entry's value is 0.
  full.counts = {{"k", 0}};
  full.maybe_counts = std::map<std::string, int>{{"m", 2}};
  full.inner = Inner{"i", std::nullopt};
  // Present but empty gives [], since NullWhenAbsent looks only at whether the optional holds a
  // value. Likewise the unmarked plain below is written as 0.
  full.nullable = std::vector<int>{};
  full.plain = 0;
  struct Row {
    const char* name;
    Sparse value;
    std::string want;
  };
  Sparse present_but_empty;
  // IsEmpty looks inside an optional map, so this one is left out; a record has no empty form, so
  // the default Inner is still written.
  present_but_empty.maybe_counts.emplace();
  present_but_empty.inner = Inner{};
  const std::vector<Row> rows = {
      {"full", full,
       R"({"name":"a","note":"b","flag":true,"n":-1,"d":0.5,"list":[1],"counts":{"k":0},"maybe_counts":{"m":2},)"
       R"("inner":{"name":"i"},"nullable":[],"plain":0})"},
      {"zero", Sparse{}, R"({"name":"","nullable":null})"},
      // An optional map is empty when absent or empty; an optional record
      // only when absent.
      {"present but empty", present_but_empty, R"({"name":"","inner":{"name":""},"nullable":null})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Encode(r.value).value(), r.want);
  }
}

TEST(EncodeTest, EnumsTimesAndPrefixesAsText) {
  EXPECT_EQ(Encode(std::vector<Color>{Color::red, Color::default_}).value(), R"(["red","default"])");
  EXPECT_EQ(Encode(timex::Time()).value(), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(Encode(ipx::ParsePrefix("192.0.2.0/24").value()).value(), R"("192.0.2.0/24")");
}

TEST(EncodeTest, KeyOf) {
  EXPECT_EQ(KeyOf("default_"), "default");
  EXPECT_EQ(KeyOf("name"), "name");
  // Only one underscore is dropped, so names ending in two keep one.
  EXPECT_EQ(KeyOf("a__"), "a_");
  EXPECT_EQ(KeyOf(""), "");
}

}  // namespace
}  // namespace kelbo::jsonw
