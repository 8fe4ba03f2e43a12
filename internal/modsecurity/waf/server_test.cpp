// Server detection and the environment probes over fixture trees: a host
// root holding the layout's files and a process table of the test's own.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonw/encode.h"
#include "testkit/testkit.h"
#include "waf/internal.h"
#include "waf/waf.h"

namespace kelbo::waf {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// The path that the fixtures' includes name. The file itself is not created in any test, since
// DetectServer only looks for its name in an include's text.
constexpr const char* kConf = "/etc/kelbo/waf/kelbo-modsec.conf";

// A host: files under root, processes under proc, commands answered from a
// table by their words joined with blanks (anything else fails as missing).
struct Fixture {
  testkit::TempDir dir{"waf-host"};
  std::map<std::string, Ran> answers;
  // The joined words of each command, in the order they were run. The cache test counts them to
  // see whether a call ran anything.
  std::vector<std::string> ran;

  // Each call builds a new Host over the same directories. The lambda holds a pointer to this
  // fixture, so the Host must not outlive it.
  Host host() {
    return {.root = dir.Path("root"), .proc = dir.Path("proc"), .run_output = [this](const Words& argv) {
              std::string key;
              // The words {"rpm", "-q"} become the key "rpm -q". A newline inside a word stays in
              // the key, so the answers must carry it too.
              for (const std::string& w : argv) key += (key.empty() ? "" : " ") + w;
              ran.push_back(key);
              auto it = answers.find(key);
              return it != answers.end() ? it->second : Ran{.error = "pokretanje: No such file or directory"};
            }};
  }
  // Writing a path again replaces its text, which the tests use to change a configuration midway.
  // The stream is a temporary, so the text is on disk when the call returns. Empty text is enough
  // where only the file's presence counts.
  void File(const std::string& path, const std::string& text = "") {
    const std::string full = dir.Path("root") + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }
  // A host that systemd runs.
  void Systemd() { std::filesystem::create_directories(dir.Path("root") + "/run/systemd/system"); }
  // A process of root's running the program its name stands for
  // (testkit::ProgramOf).
  void Process(int pid, const std::string& name) {
    // This also puts the program under root: the row with a running nginx finds /usr/sbin/nginx
    // without creating it by File.
    testkit::FakeProcess(dir.Path("proc"), pid, dir.Path("root"), testkit::ProgramOf(name));
  }
};

// Holds both marks of a staged include, the define and the ".new" path, as well as the plain path.
// A row that uses it and wants staged false therefore tests the server's kind and not the text.
const std::string kStagedApache = std::string("<IfDefine KELBO_WAF_TEST>\nIncludeOptional ") + kConf +
                                  ".new\n</IfDefine>\n<IfDefine !KELBO_WAF_TEST>\nIncludeOptional " + kConf +
                                  "\n</IfDefine>\n";

// Each row builds a host, asks for a kind and an include setting, and names the complete Server it
// expects. Members that a row leaves out must come back empty or false.
TEST(DetectServer, Layouts) {
  struct Row {
    std::string what;
    std::function<void(Fixture&)> setup;
    std::string kind;  // requested
    std::string include_setting;
    Server want;
  };
  const std::vector<Row> rows = {
      {"cPanel: staged include in conf.d, httpd and the httpd unit",
       [](Fixture& f) {
         // The include has both marks and the server turns out to be Apache, so it stays staged.
         f.File("/etc/apache2/conf.d/modsec_kelbo.conf", kStagedApache);
         f.File("/usr/sbin/httpd");
         // apachectl is present but goes unused here: httpd comes first for the test, and the unit
         // comes first for the reload.
         f.File("/usr/sbin/apachectl");
         f.File("/usr/lib/systemd/system/httpd.service");
         f.Systemd();
         f.File("/etc/apache2/logs/error_log");
         // A second log from Apache's table. It must not show up, because
         // /etc/apache2/logs/error_log stands before it in the table.
         f.File("/var/log/apache2/error.log");
       },
       "auto", "",
       {.kind = "apache",
        .test = {"/usr/sbin/httpd", "-t"},
        .reload = {"systemctl", "reload", "httpd"},
        .include = "/etc/apache2/conf.d/modsec_kelbo.conf",
        .staged = true,
        .procs = {"httpd", "apache2"},
        .error_logs = {"/etc/apache2/logs/error_log"}}},
      {"Debian: enabled link's place, apache2ctl graceful without a unit",
       [](Fixture& f) {
         f.File("/etc/apache2/conf-enabled/kelbo-modsec.conf", kStagedApache);
         // This program alone makes Apache count as installed. It gives no command, so both
         // commands come from apache2ctl.
         f.File("/usr/sbin/apache2");
         f.File("/usr/sbin/apache2ctl");
       },
       "", "",
       {.kind = "apache",
        .test = {"/usr/sbin/apache2ctl", "-t"},
        .reload = {"/usr/sbin/apache2ctl", "graceful"},
        .include = "/etc/apache2/conf-enabled/kelbo-modsec.conf",
        .staged = true,
        .procs = {"httpd", "apache2"}}},
      {"Red Hat: the define without the .new path is not staged",
       [](Fixture& f) {
         // The define stands in a comment and the path has no ".new", so the second half of the
         // staged condition fails.
         f.File("/etc/httpd/conf.d/modsec_kelbo.conf",
                std::string("# KELBO_WAF_TEST\nIncludeOptional ") + kConf + "\n");
         f.File("/usr/sbin/httpd");
         f.File("/etc/systemd/system/httpd.service");
         f.Systemd();
         f.File("/var/log/httpd/error_log");
       },
       "auto", "",
       {.kind = "apache",
        .test = {"/usr/sbin/httpd", "-t"},
        .reload = {"systemctl", "reload", "httpd"},
        .include = "/etc/httpd/conf.d/modsec_kelbo.conf",
        .procs = {"httpd", "apache2"},
        .error_logs = {"/var/log/httpd/error_log"}}},
      {"an include under /etc/nginx wins over Apache's programs and is never staged",
       [](Fixture& f) {
         // The text has both staged marks, yet staged must come back false, because DetectServer
         // clears it for all kinds but Apache.
         f.File("/etc/nginx/conf.d/kelbo-modsec.conf", kStagedApache);
         // Apache is installed here, but the include's directory has already settled the kind.
         f.File("/usr/sbin/httpd");
         f.File("/usr/sbin/nginx");
         f.File("/lib/systemd/system/nginx.service");
         f.Systemd();
       },
       "auto", "",
       {.kind = "nginx",
        .test = {"/usr/sbin/nginx", "-t"},
        .reload = {"systemctl", "reload", "nginx"},
        .include = "/etc/nginx/conf.d/kelbo-modsec.conf",
        .procs = {"nginx"}}},
      {"nginx runs beside an Apache that is only installed: the server that runs",
       [](Fixture& f) {
         // Apache counts as installed through apachectl. The branch for a running nginx is asked
         // before the one for an Apache that is only installed, so nginx wins.
         f.File("/usr/sbin/apachectl");
         f.Process(41, "nginx");
         // Apache's log exists too, but the logs are looked up by the kind that was chosen.
         f.File("/var/log/apache2/error.log");
         f.File("/var/log/nginx/error.log");
       },
       "auto", "",
       {.kind = "nginx",
        .test = {"/usr/sbin/nginx", "-t"},
        .reload = {"/usr/sbin/nginx", "-s", "reload"},
        .procs = {"nginx"},
        .error_logs = {"/var/log/nginx/error.log"}}},
      {"both run: Apache, behind which nginx is the proxy",
       [](Fixture& f) {
         // nginx has the lower process number, which must not matter: the order of the branches
         // decides, and Apache's comes before nginx's.
         f.Process(41, "nginx");
         f.Process(42, "apache2");
         f.File("/usr/sbin/apachectl");
         f.File("/var/log/apache2/error.log");
         f.File("/var/log/nginx/error.log");
       },
       "auto", "",
       {.kind = "apache",
        .test = {"/usr/sbin/apachectl", "-t"},
        .reload = {"/usr/sbin/apachectl", "graceful"},
        .procs = {"httpd", "apache2"},
        .error_logs = {"/var/log/apache2/error.log"}}},
      {"a unit file on a host that systemd does not run: the servers' own tools",
       [](Fixture& f) {
         // The kind is given, so no process is needed. The unit below would be found if systemd's
         // directory were there.
         f.File("/usr/sbin/nginx");
         f.File("/lib/systemd/system/nginx.service");
       },
       "nginx", "",
       {.kind = "nginx", .test = {"/usr/sbin/nginx", "-t"}, .reload = {"/usr/sbin/nginx", "-s", "reload"}, .procs = {"nginx"}}},
      {"Apache's unit file without systemd: apachectl graceful",
       [](Fixture& f) {
         // There is no httpd in this tree, so apachectl serves for both the test and the reload.
         f.File("/usr/sbin/apachectl");
         f.File("/lib/systemd/system/apache2.service");
         f.File("/run/systemd/system");  // a file is not systemd's directory
       },
       "apache", "",
       {.kind = "apache",
        .test = {"/usr/sbin/apachectl", "-t"},
        .reload = {"/usr/sbin/apachectl", "graceful"},
        .procs = {"httpd", "apache2"}}},
      {"LiteSpeed's unit file without systemd: lswsctrl",
       [](Fixture& f) { f.File("/usr/lib/systemd/system/lsws.service"); }, "litespeed", "",
       {.kind = "litespeed", .reload = {"/usr/local/lsws/bin/lswsctrl", "restart"}, .procs = {"litespeed", "lshttpd"}}},
      {"nginx without a unit reloads by signal",
       [](Fixture& f) { f.File("/usr/sbin/nginx"); }, "auto", "",
       {.kind = "nginx", .test = {"/usr/sbin/nginx", "-t"}, .reload = {"/usr/sbin/nginx", "-s", "reload"}, .procs = {"nginx"}}},
      {"LiteSpeed: its process and lswsctrl, Apache's test, never staged",
       [](Fixture& f) {
         // The process is half of what LiteSpeed needs; lswsctrl on the next line is the other
         // half.
         f.Process(40, "lshttpd");
         f.File("/usr/local/lsws/bin/lswsctrl");
         // LiteSpeed takes its test command from Apache's program, so this file alone fills the
         // test.
         f.File("/usr/sbin/httpd");
         // Unlike an include under /etc/nginx, one under /usr/local/lsws does not settle the kind;
         // the process does. Its staged marks are dropped because the kind is not Apache.
         f.File("/usr/local/lsws/conf/kelbo-modsec.conf", kStagedApache);
         f.File("/usr/local/lsws/logs/error.log");
       },
       "auto", "",
       {.kind = "litespeed",
        .test = {"/usr/sbin/httpd", "-t"},
        .reload = {"/usr/local/lsws/bin/lswsctrl", "restart"},
        .include = "/usr/local/lsws/conf/kelbo-modsec.conf",
        .procs = {"litespeed", "lshttpd"},
        .error_logs = {"/usr/local/lsws/logs/error.log"}}},
      {"a LiteSpeed program that others may write, with lswsctrl, is Apache",
       [](Fixture& f) {
         f.Process(40, "litespeed");
         // Mode 0757 lets others write the program, so its process no longer counts as
         // LiteSpeed's. Process has to come first, as it creates the file. A failed ASSERT leaves
         // only this lambda, and the row then goes on to its comparison.
         ASSERT_EQ(::chmod(f.dir.Path("root/usr/local/lsws/bin/litespeed").c_str(), 0757), 0);
         f.File("/usr/local/lsws/bin/lswsctrl");
         f.File("/usr/sbin/apachectl");
       },
       "auto", "",
       {.kind = "apache",
        .test = {"/usr/sbin/apachectl", "-t"},
        .reload = {"/usr/sbin/apachectl", "graceful"},
        .procs = {"httpd", "apache2"}}},
      {"LiteSpeed's process without lswsctrl is Apache",
       [](Fixture& f) {
         // With lswsctrl missing the LiteSpeed branch fails, and the choice falls through to the
         // Apache that is installed.
         f.Process(40, "litespeed");
         f.File("/usr/sbin/apachectl");
       },
       "auto", "",
       {.kind = "apache",
        .test = {"/usr/sbin/apachectl", "-t"},
        .reload = {"/usr/sbin/apachectl", "graceful"},
        .procs = {"httpd", "apache2"}}},
      {"nothing installed: the requested kind stays, no commands", [](Fixture&) {}, "auto", "", {.kind = "auto"}},
      {"an explicit kind is kept; the include setting alone is searched",
       [](Fixture& f) {
         // A default include that would match and be staged. It must be ignored, because the
         // setting replaces the list of candidates.
         f.File("/etc/apache2/conf.d/modsec_kelbo.conf", kStagedApache);
         f.File("/srv/mine.conf", std::string("IncludeOptional ") + kConf + "\n");
         // lsws is the first unit name tried for LiteSpeed. No Apache program exists in this tree,
         // so the row expects no test command.
         f.File("/usr/lib/systemd/system/lsws.service");
         f.Systemd();
       },
       "litespeed", "/srv/mine.conf",
       {.kind = "litespeed",
        .reload = {"systemctl", "reload", "lsws"},
        .include = "/srv/mine.conf",
        .procs = {"litespeed", "lshttpd"}}},
      {"an include that does not name the file does not count",
       [](Fixture& f) { f.File("/etc/apache2/conf.d/modsec_kelbo.conf", "IncludeOptional /other.conf\n"); },
       "apache", "", {.kind = "apache", .procs = {"httpd", "apache2"}}},
      {"a kind outside the table gets nothing", [](Fixture& f) { f.File("/usr/sbin/httpd"); }, "caddy", "",
       {.kind = "caddy"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new fixture for each row keeps the files and processes of one layout out of the next.
    Fixture f;
    r.setup(f);
    const Server got = DetectServer(r.kind, kConf, r.include_setting, f.host());
    // Comparing the JSON checks the encoded members at once and shows both sides when they differ.
    EXPECT_EQ(*jsonw::Encode(got), *jsonw::Encode(r.want));
    // The JSON leaves procs out, so a difference there would go unseen without this line.
    EXPECT_EQ(got.procs, r.want.procs);
  }
}

TEST(DetectServer, EmptyConfigPathTakesTheFirstReadableCandidate) {
  Fixture f;
  // The text does not name any rules file, yet it matches, because an empty string is found at
  // position 0 of any text. This path is second in the list and the nginx one fourth, so this one
  // is taken.
  f.File("/etc/httpd/conf.d/modsec_kelbo.conf", "anything\n");
  f.File("/etc/nginx/conf.d/kelbo-modsec.conf", "modsecurity on;\n");
  EXPECT_EQ(DetectServer("apache", "", "", f.host()).include, "/etc/httpd/conf.d/modsec_kelbo.conf");
}

TEST(DetectServer, JsonLeavesOutEmptyMembersAndProcs) {
  // staged is false and the remaining members are empty, so only the kind is left in the output.
  EXPECT_EQ(*jsonw::Encode(Server{.kind = "nginx", .procs = {"nginx"}}), R"({"kind":"nginx"})");
}

// On the real process table: a tenant's copy of sleep named lshttpd, with
// lswsctrl on disk, neither turns the WAF away from Apache's error log nor
// has kelbo restart LiteSpeed; LiteSpeed's own program does.
TEST(DetectServer, TenantsLiteSpeedNamedProcessIsNoLiteSpeed) {
  // Changing a file's owner and starting a process under another user id both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as the tenant";
  for (const bool roots : {false, true}) {
    SCOPED_TRACE(roots ? "LiteSpeed's program" : "the tenant's copy");
    Fixture f;
    // The process runs as another user, who must be able to pass through this directory to reach
    // the program.
    f.dir.Chmod(0755);
    // lswsctrl is there in both rounds, so the outcome depends on the process alone. This call
    // also creates the bin directory that the copy below needs.
    f.File("/usr/local/lsws/bin/lswsctrl");
    f.File("/usr/sbin/apachectl");
    // The tenant's copy lies outside the host root, while LiteSpeed's lies at its usual place
    // within it. Both files are called lshttpd.
    const std::string program = roots ? f.dir.Path("root/usr/local/lsws/bin/lshttpd") : f.dir.Path("lshttpd");
    std::filesystem::copy_file("/usr/bin/sleep", program);
    const uid_t owner = roots ? 0 : 54321;
    ASSERT_EQ(::chown(program.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(f.dir.Path("root").c_str(), 0755), 0);
    const pid_t pid = ::fork();
    // The child becomes setpriv, which in turn starts the program as user 54321. The process has
    // the same user in both rounds, so only the program's place and owner differ.
    if (pid == 0) {
      ::execlp("setpriv", "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", program.c_str(), "900",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The exe link names the program only after setpriv has started it; before that it points to
    // the test or to setpriv. Detection run too early would miss the process. EXPECT is used so
    // that a timeout still reaches the kill below.
    EXPECT_TRUE(testkit::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    }));
    Host h = f.host();
    // The kernel's own process table takes the place of the fixture's, while files are still
    // looked up under the fixture's root.
    h.proc = "/proc";
    // The process must still be alive while this reads the table, so it is killed only afterwards.
    const Server got = DetectServer("auto", kConf, "", h);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The tenant's process is passed over, and the installed apachectl then makes the kind Apache.
    EXPECT_EQ(got.kind, roots ? "litespeed" : "apache");
    const Words reload = roots ? Words{"/usr/local/lsws/bin/lswsctrl", "restart"} : Words{"/usr/sbin/apachectl", "graceful"};
    EXPECT_EQ(got.reload, reload);
  }
}

TEST(Running, ByTheProgramNeverTheName) {
  Fixture f;
  // Counts for "httpd", since the process name only has to begin with the name asked for.
  f.Process(10, "httpd-worker");
  // Holds "nginx", but not at its start, so it must not count.
  f.Process(11, "xnginx");
  f.Process(13, "lshttpd");
  // Once renamed, the entry is no longer a number and is not read as a process, which is why
  // lshttpd is not running below.
  std::filesystem::rename(f.dir.Path("proc/13"), f.dir.Path("proc/self"));  // no process directory
  std::filesystem::create_directories(f.dir.Path("proc/12"));              // ended: no exe
  // Named nginx, but a program of its own user's.
  f.Process(14, "nginx");
  // Mode 0777 lets anyone write the program. With this process left out and xnginx not matching,
  // nothing remains for "nginx".
  ASSERT_EQ(::chmod(f.dir.Path("root/usr/sbin/nginx").c_str(), 0777), 0);
  const Host h = f.host();
  EXPECT_TRUE(Running({"httpd"}, h));
  EXPECT_FALSE(Running({"nginx"}, h));
  EXPECT_FALSE(Running({"lshttpd"}, h));
  // A process directory that does not exist yields no names, and so false.
  EXPECT_FALSE(Running({"httpd"}, {.proc = f.dir.Path("none")}));
}

TEST(Conflicts, VendorsOnceEachInFileOrderAndOtherRuleSets) {
  Fixture f;
  // Four lines, two messages: comodo_apache is included twice but reported once, OWASP3 is found
  // without quotes and behind blanks, and the commented line counts for nothing. The messages
  // follow the order of the file.
  f.File("/etc/apache2/conf.d/modsec/modsec2.cpanel.conf",
         "Include \"/etc/apache2/conf.d/modsec_vendor_configs/comodo_apache/00_Init.conf\"\n"
         "  Include /etc/apache2/conf.d/modsec_vendor_configs/OWASP3/rules/a.conf\n"
         "Include \"/etc/apache2/conf.d/modsec_vendor_configs/comodo_apache/01_Global.conf\"\n"
         "# Include /etc/apache2/conf.d/modsec_vendor_configs/commented/x.conf\n");
  // The message names the directory and not this file, and it comes after the vendors' messages.
  f.File("/etc/modsecurity/crs/crs-setup.conf");
  EXPECT_EQ(Conflicts(f.host()),
            (Words{"aktivan ModSecurity vendor \"comodo_apache\": isključi ga u WHM » ModSecurity Vendors (kelbo "
                   "donosi CRS 4)",
                   "aktivan ModSecurity vendor \"OWASP3\": isključi ga u WHM » ModSecurity Vendors (kelbo donosi CRS 4)",
                   "pronađen drugi OWASP CRS (/etc/modsecurity/crs): ukloni paket sa pravilima (mod_security_crs / "
                   "modsecurity-crs) da se ne bi učitala dva puta"}));
  // A host without any files has no conflicts to report.
  Fixture none;
  EXPECT_TRUE(Conflicts(none.host()).empty());
}

TEST(ModuleLoaded, OnlyApacheTestsEndingInDashT) {
  struct Row {
    Server server;
    Ran answer;
    std::string want;
    Words probe;  // the command run; empty: none
  };
  // The answer is "da" when the listing names security2_module, "ne" when the command succeeds
  // without naming it, and empty when nothing can be told. In the third row the name is in the
  // output, but exit status 1 makes the answer empty.
  const std::vector<Row> rows = {
      {{.kind = "apache", .test = {"/usr/sbin/httpd", "-t"}}, {.out = " security2_module (shared)\n", .status = 0},
       "da", {"/usr/sbin/httpd", "-M"}},
      {{.kind = "litespeed", .test = {"/usr/sbin/apachectl", "-t"}}, {.out = " rewrite_module (shared)\n", .status = 0},
       "ne", {"/usr/sbin/apachectl", "-M"}},
      {{.kind = "apache", .test = {"/usr/sbin/httpd", "-t"}}, {.out = "security2_module", .status = 1, .error = "x"}, "",
       {"/usr/sbin/httpd", "-M"}},
      {{.kind = "apache", .test = {"/usr/local/bin/check", "-t", "-f", "x"}}, {.status = 0}, "", {}},
      {{.kind = "nginx", .test = {"/usr/sbin/nginx", "-t"}}, {.status = 0}, "", {}},
      {{.kind = "apache"}, {.status = 0}, "", {}},
  };
  for (const Row& r : rows) {
    // Starts empty in each round, so it stays empty when no command is run.
    Words probed;
    const std::string got = ModuleLoaded(
        [&](const Words& argv) {
          // Keeps the words of the probe, so the rows can check that the last word "-t" was
          // replaced by "-M".
          probed = argv;
          return r.answer;
        },
        r.server);
    EXPECT_EQ(got, r.want) << r.server.kind;
    EXPECT_EQ(probed, r.probe) << r.server.kind;
  }
}

TEST(ServerRuleEngine, LastLineOfTheLastFileWinsCaseInsensitively) {
  Fixture f;
  // With no configuration at all the value is empty, which is different from an engine set to Off.
  EXPECT_EQ(ServerRuleEngine(f.host()).value, "");
  // Of the three lines the commented one is skipped and the last one wins over the first. Its
  // value comes back without the quotes.
  f.File("/etc/apache2/conf.d/modsec2.conf", "SecRuleEngine DetectionOnly\n# SecRuleEngine Off\n  SecRuleEngine \"On\"\n");
  RuleEngine e = ServerRuleEngine(f.host());
  EXPECT_EQ(e.value, "On");
  EXPECT_EQ(e.file, "/etc/apache2/conf.d/modsec2.conf");
  // This file is read after modsec2.conf, so its value replaces On. The line of 70 * 1024 = 71680
  // characters is over the limit of 65536, so the SecRuleEngine line behind it is not reached.
  f.File("/etc/modsecurity/modsecurity.conf",
         "secruleengine off\n" + std::string(70 * 1024, 'x') + "\nSecRuleEngine On\n");
  e = ServerRuleEngine(f.host());
  // The directive is matched in any case, but the value is returned as it was written.
  EXPECT_EQ(e.value, "off");
  EXPECT_EQ(e.file, "/etc/modsecurity/modsecurity.conf") << "a line over 64 KiB ends its file";
  // Apache's main file is read first: a ModSecurity file it loads later wins.
  f.File("/etc/apache2/apache2.conf", "<IfModule security2_module>\n  SecRuleEngine DetectionOnly\n</IfModule>\n");
  EXPECT_EQ(ServerRuleEngine(f.host()).value, "off");
  // With both later files gone, only the main file still sets the engine, and its value comes
  // through.
  std::filesystem::remove(f.dir.Path("root/etc/modsecurity/modsecurity.conf"));
  std::filesystem::remove(f.dir.Path("root/etc/apache2/conf.d/modsec2.conf"));
  e = ServerRuleEngine(f.host(), "apache");
  EXPECT_EQ(e.value, "DetectionOnly");
  EXPECT_EQ(e.file, "/etc/apache2/apache2.conf");
}

// nginx reads only what its configuration names: Apache's and Debian's
// ModSecurity files are not nginx's, the generated file is not the server's.
TEST(ServerRuleEngine, WhatNginxLoads) {
  Fixture f;
  // nginx's configuration does not name this file, so its DetectionOnly must not appear in the
  // result.
  f.File("/etc/modsecurity/modsecurity.conf", "SecRuleEngine DetectionOnly\n");
  f.File("/etc/nginx/nginx.conf", "http {\n  include /etc/nginx/conf.d/*.conf;\n}\n");
  f.File("/etc/nginx/conf.d/kelbo-modsec.conf", "modsecurity on;\nmodsecurity_rules_file /k/kelbo.conf;\n");
  // nginx does load this one, but it is passed below as the generated file, and its On must not be
  // taken for the server's own setting.
  f.File("/k/kelbo.conf", "SecRuleEngine On\n");
  EXPECT_EQ(ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf").value, "") << "only files nginx loads";

  // The rules now stand in nginx.conf itself. The generated file is included after them and says
  // On, so Off as the result also shows that it was left out.
  f.File("/etc/nginx/nginx.conf",
         "http {\n  modsecurity on;\n  modsecurity_rules 'SecRuleEngine Off';\n"
         "  include /etc/nginx/conf.d/*.conf;\n}\n");
  RuleEngine e = ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf");
  EXPECT_EQ(e.value, "Off");
  EXPECT_EQ(e.file, "/etc/nginx/nginx.conf");

  // A rules file and what it includes, in order; the generated file never.
  f.File("/etc/nginx/conf.d/modsec.conf", "modsecurity_rules_file /etc/nginx/modsec/main.conf;\n"
                                          "modsecurity_rules_file /k/kelbo.conf;\n");
  // The Include comes after On, so what last.conf sets is read later and wins. The reported file
  // is the one that holds the winning line, not the one that includes it.
  f.File("/etc/nginx/modsec/main.conf", "SecRuleEngine On\nInclude /etc/nginx/modsec/last.conf\n");
  f.File("/etc/nginx/modsec/last.conf", "SecRuleEngine DetectionOnly\n");
  e = ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf");
  EXPECT_EQ(e.value, "DetectionOnly");
  EXPECT_EQ(e.file, "/etc/nginx/modsec/last.conf");
  // Changes only the generated file. The same answer as before shows that its content plays no
  // part.
  f.File("/k/kelbo.conf", "SecRuleEngine Off\n");
  EXPECT_EQ(ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf").value, "DetectionOnly");
}

// Debian's layout: the rules file includes its neighbour by a relative
// name, in lower case, as the engine reads it; the neighbour sets the
// engine. The daemon's working directory has nothing to do with it.
TEST(ServerRuleEngine, NginxTheDebianWay) {
  Fixture f;
  f.File("/etc/nginx/nginx.conf", "http {\n  modsecurity on;\n"
                                  "  modsecurity_rules_file /etc/nginx/modsecurity_includes.conf;\n}\n");
  // The name has no directory, so it is looked up beside the file that includes it, in /etc/nginx.
  // The commented line must not be followed.
  f.File("/etc/nginx/modsecurity_includes.conf",
         "include modsecurity.conf\n#include /usr/share/modsecurity-crs/owasp-crs.load\n");
  f.File("/etc/nginx/modsecurity.conf", "SecRuleEngine DetectionOnly\n");
  RuleEngine e = ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf");
  EXPECT_EQ(e.value, "DetectionOnly");
  EXPECT_EQ(e.file, "/etc/nginx/modsecurity.conf");
  // A relative name with its own directories, and a way up, from the same place.
  f.File("/etc/nginx/modsecurity_includes.conf", "Include ./modsec/../modsec/main.conf\n");
  // "./modsec/../modsec/main.conf", taken from /etc/nginx, leads to this file.
  f.File("/etc/nginx/modsec/main.conf", "SecRuleEngine Off\n");
  e = ServerRuleEngine(f.host(), "nginx", "/k/kelbo.conf");
  EXPECT_EQ(e.value, "Off");
  // The path is reported with its "." and ".." resolved.
  EXPECT_EQ(e.file, "/etc/nginx/modsec/main.conf");
}

TEST(ServerRuleEngine, WhetherTheRulesAct) {
  struct Row {
    const char* server;
    const char* engine;
    bool acts;
  };
  // An empty server value does not hold the rules back, and Off stops them even for "detect".
  // DetectionOnly stops "block" but leaves "detect" working, and the server's value is compared
  // without regard to case.
  for (const Row& r : std::vector<Row>{{"", "block", true},
                                       {"On", "block", true},
                                       {"Off", "detect", false},
                                       {"off", "block", false},
                                       {"DetectionOnly", "block", false},
                                       {"detectiononly", "block", false},
                                       {"DetectionOnly", "detect", true}}) {
    EXPECT_EQ(EngineActs(r.server, r.engine), r.acts) << r.server << " " << r.engine;
  }
}

TEST(Imunify, PackageAnswersAndSignsOnDisk) {
  // The newline belongs to the format argument and the blank after it separates the package name.
  // The key has to match the joined words exactly, or the fixture answers that the command is
  // missing.
  const std::string kRpmQ = "/usr/bin/rpm -q --qf %{NAME}\n ";
  const std::string kDpkgQ = "/usr/bin/dpkg-query -W -f=${Status} ";
  struct Row {
    std::string what;
    std::vector<std::string> files;
    std::map<std::string, Ran> answers;
    ImunifyFlags want;
  };
  // Exit 1 is a certain no and ends the search, even with a webshield sign on disk. Any other
  // failure is no answer: rpm with status 2 passes the question on to dpkg-query. The signs on
  // disk count only when neither gave a certain answer, and an Imunify360 sign then outranks that
  // of the antivirus.
  const std::vector<Row> rows = {
      {"rpm names the package",
       {"/usr/bin/rpm"},
       {{kRpmQ + "imunify360-firewall", {.out = "imunify360-firewall\n", .status = 0}}},
       {.imunify360 = true}},
      {"rpm: not installed, exit 1, is certain: webshield is not looked at",
       {"/usr/bin/rpm", "/etc/imunify360-webshield"},
       {{kRpmQ + "imunify360-firewall",
         {.out = "package imunify360-firewall is not installed\n", .status = 1, .error = "izlazni status 1"}}},
       {}},
      {"rpm fails otherwise, dpkg-query exit 1 is certain",
       {"/usr/bin/rpm", "/usr/bin/dpkg-query", "/etc/imunify360-webshield"},
       {{kRpmQ + "imunify360-firewall", {.status = 2, .error = "izlazni status 2"}},
        {kDpkgQ + "imunify360-firewall", {.status = 1, .error = "izlazni status 1"}}},
       {}},
      {"dpkg-query says ok installed",
       {"/usr/bin/dpkg-query"},
       {{kDpkgQ + "imunify360-firewall", {.out = "install ok installed", .status = 0}}},
       {.imunify360 = true}},
      {"dpkg-query failing otherwise keeps rpm's uncertainty: the signs decide",
       {"/usr/bin/dpkg-query", "/etc/imunify360-webshield"},
       {{kDpkgQ + "imunify360-firewall", {.status = 2, .error = "izlazni status 2"}}},
       {.imunify360 = true}},
      {"no package managers: agent and antivirus give only ImunifyAV",
       {"/usr/bin/imunify360-agent", "/usr/bin/imunify-antivirus"},
       {},
       {.av = true}},
      {"no package managers: the agent alone is Imunify360", {"/usr/bin/imunify360-agent"}, {}, {.imunify360 = true}},
      {"webshield unit, antivirus unit: Imunify360 only",
       {"/etc/systemd/system/imunify360-webshield.service", "/lib/systemd/system/imunify-antivirus.service"},
       {},
       {.imunify360 = true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    // Empty files will do, as only their presence is tested, for the package managers as well as
    // for the signs.
    for (const std::string& p : r.files) f.File(p);
    // A command without an entry here fails as missing, which the probe must treat as uncertain
    // and not as a no.
    f.answers = r.answers;
    const ImunifyFlags got = detectImunify(f.host());
    EXPECT_EQ(got.imunify360, r.want.imunify360);
    EXPECT_EQ(got.av, r.want.av);
  }
}

TEST(Imunify, RealDpkgQueryAnswersNotInstalled) {
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg-query on this host";
  Fixture f;
  // The package manager is looked for under the fixture's root, so it needs a file there although
  // the host's own program is run.
  f.File("/usr/bin/dpkg-query");
  Host h = f.host();
  h.run_output = nullptr;  // the real runner: the host's own dpkg-query
  const Installed got = installed(h, "kelbo-no-such-package");
  // The two flags together tell a certain no from a question that could not be answered, where
  // known would be false.
  EXPECT_FALSE(got.yes);
  EXPECT_TRUE(got.known);
}

TEST(Imunify, CachedForTenMinutes) {
  Fixture f;
  f.File("/usr/bin/rpm");
  f.answers = {{"/usr/bin/rpm -q --qf %{NAME}\n imunify360-firewall", {.out = "imunify360-firewall\n", .status = 0}}};
  ImunifyCache cache;
  // The time is passed in, so ten minutes go by without waiting.
  const timex::Time t0 = timex::Time::FromUnix(1'800'000'000);
  EXPECT_TRUE(cache.Get(f.host(), t0).imunify360);
  const size_t runs = f.ran.size();
  // Without at least one command here, the comparison of counts below would hold even if nothing
  // were cached.
  ASSERT_GT(runs, 0u);
  // From here on a new probe would find nothing, so a true can only come from the cache.
  f.answers.clear();
  // 599 seconds after the first call, the last second in which the stored answer still counts.
  EXPECT_TRUE(cache.Get(f.host(), t0.Add(9min + 59s)).imunify360);
  EXPECT_EQ(f.ran.size(), runs) << "a second call within 10 minutes runs no command";
  // At exactly 600 seconds the answer has expired: the probe runs again and no longer finds the
  // package.
  EXPECT_FALSE(cache.Get(f.host(), t0.Add(10min)).imunify360);
  EXPECT_GT(f.ran.size(), runs);
}

TEST(WAFServer, ConfiguredCommandsReplaceTheDetected) {
  Fixture f;
  f.File("/usr/sbin/nginx");
  config::Config cfg;
  cfg.waf.server = "nginx";
  // Only the test command is configured. The reload must stay the detected one, which shows that
  // each setting is replaced by itself.
  cfg.waf.test_command = {"/opt/check"};
  // The fixture has no such file: configured logs are taken without being looked for.
  cfg.waf.error_logs = {"/var/log/mine.log"};
  const Server s = WAFServer(cfg, f.host());
  EXPECT_EQ(s.test, Words{"/opt/check"});
  // The fixture has no systemd directory, so the reload goes through nginx itself.
  EXPECT_EQ(s.reload, (Words{"/usr/sbin/nginx", "-s", "reload"}));
  EXPECT_EQ(s.error_logs, Words{"/var/log/mine.log"});
}

// A site with a log of its own (an Apache virtual host's ErrorLog, an nginx
// server block's error_log) gets its requests' ModSecurity lines there.
TEST(SiteErrorLogs, WhatTheServersConfigurationNames) {
  struct Row {
    std::string what;
    std::string kind;
    std::function<void(Fixture&)> setup;
    Words want;
  };
  // No row creates the logs themselves: the function lists what the configuration names, and
  // whether a log exists is left to WAFServer.
  const std::vector<Row> rows = {
      {"nginx: main, http, included server blocks and a location; syslog, stderr and relative paths left out",
       "nginx",
       [](Fixture& f) {
         // The same log is named at the top and again with a level inside http, but is wanted
         // once. The second include is relative and is resolved from /etc/nginx.
         f.File("/etc/nginx/nginx.conf",
                "error_log /var/log/nginx/error.log;\nhttp {\n  error_log /var/log/nginx/error.log info;\n"
                "  include /etc/nginx/conf.d/*.conf;\n  include sites-enabled/*;\n}\n");
         // Adds nothing to the list: one line is a comment and the other names stderr, which is
         // not a file.
         f.File("/etc/nginx/conf.d/a.conf", "# error_log /var/log/commented.log;\nerror_log stderr;\n");
         // The quoted path in the nested location counts as well as the server block's own, while
         // the syslog target is dropped.
         f.File("/etc/nginx/sites-enabled/shop",
                "server {\n  server_name shop.test;\n  error_log /var/log/nginx/shop.err warn;\n"
                "  location /api { error_log \"/var/log/nginx/api.err\"; }\n"
                "  error_log syslog:server=unix:/dev/log;\n}\n");
         // blog sorts before shop, so its log comes first although this file is written later. The
         // relative path in the second block is left out.
         f.File("/etc/nginx/sites-enabled/blog",
                "server { listen 80; error_log /var/log/blog.err; }\nserver { error_log logs/relative.err; }\n");
       },
       // The included files in the glob's order.
       {"/var/log/nginx/error.log", "/var/log/blog.err", "/var/log/nginx/shop.err", "/var/log/nginx/api.err"}},
      {"Debian's Apache: envvars, a virtual host's log, a piped one", "apache",
       [](Fixture& f) {
         // SUFFIX is not set anywhere and becomes nothing, so the variable's value is
         // /var/log/apache2.
         f.File("/etc/apache2/envvars", "export APACHE_LOG_DIR=/var/log/apache2$SUFFIX\n");
         // Relative includes start from /etc/apache2. The last one names a directory, whose files
         // are read as well.
         f.File("/etc/apache2/apache2.conf",
                "ErrorLog ${APACHE_LOG_DIR}/error.log\nIncludeOptional sites-enabled/*.conf\nInclude conf.d/\n");
         // Only the first of the three logs is kept: the second is a pipe to a program, and the
         // third uses a variable without a value.
         f.File("/etc/apache2/sites-enabled/shop.conf",
                "<VirtualHost *:80>\n  ServerName shop.test\n  ErrorLog ${APACHE_LOG_DIR}/shop-error.log\n"
                "</VirtualHost>\n<VirtualHost *:81>\n  ErrorLog \"|/usr/bin/rotatelogs /x 86400\"\n"
                "  errorlog ${UNKNOWN}/x.log\n</VirtualHost>\n");
         // A log in a user's home is still listed here; who may write it is tested later, in
         // WAFServer.
         f.File("/etc/apache2/conf.d/blog.conf", "<VirtualHost *:80>\n  ErrorLog /home/blog/logs/error.log\n"
                                                 "</VirtualHost>\n");
       },
       {"/var/log/apache2/error.log", "/var/log/apache2/shop-error.log", "/home/blog/logs/error.log"}},
      {"Red Hat's: relative to ServerRoot; a file that includes itself ends", "apache",
       [](Fixture& f) {
         // Unlike nginx's relative paths, Apache's are kept: logs/error_log becomes
         // /etc/httpd/logs/error_log.
         f.File("/etc/httpd/conf/httpd.conf", "ErrorLog logs/error_log\nInclude conf.d/*.conf\n");
         // The file matches the glob and then includes itself. Reading must come to an end and its
         // log be listed once.
         f.File("/etc/httpd/conf.d/self.conf", "Include conf.d/self.conf\nErrorLog logs/self_log\n");
       },
       {"/etc/httpd/logs/error_log", "/etc/httpd/logs/self_log"}},
      {"no configuration", "apache", [](Fixture&) {}, {}},
      {"another kind", "caddy", [](Fixture& f) { f.File("/etc/apache2/apache2.conf", "ErrorLog /x\n"); }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    r.setup(f);
    EXPECT_EQ(SiteErrorLogs(r.kind, f.host()), r.want);
  }
}

// Without waf.error_logs the sites' logs that exist follow the server's,
// those root alone may write: a tenant's own log, or one others may write,
// is left out.
TEST(WAFServer, FollowsTheSitesOwnLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the logs and give one away";
  Fixture f;
  // No process is running, so "auto" settles on nginx because it is the only server installed.
  f.File("/usr/sbin/nginx");
  // The detected log comes first in the result, before those that the server blocks name.
  f.File("/var/log/nginx/error.log");
  f.File("/var/log/nginx/shop.err");
  f.File("/var/log/nginx/tenant.err");
  f.File("/var/log/nginx/open.err");
  // Root no longer owns this log, so a tenant could write lines of his own into it.
  ASSERT_EQ(::chown((f.host().root + "/var/log/nginx/tenant.err").c_str(), 54321, 54321), 0);
  // Root still owns this one, but mode 0666 lets anyone write it, so ownership alone is not
  // enough.
  ASSERT_EQ(::chmod((f.host().root + "/var/log/nginx/open.err").c_str(), 0666), 0);
  // Names four logs, of which only shop.err passes: tenant.err has another owner, open.err can be
  // written by others, and gone.err does not exist.
  f.File("/etc/nginx/nginx.conf", "http {\n  server { error_log /var/log/nginx/shop.err; }\n"
                                  "  server { error_log /var/log/nginx/tenant.err; }\n"
                                  "  server { error_log /var/log/nginx/open.err; }\n"
                                  "  server { error_log /var/log/nginx/gone.err; }\n}\n");
  config::Config cfg;
  cfg.waf.server = "auto";
  EXPECT_EQ(WAFServer(cfg, f.host()).error_logs, (Words{"/var/log/nginx/error.log", "/var/log/nginx/shop.err"}));
  // Once logs are configured, the detected log and the sites' logs are both left out, even those
  // that passed above.
  cfg.waf.error_logs = {"/var/log/mine.log"};
  EXPECT_EQ(WAFServer(cfg, f.host()).error_logs, Words{"/var/log/mine.log"});
}

}  // namespace
}  // namespace kelbo::waf
