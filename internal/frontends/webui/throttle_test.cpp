#include "webui/throttle.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::webui {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;
using ThrottleTime = Throttle::Time;

ipx::Addr At(const char* text) { return *ipx::ParseAddr(text); }

// A throttle and the places it asks, at a fixed start time.
struct ThrottleRig {
  Sessions places{""};
  Throttle t{&places};
  const ThrottleTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);

  // One wrong password as the server counts it: admitted, failed, ended.
  // Whether it locked the address.
  bool Fail(const char* addr, const std::string& user, ThrottleTime at, bool exists = true) {
    const Throttle::Admission adm = t.Begin(At(addr), {.user = user, .exists = exists, .counts = true}, at);
    if (adm.refused) ADD_FAILURE() << user << " from " << addr << " refused";
    t.RecordNameFail(adm, at);
    const bool locked = adm.addr && t.RecordFail(At(addr), at);
    t.End(At(addr), adm);
    return locked;
  }
  Throttle::Admission Try(const char* addr, const std::string& user, ThrottleTime at, bool exists = true) {
    Throttle::Admission adm = t.Begin(At(addr), {.user = user, .exists = exists, .counts = true}, at);
    t.End(At(addr), adm);
    return adm;
  }
};

TEST(Throttle, KeysAndMinutes) {
  EXPECT_EQ(LoginKey(*ipx::ParseAddr("192.0.2.10")), *ipx::ParsePrefix("192.0.2.10/32"));
  EXPECT_EQ(LoginKey(*ipx::ParseAddr("2001:db8:1:2:3::9")), *ipx::ParsePrefix("2001:db8:1:2::/64"));
  struct Row {
    int64_t ms;
    const char* want;
  } rows[] = {{60000, "1 minut"}, {61000, "2 minuta"}, {15 * 60000, "15 minuta"}, {21 * 60000, "21 minut"},
              {11 * 60000, "11 minuta"}, {0, "0 minuta"}};
  for (const Row& r : rows) EXPECT_EQ(RoundMinutes(std::chrono::milliseconds(r.ms)), r.want) << r.ms;
}

// Five failures within ten minutes lock the address; one that falls out of
// the window no longer counts.
TEST(Throttle, FiveFailuresInTheWindowLockTheAddress) {
  struct Row {
    const char* name;
    std::vector<seconds> at;  // each failure's time after the start
    int locks;                // the failure that locks, -1 none
  } rows[] = {
      {"five at once", {0s, 0s, 0s, 0s, 0s}, 4},
      {"one, then four within the window", {0s, 540s, 540s, 540s, 540s}, 4},
      {"four, then one past the window", {0s, 0s, 0s, 0s, 630s}, -1},
      {"four, then silence: counting starts again", {0s, 0s, 0s, 0s, 660s, 660s, 660s, 660s}, -1},
      {"four, silence, five", {0s, 0s, 0s, 0s, 660s, 660s, 660s, 660s, 660s}, 8},
      {"exactly ten minutes apart", {0s, 0s, 0s, 0s, 600s}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ThrottleRig f;
    int locked = -1;
    for (size_t i = 0; i < r.at.size(); ++i) {
      if (f.Fail("192.0.2.10", "ana", f.t0 + r.at[i]) && locked < 0) locked = static_cast<int>(i);
    }
    EXPECT_EQ(locked, r.locks);
  }
}

// A lock is refused before the password is checked, for 15 minutes,
// also to the setup codes (Locked); then the address starts afresh.
TEST(Throttle, LockRefusesUntilItEnds) {
  ThrottleRig f;
  for (int i = 0; i < 5; ++i) f.Fail("192.0.2.10", "ana", f.t0);
  const Throttle::Admission during = f.Try("192.0.2.10", "ana", f.t0 + minutes(14));
  ASSERT_TRUE(during.refused);
  EXPECT_EQ(*during.refused, minutes(1));
  EXPECT_FALSE(during.account);
  EXPECT_EQ(f.t.Locked(At("192.0.2.10"), f.t0 + seconds(1)), milliseconds(minutes(15) - seconds(1)));
  EXPECT_EQ(RoundMinutes(f.t.Locked(At("192.0.2.10"), f.t0 + seconds(1))), "15 minuta");
  EXPECT_EQ(f.t.Locked(At("192.0.2.11"), f.t0), milliseconds(0));
  EXPECT_EQ(f.t.Locked(At("192.0.2.10"), f.t0 + minutes(15)), milliseconds(0));
  EXPECT_FALSE(f.Try("192.0.2.10", "ana", f.t0 + minutes(15)).refused);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.Fail("192.0.2.10", "ana", f.t0 + minutes(15))) << i;
}

