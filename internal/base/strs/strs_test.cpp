/*
 * Pins the results of the string helpers: trimming, joining, ASCII case folding, Base64 decoding
 * and path cleaning. Most tests fill a local table of inputs and wanted results and loop over it
 * with EXPECT checks, so a failing row is reported with its input and the rows after it still run.
 * The tests share no state and may run in any order.
 */
#include "strs/strs.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::strs {
namespace {

TEST(Strs, Trim) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows with a NUL give std::string an explicit length; built from the bare literal, "\0a\0"
  // would end at its first byte and test the empty string instead.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"a", "a"},
      {" \t a b \r\n", "a b"},  // inner blanks stay
      {"\va\f", "a"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},  // NUL is no white space
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},          // nor is U+00A0
      {"\x85x", "\x85x"},
  };
  // PrintToString escapes control bytes, so a failing row of blanks can still be told apart in the
  // log.
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Strs, TrimChars) {
  EXPECT_EQ(TrimChars("..google.com.", "."), "google.com");
  EXPECT_EQ(TrimChars("...", "."), "");
  // The blank is not in the set, so it stops the trim at both ends and the dots behind it stay.
  EXPECT_EQ(TrimChars(" .a. ", "."), " .a. ");
  EXPECT_EQ(TrimChars("abc", ""), "abc");
}

TEST(Strs, TrimGivesAViewIntoItsArgument) {
  // A named string, because the view points into it and must not outlive it.
  const std::string s = "  ab ";
  const std::string_view t = Trim(s);
  // Compares addresses, not text: a trimmed copy would read "ab" as well but could not start two
  // bytes into s.
  EXPECT_EQ(t.data(), s.data() + 2);
}

TEST(Strs, Join) {
  struct Case {
    std::vector<std::string> parts;
    std::string sep;
    std::string want;
  };
  // Separators go only between parts: three parts get two, one part or none gets no separator.
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b", "c"}, ", ", "a, b, c"},
      {{"", "", ""}, ",", ",,"},  // empty parts keep their places
      {{"a", "b"}, "", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.parts, c.sep), c.want) << testing::PrintToString(c.parts);
}

TEST(Strs, LowerAndEqualFold) {
  struct Case {
    std::string in;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09@[`{", "azaz09@[`{"},  // the bytes beside A-Z and a-z stay
      {"Crawl-66-249.GoogleBot.COM", "crawl-66-249.googlebot.com"},
      {"ŠĐČ É", "ŠĐČ É"},  // no case outside ASCII
      {"\xc0\xde", "\xc0\xde"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lower(c.in), c.lower) << c.in;
    // Ties the two functions together: a text must equal its own lowered form when case is
    // ignored.
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << c.in;
  }
}

TEST(Strs, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Setting bit 0x20 on both sides without a letter check would make "@" equal "`" and "[" equal
  // "{". The "cidr" rows differ in length, so a match on the common prefix is not enough.
  const std::vector<Case> cases = {
      {"", "", true},
      {"ipAddress", "IPADDRESS", true},
      {"cidr", "cid", false},
      {"cidr", "cidR ", false},
      {"@", "`", false},  // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},
      {"Š", "š", false},
      {"a", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapped arguments must give the same answer, which also tries the shorter text on either
    // side.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kelbo::strs

namespace kelbo::strs {
namespace {

TEST(Strs, DecodeBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  // Called without a form, the decoder must act as the padded one: "Zg==" gives "f", while "Zg"
  // lacks its padding and "Zm-v" uses the URL alphabet.
  const std::vector<Case> cases = {
      {"", true, ""},          {"Zg==", true, "f"},     {"Zm8=", true, "fo"},   {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"}, {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},       {"Zg=", false, ""},      {"Z===", false, ""},    {"Zg==Zg==", false, ""},
      {"Zm9v\n", false, ""},   {"Zm-v", false, ""},     {"Z=9v", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeBase64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

// Every form, around what the library underneath would let through: it
// skips white space at either end, reads "=" anywhere as zero bits and
// counts the bytes the padding stands for.
TEST(Strs, DecodeBase64Forms) {
  struct Case {
    Base64 form;
    std::string text;
    std::optional<std::string> want;  // none: refused
  };
  // Unused low bits must be zero, so that a value has one spelling. In "Zm8=" the last sextet is
  // 60 (111100) and its two spare bits are clear; in "Zm9=" it is 61 (111101), which leaves a
  // stray 1 and is refused.
  const std::vector<Case> cases = {
      {Base64::kPadded, "Zm8=", "fo"},
      {Base64::kPadded, "AAA=", std::string(2, '\0')},  // zero bytes are data, not padding
      {Base64::kPadded, "AA==", std::string(1, '\0')},
      {Base64::kPadded, "Zm9vYmFy", "foobar"},
      {Base64::kPadded, " Zm9v", std::nullopt},
      {Base64::kPadded, "Zm9v ", std::nullopt},
      {Base64::kPadded, "Zm9v----", std::nullopt},
      {Base64::kPadded, "Zm=v", std::nullopt},
      {Base64::kPadded, "Zh==", std::nullopt},  // bits after the byte
      {Base64::kPadded, "Zm9=", std::nullopt},
      {Base64::kPadded, std::string("Zm\0v", 4), std::nullopt},
      {Base64::kRaw, "", ""},
      {Base64::kRaw, "Zg", "f"},
      {Base64::kRaw, "Zm8", "fo"},
      {Base64::kRaw, "Zm9vYg", "foob"},
      {Base64::kRaw, "AA", std::string(1, '\0')},
      {Base64::kRaw, "+/8", "\xfb\xff"},
      {Base64::kRaw, "Zg==", std::nullopt},
      {Base64::kRaw, "Zm8=", std::nullopt},
      {Base64::kRaw, "Zm9vY", std::nullopt},  // one sextet holds no byte
      {Base64::kRaw, "Zh", std::nullopt},
      {Base64::kRaw, "Zm9", std::nullopt},
      {Base64::kRaw, "-_8", std::nullopt},
      {Base64::kRaw, "Zm9v\n", std::nullopt},
      {Base64::kRawUrl, "-_8", "\xfb\xff"},
      {Base64::kRawUrl, "Zm9vYg", "foob"},
      {Base64::kRawUrl, "+/8", std::nullopt},
      {Base64::kRawUrl, "Zg==", std::nullopt},
      {Base64::kRawUrl, "Zh", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts non-empty so the check below can tell that a refused text clears out, rather than
    // leaving old or partly decoded bytes there.
    std::string out = "stale";
    const bool ok = DecodeBase64(c.text, out, c.form);
    EXPECT_EQ(ok, c.want.has_value()) << static_cast<int>(c.form) << " " << c.text;
    EXPECT_EQ(out, c.want.value_or("")) << static_cast<int>(c.form) << " " << c.text;
  }
}

TEST(Strs, CleanPath) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A ".." removes the name before it, but not another ".." and nothing above the root: in
  // "../a/../../b" the second ".." cancels a, the third has nothing left to cancel, and "../../b"
  // remains.
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/../..", ".."},
      {"../a/../../b", "../../b"},
      {"a/..", "."},
      {"...", "..."},
      {"a/..b/c..", "a/..b/c.."},
      {"/var/run//kelbo.sock", "/var/run/kelbo.sock"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelbo::strs
