/*
 * Pins the fallback of language codes and the unchanged pass-through of texts, with non-ASCII
 * letters among the samples.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace kelbo::i18n {
namespace {

TEST(Norm, EnglishOnlyByItsPrefix) {
  // "e" is shorter than the prefix and "" has nothing to match, so both fall back to "sr".
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {{"en", "en"}, {" EN-us ", "en"}, {"en-GB", "en"}, {"sr", "sr"}, {"", "sr"}, {"de", "sr"}, {"e", "sr"}};
  for (const Row& r : rows) EXPECT_EQ(Norm(r.in), r.want) << r.in;
}

TEST(PassThrough, SerbianStaysAsItIs) {
  for (const char* lang : {"sr", "en"}) {
    EXPECT_EQ(T(lang, "Pogrešno ime ili lozinka."), "Pogrešno ime ili lozinka.");
    EXPECT_EQ(Text(lang, "lozinka mora imati bar 12 znakova"), "lozinka mora imati bar 12 znakova");
    EXPECT_EQ(JSON(lang, R"({"a":"š"})"), R"({"a":"š"})");
  }
}

}  // namespace
}  // namespace kelbo::i18n
