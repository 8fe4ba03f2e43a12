#include "webui/sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "webui/throttle.h"

namespace kelbo::webui {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;
using SessionTime = Sessions::Time;

std::string SKey(char c) { return std::string(64, c); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A users file and the panel's view of it, a session life of 12 hours and
// a start time on a whole minute.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteUsers("ana:hash-1\nmarko:hash-2\n"); }
  // As the program writes it: a new file renamed over the old one.
  void WriteUsers(const std::string& text) {
    const std::string tmp = dir.Path("users.tmp");
    std::ofstream(tmp) << text;
    ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), dir.Path("users").c_str()), 0);
  }
  Session Of(const std::string& user, SessionTime created, SessionTime seen) {
    return Session{user, "csrf-" + user, users.Stamp(user), created, seen};
  }

  testkit::TempDir dir{"webui-sessions"};
  Users users{dir.Path("users")};
  testkit::CapturedLog log;
  const seconds ttl = hours(12);
  const SessionTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
};

// A session ends past its life however recently it was used, and after
// two hours unused; the lookup that finds it ended removes it.
TEST_F(SessionsTest, LifeAndIdleLimits) {
  struct Row {
    const char* name;
    seconds age;   // since created, at the lookup
    seconds idle;  // since last seen
    bool want;
  } rows[] = {
      {"fresh", 0s, 0s, true},
      {"at its life", hours(12), 0s, true},
      {"past its life by a second, used a minute ago", hours(12) + 1s, minutes(1), false},
      {"idle exactly two hours", hours(2), hours(2), true},
      {"idle two hours and a second", hours(3), hours(2) + 1s, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sessions s("");
    const SessionTime now = t0 + hours(20);
    s.Put(SKey('a'), Of("ana", now - r.age, now - r.idle));
    EXPECT_EQ(s.Lookup(SKey('a'), &users, ttl, now).has_value(), r.want);
    if (!r.want) {
      EXPECT_FALSE(s.Lookup(SKey('a'), &users, ttl, now - r.age)) << "an ended session was kept";
    }
  }
}

// Use keeps a session from going idle, never past its life.
TEST_F(SessionsTest, UseKeepsItUntilItsLife) {
  Sessions s("");
  s.Put(SKey('a'), Of("ana", t0, t0));
  for (int h = 1; h <= 12; ++h) ASSERT_TRUE(s.Lookup(SKey('a'), &users, ttl, t0 + hours(h))) << h;
  EXPECT_FALSE(s.Lookup(SKey('a'), &users, ttl, t0 + hours(12) + 1s));
  // A shorter life (a reload) ends older sessions at their next use.
  s.Put(SKey('b'), Of("ana", t0, t0));
  EXPECT_FALSE(s.Lookup(SKey('b'), &users, hours(1), t0 + hours(1) + 1s));
}

// A new password or a deleted user ends the user's sessions, no one
// else's; without the users' view no session is valid.
TEST_F(SessionsTest, PasswordChangeEndsTheUsersSessions) {
  Sessions s("");
  s.Put(SKey('a'), Of("ana", t0, t0));
  s.Put(SKey('m'), Of("marko", t0, t0));
  EXPECT_FALSE(s.Lookup(SKey('a'), nullptr, ttl, t0));
  s.Put(SKey('a'), Of("ana", t0, t0));
  EXPECT_TRUE(s.Lookup(SKey('a'), &users, ttl, t0));
  WriteUsers("ana:hash-new\nmarko:hash-2\n");
  EXPECT_FALSE(s.Lookup(SKey('a'), &users, ttl, t0));
  EXPECT_TRUE(s.Lookup(SKey('m'), &users, ttl, t0));
  WriteUsers("ana:hash-new\n");
  EXPECT_FALSE(s.Lookup(SKey('m'), &users, ttl, t0));
  EXPECT_FALSE(s.Lookup(SKey('z'), &users, ttl, t0));
}

// What a restart finds: the sessions still valid and the places not yet
// forgotten; the rest of the file counts for nothing.
TEST_F(SessionsTest, FileKeepsWhatIsStillValid) {
  const std::string file = dir.Path("web-sessions.json");
  {
    Sessions s(file);
    s.Put(SKey('a'), Of("ana", t0, t0));
    s.Put(SKey('o'), Of("ana", t0 - hours(13), t0));  // past its life
    s.Put(SKey('i'), Of("ana", t0, t0 - hours(3)));   // idle
    s.Put(std::string(63, 'k'), Of("ana", t0, t0));  // no session key
    Session stale = Of("marko", t0, t0);
    stale.stamp = "staro-stamp-1234";  // a password changed since
    s.Put(SKey('m'), stale);
    Session no_csrf = Of("marko", t0, t0);
    no_csrf.csrf.clear();
    s.Put(SKey('c'), no_csrf);
    s.Remember("ana", LoginKey(*ipx::ParseAddr("192.0.2.10")), t0);
    s.Remember("ana", LoginKey(*ipx::ParseAddr("198.51.100.1")), t0 - Sessions::kPlaceFor - hours(1));
    s.Save(log.logger());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(FileText(file).find(SKey('a')), std::string::npos);
  EXPECT_EQ(FileText(file).find("hash-1"), std::string::npos) << "the file holds no password hash";

  Sessions back(file);
  back.LoadOnce(&users, ttl, t0 + minutes(1), log.logger());
  EXPECT_TRUE(back.Lookup(SKey('a'), &users, ttl, t0 + minutes(1)));
  for (const std::string& k : {SKey('o'), SKey('i'), std::string(63, 'k'), SKey('m'), SKey('c')}) {
    EXPECT_FALSE(back.Lookup(k, &users, ttl, t0 + minutes(1))) << k;
  }
  EXPECT_TRUE(back.Known("ana", *ipx::ParseAddr("192.0.2.10"), t0 + minutes(1)));
  EXPECT_FALSE(back.Known("ana", *ipx::ParseAddr("198.51.100.1"), t0 + minutes(1)));
  EXPECT_EQ(log.Text().find("web: sesije"), std::string::npos) << log.Text();
}

// The file is written when its text changes: a session's use within the
// same minute changes nothing, the next minute does; a sweep drops the
// ended sessions and the forgotten places from it.
TEST_F(SessionsTest, SavesOnlyChangesAndSweepsTheEnded) {
  const std::string file = dir.Path("web-sessions.json");
  Sessions s(file);
  s.Put(SKey('a'), Of("ana", t0, t0));
  s.Put(SKey('i'), Of("marko", t0, t0));
  s.Remember("ana", LoginKey(*ipx::ParseAddr("198.51.100.1")), t0);
  s.Save(log.logger());
  const ino_t first = InodeOf(file);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(s.Lookup(SKey('a'), &users, ttl, t0 + 30s));
  ASSERT_TRUE(s.Lookup(SKey('a'), &users, ttl, t0 + 59s));
  s.Save(log.logger());
  EXPECT_EQ(InodeOf(file), first) << "a use within the minute wrote the file";
  ASSERT_TRUE(s.Lookup(SKey('a'), &users, ttl, t0 + 61s));
  s.Save(log.logger());
  EXPECT_NE(InodeOf(file), first);

  ASSERT_NE(FileText(file).find(SKey('i')), std::string::npos);
  s.Sweep(ttl, t0 + hours(2) + 2s);  // marko's idle, ana's seen at t0 + 61 s
  s.Sweep(ttl, t0 + Sessions::kPlaceFor + 1s);
  s.Save(log.logger());
  const std::string text = FileText(file);
  EXPECT_EQ(text.find(SKey('i')), std::string::npos) << text;
  EXPECT_EQ(text.find(SKey('a')), std::string::npos) << text;
  EXPECT_EQ(text.find("198.51.100.1"), std::string::npos) << text;
}

// A file that does not parse loads nothing quietly; one another user could
// have written is refused with a warning, and the next save replaces it.
TEST_F(SessionsTest, ForeignOrBrokenFileLoadsNothing) {
  const std::string file = dir.Path("web-sessions.json");
  {
    Sessions s(file);
    s.Put(SKey('a'), Of("ana", t0, t0));
    s.Save(log.logger());
  }
  const std::string good = FileText(file);
  struct Row {
    const char* name;
    std::string text;
    uid_t owner;
    bool warns;
  } rows[] = {
      {"broken", good.substr(0, good.size() / 2), ::geteuid(), false},
      {"another user's", good, 54321, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.owner != ::geteuid() && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    log.Clear();
    std::ofstream(file, std::ios::trunc) << r.text;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file.c_str(), r.owner, static_cast<gid_t>(-1)), 0);
    Sessions s(file);
    s.LoadOnce(&users, ttl, t0, log.logger());
    EXPECT_FALSE(s.Lookup(SKey('a'), &users, ttl, t0));
    EXPECT_EQ(log.Count("web: sesije nisu učitane") == 1, r.warns) << log.Text();
    s.Save(log.logger());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// A made session is found by its token's key alone; each has its own
// tokens, and the file keeps neither the token nor a way back to it.
TEST_F(SessionsTest, CreateIssuesFreshTokens) {
  const std::string file = dir.Path("web-sessions.json");
  Sessions s(file);
  auto a = s.Create("ana", &users, t0);
  auto b = s.Create("ana", &users, t0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->token.size(), 43u);
  EXPECT_EQ(a->csrf.size(), 43u);
  EXPECT_NE(a->token, b->token);
  EXPECT_NE(a->token, a->csrf);
  EXPECT_NE(a->csrf, b->csrf);
  EXPECT_EQ(Sessions::Key(a->token).size(), 64u);
  auto found = s.Lookup(Sessions::Key(a->token), &users, ttl, t0 + 1s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "ana");
  EXPECT_EQ(found->csrf, a->csrf);
  EXPECT_EQ(found->stamp, users.Stamp("ana"));
  EXPECT_FALSE(s.Lookup(a->token, &users, ttl, t0 + 1s)) << "the token itself is no key";
  s.Save(log.logger());
  const std::string text = FileText(file);
  EXPECT_NE(text.find(Sessions::Key(a->token)), std::string::npos);
  EXPECT_EQ(text.find(a->token), std::string::npos);
  // Without the users' view a session has no stamp and is never valid.
  auto orphan = s.Create("ana", nullptr, t0);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(s.Lookup(Sessions::Key(orphan->token), &users, ttl, t0));
}

// A right password from near a place the account signed in from (the
// same IPv4 /24 or IPv6 /48) counts as from that place; loopback only as
// the very key, since every local user shares it; a place is forgotten
// after 30 days.
TEST(Sessions, KnownPlaces) {
  const auto now = std::chrono::system_clock::now();
  Sessions s("");
  for (const char* a : {"192.0.2.10", "2001:db8:1:2::5", "127.0.0.9"}) {
    s.Remember("ana", LoginKey(*ipx::ParseAddr(a)), now);
  }
  s.Remember("ana", LoginKey(*ipx::ParseAddr("198.51.100.1")), now - std::chrono::hours(24 * 31));
  struct Row {
    const char* user;
    const char* addr;
    bool want;
  } rows[] = {
      {"ana", "192.0.2.10", true},       {"ana", "192.0.2.200", true},      {"ana", "192.0.3.10", false},
      {"ana", "2001:db8:1:ffff::1", true}, {"ana", "2001:db8:2::1", false}, {"ana", "127.0.0.9", true},
      {"ana", "127.0.0.10", false},      {"ana", "198.51.100.1", false},    {"marko", "192.0.2.10", false},
  };
  for (const Row& r : rows) EXPECT_EQ(s.Known(r.user, *ipx::ParseAddr(r.addr), now), r.want) << r.user << " " << r.addr;
}

}  // namespace
}  // namespace kelbo::webui
