/*
 * Checks the decoding of JSON texts into C++ records under the kRecord rules, and the reading and
 * viewing of trees against Boost.JSON as the reference. The decoding tests go through FromText,
 * which reads a text whole and decodes its root into a described struct, by default one with a
 * member of nearly every supported type. The later tests run the same text through ReadWhole and
 * boost::json::parse and compare errors, values or members, so what they expect is not written out
 * by hand.
 */
#include "jsonr/decode.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelbo::jsonr {
namespace {

// Inside this unnamed namespace the name hides jsonr's own Kind, the kind of a node. The first
// enumerator has value 0, so block is what an absent or null member decodes to.
enum class Kind { block, grey };
BOOST_DESCRIBE_ENUM(Kind, block, grey)

struct Item {
  std::string name;
  std::uint32_t port = 0;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, port))

struct Whole {
  std::string text;
  std::int64_t n = 0;
  // Narrow on purpose for the range checks: 200 fits, while 256 and -1 do not.
  std::uint8_t small = 0;
  bool on = false;
  double ratio = 0;
  Kind kind = Kind::block;
  timex::Time at;
  ipx::Prefix net;
  std::optional<Item> item;
  std::vector<Item> items;
  std::vector<std::string> words;
  std::map<std::string, std::uint64_t> counts;
  std::optional<std::vector<int>> maybe;
  // Stands under the key "default" in the text, without the underscore that C++ needs because
  // default is a keyword.
  std::string default_;
};
BOOST_DESCRIBE_STRUCT(Whole, (),
                      (text, n, small, on, ratio, kind, at, net, item, items, words, counts, maybe, default_))

struct Child : Item {
  // The base is named in the description below, which is what lets the decoder reach name and port
  // as inherited members.
  bool extra = false;
};
BOOST_DESCRIBE_STRUCT(Child, (Item), (extra))

// `text` read whole and decoded under kRecord; a text that does not read
// fails the test.
template <typename T = Whole>
Result<T> FromText(std::string_view text, std::string_view name = "whole") {
  auto tree = ReadWhole(text);
  // Ends here because there is no root to decode; the failure is already recorded, so a test that
  // expects a decoding error cannot pass on a text that was never read.
  if (!tree) {
    ADD_FAILURE() << "not read: " << text;
    return Error("not read");
  }
  // The tree dies on return. That is fine since the records used here own their strings and hold
  // no views into it.
  return Decode<T>(tree->root(), name);
}

TEST(DecodeTest, EveryKindOfMember) {
  // The last key matches no member and must be skipped without an error, as kRecord does not
  // refuse unknown keys.
  const auto got = FromText(
      R"({"text":"t","n":-5,"small":200,"on":true,"ratio":1.5,"kind":"grey","at":"2026-12-15T11:00:00+01:00",)"
      R"("net":"192.0.2.0/24","item":{"name":"a","port":80},"items":[{"name":"b"},{"port":443}],)"
      R"("words":["x","y"],"counts":{"drop":7},"maybe":[1,2],"default":"d","unknown":[1]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, "t");
  EXPECT_EQ(got->n, -5);
  EXPECT_EQ(got->small, 200);
  EXPECT_TRUE(got->on);
  EXPECT_EQ(got->ratio, 1.5);
  EXPECT_EQ(got->kind, Kind::grey);
  // 11:00 at +01:00 is 10:00 UTC, so the offset has to be subtracted to get this value.
  EXPECT_EQ(got->at, timex::Time::FromUnix(1797328800));
  EXPECT_EQ(got->net, *ipx::ParsePrefix("192.0.2.0/24"));
  ASSERT_TRUE(got->item.has_value());
  EXPECT_EQ(got->item->name, "a");
  EXPECT_EQ(got->item->port, 80u);
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].name, "b");
  // The first item has no port, so it keeps the zero of a fresh record.
  EXPECT_EQ(got->items[0].port, 0u);
  EXPECT_EQ(got->items[1].port, 443u);
  EXPECT_EQ(got->words, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(got->counts, (std::map<std::string, std::uint64_t>{{"drop", 7}}));
  EXPECT_EQ(got->maybe, (std::vector<int>{1, 2}));
  EXPECT_EQ(got->default_, "d");
}

TEST(DecodeTest, AbsentAndNullAreZero) {
  // The three texts take different ways to the same result: an empty object leaves a fresh record
  // untouched, a top-level null is replaced by a zero value before any member is looked at, and
  // null members are each zeroed on their own.
  for (const char* text : {"{}", "null",
                           R"({"text":null,"n":null,"on":null,"kind":null,"at":null,"net":null,"item":null,)"
                           R"("items":null,"counts":null,"maybe":null})"}) {
    SCOPED_TRACE(text);
    const auto got = FromText(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->text, "");
    EXPECT_EQ(got->n, 0);
    EXPECT_FALSE(got->on);
    EXPECT_EQ(got->kind, Kind::block);
    EXPECT_TRUE(got->at.IsZero());
    EXPECT_EQ(got->net, ipx::Prefix());
    EXPECT_FALSE(got->item.has_value());
    EXPECT_TRUE(got->items.empty());
    EXPECT_TRUE(got->counts.empty());
    EXPECT_FALSE(got->maybe.has_value());
  }
}

