/*
 * Checks the event output at two levels. The first tests call EventLine at one fixed time and
 * compare the text it returns, either whole or around a single key, so a change in key order,
 * escaping, rounding or cutting shows up as a byte difference. The later ones open an EventLog on
 * a real file in a temporary directory and read that file back through a separate stream,
 * following it through opening, rotation, a failed reopen and closing.
 */
#include "engine/events.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/testutil.h"

namespace kelbo::engine {
namespace {

using testing::A;
using testing::P;

// The goldens spell this instant out as 2026-12-15T10:00:00Z, so moving kT0 means rewriting them.
const timex::Time kAt = timex::Time::FromUnix(testing::kT0);

report::Event WebEvent() {
  report::Event ev;
  ev.source = "http";
  ev.rule = "wp_login";
  ev.addr = A("192.0.2.7");
  ev.subject = P("192.0.2.7/32");
  ev.action = report::List::block;
  ev.count = 2.25;
  ev.vhost = "example.com";
  ev.method = "POST";
  ev.uri = "/wp-login.php?a=<b>&c";
  ev.ua = "Mozilla \"x\"";
  ev.status = 200;
  return ev;
}

TEST(EventLineTest, Goldens) {
  Entry timed;
  timed.enforced = true;
  timed.expires = kAt.Add(std::chrono::minutes(10));
  timed.offense = 2;
  // Leaving expires at its zero value is what makes the entry permanent: "expires" is then absent
  // from the output, while "enforced" is still written as false.
  Entry permanent;
  permanent.offense = 1;

  // Method and status stay set on purpose. With the URI cleared they must vanish from the output
  // anyway, while the /64 subject keeps its length.
  report::Event v6 = WebEvent();
  v6.addr = A("2001:db8::7");
  v6.subject = P("2001:db8::/64");
  v6.uri.clear();
  v6.ua.clear();
  v6.vhost.clear();
  v6.count = 2.24;
  v6.proxied = true;

  // Address and subject stay unset, which the golden shows as "invalid IP" and "invalid Prefix"
  // rather than as missing keys.
  report::Event heal;
  heal.source = "system";
  heal.rule = "firewall";

  report::Event logline;
  logline.source = "log";
  logline.rule = "sshd";
  logline.addr = A("198.51.100.1");
  logline.subject = P("198.51.100.1/32");
  logline.count = 3;
  logline.line = "a\xff\tb\u2028";

  struct Row {
    const char* name;
    std::string action;
    report::Event ev;
    const Entry* entry;
    std::string reason;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"web decision", "block", WebEvent(), &timed, "r",
       R"({"action":"block","count":2.3,"enforced":true,"expires":"2026-12-15T10:10:00Z","ip":"192.0.2.7",)"
       R"("method":"POST","offense":2,"reason":"r","rule":"wp_login","source":"http","status":200,)"
       R"("subject":"192.0.2.7","time":"2026-12-15T10:00:00Z","ua":"Mozilla \"x\"",)"
       R"("uri":"/wp-login.php?a=\u003cb\u003e\u0026c","vhost":"example.com"})"},
      {"permanent, ipv6 network, proxied", "log:grey", v6, &permanent, "",
       R"({"action":"log:grey","count":2.2,"enforced":false,"ip":"2001:db8::7","offense":1,"proxied":true,)"
       R"("rule":"wp_login","source":"http","subject":"2001:db8::/64","time":"2026-12-15T10:00:00Z"})"},
      {"heal", "vraćeno", heal, nullptr, "kelbo tabela je bila obrisana i vraćena",
       R"({"action":"vraćeno","count":0,"ip":"invalid IP","reason":"kelbo tabela je bila obrisana i vraćena",)"
       R"("rule":"firewall","source":"system","subject":"invalid Prefix","time":"2026-12-15T10:00:00Z"})"},
      {"log line escapes", "izuzeto", logline, nullptr, "loopback",
       R"({"action":"izuzeto","count":3,"ip":"198.51.100.1","line":"a\ufffd\tb\u2028","reason":"loopback",)"
       R"("rule":"sshd","source":"log","subject":"198.51.100.1","time":"2026-12-15T10:00:00Z"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = EventLine(kAt, row.action, row.ev, row.entry, row.reason);
    // Must precede the dereference of got; a failure here leaves the whole test, so later rows do
    // not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row.want);
  }
}

TEST(EventLineTest, LineCutAt400Bytes) {
  struct Row {
    std::string line;
    std::string want;  // the "line" value as written
  };
  const std::string a400(400, 'a');
  // "é" is two bytes; the cut falls inside the one starting at byte 399.
  const std::string split = std::string(399, 'a') + "\xc3\xa9" + "zz";
  const std::vector<Row> rows = {
      {a400, a400},
      {a400 + "b", a400 + "..."},
      {split, std::string(399, 'a') + "\\ufffd..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.size());
    report::Event ev;
    ev.line = row.line;
    auto got = EventLine(kAt, "izuzeto", ev, nullptr, "");
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->find("\"line\":\"" + row.want + "\""), std::string::npos) << *got;
  }
}

TEST(EventLineTest, CountRounding) {
  struct Row {
    double count;
    const char* want;
  };
  // Ties go away from zero: 2.25 gives 2.3 and -2.25 gives -2.3, where rounding half to even would
  // give 2.2. Whole numbers carry no decimal point.
  for (const Row& row : std::vector<Row>{{2.25, "2.3"}, {2.24, "2.2"}, {3, "3"}, {0, "0"}, {-2.25, "-2.3"}, {2.5, "2.5"}}) {
    SCOPED_TRACE(row.count);
    report::Event ev;
    ev.count = row.count;
    auto got = EventLine(kAt, "x", ev, nullptr, "");
    ASSERT_TRUE(got.has_value());
    // The trailing comma pins the end of the number, so 2.25 left unrounded would not pass as 2.2.
    EXPECT_NE(got->find(std::string("\"count\":") + row.want + ","), std::string::npos) << *got;
  }
  report::Event nan;
  nan.count = std::nan("");
  EXPECT_FALSE(EventLine(kAt, "x", nan, nullptr, "").has_value());
}

class EventLogTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as empty text, the same as an empty file.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Must stay declared before dir_, whose initializer reads it.
  testkit::TempDir tmp_{"kelbo-events"};
  const std::string dir_ = tmp_.path();
};

