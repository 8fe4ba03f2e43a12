/*
 * Checks the error values from construction to the way they pass through Result. Half and Check
 * supply a Result with a value and one without, each in both outcomes. The other tests build
 * errors directly and look at the three things an error carries: message, kind and parts.
 */
#include "errs/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kelbo::errs {
namespace {

// Shares no address with kNotExist, which is what Is compares.
constexpr Kind kOther{"other"};

// Both returns convert implicitly: the Error through Result's own constructor, the int through
// those inherited from tl::expected.
Result<int> Half(int n) {
  if (n % 2 != 0) return Errorf("broj {} nije paran", n);
  return n / 2;
}

Result<void> Check(bool ok) {
  if (!ok) return Fail(Error(kNotExist, "nema fajla"));
  return Ok();
}

TEST(Error, ResultCarriesValueOrSentence) {
  auto good = Half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "broj 3 nije paran");
  EXPECT_TRUE(Check(true).has_value());
  EXPECT_TRUE(Check(false).error().Is(kNotExist));
}

TEST(Error, WrapPrefixesContextAndKeepsKind) {
  Error cause(kNotExist, "open /var/lib/kelbo/state.json: No such file or directory");
  Error once = Wrap("state", cause);
  Error twice = Wrap("engine start", once);
  // The last context applied stands first, as each Wrap puts its own in front.
  EXPECT_EQ(twice.message(),
            "engine start: state: open /var/lib/kelbo/state.json: No such file or directory");
  EXPECT_TRUE(twice.Is(kNotExist));
  EXPECT_FALSE(twice.Is(kOther));
  // Wrapping gives no kind to a cause that had none.
  EXPECT_EQ(Wrap("x", Error("y")).kind(), nullptr);
}

TEST(Error, RewordKeepsKindAndParts) {
  const Error joined = Join({Error(kNotExist, "a"), Error("b")});
  // The cause is itself wrapped, so the kind has to survive two copies; its message "x: c" is
  // discarded whole.
  const Error r = Reword("izmena: a\nb", Wrap("x", Error(kNotExist, "c")));
  EXPECT_EQ(r.message(), "izmena: a\nb");
  EXPECT_TRUE(r.Is(kNotExist));
  EXPECT_EQ(Reword("sve", joined).parts().size(), 2u);
}

TEST(Error, JoinOnePerLine) {
  Error joined = Join({Error("/etc/kelbo/kelbo.conf: mode mora biti"), Error(kOther, "port 0"),
                       Error("treća")});
  EXPECT_EQ(joined.message(), "/etc/kelbo/kelbo.conf: mode mora biti\nport 0\ntreća");
  ASSERT_EQ(joined.parts().size(), 3u);
  EXPECT_TRUE(joined.parts()[1].Is(kOther));

  // One error takes Join's early return, so parts stays empty rather than holding one element.
  Error single = Join({Error(kOther, "samo jedna")});
  EXPECT_EQ(single.message(), "samo jedna");
  EXPECT_TRUE(single.Is(kOther));
  EXPECT_TRUE(single.parts().empty());
}

TEST(Error, SysErrorNamesOperationAndPath) {
  EXPECT_EQ(SysText(ENOENT), "No such file or directory");
  Error missing = SysError("open", "/nema/ga", ENOENT);
  EXPECT_EQ(missing.message(), "open /nema/ga: No such file or directory");
  EXPECT_TRUE(missing.Is(kNotExist));
  // Only ENOENT is given a kind; EACCES stands for the other codes.
  EXPECT_EQ(SysError("rename", "/x", EACCES).kind(), nullptr);
}

}  // namespace
}  // namespace kelbo::errs