// IPv6 clients of one /64 share a record; the next /64 has its own.
TEST(Throttle, AnIPv6NetworkSharesItsRecord) {
  ThrottleRig f;
  const char* same[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:aa::3", "2001:db8:1:2::4"};
  for (const char* a : same) EXPECT_FALSE(f.Fail(a, "ana", f.t0)) << a;
  EXPECT_TRUE(f.Fail("2001:db8:1:2:ffff:ffff:ffff:ffff", "ana", f.t0));
  EXPECT_GT(f.t.Locked(At("2001:db8:1:2::99"), f.t0).count(), 0);
  EXPECT_EQ(f.t.Locked(At("2001:db8:1:3::1"), f.t0).count(), 0);
}

// Attempts in flight count as failures to come: a client cannot start more
// checks at once than it has failures left.
TEST(Throttle, AttemptsInFlightFillTheLimit) {
  ThrottleRig f;
  f.Fail("192.0.2.10", "ana", f.t0);
  f.Fail("192.0.2.10", "ana", f.t0);
  const Throttle::Try ana{.user = "ana", .exists = true, .counts = true};
  std::vector<Throttle::Admission> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(f.t.Begin(At("192.0.2.10"), ana, f.t0));
    EXPECT_FALSE(open.back().refused) << i;
  }
  const Throttle::Admission full = f.t.Begin(At("192.0.2.10"), ana, f.t0);
  ASSERT_TRUE(full.refused);
  EXPECT_EQ(*full.refused, Throttle::kBusyWait);
  f.t.End(At("192.0.2.10"), full);  // a refusal holds nothing to give back
  EXPECT_TRUE(f.t.Begin(At("192.0.2.10"), ana, f.t0).refused);
  f.t.End(At("192.0.2.10"), open.back());
  open.pop_back();
  EXPECT_FALSE(f.Try("192.0.2.10", "ana", f.t0).refused);
  EXPECT_FALSE(f.Try("192.0.2.11", "ana", f.t0).refused);  // another client
}

// Guesses at one name spread over addresses that each stay under their
// limit lock the name for strange addresses only: the places it signed in
// from (and their neighbours), trusted clients and other names go on.
TEST(Throttle, NameLocksForStrangeAddresses) {
  ThrottleRig f;
  f.t.SignedIn(At("192.0.2.10"), "ana", f.t0);
  for (int i = 0; i < 10; ++i) {
    const std::string from = "198.51.100." + std::to_string(1 + i / 2);
    EXPECT_FALSE(f.Fail(from.c_str(), "ana", f.t0)) << i;
  }
  const Throttle::Admission stranger = f.Try("203.0.113.1", "ana", f.t0 + minutes(1));
  ASSERT_TRUE(stranger.refused);
  EXPECT_TRUE(stranger.account);
  EXPECT_EQ(*stranger.refused, minutes(14));
  struct Row {
    const char* name;
    const char* addr;
    const char* user;
    bool trusted;
    bool first;  // its check goes before strangers'
  } rows[] = {
      {"the place it signed in from", "192.0.2.10", "ana", false, true},
      {"a neighbour of that place", "192.0.2.77", "ana", false, true},
      {"a trusted client", "203.0.113.1", "ana", true, true},
      {"another name", "203.0.113.1", "marko", false, false},
  };
  for (const Row& r : rows) {
    Throttle::Admission adm = f.t.Begin(At(r.addr), {.user = r.user, .exists = true, .counts = true, .trusted = r.trusted},
                                        f.t0 + minutes(1));
    f.t.End(At(r.addr), adm);
    EXPECT_FALSE(adm.refused) << r.name;
    EXPECT_EQ(adm.first, r.first) << r.name;
  }
  EXPECT_FALSE(f.Try("203.0.113.1", "ana", f.t0 + minutes(15)).refused);
}

// Everyone local shares 127.0.0.1: its failures lock the name tried there,
// never the address, and a request that checks no password counts for
// nothing.
TEST(Throttle, LoopbackLocksPerName) {
  ThrottleRig f;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(f.Fail("127.0.0.1", "mallory", f.t0)) << "the address locked at " << i;
  const Throttle::Admission mallory = f.Try("127.0.0.1", "mallory", f.t0);
  ASSERT_TRUE(mallory.refused);
  EXPECT_TRUE(mallory.account);
  EXPECT_EQ(*mallory.refused, Throttle::kLockTime);
  EXPECT_EQ(f.t.Locked(At("127.0.0.1"), f.t0).count(), 0);
  EXPECT_FALSE(f.Try("127.0.0.1", "ana", f.t0).refused);
  EXPECT_FALSE(f.Try("127.0.0.2", "mallory", f.t0).refused);  // elsewhere the name is no stranger yet
  const Throttle::Admission empty = f.t.Begin(At("127.0.0.1"), {.user = "mallory", .exists = true}, f.t0);
  EXPECT_FALSE(empty.refused);
  EXPECT_FALSE(f.t.RecordNameFail(empty, f.t0));
  // A sign-in there (the wizard's) clears the name's record on loopback.
  f.t.SignedIn(At("127.0.0.1"), "mallory", f.t0);
  EXPECT_FALSE(f.Try("127.0.0.1", "mallory", f.t0).refused);
  // And is no place: loopback is every local user's.
  EXPECT_FALSE(f.places.Known("mallory", At("127.0.0.1"), f.t0));
}