TEST(DecodeTest, WrongTypesNameTheKey) {
  struct Row {
    const char* text;
    std::string err;
  };
  // Several rows fix less obvious rules. 1.0 is refused for n because it decodes to a double, and
  // 18446744073709551615 because it fits only an unsigned 64-bit integer. An element is named by
  // its list's key, so the 3 in items is reported under "items", while a map's value goes by its
  // own key, "drop". In the row with two bad members, text is reported though on stands first in
  // the text, because kRecord reads members in declared order.
  const std::vector<Row> rows = {
      {R"({"text":1})", "\"text\" mora biti tekst"},
      {R"({"n":"1"})", "\"n\" mora biti ceo broj"},
      {R"({"n":1.0})", "\"n\" mora biti ceo broj"},
      {R"({"n":18446744073709551615})", "\"n\" mora biti ceo broj"},
      {R"({"small":256})", "\"small\" mora biti ceo broj"},
      {R"({"small":-1})", "\"small\" mora biti ceo broj"},
      {R"({"on":1})", "\"on\" mora biti logička vrednost"},
      {R"({"ratio":"x"})", "\"ratio\" mora biti broj"},
      {R"({"kind":"white"})", "\"kind\" mora biti jedno od: block, grey"},
      {R"({"kind":0})", "\"kind\" mora biti jedno od: block, grey"},
      {R"({"at":5})", "\"at\" mora biti vreme"},
      {R"({"at":"juče"})", "\"at\" mora biti vreme ("},
      {R"({"net":5})", "\"net\" mora biti tekst"},
      {R"({"net":"nije"})", "\"net\" mora biti prefiks"},
      {R"({"item":[]})", "\"item\" mora biti objekat"},
      {R"({"item":{"port":-1}})", "\"port\" mora biti ceo broj"},
      {R"({"items":{}})", "\"items\" mora biti niz"},
      {R"({"items":[{},3]})", "\"items\" mora biti objekat"},
      {R"({"words":["a",2]})", "\"words\" mora biti tekst"},
      {R"({"counts":{"ok":1,"drop":"x"}})", "\"drop\" mora biti ceo broj"},
      {R"({"maybe":[true]})", "\"maybe\" mora biti ceo broj"},
      // The first problem in member order wins.
      {R"({"on":"x","text":1})", "\"text\" mora biti tekst"},
      {"[]", "\"whole\" mora biti objekat"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = FromText(r.text);
    ASSERT_FALSE(got.has_value());
    // Only the beginning is compared, because a time that does not parse is followed by the time
    // parser's own reason in parentheses.
    EXPECT_EQ(got.error().message().substr(0, r.err.size()), r.err);
  }
}

TEST(DecodeTest, TopLevelArrayElementsUseTheGivenName) {
  // The bad element has an index but no key above it, so the search for a name climbs to the top
  // value and finds "unos".
  const auto got = FromText<std::vector<Item>>(R"([{"name":"a"},"b"])", "unos");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "\"unos\" mora biti objekat");
}