TEST_F(EventLogTest, CreatesDirectoriesAndFileWithModes) {
  const std::string path = dir_ + "/a/b/events.log";
  // Under this mask a plain create with 0640 would end as 0600 and a directory with 0750 as 0700,
  // so the modes below hold only if they are set regardless of the mask. The mask belongs to the
  // whole process and is put back before the first assertion can leave the test.
  const mode_t old = ::umask(077);
  auto log = OpenEventLog(path);
  ::umask(old);
  ASSERT_TRUE(log.has_value()) << log.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  (*log)->Write(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(Read(path), "{\"a\":1,\"b\":2}\n");
}

TEST_F(EventLogTest, ReopenAfterRenameWritesNewFile) {
  const std::string path = dir_ + "/events.log";
  auto log = OpenEventLog(path);
  ASSERT_TRUE(log.has_value());
  (*log)->WriteEncoded("{\"n\":1}");
  // The open descriptor follows the renamed file, so lines keep landing in the ".1" file until
  // Reopen opens the path again.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  (*log)->WriteEncoded("{\"n\":2}");  // still the rotated file
  ASSERT_TRUE((*log)->Reopen().has_value());
  (*log)->WriteEncoded("{\"n\":3}");
  EXPECT_EQ(Read(path + ".1"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(Read(path), "{\"n\":3}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EventLogTest, FailedReopenKeepsOldFileAndCloseDropsLines) {
  const std::string path = dir_ + "/events.log";
  auto log = OpenEventLog(path);
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  // A directory in the file's place cannot be opened for writing.
  std::filesystem::create_directory(path);
  auto r = (*log)->Reopen();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path + ": Is a directory");
  (*log)->WriteEncoded("{\"n\":1}");
  (*log)->Close();
  (*log)->WriteEncoded("{\"n\":2}");
  // The first line was written after the failed Reopen and still reached the renamed file; the
  // second came after Close and is gone.
  EXPECT_EQ(Read(path + ".1"), "{\"n\":1}\n");
}

TEST_F(EventLogTest, EmptyPathOpensNothing) {
  auto log = OpenEventLog("");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE((*log)->Reopen().has_value());
  (*log)->WriteEncoded("{}");  // dropped, no crash
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(EventLogTest, OpenFailsWithSystemText) {
  std::filesystem::create_directory(dir_ + "/d");
  auto log = OpenEventLog(dir_ + "/d");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().message(), "open " + dir_ + "/d: Is a directory");
}

}  // namespace
}  // namespace kelbo::engine
