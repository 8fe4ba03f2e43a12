/*
 * Exercises the verifier without a network: FakeDNS replaces both lookups and counts them, while
 * Clock lets a test move time by hand. The main test runs a table of DNS answers and follows each
 * verdict from first lookup through the cache to its expiry. The others cover domain clean-up,
 * User-Agent matching and the emptying of a full cache.
 */
#include "botverify/verifier.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

namespace kelbo::botverify {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

ipx::Addr A(std::string_view s) { return ipx::ParseAddr(s).value(); }

// A resolver of fixed answers that counts its calls.
struct FakeDNS {
  // Keyed by the text the verifier asks for: the address in its unmapped form, and below it the
  // host without its trailing dot but with its case kept.
  std::map<std::string, ReverseAnswer> reverse;
  std::map<std::string, ForwardAnswer> forward;
  // Counts both directions together, so an unchanged count shows that a call was answered from the
  // cache.
  std::atomic<int> calls{0};

  // The lookups hold a pointer to this object, so the verifier must make no lookup after it is
  // gone.
  void Install(Verifier& v) {
    v.SetLookups(
        [this](const std::string& addr, Deadline) {
          ++calls;
          auto it = reverse.find(addr);
          // An address with no entry is a lasting negative, not a temporary failure, so Verify
          // returns a value and no error.
          return it == reverse.end() ? ReverseAnswer{LookupStatus::kNotFound, {}} : it->second;
        },
        [this](const std::string& host, Deadline) {
          ++calls;
          auto it = forward.find(host);
          return it == forward.end() ? ForwardAnswer{LookupStatus::kNotFound, {}} : it->second;
        });
  }
};

// The verifier reads now through a pointer to this object, so changing the field after Install
// moves the verifier's time at once.
struct Clock {
  system_clock::time_point now = system_clock::time_point{} + hours(1000);
  void Install(Verifier& v) {
    v.SetClock([this] { return now; });
  }
};

std::shared_ptr<const RE2> UA(const std::string& expr) {
  return std::make_shared<const RE2>(expr);
}

TEST(Verifier, OutcomesAndTheirCacheTimes) {
  struct Row {
    std::string name;
    ReverseAnswer rev;
    std::map<std::string, ForwardAnswer> fwd;
    bool ok;
    std::string host;
    bool error;
    // Six hours is the ttl given to the verifier below; one hour is kFailureTTL, expected only
    // where error is true.
    hours cached_for;
  };
  // The forward answer that leads back to the tested client; rows using it under a name outside
  // the domains show that such a name is never followed.
  const ForwardAnswer mine{LookupStatus::kOk, {A("66.249.66.1")}};
  const std::vector<Row> rows = {
      {"verified, trailing dot dropped",
       {LookupStatus::kOk, {"crawl-66-249-66-1.googlebot.com."}},
       {{"crawl-66-249-66-1.googlebot.com", mine}}, true, "crawl-66-249-66-1.googlebot.com", false, hours(6)},
      {"forward gives other addresses",
       {LookupStatus::kOk, {"crawl.googlebot.com"}},
       {{"crawl.googlebot.com", {LookupStatus::kOk, {A("66.249.66.2")}}}}, false, "", false, hours(6)},
      {"forward answer mapped IPv6 of the client",
       {LookupStatus::kOk, {"crawl.googlebot.com"}},
       {{"crawl.googlebot.com", {LookupStatus::kOk, {ipx::Addr::V6(0, 0x0000ffff42f94201ULL)}}}}, true,
       "crawl.googlebot.com", false, hours(6)},
      {"reverse not found", {LookupStatus::kNotFound, {}}, {}, false, "", false, hours(6)},
      {"reverse temporary", {LookupStatus::kTemporary, {}}, {}, false, "", true, hours(1)},
      {"no allowed name, never looked up forward",
       {LookupStatus::kOk, {"evil.example", "googlebot.com.evil.example", "notgooglebot.com"}},
       {{"evil.example", mine}, {"notgooglebot.com", mine}}, false, "", false, hours(6)},
      {"first allowed name fails temporarily, second verifies",
       {LookupStatus::kOk, {"a.googlebot.com", "b.google.com"}},
       {{"a.googlebot.com", {LookupStatus::kTemporary, {}}}, {"b.google.com", mine}}, true, "b.google.com",
       false, hours(6)},
      {"allowed name fails temporarily, nothing verifies",
       {LookupStatus::kOk, {"a.googlebot.com"}},
       {{"a.googlebot.com", {LookupStatus::kTemporary, {}}}}, false, "", true, hours(1)},
      {"host case kept, domain matched case-insensitively",
       {LookupStatus::kOk, {"Crawl.GOOGLEBOT.com."}},
       {{"Crawl.GOOGLEBOT.com", mine}}, true, "Crawl.GOOGLEBOT.com", false, hours(6)},
      {"the domain itself", {LookupStatus::kOk, {"google.com"}}, {{"google.com", mine}}, true, "google.com",
       false, hours(6)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new verifier for each row starts with an empty cache. The untidy list must come down to
    // googlebot.com and google.com; the empty entry and the one made of dots disappear.
    Verifier v(UA("Googlebot"), {" .GoogleBot.COM. ", "google.com", "", ".."}, hours(6));
    FakeDNS dns;
    dns.reverse["66.249.66.1"] = r.rev;
    dns.forward = r.fwd;
    dns.Install(v);
    Clock clock;
    clock.Install(v);

    auto got = v.Verify(A("66.249.66.1"));
    // The first call must report the temporary failure, while the repeat below gets a plain
    // unverified verdict for the same address.
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "DNS ne odgovara");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->ok, r.ok);
      EXPECT_EQ(got->host, r.host);
    }
    // Cached: the next Verify makes no lookup and has no error.
    int calls = dns.calls;
    auto again = v.Verify(A("66.249.66.1"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ok, r.ok);
    EXPECT_EQ(dns.calls, calls);
    // Asked in the mapped IPv6 form, although the entry was stored from the IPv4 form: both must
    // reach the same key.
    CachedVerdict c = v.Cached(A("::ffff:66.249.66.1"));
    EXPECT_TRUE(c.found);
    EXPECT_EQ(c.ok, r.ok);
    // Expiry: still there at the end of the cache time, gone just after.
    clock.now += r.cached_for;
    // The clock now equals the expiry exactly, and an entry is dropped only once the time is past
    // it.
    EXPECT_TRUE(v.Cached(A("66.249.66.1")).found);
    clock.now += std::chrono::seconds(1);
    EXPECT_FALSE(v.Cached(A("66.249.66.1")).found);
  }
}