// Names that are no account share one record past kNameRecords or
// kNameBytes, so guessed names cannot grow the map; an account keeps its
// own. A sweep forgets the idle ones and frees the room.
TEST(Throttle, NameRecordsAreBounded) {
  ThrottleRig f;
  for (size_t i = 0; i < Throttle::kNameRecords; ++i) f.Try("192.0.2.1", "x" + std::to_string(i), f.t0, false);
  for (int i = 0; i < 10; ++i) {
    const std::string from = "198.51.100." + std::to_string(1 + i / 2);
    f.Fail(from.c_str(), "late" + std::to_string(i), f.t0, false);
  }
  EXPECT_TRUE(f.Try("203.0.113.1", "another-late", f.t0, false).account);
  EXPECT_TRUE(f.Try("203.0.113.1", std::string(Throttle::kNameBytes + 1, 'n'), f.t0, false).account);
  EXPECT_FALSE(f.Try("203.0.113.1", "x7", f.t0, false).refused);  // a record of its own
  EXPECT_FALSE(f.Try("203.0.113.1", "ana", f.t0, true).refused);
  f.t.Sweep(f.t0 + minutes(1));
  EXPECT_FALSE(f.Try("203.0.113.1", "another-late", f.t0 + minutes(1), false).refused);
  EXPECT_TRUE(f.Try("203.0.113.1", std::string(Throttle::kNameBytes + 1, 'n'), f.t0 + minutes(1), false).account);
}

// A sign-in ends the address's failures and makes it the account's place.
TEST(Throttle, SignInClearsTheAddress) {
  ThrottleRig f;
  for (int i = 0; i < 4; ++i) f.Fail("192.0.2.10", "ana", f.t0);
  f.t.SignedIn(At("192.0.2.10"), "ana", f.t0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.Fail("192.0.2.10", "ana", f.t0)) << i;
  EXPECT_TRUE(f.places.Known("ana", At("192.0.2.10"), f.t0));
  EXPECT_FALSE(f.places.Known("marko", At("192.0.2.10"), f.t0));
}

// The wizard's page opened from an address excuses its wrong codes for an
// hour; the openings kept are bounded, the oldest go first.
TEST(Throttle, WizardOpenings) {
  ThrottleRig f;
  f.t.Opened(At("2001:db8:1:2::7"), f.t0);
  f.t.Opened(ipx::Addr(), f.t0);
  EXPECT_TRUE(f.t.OpenedHere(At("2001:db8:1:2::8"), f.t0 + Throttle::kOpenedFor));
  EXPECT_FALSE(f.t.OpenedHere(At("2001:db8:1:2::8"), f.t0 + Throttle::kOpenedFor + seconds(1)));
  EXPECT_FALSE(f.t.OpenedHere(At("2001:db8:1:3::7"), f.t0));
  EXPECT_FALSE(f.t.OpenedHere(ipx::Addr(), f.t0));
  for (size_t i = 0; i < Throttle::kOpenedRecords; ++i) {
    const std::string a = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    f.t.Opened(At(a.c_str()), f.t0 + seconds(1 + static_cast<int>(i)));
  }
  EXPECT_FALSE(f.t.OpenedHere(At("2001:db8:1:2::7"), f.t0 + minutes(10)));
  EXPECT_TRUE(f.t.OpenedHere(At("10.0.0.0"), f.t0 + minutes(10)));
}

// With its one thread held, the queue starts the trusted check before the
// strangers' queued ahead of it; after Stop nothing more runs.
TEST(CheckQueue, TrustedChecksFirst) {
  CheckQueue q(1);
  std::promise<void> hold;
  std::promise<void> held;
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> done;
  q.Post(false, [&] {
    held.set_value();
    hold.get_future().wait();
  });
  held.get_future().wait();
  auto job = [&](std::string name, bool last) {
    return [&, name, last] {
      std::lock_guard g(mu);
      order.push_back(name);
      if (last) done.set_value();
    };
  };
  q.Post(false, job("stranger 1", false));
  q.Post(false, job("stranger 2", true));
  q.Post(true, job("trusted", false));
  hold.set_value();
  ASSERT_EQ(done.get_future().wait_for(seconds(30)), std::future_status::ready);
  q.Stop();
  bool ran = false;
  q.Post(true, [&] { ran = true; });
  std::lock_guard g(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"trusted", "stranger 1", "stranger 2"}));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelbo::webui