TEST(DecodeTest, InheritedMembers) {
  const auto got = FromText<Child>(R"({"name":"n","port":1,"extra":true})", "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "n");
  EXPECT_EQ(got->port, 1u);
  EXPECT_TRUE(got->extra);
}

TEST(DecodeTest, ReadsBackWhatEncodeWrites) {
  Whole w;
  w.text = "t<";
  w.n = -1;
  w.on = true;
  w.ratio = 0.25;
  w.kind = Kind::grey;
  // The quarter second makes the round trip cover fractions of a second too.
  w.at = timex::Time::FromUnix(1797328800).Add(std::chrono::milliseconds(250));
  w.net = *ipx::ParsePrefix("2001:db8::/64");
  w.item = Item{"p", 8};
  w.items = {{"q", 9}};
  w.counts = {{"a", 1}};
  const std::string text = jsonw::Encode(w).value();
  const auto got = FromText(text, "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing the two texts covers all that the encoder writes without needing an equality
  // operator on the structs.
  EXPECT_EQ(jsonw::Encode(*got).value(), text);
  // Checked apart from the text: if encoding dropped the fraction, both texts would still agree.
  EXPECT_EQ(got->at, w.at);
}

// A key met twice counts once, with its last value, as in a parsed JSON
// object: a bad value before a good one is no problem.
TEST(DecodeTest, RepeatedKeysAsAParsedObjectHoldsThem) {
  // Each key is resolved to its last member before anything is decoded, so the "x" under n and
  // under a is never read. Rules that take members in text order would meet it and report a
  // problem.
  const auto got = FromText(R"({"n":"x","n":5,"counts":{"a":"x","b":2,"a":1},"text":"a","text":"b"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->n, 5);
  EXPECT_EQ(got->counts, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(got->text, "b");
}

// Reading whole fails where Boost.JSON's parse fails, in its words; only
// bytes that are no UTF-8 are taken (and decode to U+FFFD).
TEST(ReadWhole, FailsAsParseDoes) {
  // The last two texts sit on either side of the default depth limit: 32 nested arrays are
  // allowed, 33 are not.
  const std::vector<std::string> texts = {
      "{}", " [1, 2.5, \"x\"] \n", "", "  ", "{", "{} x", "[1] [2]", "[1,]", "nul", "01",
      "[1e999999999999999999999]", "[\"\\ud800\"]", "[\"\\u12g4\"]", "\"a\tb\"",
      std::string(32, '[') + std::string(32, ']'), std::string(33, '[') + std::string(33, ']'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The overload with an error code reports a bad text through ec instead of throwing.
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    auto tree = ReadWhole(text);
    EXPECT_EQ(tree.has_value(), !ec);
    // The messages can be compared only when both sides failed; if just one did, the check above
    // has already reported it.
    if (!tree && ec) {
      EXPECT_EQ(tree.error().what, ec.message());
    }
  }
  // Kept out of the loop because the two readers differ here: the lone byte 0xFF is accepted by
  // ReadWhole and becomes one U+FFFD, whose UTF-8 form is the three bytes expected below.
  auto odd = ReadWhole("[\"\xff\"]");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->root()[0].String(), "\xef\xbf\xbd");
}

// The tree as a Boost.JSON value is what parse builds: the same number
// kinds and values (long fractions rounded alike), each key once where it
// first stands with its last value.
TEST(ToBoost, AsParseBuildsIt) {
  // The integers stand at the edges where the number kind changes: 9223372036854775807 is the last
  // signed one, 9223372036854775808 needs the unsigned kind, and 18446744073709551616 fits neither
  // and becomes a double. Among the fractions, 1e400 is beyond the largest double, and the long
  // one starting with 1.000 lies exactly halfway between 1 and the next double, so it shows how
  // ties are rounded.
  const std::vector<std::string> texts = {
      R"({"b":1,"a":[true,false,null],"b":{"x":"\u00e9\n"},"c":2})",
      R"([0, -0, 0.0, -0.0, 7, -7, 9223372036854775807, 9223372036854775808, -9223372036854775808,
          18446744073709551615, 18446744073709551616, 123456789012345678, 1234567890123456789])",
      R"([0.1000000000000000055511151231257827, 1.7976931348623157e308, 5e-324, 2.2250738585072011e-308,
          3.14159265358979323846264338327950288, 1e400, 12345678901234567890.5e-3, 1E2, 1e-2])",
      "1.00000000000000011102230246251565404236316680908203125",
      "\"top\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto tree = ReadWhole(text);
    ASSERT_TRUE(tree.has_value()) << tree.error().what;
    // Serialized texts are compared because equality of Boost.JSON objects ignores the order of
    // members, which matters here.
    EXPECT_EQ(boost::json::serialize(ToBoost(tree->root())), boost::json::serialize(boost::json::parse(text)));
  }
}

// Members and Find see an object as parse keeps it, small or large.
TEST(Value, MembersAsParseKeepsThem) {
  // The two sizes fall on either side of the limit of 16 members, so both the pairwise search and
  // the index are run.
  for (int n : {3, 40}) {
    std::string text = "{";
    // The remainder makes keys repeat. For 3 it is i % 2, giving k0:0, k1:1, k0:2; for 40 it is i
    // % 21, so k0 to k18 come twice and k19 and k20 once.
    for (int i = 0; i < n; ++i) text += fmt::format("\"k{}\":{},", i % (n / 2 + 1), i);
    // Closes the list after the trailing comma, and gives Find a member that is null but present,
    // which must not look like a missing key.
    text += "\"last\":null}";
    SCOPED_TRACE(text);
    auto tree = ReadWhole(text);
    ASSERT_TRUE(tree.has_value());
    const boost::json::object want = boost::json::parse(text).as_object();
    std::vector<std::pair<std::string_view, Value>> got = tree->root().Members();
    ASSERT_EQ(got.size(), want.size());
    size_t i = 0;
    for (const auto& kv : want) {
      EXPECT_EQ(got[i].first, std::string_view(kv.key()));
      EXPECT_EQ(boost::json::serialize(ToBoost(got[i].second)), boost::json::serialize(kv.value()));
      std::optional<Value> found = tree->root().Find(got[i].first);
      ASSERT_TRUE(found.has_value());
      // Equal offsets show that Find and Members chose the same occurrence of the key, not merely
      // equal values.
      EXPECT_EQ(found->offset(), got[i].second.offset());
      ++i;
    }
    EXPECT_FALSE(tree->root().Find("none").has_value());
  }
}

}  // namespace
}  // namespace kelbo::jsonr
