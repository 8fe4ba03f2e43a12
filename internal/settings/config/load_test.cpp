/*
 * Tests loading from real files in a temporary directory, down to the exact error texts. Whole
 * configurations go through LoadRaw, which only decodes, and Load, which also validates; comparing
 * the two shows which step sets a field or reports a problem. Prefix files are read both directly
 * and through the allow_files and proxy_files of a configuration. One test runs its cases in a
 * child process, because a failure there could be a hang.
 */
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"
#include "testkit/testkit.h"

namespace kelbo::config {
namespace {

using std::chrono::hours;

class LoadTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the file is complete when the
  // path is returned. Writing a name again replaces the earlier content, and binary mode keeps
  // line ends and odd bytes as given.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  testkit::TempDir tmp_{"kelbo-config-test"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

// A file with one key must leave the other fields at their defaults, except for the rule lists,
// which LoadRaw empties before decoding.
TEST_F(LoadTest, OnlyModeKeepsEveryDefault) {
  std::string path = Write("kelbo.conf", "{\"mode\": \"enforce\"}\n");
  Result<Config> c = Load(path);
  ASSERT_TRUE(c.has_value()) << c.error().message();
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

// The same content must load plain, behind a UTF-8 byte order mark and with CRLF line ends. It
// also has comments before, inside and after the object, a section name written with a capital,
// and a duration given as the bare number 3600, expected as one hour.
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
  std::string crlf;
  for (char ch : body) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  for (const std::string& text : {body, "\xEF\xBB\xBF" + body, crlf}) {
    Result<Config> c = Load(Write("kelbo.conf", text));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->nginx_users, std::vector<std::string>{"nginx"});
    EXPECT_EQ(c->web.listen, "10.0.0.5:8540");
    // The file's "web" object sets only listen, so users_file and session_ttl must still hold
    // their defaults: an object is merged into its section field by field.
    EXPECT_EQ(c->web.users_file, "/etc/kelbo/web-users");
    EXPECT_EQ(c->web.session_ttl, Duration(hours(12)));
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
      {"null for the file", "null\n", "linija 1: glavna vrednost mora biti objekat, a ne null"},
      {"null after a comment", "# kelbo\n  null  \n", "linija 2: glavna vrednost mora biti objekat, a ne null"},
      {"list for the file", "[]", "linija 1: glavna vrednost mora biti objekat, a ne lista"},
      {"bad duration", "{\"web\": {\"session_ttl\": \"1dx\"}}", "neispravno trajanje \"x\""},
      {"rule window of wrong type", "{\"http_rules\": [\n{\"name\": \"a\",\n\"window\": false}]}",
       "linija 3: trajanje mora biti string, npr. \"10m\": vrednost http_rules[0].window mora biti string, a ne false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("bad.conf", c.text);
    Result<Config> raw = LoadRaw(path);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().message(), path + ": " + c.message);
    // Load returns a decoding failure of LoadRaw unchanged, so both texts must be equal, with the
    // path in front only once.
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
  // The error must keep its kind as well as its text, so that a caller can tell a missing file
  // from other failures.
  EXPECT_TRUE(c.error().Is(errs::kNotExist));
  // A directory is refused for its type before any read is tried.
  c = LoadRaw(dir_);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), dir_ + " nije običan fajl (direktorijum)");
}

// A FIFO without a writer would block open() for good, and a device would
// be read without end: the configuration file and the prefix files must be
// regular files. Run in a child with a deadline, so that a hang fails the
// test instead of holding it.
TEST_F(LoadTest, FifoOrDeviceIsRefusedWithoutBlocking) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // These two are regular files that load and decode; the FIFO and the device are reached only
  // when Validate passes the listed paths to ReadPrefixFile.
  const std::string allow_fifo = Write("allow-fifo.conf", "{\"allow_files\": [\"" + fifo + "\"]}");
  const std::string proxy_zero = Write("proxy-zero.conf", "{\"proxy_files\": [\"/dev/zero\"]}");
  struct Case {
    const char* name;
    std::function<std::string()> run;  // the error's text
    std::string want;
  };
  // Gives back a function instead of a result, so that nothing is opened until the child runs the
  // case. The path is captured by value because the argument may be gone by then.
  auto load = [](const std::string& path) {
    return [path] {
      Result<Config> c = Load(path);
      return c ? std::string("loaded") : c.error().message();
    };
  };
  auto prefixes = [](const std::string& path) {
    return [path] {
      std::vector<ipx::Prefix> got;
      Result<void> r = ReadPrefixFile(path, &got);
      return r ? std::string("read") : r.error().message();
    };
  };
  // A prefix file named in a configuration is reported with both paths: the configuration's, the
  // key, and then the error of the file itself.
  const std::vector<Case> cases = {
      {"configuration FIFO", load(fifo), fifo + " nije običan fajl (imenovana cev)"},
      {"configuration device", load("/dev/zero"), "/dev/zero nije običan fajl (znakovni uređaj)"},
      {"FIFO in allow_files", load(allow_fifo), allow_fifo + ": allow_files: " + fifo + " nije običan fajl (imenovana cev)"},
      {"device in proxy_files", load(proxy_zero),
       proxy_zero + ": proxy_files: /dev/zero nije običan fajl (znakovni uređaj)"},
      {"prefix file FIFO", prefixes(fifo), fifo + " nije običan fajl (imenovana cev)"},
      {"prefix file directory", prefixes(dir_), dir_ + " nije običan fajl (direktorijum)"},
  };
  // The child's variables do not reach the parent, so its results come back through this file, one
  // line for each case.
  const std::string out = dir_ + "/results";
  const int rc = testkit::InChild([&] {
    alarm(30);  // a hang ends the child, and the test fails on its status
    std::ofstream f(out, std::ios::binary);
    // Flushed after each case, so that finished results are already written if the alarm ends the
    // child in a later one.
    for (const Case& c : cases) f << c.run() << '\n' << std::flush;
    return 0;
  });
  ASSERT_EQ(rc, 0) << "the child hung or failed";
  std::ifstream in(out, std::ios::binary);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Works only while no error text has a line feed in it; a text of two lines would shift the
    // results that follow.
    ASSERT_TRUE(std::getline(in, got));
    EXPECT_EQ(got, c.want);
  }
}