TEST(Verifier, DomainsNormalised) {
  // The blank entry is trimmed to nothing and dropped, and the other two keep their order.
  Verifier v(nullptr, {"  .Search.MSN.com. ", " ", "yandex.ru"}, hours(6));
  EXPECT_EQ(v.domains(), (std::vector<std::string>{"search.msn.com", "yandex.ru"}));
}

TEST(Verifier, ClaimsBot) {
  Verifier bots(UA("(?i)googlebot|bingbot"), {}, hours(1));
  // An empty expression matches any text, so the "any" rows separate two cases: "curl/8.0" claims
  // a bot, while an empty User-Agent is turned away before the expression is tried.
  Verifier any(UA(""), {}, hours(1));
  Verifier none(nullptr, {}, hours(1));
  struct Row {
    const Verifier* v;
    std::string ua;
    bool want;
  };
  const std::vector<Row> rows = {
      {&bots, "Mozilla/5.0 (compatible; Googlebot/2.1)", true},
      {&bots, "Mozilla/5.0 (compatible; bingbot/2.0)", true},
      {&bots, "curl/8.0", false},
      {&bots, "", false},
      {&any, "curl/8.0", true},
      {&any, "", false},
      {&none, "Googlebot", false},
      {nullptr, "Googlebot", false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Calls the free function, not the method, so that the row with a null verifier can be tested
    // as well.
    EXPECT_EQ(ClaimsBot(rows[i].v, rows[i].ua), rows[i].want) << "row " << i << ": " << rows[i].ua;
  }
}

// Negative results fill the cache just as verified ones do, so the fake resolver needs no entries.
// The real clock is used, and the six-hour ttl keeps entries from expiring during the run.
TEST(Verifier, CacheEmptiedWholeAboveLimit) {
  Verifier v(UA("x"), {"example.com"}, hours(6));
  FakeDNS dns;
  dns.Install(v);
  auto addr = [](uint32_t i) { return ipx::Addr::V4(0x0a000000U + i); };
  for (uint32_t i = 0; i < Verifier::kMaxCached; ++i) ASSERT_TRUE(v.Verify(addr(i)).has_value());
  // 50 000 cached: one more is simply added.
  ASSERT_TRUE(v.Verify(addr(Verifier::kMaxCached)).has_value());
  // The first and the newest address are both present, so the store at exactly the limit removed
  // nothing.
  EXPECT_TRUE(v.Cached(addr(0)).found);
  EXPECT_TRUE(v.Cached(addr(Verifier::kMaxCached)).found);
  // 50 001 cached: the next store empties the cache first.
  ASSERT_TRUE(v.Verify(addr(Verifier::kMaxCached + 1)).has_value());
  // Both the oldest entry and the one added just before are gone: the cache is emptied whole, not
  // trimmed by age, and only the result stored afterwards remains.
  EXPECT_FALSE(v.Cached(addr(0)).found);
  EXPECT_FALSE(v.Cached(addr(Verifier::kMaxCached)).found);
  EXPECT_TRUE(v.Cached(addr(Verifier::kMaxCached + 1)).found);
}

}  // namespace
}  // namespace kelbo::botverify
