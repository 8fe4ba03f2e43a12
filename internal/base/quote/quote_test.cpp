/*
 * Runs Quote, Escape and QuoteRune over tables of inputs and wanted texts, and checks the value
 * and width DecodeRune returns. The rows with invalid UTF-8 depend on that width: DecodeRune takes
 * one byte per error, which is why each bad byte appears as an escape of its own in the wanted
 * text.
 */
#include "quote/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quote/utf8.h"

namespace kelbo::quote {
namespace {

// Shared by the Quote and Escape tables. The input is a std::string so that a row can hold a NUL
// byte.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, Table) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u2028b", R"("a\u2028b")"},
      {"\u200b", R"("\u200b")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},             // two-byte sequence cut short
      {"\xe2\x82z", R"("\xe2\x82z")"},     // three-byte sequence cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},       // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"Đorđe šćž ђ €", R"("Đorđe šćž ђ €")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is printable
      {"\ue000", R"("\ue000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001fffe", R"("\U0001fffe")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0041", R"("\U000e0041")"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Quote(cases[i].in), cases[i].want) << "row " << i;
  }
}

TEST(EscapeTest, Table) {
  // The literal for the lone 0x9b byte is split in two because a hex escape takes in every hex
  // digit after it, and the 31 would become part of it.
  const std::vector<QuoteCase> cases = {
      {"", ""},
      {"spam run", "spam run"},
      {R"(C:\temp "x" 'y')", R"(C:\temp "x" 'y')"},  // no quotes, nothing doubled
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\x1b]0;root\x07\x1b[2J", R"(\x1b]0;root\a\x1b[2J)"},
      {"prvi\ndrugi\r\tkolona", R"(prvi\ndrugi\r\tkolona)"},
      {"\x7f\x01\x1f", R"(\x7f\x01\x1f)"},
      {"\u009b31m", R"(\u009b31m)"},  // C1 CSI, encoded
      {"\x9b" "31m", R"(\x9b31m)"},  // the same byte alone, not UTF-8
      {"a\xc3", R"(a\xc3)"},
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\u202eevil", R"(\u202eevil)"},  // bidi override
      {"Đorđe šćž ђ € \U0001F600 \uFFFD", "Đorđe šćž ђ € \U0001F600 \uFFFD"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The input goes through Quote in the message, so its control bytes do not reach the terminal
    // when a row fails.
    EXPECT_EQ(Escape(cases[i].in), cases[i].want) << "row " << i << ": " << Quote(cases[i].in);
  }
}

struct RuneCase {
  char32_t in;
  std::string want;
};

TEST(QuoteRuneTest, Table) {
  // Only the single quote is escaped as a quote character here. Invalid runes become U+FFFD first,
  // which is printable and so appears as itself.
  const std::vector<RuneCase> cases = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7F, R"('\x7f')"},
      {U'š', "'š'"},
      {0x2029, R"('\u2029')"},
      {0x10FFFF, R"('\U0010ffff')"},
      {0xD800, "'\uFFFD'"},    // surrogate
      {0x110000, "'\uFFFD'"},  // beyond Unicode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteRune(c.in), c.want) << "rune U+" << std::hex << static_cast<unsigned>(c.in);
  }
}

TEST(DecodeRuneTest, WidthsAndErrors) {
  EXPECT_EQ(DecodeRune("").width, 0u);
  // The three bytes give 2, then 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC; the "!"
  // stays untouched.
  Rune r = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(r.value, U'€');
  EXPECT_EQ(r.width, 3u);
  // The value equals that of an error, so only the width of 3 shows that this rune was really in
  // the text.
  r = DecodeRune("\xef\xbf\xbd");
  EXPECT_EQ(r.value, kRuneError);
  EXPECT_EQ(r.width, 3u);
  r = DecodeRune("\xf0\x9f\x98\x80");
  EXPECT_EQ(r.value, 0x1F600u);
  EXPECT_EQ(r.width, 4u);
  r = DecodeRune("\xf0\x8f\xbf\xbf");  // overlong four-byte form
  EXPECT_EQ(r.value, kRuneError);
  EXPECT_EQ(r.width, 1u);
}

}  // namespace
}  // namespace kelbo::quote
