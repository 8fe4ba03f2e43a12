/*
 * Checks the request-reading functions against fixed inputs, mostly as tables walked by a loop
 * that prints the failing input or row number. EXPECT macros let a loop go on after a mismatch, so
 * one run reports every bad row. No state is shared, so rows and tests may come in any order.
 */
#include "challenge/form.h"

#include <gtest/gtest.h>

namespace kelbo::challenge {
namespace {

TEST(SafeReturn, KeepsPlainPathsOnly) {
  // One slash and 2000 letters make 2001 bytes, one over the limit; the last two rows test both
  // sides of it.
  const std::string long_path = "/" + std::string(2000, 'a');
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"/", "/"},
      {"/shop/cart?id=7&x=%20y", "/shop/cart?id=7&x=%20y"},
      {"/čačak", "/čačak"},  // multi-byte characters are not controls
      {"/a#frag", "/a#frag"},
      {"", "/"},
      {"shop", "/"},
      {"//evil.example/x", "/"},
      {"/__kelbo/verify", "/"},
      {"/__kelbo/verify?x=1", "/"},
      {"/a\\b", "/"},
      {"/a\x01", "/"},
      {"/a\x7f", "/"},
      {"/a\tb", "/"},
      {"https://evil.example/", "/"},
      {"/bad%zzescape", "/"},
      {"/bad%2", "/"},
      {"/a?q=%zz", "/a?q=%zz"},  // the query is not decoded
      {long_path.substr(0, 2000), long_path.substr(0, 2000)},
      {long_path, "/"},
  };
  for (const Row& r : rows) EXPECT_EQ(SafeReturn(r.in), r.want) << "in: " << r.in;
}

// The port counts as part of the host, so 8080 against a bare name gives "/". A matching host is
// not enough: "//evil.example" is then refused by SafeReturn.
TEST(RefererPath, SameHostOnly) {
  struct Row {
    std::string referer, host, want;
  } rows[] = {
      {"https://shop.example/cart?id=1", "shop.example", "/cart?id=1"},
      {"https://SHOP.example/cart", "shop.Example", "/cart"},
      {"http://shop.example:8080/a", "shop.example:8080", "/a"},
      {"http://shop.example:8080/a", "shop.example", "/"},
      {"https://other.example/cart", "shop.example", "/"},
      {"/relative/path", "shop.example", "/"},
      {"", "shop.example", "/"},
      {"https://shop.example//evil.example", "shop.example", "/"},
      {"https://shop.example/__kelbo/verify", "shop.example", "/"},
      {"not a url at all", "shop.example", "/"},
  };
  for (const Row& r : rows) EXPECT_EQ(RefererPath(r.referer, r.host), r.want) << "referer: " << r.referer;
}

TEST(Navigation, FetchMetadataThenAccept) {
  using O = std::optional<std::string_view>;
  struct Row {
    // An empty O is an absent header, while "" is a present, empty one. The first header present
    // decides, so "cors" loses despite its text/html.
    O mode, dest, accept;
    bool xrw;
    bool want;
  } rows[] = {
      {"navigate", {}, {}, false, true},
      {"cors", {}, "text/html", false, false},
      {"no-cors", "document", {}, false, false},
      {{}, "document", {}, false, true},
      {{}, "iframe", {}, false, true},
      {{}, "image", "text/html", false, false},
      {{}, {}, {}, false, true},
      {{}, {}, "", false, true},
      {{}, {}, "text/html,application/xhtml+xml", false, true},
      {{}, {}, "*/*", false, true},
      {{}, {}, "*/*", true, false},
      {{}, {}, "application/json", false, false},
      {{}, {}, "image/webp,*/*", false, false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(Navigation({.sec_fetch_mode = r.mode, .sec_fetch_dest = r.dest, .accept = r.accept, .requested_with = r.xrw}),
              r.want)
        << "row " << i;
  }
}

TEST(NextAttempt, HeldToRange) {
  // "500" is held to 100 and gives 101, but the long run of nines overflows the parse, counts as 0
  // and gives 1.
  struct Row {
    std::string a;
    int64_t want;
  } rows[] = {{"", 1},     {"abc", 1}, {"-5", 1},  {"0", 1}, {"2", 3},
              {"+2", 3},   {"100", 101}, {"500", 101}, {"2x", 1}, {"99999999999999999999999", 1}};
  for (const Row& r : rows) EXPECT_EQ(NextAttempt(r.a), r.want) << "a: " << r.a;
}

TEST(HostOnly, DropsThePort) {
  EXPECT_EQ(HostOnly("shop.example:8080"), "shop.example");
  EXPECT_EQ(HostOnly("shop.example"), "shop.example");
  EXPECT_EQ(HostOnly("[2001:db8::1]:443"), "2001:db8::1");
  // Brackets come off only together with a port.
  EXPECT_EQ(HostOnly("[2001:db8::1]"), "[2001:db8::1]");
  EXPECT_EQ(HostOnly(""), "");
}

TEST(ParseForm, FirstValueAndEscapes) {
  auto f = ParseForm("t=a%2Eb&n=12&r=%2Fshop%3Fx%3D1&t=second&bad=%zz&a=+1");
  EXPECT_EQ(f["t"], "a.b");
  EXPECT_EQ(f["n"], "12");
  EXPECT_EQ(f["r"], "/shop?x=1");
  // A plus sign decodes to a blank.
  EXPECT_EQ(f["a"], " 1");
  // Uses contains because operator[] would insert the missing key.
  EXPECT_FALSE(f.contains("bad"));
}

}  // namespace
}  // namespace kelbo::challenge
