/*
 * Pins down the token format, the key binding, the base64 strictness and the limits of both
 * tables. Times and minutes are plain numbers passed in, so the expiry and sweep edges are tested
 * to the exact unit without waiting. The bound tests fill a table to kMaxTracked and then try one
 * more key.
 */
#include "challenge/token.h"

#include <gtest/gtest.h>

namespace kelbo::challenge {
namespace {

ipx::Addr A(std::string_view s) { return ipx::ParseAddr(s).value(); }

TEST(Token, FormatAndBinding) {
  Tokens tokens;
  const int64_t now = 1'800'000'000;
  const std::string t = tokens.Issue("192.0.2.7", now);
  ASSERT_EQ(t.size(), 27u + 1 + 24) << t;
  EXPECT_EQ(t[27], '.');
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."), t.npos) << t;
  // Passing 0 as now makes the fallback 600, so this equality shows that the expiry really came
  // from the payload.
  EXPECT_EQ(TokenExpiry(t, 0), now + 600);

  EXPECT_TRUE(tokens.Check("192.0.2.7", t, now));
  EXPECT_TRUE(tokens.Check("192.0.2.7", t, now + 600));
  // Each row spoils one thing: the client key, the time, the dot, the MAC's length, the whole
  // text, the payload or the secret. The "x" is sure to change the token, since the expiry's top
  // byte is zero and the text therefore starts with "A".
  struct Row {
    std::string key, token;
    int64_t at;
    std::string want;
  } rows[] = {
      {"192.0.2.8", t, now, "neispravan token"},
      {"192.0.2.7", t, now + 601, "provera je istekla"},
      {"192.0.2.7", t.substr(0, 27), now, "neispravan token"},
      {"192.0.2.7", t.substr(0, t.size() - 1), now, "neispravan token"},
      {"192.0.2.7", "", now, "neispravan token"},
      {"192.0.2.7", "x" + t.substr(1), now, "neispravan token"},
      {"192.0.2.7", Tokens().Issue("192.0.2.7", now), now, "neispravan token"},  // another run's secret
  };
  for (const Row& r : rows) {
    Result<void> got = tokens.Check(r.key, r.token, r.at);
    // Must stop here on success, since the next line reads the error.
    ASSERT_FALSE(got) << r.key << " " << r.token;
    EXPECT_EQ(got.error().message(), r.want) << r.key << " " << r.token;
  }
}

TEST(Token, BindKey) {
  EXPECT_EQ(BindKey(A("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(BindKey(ipx::Addr::V6(0, 0x0000ffffc0000207ull)), "192.0.2.7");  // mapped counts as IPv4
  EXPECT_EQ(BindKey(A("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(BindKey(A("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
  EXPECT_EQ(BindKey(ipx::Addr()), "");
}

TEST(Base64Url, RoundTripAndStrictness) {
  // Lengths 0 to 39 cover all three remainders of the encoder. The first byte, 250, encodes to
  // "-", so the URL-safe part of the alphabet is exercised too.
  for (size_t n = 0; n < 40; ++n) {
    std::string raw;
    for (size_t i = 0; i < n; ++i) raw.push_back(static_cast<char>(i * 37 + 250));
    const std::string enc = Base64Url(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    EXPECT_EQ(enc.find('='), enc.npos);
    std::string back;
    ASSERT_TRUE(DecodeBase64Url(enc, &back)) << n;
    EXPECT_EQ(back, raw);
  }
  std::string out;
  // Three refusals: padding, characters of the standard alphabet, and a single character, which is
  // too short to hold a byte.
  EXPECT_FALSE(DecodeBase64Url("AAA=", &out));
  EXPECT_FALSE(DecodeBase64Url("A+/A", &out));
  EXPECT_FALSE(DecodeBase64Url("A", &out));
  EXPECT_EQ(RandomString(12).size(), 12u);
  EXPECT_NE(RandomString(12), RandomString(12));
}

TEST(UsedTokens, OnceUntilExpiry) {
  Tokens tokens;
  UsedTokens used;
  const std::string t = tokens.Issue("192.0.2.7", 1000);
  EXPECT_FALSE(used.Contains(MacPart(t)));
  EXPECT_TRUE(used.Use(t, 1000));
  EXPECT_TRUE(used.Contains(MacPart(t)));
  EXPECT_FALSE(used.Use(t, 1001));
  used.Sweep(1600);  // expiry 1600 not yet passed
  EXPECT_EQ(used.size(), 1u);
  used.Sweep(1601);
  EXPECT_EQ(used.size(), 0u);
  // A payload that cannot be read is kept for a token's life from now.
  EXPECT_TRUE(used.Use("!!.mac", 5000));
  // The fallback expiry is 5000 + 600 = 5600, and a sweep at that very second keeps it.
  used.Sweep(5600);
  EXPECT_TRUE(used.Contains("mac"));
}

TEST(UsedTokens, Bounded) {
  UsedTokens used;
  // The payload "p" can't be decoded, so only the number after the dot tells the entries apart,
  // and each takes its own slot.
  for (size_t i = 0; i < kMaxTracked; ++i) ASSERT_TRUE(used.Use("p." + std::to_string(i), 0));
  EXPECT_TRUE(used.Use("p.extra", 0));
  EXPECT_EQ(used.size(), kMaxTracked);
  EXPECT_FALSE(used.Contains("extra"));
}

TEST(FloodTable, WeightsMinutesAndBound) {
  FloodTable f;
  // Limit 2: 20 units a minute.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.Add("k", 10, 2, 7).over);
  // The third weight of 10 makes 30, above 20.
  FloodTable::Hit h = f.Add("k", 10, 2, 7);
  EXPECT_TRUE(h.over);
  EXPECT_TRUE(h.first);
  h = f.Add("k", 3, 2, 7);
  EXPECT_TRUE(h.over);
  EXPECT_FALSE(h.first);
  EXPECT_FALSE(f.Add("k", 10, 2, 8).over);  // a new minute starts from zero
  // A key last counted in minute 6 falls to the sweep at 8, while "k", already moved to minute 8,
  // stays.
  f.Add("old", 1, 2, 6);
  f.Sweep(8);  // keeps minutes 7 and 8
  EXPECT_EQ(f.size(), 1u);
  f.Sweep(10);
  EXPECT_EQ(f.size(), 0u);

  FloodTable full;
  for (size_t i = 0; i < kMaxTracked; ++i) full.Add(std::to_string(i), 1, 1, 0);
  // Five weights of 10 would make 50 against a threshold of 10, so staying under shows that
  // nothing was counted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(full.Add("new", 10, 1, 0).over);
  EXPECT_EQ(full.size(), kMaxTracked);
}

// A connection flood and a request flood of one key are one report a minute.
TEST(FloodTable, FireSharesTheMinutesReport) {
  FloodTable f;
  EXPECT_TRUE(f.Fire("k", 7));
  EXPECT_FALSE(f.Fire("k", 7));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.Add("k", 10, 2, 7).over);  // requests still count from zero
  FloodTable::Hit h = f.Add("k", 10, 2, 7);
  EXPECT_TRUE(h.over);
  EXPECT_FALSE(h.first);  // reported already
  // Minute 8 resets the flag set in minute 7, so the key is reported anew.
  EXPECT_TRUE(f.Fire("k", 8));

  FloodTable full;
  for (size_t i = 0; i < kMaxTracked; ++i) full.Add(std::to_string(i), 1, 1, 0);
  // A key that can't be stored is not reported, as nothing would stop it from being reported on
  // every call.
  EXPECT_FALSE(full.Fire("new", 0));
  EXPECT_EQ(full.size(), kMaxTracked);
}

}  // namespace
}  // namespace kelbo::challenge
