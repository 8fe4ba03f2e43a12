/*
 * Checks Duration in both directions, first as plain text through ParseDuration and
 * FormatDuration, then as a field of a JSON record through DecodeStrict and the encoder. The
 * tables work at the edges of the 64-bit nanosecond count, of the 3650-day limit and of rounding
 * to seconds. Refusals are mostly compared by their full message, because which part of the text
 * is quoted depends on where the parser split it. JSON failures must also leave the record's
 * default in place.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

#include "config/decode.h"
#include "jsonw/encode.h"

namespace kelbo::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The largest span a Duration holds, 9223372036 seconds and 854775807 nanoseconds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseDuration, Accepts) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // The text is split after the first "d" and the rest is read as if it were a whole text: "1d0"
  // is one day and then "0", which ends the reading. Only the day part goes through strtod, so an
  // exponent works in "1e1d". A number needs digits on one side of the point at least, so ".5h"
  // and "1.h" both pass. A minus sign is accepted only when the result is zero.
  const std::vector<Case> cases = {
      {"", nanoseconds(0)},
      {"0", nanoseconds(0)},
      {"trajno", nanoseconds(0)},
      {"permanent", nanoseconds(0)},
      {"  \t", nanoseconds(0)},
      {" 10m ", minutes(10)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {".5h", minutes(30)},
      {"1.h", hours(1)},
      {"250ms", milliseconds(250)},
      {"3ns", nanoseconds(3)},
      {"3us", nanoseconds(3000)},
      {"3\u00b5s", nanoseconds(3000)},  // micro sign
      {"3\u03bcs", nanoseconds(3000)},  // Greek mu
      {"+5m", minutes(5)},
      {"-0", nanoseconds(0)},
      {"-0s", nanoseconds(0)},
      {"7d", hours(168)},
      {"1.5d", hours(36)},
      {"+2d", hours(48)},
      {"-0d", nanoseconds(0)},
      {"1e1d", hours(240)},
      {"3650d", hours(3650 * 24)},
      {"1d12h", hours(36)},
      {"1d 12h", hours(36)},
      {"2d3d", hours(120)},
      {"1d0", hours(24)},  // the rest after the first d is read like a whole text
      {"1dtrajno", hours(24)},
      {"2d1d30m", hours(72) + minutes(30)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"0.1234567890123456789012345s", nanoseconds(123456789)},  // digits past what fits are dropped
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->D(), c.want) << c.text;
  }
}

TEST(ParseDuration, Refuses) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message quotes the piece that failed, not always the whole text: "1dx" reads one day and
  // then fails on "x", while "x1d2h" fails on its first piece "x1d". Blanks are trimmed around the
  // text and after a day part only; in "1m 30s" the unit would be "m " with the blank, which is
  // unknown. The characters allowed before "d" keep out the hex, "inf" and "nan" forms that strtod
  // would read.
  const std::vector<Case> cases = {
      {"10", "neispravno trajanje \"10\""},
      {"abc", "neispravno trajanje \"abc\""},
      {" -5m ", "neispravno trajanje \"-5m\""},
      {"-1d", "neispravno trajanje \"-1d\""},
      {"3651d", "neispravno trajanje \"3651d\""},
      {"1dx", "neispravno trajanje \"x\""},
      {"x1d2h", "neispravno trajanje \"x1d\""},
      {"d", "neispravno trajanje \"d\""},
      {"infd", "neispravno trajanje \"infd\""},
      {"nand", "neispravno trajanje \"nand\""},
      {"1e400d", "neispravno trajanje \"1e400d\""},
      {"+-1d", "neispravno trajanje \"+-1d\""},
      {"0x1p1d", "neispravno trajanje \"0x1p1d\""},
      {"1e+d", "neispravno trajanje \"1e+d\""},
      {"5 d", "neispravno trajanje \"5 d\""},
      {"1x", "neispravno trajanje \"1x\""},
      {".s", "neispravno trajanje \".s\""},
      {"1.5.5s", "neispravno trajanje \"1.5.5s\""},
      {"5m-3s", "neispravno trajanje \"5m-3s\""},
      {"1m 30s", "neispravno trajanje \"1m 30s\""},
      {"9223372036854775808ns", "neispravno trajanje \"9223372036854775808ns\""},
      {"2562048h", "neispravno trajanje \"2562048h\""},
      {"2562047h48m", "neispravno trajanje \"2562047h48m\""},
      {"99999999999999999999999s", "neispravno trajanje \"99999999999999999999999s\""},
      // Each part fits, the sum does not: the whole text is named.
      {"3650d2562047h", "neispravno trajanje \"3650d2562047h\""},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.message) << c.text;
  }
}

TEST(ParseDuration, LongAndHugeInputs) {
  // A million day parts: the loop adds them up until the sum overflows.
  std::string many;
  // The sum passes the limit at the 106752nd day, long before the text ends. The quoted 64 bytes
  // are 32 times "1d".
  for (int i = 0; i < 1'000'000; ++i) many += "1d";
  Result<Duration> d = ParseDuration(many);
  ASSERT_FALSE(d.has_value());
  // The message quotes only the start of a long text.
  EXPECT_EQ(d.error().message(),
            "neispravno trajanje \"1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d\"…");

  // Thousands of day parts that fit: read without recursion.
  std::string fits;
  // The limit of 3650 days holds for each day part, not for their sum, which only has to fit in 64
  // bits of nanoseconds.
  for (int i = 0; i < 3000; ++i) fits += "1d";
  d = ParseDuration(fits + "5s");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->D(), hours(24 * 3000) + seconds(5));

  // The digit loop checks before each multiplication, so the number is refused as soon as it would
  // pass the limit and never wraps around.
  std::string digits(100'000, '9');
  d = ParseDuration(digits + "s");
  ASSERT_FALSE(d.has_value());
  // 64 quoted bytes with the wording, the quotes and the ellipsis come to 89 bytes, well under
  // this bound.
  EXPECT_LT(d.error().message().size(), 120u);

  // As a day count this goes to strtod, where the tiny value underflows to 0; that is accepted as
  // zero and is not an error.
  d = ParseDuration("0." + std::string(100'000, '0') + "1d");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->D(), nanoseconds(0));

  // The cut does not split a UTF-8 character.
  d = ParseDuration(std::string(63, 'x') + "čč");
  ASSERT_FALSE(d.has_value());
  // The first č takes bytes 63 and 64, so a cut at 64 would fall in its middle; it moves back to
  // 63 and drops the character whole.
  EXPECT_EQ(d.error().message(), "neispravno trajanje \"" + std::string(63, 'x') + "\"…");
}

TEST(FormatDuration, Texts) {
  struct Case {
    nanoseconds span;
    std::string want;
  };
  // Rounding to seconds comes before the split into units: 499 ms gives 0 and 500 ms gives 1
  // second. In the last case the fraction .854775807 lifts 16 seconds to 17. Zero and negative
  // spans are written as "trajno", but a positive span that rounds to nothing is "0s".
  const std::vector<Case> cases = {
      {nanoseconds(0), "trajno"},
      {seconds(-5), "trajno"},
      {milliseconds(400), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(1500), "2s"},
      {seconds(90), "1m30s"},
      {seconds(125), "2m5s"},
      {hours(24), "1d"},
      {hours(36), "1d12h"},
      {hours(168), "7d"},
      {hours(1) + seconds(1), "1h1s"},
      {nanoseconds(kMax), "106751d23h47m17s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(Duration(c.span)), c.want) << c.span.count();
}

// The way back is exact for whole seconds with at most 3650 days, because the writer rounds to
// seconds and the reader limits the day part. 3650 days and 3 minutes still pass, as the minutes
// are a part of their own.
TEST(FormatDuration, ReadsBack) {
  for (nanoseconds span : {nanoseconds(seconds(1)), nanoseconds(seconds(59)), nanoseconds(hours(36) + seconds(7)),
                           nanoseconds(hours(24 * 3650)), nanoseconds(hours(24 * 3650) + minutes(3))}) {
    Result<Duration> d = ParseDuration(FormatDuration(Duration(span)));
    ASSERT_TRUE(d.has_value()) << span.count();
    EXPECT_EQ(d->D(), span);
  }
}

struct Holder {
  // Not zero, so that a field left alone can be told from one set to zero by null or "trajno".
  Duration window = minutes(5);
};
BOOST_DESCRIBE_STRUCT(Holder, (), (window))

TEST(DurationJson, Reads) {
  struct Case {
    std::string json;
    nanoseconds want;
  };
  // Numbers are whole seconds with the fraction cut off before the range check, so -0.5 becomes
  // zero and passes. 9223372036 is the largest count whose nanoseconds fit in 64 bits. Null sets
  // the field to zero, whereas a missing key keeps the default of five minutes.
  const std::vector<Case> cases = {
      {R"({"window": 60})", seconds(60)},
      {R"({"window": 1.9})", seconds(1)},
      {R"({"window": -0.5})", seconds(0)},
      {R"({"window": 0})", seconds(0)},
      {R"({"window": 9223372036})", seconds(9223372036)},
      {R"({"window": "1d12h"})", hours(36)},
      {R"({"window": "trajno"})", seconds(0)},
      {R"({"window": null})", seconds(0)},
      {R"({})", minutes(5)},
  };
  for (const Case& c : cases) {
    Holder h;
    Result<void> r = DecodeStrict(c.json, h);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
    EXPECT_EQ(h.window.D(), c.want) << c.json;
  }
}

TEST(DurationJson, Refuses) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\n\"window\": \"60\"\n}", "neispravno trajanje \"60\""},
      {"{\n\"window\": true\n}",
       "linija 2: trajanje mora biti string, npr. \"10m\": vrednost window mora biti string, a ne true"},
      {"{\n\"window\": [1,\n2]}",
       "linija 3: trajanje mora biti string, npr. \"10m\": vrednost window mora biti string, a ne lista"},
      {"{\n\n\"window\": -60}", "linija 3: neispravno trajanje \"-60\": broj sekundi mora biti između 0 i 9223372036"},
      {"{\"window\": 9223372037}",
       "linija 1: neispravno trajanje \"9223372037\": broj sekundi mora biti između 0 i 9223372036"},
      {"{\"window\": 1e300}", "linija 1: neispravno trajanje \"1e300\": broj sekundi mora biti između 0 i 9223372036"},
      {"{\"window\": 18446744073709551615}",
       "linija 1: neispravno trajanje \"18446744073709551615\": broj sekundi mora biti između 0 i 9223372036"},
  };
  for (const Case& c : cases) {
    Holder h;
    Result<void> r = DecodeStrict(c.json, h);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
    EXPECT_EQ(h.window.D(), minutes(5)) << "target changed by a failed decoding: " << c.json;
  }
}

TEST(DurationJson, WritesText) {
  Holder h;
  h.window = hours(36);
  // The field is written as text and not as a number, in a form that ParseDuration reads back.
  EXPECT_EQ(jsonw::Encode(h).value(), R"({"window":"1d12h"})");
  h.window = Duration();
  EXPECT_EQ(jsonw::Encode(h).value(), R"({"window":"trajno"})");
}

}  // namespace
}  // namespace kelbo::config
