/*
 * Checks a block list's way from raw text to enforceable prefixes on literal tables: which lines
 * Parse accepts, what Filter drops or merges, and when Suspicious flags a shrunken list. Results
 * are compared as prefix strings, so a bare IPv4 address appears as a /32. The Filter cases build
 * their prefixes directly and do not depend on Parse.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feeds/feeds.h"

namespace kelbo::feeds {
namespace {

// Keeps order and duplicates, so the expectations also pin the order in which Parse and Filter
// return their entries.
std::vector<std::string> Texts(const std::vector<ipx::Prefix>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

// A bad literal fails the test but yields a default prefix, so the remaining rows still run
// instead of dereferencing an empty result.
ipx::Prefix P(std::string_view text) {
  auto p = ipx::ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : ipx::Prefix();
}

// An unmasked prefix, as a list could carry it before Filter.
ipx::Prefix Raw(std::string_view addr, int bits) { return ipx::Prefix(*ipx::ParseAddr(addr), bits); }

TEST(ParseList, Lines) {
  struct Row {
    std::string body;
    std::vector<std::string> want;
  } rows[] = {
      {"1.2.3.0/24 ; comment\n", {"1.2.3.0/24"}},
      {"5.6.7.8,more text\n", {"5.6.7.8/32"}},
      {"5.6.7.9\tx\n6.6.6.6#c\n7.7.7.7;x", {"5.6.7.9/32", "6.6.6.6/32", "7.7.7.7/32"}},
      {"// 1.1.1.1\n; 1.1.1.2\n# 1.1.1.3\n   // 1.1.1.4\n  # 1.1.1.5\n\t; 1.1.1.6\n", {}},
      {"  8.8.8.0/24  \r\n\r\n\n", {"8.8.8.0/24"}},
      {"2001:db8::/32\n::ffff:9.9.9.9\n", {"2001:db8::/32", "9.9.9.9/32"}},
      {"not an address\n1.2.3.4/33\n300.1.1.1\n4.4.4.4\n", {"4.4.4.4/32"}},
      {"3.3.3.3\n3.3.3.3\n", {"3.3.3.3/32", "3.3.3.3/32"}},
      {R"({"cidr":"1.10.16.0/20","sblid":"SBL256894","rir":"apnic"})" "\n", {"1.10.16.0/20"}},
      {R"({"ipAddress":"9.9.9.9","abuseConfidenceScore":100})" "\n", {"9.9.9.9/32"}},
      {R"({"IPADDRESS":"9.9.9.8"})" "\n" R"({"Cidr":"9.9.0.0/16"})", {"9.9.9.8/32", "9.9.0.0/16"}},
      {R"({"type":"metadata","timestamp":1700000000,"size":1234})" "\n", {}},
      {R"({"cidr":"", "ip":"bad", "ipAddress":"2.2.2.2"})" "\n", {"2.2.2.2/32"}},
      {R"({"cidr":5,"ip":"2.2.2.3"})" "\n", {"2.2.2.3/32"}},
      {"{not json 1.2.3.4\n{\"cidr\":\"1.2.3.0/24\"\n", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(Texts(Parse(r.body)), r.want) << "body: " << r.body;
}

TEST(ParseList, OverlongLineEndsTheList) {
  std::string body = "1.1.1.1\n" + std::string(kMaxLine, 'x') + "\n2.2.2.2\n";
  EXPECT_EQ(Texts(Parse(body)), (std::vector<std::string>{"1.1.1.1/32", "2.2.2.2/32"})) << "exactly 1 MiB passes";
  body = "1.1.1.1\n" + std::string(kMaxLine + 1, 'x') + "\n2.2.2.2\n";
  EXPECT_EQ(Texts(Parse(body)), std::vector<std::string>{"1.1.1.1/32"});
}

TEST(FilterList, DropsWhatMustNeverBeBlocked) {
  ipx::SetPtr protect = ipx::NewSet({P("203.0.113.7"), P("2001:db8:1::/48")});
  struct Row {
    std::string name;
    ipx::Prefix in;
    std::string want;  // empty: rejected
  } rows[] = {
      {"host bits cleared", Raw("1.2.3.4", 24), "1.2.3.0/24"},
      {"wider than /8", P("2.0.0.0/7"), ""},
      {"a /8 passes", P("3.0.0.0/8"), "3.0.0.0/8"},
      {"everything", P("0.0.0.0/0"), ""},
      {"IPv6 /19", P("2a00::/19"), ""},
      {"IPv6 /20", P("2a00::/20"), "2a00::/20"},
      {"private", P("10.1.2.3"), ""},
      {"shared address space", P("100.64.5.5"), ""},
      {"IETF protocol", P("192.0.0.8"), ""},
      {"NAT64", P("64:ff9b::1"), ""},
      {"multicast v4", P("239.1.1.1"), ""},
      {"multicast v6", P("ff02::1"), ""},
      {"loopback", P("127.0.0.1"), ""},
      {"network holding a reserved one", P("8.0.0.0/6"), ""},
      {"contains an allowed address", P("203.0.113.0/24"), ""},
      {"inside a protected network", P("2001:db8:1:2::/64"), ""},
      {"beside the protected network", P("2001:db8:2::/48"), "2001:db8:2::/48"},
      {"ordinary", P("198.51.100.9"), "198.51.100.9/32"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> want;
    if (!r.want.empty()) want.push_back(r.want);
    EXPECT_EQ(Texts(Filter({r.in}, protect)), want) << r.name;
  }
}

TEST(FilterList, Compacts) {
  auto out = Filter({P("5.5.5.5"), P("5.5.0.0/16"), P("4.4.4.4"), P("4.4.4.4"), ipx::Prefix()}, nullptr);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"4.4.4.4/32", "5.5.0.0/16"}));
}

// The half is an integer division: 101 / 2 is 50, so 49 is flagged and 50 is not. Below 100 old
// entries even a drop to zero passes.
TEST(Suspicious, Borders) {
  struct Row {
    size_t before, now;
    bool want;
  } rows[] = {{1000, 499, true}, {1000, 500, false}, {99, 0, false}, {100, 49, true}, {100, 50, false},
              {101, 49, true},   {101, 50, false},   {0, 0, false},  {1000, 2000, false}};
  for (const Row& r : rows) EXPECT_EQ(Suspicious(r.before, r.now), r.want) << r.before << " -> " << r.now;
}

}  // namespace
}  // namespace kelbo::feeds
