#include "challenge/pow.h"

#include <string>

#include <gtest/gtest.h>

namespace kelbo::challenge {
namespace {

// Expected counts from an independent SHA-256 (a script over the same
// texts): the bits are counted across byte boundaries.
TEST(PowTest, LeadingZeroBits) {
  struct Row {
    std::string token, answer;
    int want;
  } rows[] = {
      {"tok", "0", 0},        {"tok", "12", 1},       {"tok", "6", 2},
      {"tok", "1", 3},        {"tok", "216", 7},      {"tok", "730", 8},
      {"tok", "19", 9},       {"tok", "176194", 16},  {"tok", "1884158", 20},
      {"", "", 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LeadingZeroBits(r.token, r.answer), r.want) << r.token << ":" << r.answer;
  }
}

// The separator belongs between the two: moving it changes the hash.
TEST(PowTest, SeparatorIsPartOfTheInput) {
  EXPECT_EQ(LeadingZeroBits("tok", "1884158"), 20);
  EXPECT_LT(LeadingZeroBits("tok:", "1884158"), 20);
  EXPECT_LT(LeadingZeroBits("tok:1884158", ""), 20);
}

}  // namespace
}  // namespace kelbo::challenge
