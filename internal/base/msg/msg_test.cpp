/*
 * Checks the formatter against literal expected strings, and checks that the table of texts holds
 * no duplicates.
 */
#include "msg/msg.h"

#include <cstdint>
#include <limits>
#include <set>

#include <gtest/gtest.h>

namespace kelbo::msg {
namespace {

TEST(Format, VerbsAsTheTableWritesThem) {
  // Each got is computed while the array is initialised; the loop below only compares. The
  // smallest int64 has no positive counterpart in its own type, so its row exercises the unsigned
  // magnitude.
  struct Row {
    std::string got;
    const char* want;
  } rows[] = {
      {F("korisnik %q ne postoji", "a\"b\n"), R"(korisnik "a\"b\n" ne postoji)"},
      {F("%d od %d servisa", 2, -3), "2 od -3 servisa"},
      {F("%s (server %s)", std::string("x"), std::string_view("y")), "x (server y)"},
      {F("%s je veći od %d bajtova", "f", std::numeric_limits<std::int64_t>::min()),
       "f je veći od -9223372036854775808 bajtova"},
      {F("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {F("slova i ._~/%%+@:- posle %q", "/x"), R"(slova i ._~/%+@:- posle "/x")"},
      {F("[%5d|%-4s|%05d|%x|%x]", 42, "ab", -7, 255, "A\xff"), "[   42|ab  |-0007|ff|41ff]"},
      {F("samo %s i %d", "jedan"), "samo jedan i %!d(MISSING)"},
      {F("kraj %"), "kraj %"},
      {F(kPromenaNijeDostupna), "ova promena nije dostupna u ovoj verziji"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Catalogue, EveryTextOnce) {
  std::set<std::string_view> seen;
  // The set compares contents, so two constants with equal text fail here and the repeated text is
  // printed.
  for (std::string_view t : All()) EXPECT_TRUE(seen.insert(t).second) << t;
  EXPECT_EQ(seen.size(), All().size());
}

}  // namespace
}  // namespace kelbo::msg
