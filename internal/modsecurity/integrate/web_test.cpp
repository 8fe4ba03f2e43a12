// The web-server transactions and the WAF include over a fixture tree:
// files under a test root, commands answered by a recording runner.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "files/files.h"
#include "integrate/env.h"
#include "testkit/testkit.h"

namespace kelbo::integrate {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// A host in a temporary directory: files go under its root, and commands get prepared answers
// instead of being run. The System made by sys() holds a pointer to this object, so the object
// must stay in place and outlive it.
struct WebHost {
  testkit::TempDir dir{"integrate-web"};
  std::map<std::string, waf::Ran> answers;
  std::vector<std::string> ran;
  bool up = true;  // whether the servers' processes run

  System sys() {
    return {.root = dir.Path("root"),
            .run =
                [this](const Words& argv) {
                  std::string key;
                  // The arguments joined by blanks are the key: {"/opt/t", "-t"} is answered under
                  // "/opt/t -t".
                  for (const std::string& s : argv) key += (key.empty() ? "" : " ") + s;
                  // Recorded before the lookup, so a command without an answer shows up in ran as
                  // well.
                  ran.push_back(key);
                  auto it = answers.find(key);
                  // A command without an answer acts like a program that cannot start: an error
                  // and no output.
                  return it != answers.end() ? it->second : waf::Ran{.error = "pokretanje " + argv[0] + ": nema ga"};
                },
            .running = [this](const Words&) { return up; }};
  }
  std::string Full(const std::string& p) { return dir.Path("root") + p; }
  void File(const std::string& path, const std::string& text = "") {
    fs::create_directories(fs::path(Full(path)).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the code under test reads the file.
    std::ofstream(Full(path)) << text;
  }
  void Dir(const std::string& path) { fs::create_directories(Full(path)); }
  std::string Read(const std::string& path) {
    Result<std::string> r = files::Read(Full(path));
    // Sets a file that cannot be read apart from an empty one, which gives "".
    return r ? *r : "<none>";
  }
  // lstat also sees a link whose target does not exist, which matters for the links these tests
  // make.
  bool Present(const std::string& path) {
    struct stat st;
    return ::lstat(Full(path).c_str(), &st) == 0;
  }
};

const waf::Ran kOK{.status = 0};
// With three lines asked for, this output gives "l3 | l4 | AH00526: Syntax error": the blank end
// is not counted, and l1 and l2 fall away.
const waf::Ran kRefused{.out = "l1\nl2\nl3\nl4\nAH00526: Syntax error\n\n", .status = 1, .error = "izlazni status 1"};

// Every row runs Test and then Reload on one host, whatever the test said, so ran lists the
// commands of both in order.
TEST(TestAndReload, CommandsAndTheirErrors) {
  struct Row {
    std::string what;
    std::map<std::string, Commands> commands;
    std::map<std::string, waf::Ran> answers;
    bool up;
    std::string test_error;
    // False both for a failed reload and for one that had nothing to run; reload_error tells the
    // two apart.
    bool reloaded;
    std::string reload_error;
    Words ran;
  };
  const std::vector<Row> rows = {
      {"a refused test names the command and the last three lines",
       {{"apache", {.test = {"/opt/t", "-t"}, .reload = {"/opt/r"}}}},
       {{"/opt/t -t", kRefused}, {"/opt/r", kOK}},
       true,
       "/opt/t -t ne prihvata konfiguraciju: l3 | l4 | AH00526: Syntax error",
       true,
       "",
       {"/opt/t -t", "/opt/r"}},
      {"a program that cannot start leaves the tail empty",
       {{"apache", {.test = {"/nonexistent/t"}}}},
       {},
       true,
       "/nonexistent/t ne prihvata konfiguraciju: ",
       false,
       "",
       {"/nonexistent/t"}},
      {"a configured reload without process names runs while the server is down",
       {{"apache", {.test = {"/opt/t"}, .reload = {"/opt/r", "x"}}}},
       {{"/opt/t", kOK}, {"/opt/r x", kRefused}},
       false,
       "",
       false,
       "/opt/r x: l3 | l4 | AH00526: Syntax error; izmena je upisana i ostaje, ali je server još nije učitao: "
       "učitaće je komandom /opt/r x",
       {"/opt/t", "/opt/r x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WebHost f;
    f.answers = r.answers;
    f.up = r.up;
    System sys = f.sys();
    // Replaces the detected commands. These carry no process names, so Reload does not ask whether
    // the server is up, and the third row reaches its command with up set to false.
    sys.commands = r.commands;
    EXPECT_TRUE(sys.CommandsFor("apache").procs.empty());
    const Result<void> t = sys.Test("apache");
    // Success is compared as an empty message, so one check covers an unexpected error, a missing
    // one and a wrong text.
    EXPECT_EQ(t ? "" : t.error().message(), r.test_error);
    const Result<bool> rl = sys.Reload("apache");
    EXPECT_EQ(rl ? "" : rl.error().message(), r.reload_error);
    EXPECT_EQ(rl && *rl, r.reloaded);
    EXPECT_EQ(f.ran, r.ran);
  }
  // The detected commands carry process names.
  WebHost none;
  // Nothing is configured and the tree holds no server program, so there is no command to run.
  EXPECT_EQ(none.sys().Test("apache").error().message(), "nema komande za proveru konfiguracije (apache)");
  // An empty file is enough for the detection, since the program itself is never run here.
  none.File("/usr/sbin/apachectl");
  none.up = false;
  // Dereferencing is part of the check: a stopped server gives false as a value, not an error.
  EXPECT_FALSE(*none.sys().Reload("apache"));
  EXPECT_EQ(none.ran, Words{}) << "apachectl graceful would start a stopped Apache";
}

// The first half fails at the first file, the second half writes both; Restore has to leave the
// tree right after either.
TEST(WriteFiles, UndoRevertsOnlyWhatTheWriteReached) {
  WebHost f;
  f.File("/etc/b.conf", "old b\n");
  // A regular file where the first entry needs its directory makes WriteFiles fail before it gets
  // to /etc/b.conf.
  f.File("/etc/x", "a file where a directory must be");
  std::vector<File> list = {{.path = "/etc/x/a.conf"}, {.path = "/etc/b.conf"}};
  const System sys = f.sys();
  EXPECT_FALSE(sys.WriteFiles(list, [](const File&) { return std::string("new\n"); }));
  sys.Restore(list);
  EXPECT_EQ(f.Read("/etc/b.conf"), "old b\n") << "the second file was never reached";
  EXPECT_FALSE(f.Present("/etc/x/a.conf.kelbo-tmp"));

  // One file that is new, in a directory that is new too, and one that replaces old text, so
  // Restore must both delete and write back.
  std::vector<File> two = {{.path = "/etc/new/a.conf"}, {.path = "/etc/b.conf"}};
  // The callback is given the File with the host's path, so the text shows no trace of the test
  // root.
  ASSERT_TRUE(sys.WriteFiles(two, [](const File& x) { return "for " + x.path + "\n"; }));
  EXPECT_EQ(f.Read("/etc/new/a.conf"), "for /etc/new/a.conf\n");
  struct stat st;
  ASSERT_EQ(::stat(f.Full("/etc/new/a.conf").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(f.Full("/etc/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(f.Present("/etc/new/a.conf.kelbo-tmp"));
  sys.Restore(two);
  EXPECT_FALSE(f.Present("/etc/new/a.conf"));
  EXPECT_EQ(f.Read("/etc/b.conf"), "old b\n");
}

TEST(WriteFiles, DebianLinkIsRelativeAndAnExistingOneIsKept) {
  WebHost f;
  f.Dir("/etc/apache2/conf-available");
  f.Dir("/etc/apache2/conf-enabled");
  const System sys = f.sys();
  Result<File> place = sys.ApacheFiles("kelbo");
  ASSERT_TRUE(place);
  // A copy, so place itself stays unmarked and can serve for the second round.
  std::vector<File> list = {*place};
  ASSERT_TRUE(sys.WriteFiles(list, [](const File&) { return std::string("x\n"); }));
  // read_symlink returns the stored text without resolving it, which shows that the link is
  // relative and free of the test root.
  EXPECT_EQ(fs::read_symlink(f.Full("/etc/apache2/conf-enabled/kelbo.conf")), "../conf-available/kelbo.conf");
  sys.Restore(list);
  EXPECT_FALSE(f.Present("/etc/apache2/conf-enabled/kelbo.conf")) << "a link the write made goes with the undo";

  // The target does not exist, so this link is noticed just because WriteFiles looks with lstat.
  fs::create_symlink("/somewhere/else.conf", f.Full("/etc/apache2/conf-enabled/kelbo.conf"));
  // Starts again from the unmarked entry, so that no mark of the first round reaches the second.
  list = {*place};
  ASSERT_TRUE(sys.WriteFiles(list, [](const File&) { return std::string("x\n"); }));
  sys.Restore(list);
  // Neither the write nor the undo may touch a link that was there before.
  EXPECT_EQ(fs::read_symlink(f.Full("/etc/apache2/conf-enabled/kelbo.conf")), "/somewhere/else.conf");
}

TEST(RemoveAndPutBack, LinksComeBackAsLinks) {
  WebHost f;
  f.File("/etc/apache2/conf-available/kelbo.conf", "feed\n");
  f.Dir("/etc/apache2/conf-enabled");
  fs::create_symlink("../conf-available/kelbo.conf", f.Full("/etc/apache2/conf-enabled/kelbo.conf"));
  const System sys = f.sys();
  // The first path does not exist and is skipped, which is why three paths give two entries.
  Result<std::vector<Gone>> gone =
      sys.Remove({"/etc/none.conf", "/etc/apache2/conf-enabled/kelbo.conf", "/etc/apache2/conf-available/kelbo.conf"});
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 2u);
  // Entries keep the order of the paths, so the link comes first, with its target as stored.
  EXPECT_EQ((*gone)[0].link, "../conf-available/kelbo.conf");
  EXPECT_FALSE(f.Present("/etc/apache2/conf-enabled/kelbo.conf"));
  sys.PutBack(*gone);
  EXPECT_EQ(fs::read_symlink(f.Full("/etc/apache2/conf-enabled/kelbo.conf")), "../conf-available/kelbo.conf");
  // The content comes back as a regular file, although it was removed after the link that points
  // to it.
  EXPECT_EQ(f.Read("/etc/apache2/conf-available/kelbo.conf"), "feed\n");
  // With nothing to remove the call still succeeds, and the list is empty.
  EXPECT_TRUE(sys.Remove({"/etc/none.conf"})->empty());
}

// Pins the texts word for word; the tests that write files then compare with WAFInclude itself.
TEST(WAFInclude, Texts) {
  const std::string r = "/etc/kelbo/waf/kelbo-modsec.conf";
  const std::string head =
      "# kelbo WAF: ModSecurity + OWASP CRS (sadržaj generiše kelbo; uključuje se i isključuje u web interfejsu).\n"
      "<IfModule mod_security2.c>\n";
  const std::string apache = head +
                             "  <IfDefine KELBO_WAF_TEST>\n"
                             "    IncludeOptional /etc/kelbo/waf/kelbo-modsec.conf.new\n"
                             "  </IfDefine>\n"
                             "  <IfDefine !KELBO_WAF_TEST>\n"
                             "    IncludeOptional /etc/kelbo/waf/kelbo-modsec.conf\n"
                             "  </IfDefine>\n"
                             "</IfModule>\n";
  EXPECT_EQ(WAFInclude("apache", r), apache);
  // An empty kind must give the same text as "apache".
  EXPECT_EQ(WAFInclude("", r), apache);
  EXPECT_EQ(WAFInclude("litespeed", r), head + "  IncludeOptional /etc/kelbo/waf/kelbo-modsec.conf\n</IfModule>\n");
  // Without the third argument the directive is written out and there is no error_log line.
  EXPECT_EQ(WAFInclude("nginx", r),
            "# kelbo WAF: ModSecurity v3 + OWASP CRS (sadržaj generiše kelbo).\nmodsecurity on;\n"
            "modsecurity_rules_file /etc/kelbo/waf/kelbo-modsec.conf;\n");
}

TEST(WriteWAFInclude, PlacesByLayoutAndNoTestOrReload) {
  struct Row {
    std::string what;
    std::function<void(WebHost&)> setup;
    std::string kind;
    std::string path;  // "" : the directory error
    std::string link;
  };
  const std::vector<Row> rows = {
      {"cPanel", [](WebHost& f) { f.Dir("/etc/apache2/conf.d"); f.Dir("/etc/httpd/conf.d"); }, "apache",
       "/etc/apache2/conf.d/modsec_kelbo.conf", ""},
      {"Red Hat, LiteSpeed on Apache's place", [](WebHost& f) { f.Dir("/etc/httpd/conf.d"); }, "litespeed",
       "/etc/httpd/conf.d/modsec_kelbo.conf", ""},
      {"Debian, empty kind as Apache",
       [](WebHost& f) {
         f.Dir("/etc/apache2/conf-available");
         f.Dir("/etc/apache2/conf-enabled");
       },
       "",
       "/etc/apache2/conf-available/kelbo-modsec.conf", "/etc/apache2/conf-enabled/kelbo-modsec.conf"},
      {"nginx", [](WebHost&) {}, "nginx", "/etc/nginx/conf.d/kelbo-modsec.conf", ""},
      {"no Apache directory", [](WebHost&) {}, "apache", "", ""},
  };
  const std::string rules = "/etc/kelbo/waf/kelbo-modsec.conf";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WebHost f;
    r.setup(f);
    // No error log is passed, so the nginx text ends after the rules file.
    Result<std::string> got = f.sys().WriteWAFInclude(r.kind, rules);
    if (r.path.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "ne nalazim direktorijum za Apache include (/etc/apache2/conf.d, /etc/httpd/conf.d ili "
                "/etc/apache2/conf-available)");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.path);
    // For nginx no directory was set up, so the write has to make conf.d itself.
    EXPECT_EQ(f.Read(r.path), WAFInclude(r.kind, rules));
    if (!r.link.empty()) {
      // The name with the dash must appear in the link's target too, not just in the file's path.
      EXPECT_EQ(fs::read_symlink(f.Full(r.link)), "../conf-available/kelbo-modsec.conf");
    }
    EXPECT_TRUE(f.ran.empty()) << "the caller applies the rules next";
  }
}

// A rules path that would break out of the include's directive is refused
// before anything is written.
TEST(WriteWAFInclude, RefusesUnsafeRulesPaths) {
  // One path for each reason to refuse: a line break that would start a directive of its own, a
  // blank, quotes, a backslash, a semicolon and a control character.
  for (const std::string& bad : std::vector<std::string>{"/etc/kelbo/waf/x.conf\nSecRuleEngine Off", "/etc/my waf.conf", "/etc/\"x\".conf",
                                "/etc/x\\y.conf", "/etc/x.conf;", std::string("/etc/x\x01.conf")}) {
    SCOPED_TRACE(bad);
    WebHost f;
    // The Apache directory exists, so the refusal cannot come from a missing place; the message is
    // checked for the same reason.
    f.Dir("/etc/apache2/conf.d");
    for (const std::string& kind : std::vector<std::string>{"apache", "nginx"}) {
      Result<std::string> got = f.sys().WriteWAFInclude(kind, bad);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find("putanja ModSecurity konfiguracije"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(f.Full("/etc/apache2/conf.d")));
    // The directory is not even created, so the check comes before WriteFiles.
    EXPECT_FALSE(f.Present("/etc/nginx"));
  }
}

// nginx refuses a second "modsecurity on;" in its http block; the rule
// matches reach the WAF's error log only at level info.
TEST(WriteWAFInclude, NginxLeavesTheServersModSecurityOnAndLogsRuleMatches) {
  // Each row lays down one server file, asks NginxModSecurityOn directly, and then checks that the
  // written include follows the answer.
  const std::string rules = "/etc/kelbo/waf/kelbo-modsec.conf";
  const std::string head = "# kelbo WAF: ModSecurity v3 + OWASP CRS (sadržaj generiše kelbo).\n";
  const std::string tail =
      "modsecurity_rules_file /etc/kelbo/waf/kelbo-modsec.conf;\n"
      "# ModSecurity beleži poklapanja pravila na nivou info: bez toga bi se videli samo odbijeni zahtevi, bez ID-jeva "
      "pravila\nerror_log /var/log/nginx/error.log info;\n";
  struct Row {
    std::string what;
    std::string file, text;
    // Whether the server's own files already switch ModSecurity on for the http block.
    bool on;
  };
  const std::vector<Row> rows = {
      {"none", "", "", false},
      {"in the http block", "/etc/nginx/nginx.conf",
       "events {}\nhttp {\n  include x;   modsecurity   on;\n  server { listen 80; }\n}\n", true},
      {"only in a server block", "/etc/nginx/nginx.conf",
       "http {\n  server { listen 80; modsecurity on; }\n}\n", false},
      {"commented out", "/etc/nginx/nginx.conf", "http {\n  # modsecurity on;\n}\n", false},
      {"off", "/etc/nginx/nginx.conf", "http {\n  modsecurity off;\n}\n", false},
      {"at the top of a conf.d file", "/etc/nginx/conf.d/modsec.conf",
       "modsecurity on;\nmodsecurity_rules_file /etc/nginx/modsec/main.conf;\n", true},
      {"kelbo's own earlier include", "/etc/nginx/conf.d/kelbo-modsec.conf", "modsecurity on;\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    WebHost f;
    // The first row names no file, which covers a host with neither nginx.conf nor conf.d.
    if (!r.file.empty()) f.File(r.file, r.text);
    // Full("") is the test root without a closing slash, the same value that sys() sets as root.
    EXPECT_EQ(NginxModSecurityOn(f.Full("")), r.on);
    Result<std::string> got = f.sys().WriteWAFInclude("nginx", rules, "/var/log/nginx/error.log");
    ASSERT_TRUE(got) << got.error().message();
    // When the directive is already there a comment line stands in its place, and the rest of the
    // text is the same. In the last row the include is written over itself and must keep its own
    // directive.
    EXPECT_EQ(f.Read(*got),
              head + (r.on ? "# modsecurity on; već stoji u http bloku servera\n" : "modsecurity on;\n") + tail);
  }
  WebHost f;
  // The rules path is fine here, so the refusal comes from the blank in the log path.
  Result<std::string> got = f.sys().WriteWAFInclude("nginx", rules, "/var/log/my error.log");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "putanja error loga \"/var/log/my error.log\" sadrži razmak, navodnik, obrnutu kosu crtu, ; ili kontrolni "
            "znak, pa ne može u nginx include (waf.error_logs)");
  EXPECT_FALSE(f.Present("/etc/nginx"));
}

// A refused test brings the include back and stops before the reload, except for LiteSpeed, where
// the removal stands and the reload runs.
TEST(RemoveWAF, TestDecidesExceptForLiteSpeed) {
  struct Row {
    std::string kind;
    waf::Ran test;
    bool removed;
    std::string error;
    Words ran;
  };
  const std::vector<Row> rows = {
      {"apache", kOK, true, "", {"/opt/t", "/opt/r"}},
      {"apache", kRefused, false, "/opt/t ne prihvata konfiguraciju: l3 | l4 | AH00526: Syntax error; include je vraćen",
       {"/opt/t"}},
      {"litespeed", kRefused, true, "", {"/opt/t", "/opt/r"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind + (r.test.ok() ? " passing" : " failing"));
    WebHost f;
    f.File("/etc/httpd/conf.d/modsec_kelbo.conf", "include\n");
    // The reload has an answer in every row, so its absence from ran shows that RemoveWAF stopped
    // after the test.
    f.answers = {{"/opt/t", r.test}, {"/opt/r", kOK}};
    System sys = f.sys();
    // Set under the row's own kind, because that is the key by which RemoveWAF's test and reload
    // find their commands.
    sys.commands[r.kind] = {.test = {"/opt/t"}, .reload = {"/opt/r"}};
    const Removed got = sys.RemoveWAF(r.kind);
    EXPECT_EQ(got.error ? got.error->message() : "", r.error);
    // After a refused test no path is reported, since the file is back in place.
    EXPECT_EQ(got.paths, r.removed ? Words{"/etc/httpd/conf.d/modsec_kelbo.conf"} : Words{});
    EXPECT_EQ(f.Present("/etc/httpd/conf.d/modsec_kelbo.conf"), !r.removed);
    EXPECT_EQ(f.ran, r.ran);
  }
  // A tree without an include: the early return comes before the test, so no commands need to be
  // set.
  WebHost empty;
  EXPECT_TRUE(empty.sys().RemoveWAF("apache").paths.empty());
  EXPECT_TRUE(empty.ran.empty()) << "nothing removed: no test, no reload";
}

}  // namespace
}  // namespace kelbo::integrate
