/*
 * Checks exclusions from validation through to their JSON form. One table covers what Normalize
 * accepts and refuses, with the start of each Serbian error; the other tests compare the canonical
 * values, the key, the host pattern and a JSON round trip. Together they pin down text that other
 * parts depend on: keys decide what is a duplicate, and the pattern ends up in the server's rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonw/encode.h"
#include "waf/exclusion.h"
#include "waf/internal.h"

namespace kelbo::waf {
namespace {

TEST(Exclusion, Normalize) {
  struct Row {
    std::string name;
    Exclusion in;
    std::string err;  // the start of the error; empty: it passes
  };
  // Rows with two faults also fix the order of the checks: a bad host is reported before a bad
  // path, and the smallest rule id before a larger one. The 254-byte host is three labels of 63,
  // one of 62 and three dots, one byte over the limit. The path row with 201 characters after the
  // slash is likewise one over.
  const std::vector<Row> rows = {
      {"site with blanks, capitals and a trailing point", {.Host = " Shop.Example.TEST. ", .Rules = {942100}}, ""},
      {"empty host is every site", {.Host = "", .Rules = {942100}}, ""},
      {"wildcard site", {.Host = "*.shop.test", .Off = true}, ""},
      {"one label", {.Host = "localhost", .Rules = {942100}},
       "\"localhost\" nije ime sajta (primer.rs, *.primer.rs ili *)"},
      {"leading hyphen", {.Host = "-bad.test", .Rules = {942100}}, "\"-bad.test\" nije ime sajta ("},
      {"254 bytes", {.Host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(62, 'd'),
                     .Rules = {942100}},
       "\"aaa"},
      {"host before path", {.Host = "bad_host", .Path = "no slash", .Rules = {942100}}, "\"bad_host\" nije ime sajta"},
      {"path", {.Host = "shop.test", .Path = " /wp-admin/ ", .Rules = {942100}}, ""},
      {"path without slash", {.Host = "shop.test", .Path = "wp-admin", .Rules = {942100}},
       "putanja \"wp-admin\" mora početi sa / i sadržati samo slova, cifre i ._~/%+@:-"},
      {"path with a blank", {.Host = "shop.test", .Path = "/a b", .Rules = {942100}}, "putanja \"/a b\" mora"},
      {"path of 201 after the slash", {.Host = "shop.test", .Path = "/" + std::string(201, 'p'), .Rules = {942100}},
       "putanja \"/ppp"},
      {"two kinds", {.Host = "shop.test", .Rules = {942100, 920350}, .Off = true},
       "izuzetak je ili lista pravila, ili isključen WAF (off), ili samo beleženje (detect)"},
      {"no kind", {.Host = "shop.test"}, "izuzetak je ili lista pravila"},
      {"blocking evaluation", {.Host = "shop.test", .Rules = {949110}},
       "pravilo 949110 se ne isključuje (ocena i izveštavanje CRS-a); za ceo sajt koristi off"},
      {"own rule", {.Host = "shop.test", .Rules = {1950010}},
       "pravilo 1950010 nije iz CRS-a: kelbo izuzima samo CRS, ostala pravila servera se podešavaju tamo gde su "
       "napisana"},
      {"smallest first", {.Host = "shop.test", .Rules = {949110, 200002}}, "pravilo 200002 nije iz CRS-a"},
      {"plugin range", {.Host = "shop.test", .Rules = {9500001}}, ""},
      {"target", {.Host = "shop.test", .Rules = {942100}, .Target = "ARGS:content"}, ""},
      {"TX target", {.Host = "shop.test", .Rules = {942100}, .Target = "TX:score"},
       "target \"TX:score\" nije podržan (npr. ARGS:komentar, REQUEST_COOKIES:sesija)"},
      {"target with detect", {.Host = "shop.test", .Target = "ARGS:content", .Detect = true},
       "target ide samo uz pravila"},
      {"whole server off", {.Host = "*", .Path = "/", .Off = true},
       "za ceo server WAF se isključuje ili prebacuje na beleženje u kelbo.conf (waf.engine)"},
      {"whole server detect", {.Host = "", .Detect = true}, "za ceo server WAF"},
      {"every site, one path, off", {.Host = "*", .Path = "/wp-admin/", .Off = true}, ""},
      {"every site, rules", {.Host = "*", .Rules = {942100}}, ""},
  };
  for (const Row& row : rows) {
    // Normalize changes the record in place, so it works on a copy of the constant row.
    Exclusion e = row.in;
    Result<void> r = e.Normalize();
    if (row.err.empty()) {
      EXPECT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      // Compares only the start, so a row may give as much of a long message as it needs.
      EXPECT_TRUE(r.error().message().starts_with(row.err)) << row.name << ": " << r.error().message();
    }
  }
}

TEST(Exclusion, CanonicalForm) {
  // The comment is 199 bytes plus a two-byte letter, 201 in all and one over the limit; the rules
  // are unsorted and hold one id twice.
  Exclusion e{.Host = " Shop.Example.TEST. ", .Rules = {942200, 942100, 942200}, .Comment = std::string(199, 'c') + "č"};
  ASSERT_TRUE(e.Normalize().has_value());
  EXPECT_EQ(e.Host, "shop.example.test");
  // Sorted, but the repeated id stays: Normalize does not remove duplicates.
  EXPECT_EQ(e.Rules, (std::vector<int64_t>{942100, 942200, 942200}));
  // Cut at a character boundary: "č" would not fit whole.
  EXPECT_EQ(e.Comment, std::string(199, 'c'));

  Exclusion every{.Host = "", .Path = "/wp-admin/", .Rules = {941100}, .Target = "ARGS:content"};
  ASSERT_TRUE(every.Normalize().has_value());
  EXPECT_EQ(every.Host, "*");
  // The empty host has turned into "*" in the key, so both spellings of "every site" are one
  // identity.
  EXPECT_EQ(every.Key(), "*|/wp-admin/|ARGS:content|[941100] false false");
  // Key also works on a record that was not normalised; an empty path, target and rule list leave
  // their separators in place.
  Exclusion off{.Host = "a.test", .Off = true};
  EXPECT_EQ(off.Key(), "a.test|||[] true false");
}

TEST(Exclusion, HostPattern) {
  // The wildcard makes any prefix that ends in a dot optional, so the bare site matches as well.
  EXPECT_EQ(hostPattern("*.shop.test"), R"(^(?:.+\.)?shop\.test$)");
  EXPECT_EQ(hostPattern("www.shop.test"), R"(^(?:www\.)?shop\.test$)");
  EXPECT_EQ(hostPattern("shop.test"), R"(^(?:www\.)?shop\.test$)");
}

TEST(Exclusion, JSON) {
  Exclusion e{.Host = "shop.test", .Rules = {942100}};
  // Host and created are always written, and a zero time appears as year 1; every other empty
  // member is missing.
  EXPECT_EQ(*jsonw::Encode(e), R"({"host":"shop.test","rules":[942100],"created":"0001-01-01T00:00:00Z"})");
  // Has every member set except off and detect, so the comparison after decoding would show a
  // member that was lost or swapped.
  e = Exclusion{.ID = "0a1b2c3d", .Host = "*", .Path = "/x/", .Rules = {942100}, .Target = "ARGS:a",
                .Comment = "c", .By = "web/ana", .Created = timex::Time::FromUnix(1765862450)};
  Result<std::string> text = jsonw::Encode(std::vector<Exclusion>{e, Exclusion{.Host = "b.test", .Detect = true}});
  ASSERT_TRUE(text.has_value());
  Result<std::vector<Exclusion>> back = DecodeExclusions(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  // Compares all members through the defaulted equality, including the creation time.
  EXPECT_EQ((*back)[0], e);
  EXPECT_TRUE((*back)[1].Detect);
  // The first text is broken JSON and the second is valid JSON with a number where a string
  // belongs; both must give an error, not a partial list.
  EXPECT_FALSE(DecodeExclusions("{").has_value());
  EXPECT_FALSE(DecodeExclusions(R"([{"host":1}])").has_value());
}

}  // namespace
}  // namespace kelbo::waf
