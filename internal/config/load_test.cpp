/*
 * Checks how a configuration file is read, from the accepted text forms down to the exact wording
 * of errors. The fixture writes small files into a temporary directory; the tests pass their paths
 * to Load, LoadRaw or ReadPrefixFile, or call Validate on a Config built in memory. Running Load
 * and LoadRaw on the same file separates reading errors from validation errors. Messages are
 * compared whole, so a changed wording, line number or path prefix in the loader must be changed
 * here too.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace kelbo::config {
namespace {

using std::chrono::hours;

class LoadTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the file is complete when
  // the path is returned. Binary mode keeps "\r\n" as written, and a second write under the same
  // name replaces the first.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Must stay above dir_, which is initialized from it: members are built in the order of their
  // declaration.
  testkit::TempDir tmp_{"kelbo-config-test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(LoadTest, OnlyModeKeepsEveryDefault) {
  std::string path = Write("kelbo.conf", "{\"mode\": \"enforce\"}\n");
  Result<Config> c = Load(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Expected values come from Default() rather than literals, so changing a default does not break
  // this test.
  Config want = Default();
  EXPECT_EQ(c->mode, "enforce");
  EXPECT_EQ(c->Path, path);
  EXPECT_EQ(c->nginx_users, want.nginx_users);
  EXPECT_EQ(c->network.scan_ports, want.network.scan_ports);
  EXPECT_EQ(c->web.session_ttl, want.web.session_ttl);
  EXPECT_TRUE(c->http_rules.empty());
  EXPECT_TRUE(c->log_rules.empty());
  EXPECT_NE(c->access_logs.ExcludeRe, nullptr);  // validated
}

TEST_F(LoadTest, FileForms) {
  const std::string body =
      "# kelbo.conf\n"
      "{\n"
      "  # a comment\n"
      "    // another\n"
      "  \"nginx_users\": [\"nginx\"],\n"
      "  \"web\": {\"listen\": \"10.0.0.5:8540\"},\n"
      "  \"Escalation\": {\"window\": 3600}\n"
      "}\n"
      "# after the brace\n";
  // Puts '\r' before each '\n', which gives the same text with Windows line ends.
  std::string crlf;
  for (char ch : body) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // Three spellings of one file: plain, with a UTF-8 byte order mark in front, and with "\r\n".
  // All must give the same Config.
  for (const std::string& text : {body, "\xEF\xBB\xBF" + body, crlf}) {
    Result<Config> c = Load(Write("kelbo.conf", text));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->nginx_users, std::vector<std::string>{"nginx"});
    EXPECT_EQ(c->web.listen, "10.0.0.5:8540");
    // The file sets only "listen" inside "web", so the object is merged over the defaults: its
    // other members keep their values.
    EXPECT_EQ(c->web.users_file, "/etc/kelbo/web-users");
    EXPECT_EQ(c->web.session_ttl, Duration(hours(12)));
    // A bare number is a duration in seconds, 3600 being one hour. The key is written
    // "Escalation", so this also shows that its case does not matter.
    EXPECT_EQ(c->escalation.window, Duration(hours(1)));
    EXPECT_EQ(c->escalation.max_duration, Duration(hours(168)));
  }
}

TEST_F(LoadTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after the path and ": "
  };
  const std::vector<Case> cases = {
      {"undefined key", "{\n  \"mdoe\": \"log\"\n}\n", "nepoznat ključ \"mdoe\""},
      {"string for integer", "{\n  # c\n  \"ipv6_prefix\": \"64\"\n}\n",
       "linija 3: vrednost ipv6_prefix mora biti ceo broj, a ne string"},
      {"fraction for integer", "{\"ipv6_prefix\": 64.0}",
       "linija 1: vrednost ipv6_prefix mora biti ceo broj, a ne broj 64.0"},
      {"comment behind a value", "{\n  \"mode\": \"log\" # later\n}\n", "linija 2: neispravan JSON kod kolone 17"},
      {"second object", "{}\n{}\n", "linija 2: višak teksta posle zatvorene glavne vitičaste zagrade"},
      {"word after the brace", "{\n}\n\n  end\n", "linija 4: višak teksta posle zatvorene glavne vitičaste zagrade"},
      {"empty file", "", "nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"},
      {"comments only", "# nothing\n// here\n", "nema JSON vrednosti (tekst je prazan ili su u njemu samo komentari)"},
      {"bad duration", "{\"web\": {\"session_ttl\": \"1dx\"}}", "neispravno trajanje \"x\""},
      {"rule window of wrong type", "{\"http_rules\": [\n{\"name\": \"a\",\n\"window\": false}]}",
       "linija 3: trajanje mora biti string, npr. \"10m\": vrednost http_rules[0].window mora biti string, a ne false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("bad.conf", c.text);
    // LoadRaw fails with the same text as Load, so each of these errors comes from the reading and
    // not from validation.
    Result<Config> raw = LoadRaw(path);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().message(), path + ": " + c.message);
    Result<Config> full = Load(path);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message(), path + ": " + c.message);
  }
}

TEST_F(LoadTest, UnreadableFile) {
  std::string path = dir_ + "/missing.conf";
  Result<Config> c = Load(path);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "open " + path + ": No such file or directory");
  // The error keeps its kind besides its text, so callers can test for a missing file without
  // comparing messages.
  EXPECT_TRUE(c.error().Is(errs::kNotExist));
  c = LoadRaw(dir_);  // a directory opens but does not read
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "read " + dir_ + ": Is a directory");
}

TEST_F(LoadTest, ValidationPutsThePathBeforeTheFirstLine) {
  // Three faults in one file: validation goes on after the first and joins its messages with line
  // feeds, the path standing only before the first.
  std::string path =
      Write("kelbo.conf", "{\"mode\": \"x\", \"ipv6_prefix\": 1, \"proxy_files\": [\"" + dir_ + "/none.txt\"]}");
  Result<Config> c = Load(path);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), path + ": mode mora biti \"log\" ili \"enforce\", a ne \"x\"\n" +
                                     "ipv6_prefix mora biti između 48 i 128\n" + "proxy_files: open " + dir_ +
                                     "/none.txt: No such file or directory");
  // LoadRaw does not validate.
  Result<Config> raw = LoadRaw(path);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->mode, "x");
  // Prefix lists and compiled expressions are filled by validation, so after LoadRaw they are
  // still empty or null.
  EXPECT_TRUE(raw->ProxyPrefixes.empty());
  EXPECT_EQ(raw->access_logs.ExcludeRe, nullptr);
}

TEST_F(LoadTest, RulesAndPrefixFiles) {
  // Covers a comment behind a value, an empty line, a line with only a comment, and a "\r\n" end.
  // The second file below ends without a line feed, and its last line must still count.
  std::string allow = Write("allow.txt", "10.1.2.3/8 # office\n\n   # only a comment\n2001:db8::1\r\n");
  std::string proxies = Write("proxies.txt", "173.245.48.0/20\n2400:cb00::/32");
  std::string path = Write("kelbo.conf", R"({
  "allow": ["192.0.2.1"],
  "allow_files": [")" + allow + R"("],
  "proxy_files": [")" + proxies + R"("],
  "http_rules": [
    {"name": "wp_login", "methods": ["post"], "path": "/wp-login\\.php$", "key": "ip",
     "limit": 10, "window": "5m", "action": "block", "duration": "1h"},
    {"name": "off", "enabled": false, "path": "(", "key": "x"}
  ],
  "log_rules": [
    {"name": "ssh", "file": "/var/log/secure", "contains": "sshd",
     "pattern": "Failed password for .* from (?P<ip>[0-9a-fA-F:.]+) port", "limit": 6,
     "window": "10m", "action": "block", "duration": "1h"}
  ]
})");
  Result<Config> c = Load(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<std::string> got;
  for (const ipx::Prefix& p : c->AllowPrefixes) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1/32", "10.0.0.0/8", "2001:db8::1/128"}));
  got.clear();
  for (const ipx::Prefix& p : c->ProxyPrefixes) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"173.245.48.0/20", "2400:cb00::/32"}));
  // The disabled rule is dropped before its fields are checked; its path "(" is no valid
  // expression and would otherwise fail the load.
  ASSERT_EQ(c->http_rules.size(), 1u);
  EXPECT_EQ(c->http_rules[0].MethodSet, std::set<std::string>{"POST"});
  ASSERT_EQ(c->log_rules.size(), 1u);
  std::string ip;
  EXPECT_TRUE(
      RE2::PartialMatch("sshd[1]: Failed password for root from 203.0.113.5 port 22 ssh2", *c->log_rules[0].Re, &ip));
  EXPECT_EQ(ip, "203.0.113.5");
}

TEST_F(LoadTest, ReadPrefixFile) {
  std::vector<ipx::Prefix> got;
  ASSERT_TRUE(ReadPrefixFile(Write("a.txt", "10.1.2.3/8 # comment\n2001:db8::1\n"), &got).has_value());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "10.0.0.0/8");
  EXPECT_EQ(got[1].String(), "2001:db8::1/128");

  // A bad line stops the reading; what came before is kept.
  got.clear();
  std::string bad = Write("b.txt", "192.0.2.1\n\n  10.0.0.300  # typo\n192.0.2.2\n");
  Result<void> r = ReadPrefixFile(bad, &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), bad + ":3: \"10.0.0.300\" nije IP ili CIDR");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].String(), "192.0.2.1/32");

  // Lines up to 64 KiB with their line feed.
  got.clear();
  // 9 bytes of address, 65526 blanks and the line feed make exactly 65536, the longest line
  // accepted. Writing it twice shows that the limit holds per line, not per file.
  std::string padded = "192.0.2.3" + std::string(65536 - 10, ' ') + "\n";
  ASSERT_EQ(padded.size(), 65536u);
  r = ReadPrefixFile(Write("c.txt", padded + padded), &got);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  std::string huge = Write("d.txt", "192.0.2.4\n" + std::string(65536, ' ') + "\n192.0.2.5\n");
  r = ReadPrefixFile(huge, &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), huge + ":2: red je duži od 64 KiB");
  EXPECT_EQ(got.size(), 1u);
  got.clear();
  // No line feed at all: the limit must also stop a line that never ends.
  std::string endless = Write("e.txt", std::string(200000, ' '));
  r = ReadPrefixFile(endless, &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), endless + ":1: red je duži od 64 KiB");

  r = ReadPrefixFile(dir_ + "/none.txt", &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/none.txt: No such file or directory");
}

TEST_F(LoadTest, BadPrefixFileInValidation) {
  std::string bad = Write("allow.txt", "192.0.2.1\nnope\n");
  // Validate is called directly on a Config that has no file, so the message starts with the
  // member's name instead of a path.
  Config c = Default();
  c.allow = {"198.51.100.0/24"};
  c.allow_files = {bad};
  Result<void> r = c.Validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "allow_files: " + bad + ":2: \"nope\" nije IP ili CIDR");
  EXPECT_EQ(c.AllowPrefixes.size(), 2u) << "prefixes before the bad line are kept";
}

}  // namespace
}  // namespace kelbo::config
