/*
 * Compares aligned output with exact expected text, blanks included, for the rules on blocks,
 * padding and character widths. Align covers whole texts in one call, a separate test feeds a
 * Writer in pieces and uses it twice, and Width is checked directly.
 */
#include "tabw/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelbo::tabw {
namespace {

TEST(Align, Blocks) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // In the row on missing cells, "qqq" still shares the first column's width of 3 + 2 = 5, but
  // splits the second: "yyyy" gives 6 above it and "l" gives 3 below.
  const std::vector<Row> rows = {
      {"plain text untouched", "bez tabova\n", "bez tabova\n"},
      {"column padded to widest plus two", "a\tx\nbbb\ty\n", "a    x\nbbb  y\n"},
      {"text after the last tab not padded", "a\tdugačak tekst\nbb\tc\n", "a   dugačak tekst\nbb  c\n"},
      {"empty last cell still padded", "konfiguracija\t10.0.0.0/8\t-\t\nserver\t::1/128\t-\t\n",
       "konfiguracija  10.0.0.0/8  -  \nserver         ::1/128     -  \n"},
      {"empty line ends all blocks", "a\tb\n\ndugo ime\tc\n", "a  b\n\ndugo ime  c\n"},
      {"line with fewer cells ends only the columns it lacks", "a\tb\tc\nxx\tyyyy\tz\nqqq\tr\nk\tl\tm\n",
       "a    b     c\nxx   yyyy  z\nqqq  r\nk    l  m\n"},
      {"line without tabs between rows splits the block", "a\tb\nzaglavlje\nccc\td\n", "a  b\nzaglavlje\nccc  d\n"},
      {"empty cells", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"characters, not bytes", "ŠĐČĆŽ\tx\nabc\ty\n", "ŠĐČĆŽ  x\nabc    y\n"},
      {"three-byte runes", "—\tx\nab\ty\n", "—   x\nab  y\n"},
      {"invalid byte counts as one", "\xff\tx\nab\ty\n", "\xff   x\nab  y\n"},
      {"last line without line feed", "a\tb\nccc\td", "a    b\nccc  d"},
      {"last line ending in a tab", "a\tb\nccc\t", "a    b\nccc  "},
      {"empty input", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Align(r.in), r.want);
  }
}

TEST(Writer, PiecesAndReuse) {
  std::string out;
  Writer w(&out);
  // Pieces that cut a rune and a cell in half.
  const std::string text = "ČČ\tx\nabc\ty\n";
  // Each "Č" takes two bytes, so this piece ends inside the first letter; the next takes bytes 1
  // to 4, up to and including the tab.
  w.Write(text.substr(0, 1));
  w.Write(text.substr(1, 4));
  w.Write(text.substr(5));
  EXPECT_EQ(out, "");
  w.Flush();
  // "abc" sets the width to 3 + 2 = 5, so the two letters of "ČČ" get three blanks.
  EXPECT_EQ(out, "ČČ   x\nabc  y\n");
  w.Write("a\tb\n");
  w.Flush();
  // The new row gets width 1 + 2 = 3, not the earlier 5: neither text nor widths carry over from
  // the first Flush.
  EXPECT_EQ(out, "ČČ   x\nabc  y\na  b\n");
}

TEST(Width, Runes) {
  EXPECT_EQ(Width(""), 0);
  EXPECT_EQ(Width("abc"), 3);
  // Eight characters in nine bytes, as "Š" takes two.
  EXPECT_EQ(Width("PREKRŠAJ"), 8);
  EXPECT_EQ(Width("ističe"), 6);
  EXPECT_EQ(Width("😀"), 1);
  EXPECT_EQ(Width("\xe2\x82"), 2);  // a cut-off rune: two bad bytes
}

}  // namespace
}  // namespace kelbo::tabw