// The comment-keeping editor copies bytes that are no UTF-8 as they stand
// and writes its own values valid; the loader reads each such byte as
// U+FFFD, so a file the editor wrote always loads.
TEST_F(LoadTest, BytesThatAreNoUtf8LoadAsReplacements) {
  const std::string text =
      "{\n"
      "  # kontakt\n"
      "  \"challenge\": {\"contact\": \"a\xff b\xe2\x82 c\xc0\xaf d\xed\xa0\x80 \xc5\xa1\"},\n"
      "  \"nginx_users\": [\"\xfe\"],\n"
      "  \"mode\": \"log\"\n"
      "}\n";
  // Changes a key that is in the text and adds one that is not, waf.server, whose new value itself
  // holds a byte that is no UTF-8.
  Result<std::string> edited =
      confedit::Apply(text, {{confedit::P("mode"), std::string("enforce")},
                             {confedit::P("waf", "server"), std::string("nginx\xff")}});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  ASSERT_NE(edited->find("a\xff b"), std::string::npos) << "the editor keeps other bytes as they are";
  // The edit leaves contact and nginx_users alone, so both texts must give the same values for
  // them.
  for (const std::string& body : {text, *edited}) {
    SCOPED_TRACE(body);
    Result<Config> raw = LoadRaw(Write("kelbo.conf", body));
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    const std::string r = "\xef\xbf\xbd";
    // One U+FFFD stands for each bad byte, not for each bad sequence: the cut-off e2 82 gives two,
    // the overlong c0 af two and the surrogate ed a0 80 three. The valid pair c5 a1 stays as it
    // is.
    EXPECT_EQ(raw->challenge.contact, "a" + r + " b" + r + r + " c" + r + r + " d" + r + r + r + " \xc5\xa1");
    EXPECT_EQ(raw->nginx_users, std::vector<std::string>{r});
  }
  // Uses LoadRaw because the check is on decoding: the replaced server name is none of the four
  // that validation accepts when the WAF is on.
  Result<Config> c = LoadRaw(Write("kelbo.conf", *edited));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->mode, "enforce");
  EXPECT_EQ(c->waf.server, "nginx\xef\xbf\xbd");
}

// Validation collects its problems instead of stopping at the first. They come out in the order of
// their places, one to a line, and Load puts the path before the joined text, so only the first
// line carries it.
TEST_F(LoadTest, ValidationPutsThePathBeforeTheFirstLine) {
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
  // The missing proxy file is no error here: the prefix lists and compiled expressions are filled
  // in by Validate, which LoadRaw never calls.
  EXPECT_TRUE(raw->ProxyPrefixes.empty());
  EXPECT_EQ(raw->access_logs.ExcludeRe, nullptr);
}

TEST_F(LoadTest, RulesAndPrefixFiles) {
  std::string allow = Write("allow.txt", "10.1.2.3/8 # office\n\n   # only a comment\n2001:db8::1\r\n");
  std::string proxies = Write("proxies.txt", "173.245.48.0/20\n2400:cb00::/32");
  // The raw string is closed and reopened around the two file paths. The rule "off" has a broken
  // expression and an unknown key, so the load can succeed only if disabled rules are skipped
  // before they are checked.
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
  // Entries of "allow" come before those of allow_files, and a bare address becomes a prefix of
  // full length, /32 or /128.
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1/32", "10.0.0.0/8", "2001:db8::1/128"}));
  got.clear();
  for (const ipx::Prefix& p : c->ProxyPrefixes) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"173.245.48.0/20", "2400:cb00::/32"}));
  ASSERT_EQ(c->http_rules.size(), 1u);
  // Validation writes the methods in upper case: "post" in the file becomes "POST".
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
  // 9 characters of address, 65526 spaces and the line feed make 65536 bytes, the longest line
  // accepted. Two of them in a row show that the limit is for a line, not for the file.
  std::string padded = "192.0.2.3" + std::string(65536 - 10, ' ') + "\n";
  ASSERT_EQ(padded.size(), 65536u);
  r = ReadPrefixFile(Write("c.txt", padded + padded), &got);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(got.size(), 2u);
  got.clear();
  // Here 65536 spaces and a line feed make 65537 bytes, one too many, though the line is blank.
  // The entry before it is kept.
  std::string huge = Write("d.txt", "192.0.2.4\n" + std::string(65536, ' ') + "\n192.0.2.5\n");
  r = ReadPrefixFile(huge, &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), huge + ":2: red je duži od 64 KiB");
  EXPECT_EQ(got.size(), 1u);
  got.clear();
  // No line feed ever comes, so it is the check on the unfinished line that refuses this file,
  // before its end is reached.
  std::string endless = Write("e.txt", std::string(200000, ' '));
  r = ReadPrefixFile(endless, &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), endless + ":1: red je duži od 64 KiB");

  r = ReadPrefixFile(dir_ + "/none.txt", &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/none.txt: No such file or directory");
}

// Validate is called directly, so no configuration path stands in front of the error. The exact
// text also requires that the rest of Default() validates without a problem.
TEST_F(LoadTest, BadPrefixFileInValidation) {
  std::string bad = Write("allow.txt", "192.0.2.1\nnope\n");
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
