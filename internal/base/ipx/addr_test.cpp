/*
 * Checks parsing, printing, ordering and prefix arithmetic, largely through tables of input text
 * and expected text. Results are compared as printed, so the parsing tables exercise the String
 * methods as well, and a printing fault shows up there too. Mapped and zoned addresses are built
 * with Addr::V6 where a test needs them intact, because ParseAddr unmaps the one and strips the
 * other.
 */
#include "ipx/addr.h"

#include <gtest/gtest.h>

namespace kelbo::ipx {
namespace {

TEST(ParseAddr, Table) {
  struct Row {
    std::string in;
    std::string want;  // String() of the result, or "" for an error
    Family family;
  };
  const std::vector<Row> rows = {
      {"192.0.2.7", "192.0.2.7", Family::kV4},
      {"  192.0.2.7\t", "192.0.2.7", Family::kV4},
      {"0.0.0.0", "0.0.0.0", Family::kV4},
      {"255.255.255.255", "255.255.255.255", Family::kV4},
      {" [2001:db8::1] ", "2001:db8::1", Family::kV6},
      {"[2001:db8::1", "2001:db8::1", Family::kV6},
      {"2001:db8::1]", "2001:db8::1", Family::kV6},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", Family::kV6},
      {"2001:0db8::0001", "2001:db8::1", Family::kV6},
      {"fe80::1%eth0", "fe80::1", Family::kV6},
      {"::ffff:192.0.2.7", "192.0.2.7", Family::kV4},
      {"::ffff:c000:207", "192.0.2.7", Family::kV4},
      {"::", "::", Family::kV6},
      {"::1", "::1", Family::kV6},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", Family::kV6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", Family::kV6},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", Family::kV6},
      {"::1.2.3.4", "::102:304", Family::kV6},
      {"", "", Family::kInvalid},
      {"   ", "", Family::kInvalid},
      {"1.2.3", "", Family::kInvalid},
      {"1.2.3.4.5", "", Family::kInvalid},
      {"1.2.3.256", "", Family::kInvalid},
      {"01.2.3.4", "", Family::kInvalid},
      {"1.2.3.4 x", "", Family::kInvalid},
      {"fe80::1%", "", Family::kInvalid},
      {"2001:db8:::1", "", Family::kInvalid},
      {"gggg::1", "", Family::kInvalid},
      {"10.0.0.0/8", "", Family::kInvalid},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("input: \"" + r.in + "\"");
    auto got = ParseAddr(r.in);
    // An empty want marks an error row, whose family column is not checked.
    if (r.want.empty()) {
      EXPECT_FALSE(got.has_value()) << got->String();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->String(), r.want);
    EXPECT_EQ(got->family(), r.family);
    EXPECT_TRUE(got->zone().empty());
  }
}

TEST(ParsePrefix, Table) {
  struct Row {
    std::string in;
    std::string want;  // Prefix::String(), or the error text when err is set
    // A flag of its own, because an error row may leave want empty, meaning that any message will
    // do.
    bool err = false;
  };
  // The mapped rows lose 96 bits: /128 becomes /32 and /96 becomes /0, while /95 fails with its
  // own message, which quotes the trimmed text. 99999999999 is refused by its length before a
  // digit is read. A zone or brackets pass on a bare address but not before a slash.
  const std::vector<Row> rows = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {" [2001:db8::1] ", "2001:db8::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"2001:db8:1:2:3:4:5:6/64", "2001:db8:1:2::/64"},
      {"2001:db8::1/0", "::/0"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:10.1.2.3/128", "10.1.2.3/32"},
      {"::ffff:10.0.0.0/95", "neispravan prefiks \"::ffff:10.0.0.0/95\"", true},
      {" ::ffff:10.0.0.0/95 ", "neispravan prefiks \"::ffff:10.0.0.0/95\"", true},
      {"10.0.0.0/33", "", true},
      {"10.0.0.0/-1", "", true},
      {"10.0.0.0/99999999999", "", true},
      {"2001:db8::/129", "", true},
      {"10.0.0.0/08", "", true},
      {"10.0.0.0/+8", "", true},
      {"10.0.0.0/", "", true},
      {"/8", "", true},
      {"[2001:db8::]/32", "", true},
      {"fe80::%eth0/64", "", true},
      {"10.0.0.0/8/8", "", true},
      {"", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("input: \"" + r.in + "\"");
    auto got = ParsePrefix(r.in);
    if (r.err) {
      ASSERT_FALSE(got.has_value()) << got->String();
      if (!r.want.empty()) {
        EXPECT_EQ(got.error().message(), r.want);
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->String(), r.want);
    // Holds for bare addresses too, since a /32 or /128 mask clears nothing.
    EXPECT_TRUE(got->IsMasked());
  }
}

TEST(Subject, Table) {
  struct Row {
    std::string addr;
    int v6bits;
    std::string want;
  };
  // 0, -1, 129 and 200 fall back to 64, but 1 is in range: 0x2001 begins with a 0 bit, so /1
  // leaves "::".
  const std::vector<Row> rows = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 48, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:1:2:3:4:5:6", 1, "::/1"},
      {"2001:db8:1:2:3:4:5:6", 0, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", -1, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 129, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 200, "2001:db8:1:2::/64"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addr + " with " + std::to_string(r.v6bits));
    auto a = ParseAddr(r.addr);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(String(Subject(*a, r.v6bits)), r.want);
  }
  // A mapped address that was not unmapped by a parser, and a zoned one.
  Addr mapped = Addr::V6(0, 0x0000ffffc0000207ULL);
  EXPECT_EQ(String(Subject(mapped, 64)), "192.0.2.7");
  Addr zoned = Addr::V6(0xfe80000000000000ULL, 1, "eth0");
  // Prefix refuses a zoned address, so this passes only because Subject drops the zone first.
  EXPECT_EQ(String(Subject(zoned, 64)), "fe80::/64");
  EXPECT_FALSE(Subject(Addr(), 64).valid());
}

TEST(String, SingleAddressBareOthersAsPrefix) {
  struct Row {
    std::string in, want;
  };
  // The zero addresses keep their "/0": only the bit count decides what is single, not the
  // address.
  const std::vector<Row> rows = {
      {"192.0.2.7/32", "192.0.2.7"},     {"192.0.2.0/24", "192.0.2.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},        {"2001:db8::1/128", "2001:db8::1"},
      {"2001:db8::/32", "2001:db8::/32"}, {"::/0", "::/0"},
  };
  for (const Row& r : rows) {
    auto p = ParsePrefix(r.in);
    ASSERT_TRUE(p.has_value()) << r.in;
    EXPECT_EQ(String(*p), r.want) << r.in;
  }
  EXPECT_EQ(String(Prefix()), "invalid Prefix");
}

TEST(Prefix, ContainsAndOverlaps) {
  // Both helpers dereference the result without a check, so give them valid text only.
  auto P = [](std::string_view s) { return *ParsePrefix(s); };
  auto A = [](std::string_view s) { return *ParseAddr(s); };
  EXPECT_TRUE(P("10.0.0.0/8").Contains(A("10.255.1.2")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(A("11.0.0.0")));
  EXPECT_TRUE(P("0.0.0.0/0").Contains(A("203.0.113.9")));
  // The family is compared before the bits, so even a /0 holds nothing of the other family.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(A("::1")));
  // A mapped address is IPv6, never inside an IPv4 prefix.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr::V6(0, 0x0000ffff0a000001ULL)));
  // The same bits as on the next line; the zone alone makes this one fail.
  EXPECT_FALSE(P("fe80::/10").Contains(Addr::V6(0xfe80000000000000ULL, 1, "eth0")));
  EXPECT_TRUE(P("fe80::/10").Contains(Addr::V6(0xfe80000000000000ULL, 1)));
  EXPECT_FALSE(Prefix().Contains(A("10.0.0.1")));

  EXPECT_TRUE(P("10.0.0.0/8").Overlaps(P("10.1.0.0/16")));
  EXPECT_TRUE(P("10.1.0.0/16").Overlaps(P("10.0.0.0/8")));
  EXPECT_TRUE(P("10.0.0.0/8").Overlaps(P("0.0.0.0/0")));
  EXPECT_FALSE(P("10.0.0.0/25").Overlaps(P("10.0.0.128/25")));
  EXPECT_FALSE(P("::/0").Overlaps(P("0.0.0.0/0")));
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
  // Too many bits, a negative count and a zone each leave the prefix invalid.
  EXPECT_FALSE(Prefix(A("10.0.0.0"), 33).valid());
  EXPECT_FALSE(Prefix(A("10.0.0.0"), -1).valid());
  EXPECT_FALSE(Prefix(Addr::V6(0xfe80000000000000ULL, 1, "eth0"), 64).valid());
}

TEST(Addr, OrderAndKinds) {
  auto A = [](std::string_view s) { return *ParseAddr(s); };
  EXPECT_LT(A("255.255.255.255"), A("::"));
  EXPECT_LT(A("10.0.0.1"), A("10.0.0.2"));
  // The high words are equal here, so the low ones decide: 1 against 0x10000.
  EXPECT_LT(A("2001:db8::1"), A("2001:db8::1:0"));
  EXPECT_LT(Addr(), A("0.0.0.0"));
  EXPECT_TRUE(A("169.254.3.4").IsLinkLocalUnicast());
  // febf is the last first group inside fe80::/10 and fec0 the next one after it, so these two
  // lines pin the ten-bit border.
  EXPECT_TRUE(A("febf::1").IsLinkLocalUnicast());
  EXPECT_FALSE(A("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(A("127.0.0.1").IsLoopback());
  EXPECT_TRUE(A("::1").IsLoopback());
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr::V6(0, 0x0000ffffc0000207ULL).String(), "::ffff:192.0.2.7");
  EXPECT_EQ(Addr::V6(0xfe80000000000000ULL, 1, "eth0").String(), "fe80::1%eth0");
}

}  // namespace
}  // namespace kelbo::ipx
