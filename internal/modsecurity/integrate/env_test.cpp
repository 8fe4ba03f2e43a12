/*
 * Runs System's detection and probing against a made-up host, so nothing depends on the machine
 * the tests run on. A test fills a Fixture with files, process entries and canned command answers,
 * takes a System from it, and compares the Env or the answer it gets back. The System's root,
 * process table and command runner all lead into that Fixture, so the list of commands it ran also
 * shows what was probed and how often. Most checks are tables of rows, with a new Fixture for each
 * row. The test of Environment is the exception: its steps share one Fixture, one cache and one
 * clock, and hold only in the order given.
 */
#include "integrate/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "jsonw/encode.h"
#include "testkit/testkit.h"

namespace kelbo::integrate {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// A host of the test's own: files under root, processes under proc and a
// runner that records its commands and answers from a table.
struct Fixture {
  testkit::TempDir dir{"integrate"};
  // Keyed by the argument list joined with blanks, such as "/usr/sbin/nginx -T"; the key must
  // match the whole command exactly.
  std::map<std::string, waf::Ran> answers;
  // Commands in the order they were asked for, including those without an answer, so its size is
  // the number of attempts.
  std::vector<std::string> ran;
  // The pid for the next process entry. Process() uses one up on each call, so two processes of a
  // fixture never share a directory under proc.
  int pid = 100;

  // The runner holds a pointer to this Fixture, so the System must not outlive it, and a later
  // change to answers is seen by a System made earlier. Each call builds a new System: a test that
  // sets its commands has to keep it in a variable.
  System sys() {
    return {.root = dir.Path("root"),
            .run =
                [this](const Words& argv) {
                  const std::string key = strs(argv);
                  // Recorded before the lookup, so that a command without an answer is counted as
                  // well.
                  ran.push_back(key);
                  auto it = answers.find(key);
                  // A command missing from the table comes back with an error set, as a program
                  // that cannot be started would.
                  return it != answers.end() ? it->second : waf::Ran{.error = "pokretanje " + argv[0] + ": nema ga"};
                },
            .proc_root = dir.Path("proc")};
  }
  // The words of w with one blank between them: {"nginx", "-t"} gives "nginx -t", an empty list
  // gives "".
  static std::string strs(const Words& w) {
    std::string out;
    for (const std::string& s : w) out += (out.empty() ? "" : " ") + s;
    return out;
  }
  void File(const std::string& path, const std::string& text = "") {
    const std::string full = dir.Path("root") + path;
    // A stream does not create directories, so the parents have to exist first; path is appended
    // to root as it is and must begin with "/".
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }
  void Dir(const std::string& path) { std::filesystem::create_directories(dir.Path("root") + path); }
  // A process of root's running the program its name stands for
  // (testkit::ProgramOf); firewalld as the script it is.
  void Process(const std::string& name) {
    const std::string root = dir.Path("root"), table = dir.Path("proc");
    if (name != "firewalld") {
      testkit::FakeProcess(table, pid++, root, testkit::ProgramOf(name));
      return;
    }
    // pid is raised only on the next line, after the directory name is built from it, so this
    // entry and the two files written below belong to the same process.
    testkit::FakeProcess(table, pid, root, "/usr/bin/python3");
    const std::string d = table + "/" + std::to_string(pid++);
    // The four numbers are the real, effective, saved and file-system user ids; zeros make it a
    // process of root's.
    std::ofstream(d + "/status") << "Name:\tfirewalld\nUid:\t0\t0\t0\t0\n";
    // The length is given because the literal holds a NUL: "/usr/bin/python3" is 16 characters and
    // the 17th is the NUL that separates arguments in cmdline. Without the length the string would
    // end before it and the two arguments would run together.
    std::ofstream(d + "/cmdline") << std::string("/usr/bin/python3\0", 17) << root << "/usr/sbin/firewalld" << '\0';
    // Keeps a script that the test has put there itself.
    if (!Exists("/usr/sbin/firewalld")) File("/usr/sbin/firewalld", "#!/usr/bin/python3\n");
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(dir.Path("root") + path); }
};

// The expected lists name apache first whichever server was started first. With nginx in front of
// Apache, nginx is the input and Apache the WAF server; LiteSpeed next to Apache takes both roles.
// "xhttpd" shows that a name merely ending in "httpd" is no web server.
TEST(DetectQuick, WebServersInputAndWafServer) {
  struct Row {
    Words comms;
    Words running;
    std::string input, waf_server;
    bool proxy, manual;
  };
  const std::vector<Row> rows = {
      {{"nginx", "httpd"}, {"apache", "nginx"}, "nginx", "apache", true, true},
      {{"lshttpd", "apache2"}, {"apache", "litespeed"}, "litespeed", "litespeed", false, false},
      {{"openlitespeed"}, {"litespeed"}, "litespeed", "litespeed", false, false},
      {{"nginx", "sshd"}, {"nginx"}, "nginx", "nginx", false, true},
      {{"httpd-worker"}, {"apache"}, "apache", "apache", false, false},
      {{"sshd", "xhttpd"}, {}, "", "", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Fixture::strs(r.comms));
    Fixture f;
    for (const std::string& c : r.comms) f.Process(c);
    const Env env = f.sys().DetectQuick();
    EXPECT_EQ(env.running, r.running);
    EXPECT_EQ(env.input, r.input);
    EXPECT_EQ(env.waf_server, r.waf_server);
    EXPECT_EQ(env.nginx_proxy, r.proxy);
    EXPECT_EQ(env.nginx_manual, r.manual);
  }
  Fixture ea;
  ea.Process("nginx");
  // The directory alone is enough, without a file in it, to turn nginx_manual off.
  ea.Dir("/etc/nginx/conf.d/server-includes");
  EXPECT_FALSE(ea.sys().DetectQuick().nginx_manual) << "ea-nginx includes the server part itself";
}

// The cPanel version is the first line without its trailing blanks, the Plesk one ends at the
// first blank. In the last row the first line has 70 * 1024 = 71680 bytes, more than the 65536
// allowed, so the PRETTY_NAME after it is never reached and os stays empty.
TEST(DetectQuick, PanelsAndOperatingSystem) {
  struct Row {
    std::string what;
    std::function<void(Fixture&)> setup;
    std::string panel, id, os;
  };
  const std::vector<Row> rows = {
      {"cPanel version with trailing blanks, quoted os-release",
       [](Fixture& f) {
         f.File("/usr/local/cpanel/version", "11.118.0.5   \nsecond\n");
         f.File("/etc/os-release", "NAME=\"AlmaLinux\"\nPRETTY_NAME=\"AlmaLinux 9.3 (Shamrock Pampas Cat)\"\n");
       },
       "cPanel 11.118.0.5", "cpanel", "AlmaLinux 9.3 (Shamrock Pampas Cat)"},
      {"an empty cPanel version file, unquoted os-release",
       [](Fixture& f) {
         // With no version to add, the panel's name must come out without a blank at its end.
         f.File("/usr/local/cpanel/version");
         f.File("/etc/os-release", "PRETTY_NAME=Debian GNU/Linux 12\n");
       },
       "cPanel", "cpanel", "Debian GNU/Linux 12"},
      {"Plesk: the version up to its first blank",
       [](Fixture& f) {
         f.File("/usr/local/psa/version", "18.0.57 Ubuntu 22.04 1800231120.12\n");
         // Leaves traces of two panels on one host; Plesk is the one reported.
         f.File("/usr/local/directadmin/directadmin");
       },
       "Plesk 18.0.57", "plesk", ""},
      {"DirectAdmin", [](Fixture& f) { f.File("/usr/local/directadmin/directadmin"); }, "DirectAdmin", "directadmin", ""},
      {"ISPmanager", [](Fixture& f) { f.Dir("/usr/local/mgr5"); }, "ISPmanager", "ispmanager", ""},
      {"no panel; an os-release line over 64 KiB stops the reading",
       [](Fixture& f) { f.File("/etc/os-release", std::string(70 * 1024, 'x') + "\nPRETTY_NAME=Late\n"); }, "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    r.setup(f);
    const Env env = f.sys().DetectQuick();
    EXPECT_EQ(env.panel, r.panel);
    EXPECT_EQ(env.panel_id, r.id);
    EXPECT_EQ(env.os, r.os);
  }
}

// The feed and the WAF include are separate files with separate answers: a host can have either
// one without the other. csf and domlogs come from the file tree, firewalld from the process
// table.
TEST(DetectQuick, FeedsIncludesAndOtherGuards) {
  struct Row {
    std::string what;
    std::function<void(Fixture&)> setup;
    Words connected;
    bool waf_included, csf, domlogs, firewalld;
  };
  const std::vector<Row> rows = {
      {"cPanel: conf.d feed, WAF include, CSF, domlogs",
       [](Fixture& f) {
         f.File("/etc/apache2/conf.d/kelbo.conf");
         f.File("/etc/apache2/conf.d/modsec_kelbo.conf");
         f.File("/etc/csf/csf.conf");
         f.Dir("/usr/local/apache/domlogs");
         f.Process("firewalld");
       },
       {"apache"}, true, true, true, true},
      {"Debian: conf-available alone counts for neither",
       [](Fixture& f) {
         // Debian's Apache loads only what conf-enabled holds; conf-available is a store of files
         // that may be switched on.
         f.File("/etc/apache2/conf-available/kelbo.conf");
         f.File("/etc/apache2/conf-available/kelbo-modsec.conf");
       },
       {}, false, false, false, false},
      {"Debian: the enabled links count",
       [](Fixture& f) {
         // Plain files stand in for the links here, since only their presence under conf-enabled
         // matters.
         f.File("/etc/apache2/conf-enabled/kelbo.conf");
         f.File("/etc/apache2/conf-enabled/kelbo-modsec.conf");
       },
       {"apache"}, true, false, false, false},
      {"ea-nginx with its server-includes part, Red Hat feed",
       [](Fixture& f) {
         f.File("/etc/httpd/conf.d/kelbo.conf");
         f.File("/etc/nginx/conf.d/kelbo.conf");
         f.File("/etc/nginx/conf.d/server-includes/kelbo.conf");
         // The only WAF include in this row is nginx's, so one server's file is enough to set
         // waf_included.
         f.File("/etc/nginx/conf.d/kelbo-modsec.conf");
       },
       {"apache", "nginx"}, true, false, false, false},
      {"hand-included nginx part that still logs",
       [](Fixture& f) {
         // This row and the next both have the http part; they differ only in the text of the
         // server part, and that text decides whether nginx counts as connected.
         f.File("/etc/nginx/conf.d/kelbo.conf");
         f.File("/etc/nginx/kelbo-server.conf", "access_log syslog:server=unix:/run/kelbo/nginx.sock kelbo;\n");
       },
       {"nginx"}, false, false, false, false},
      {"hand-included nginx part emptied to its marker line",
       [](Fixture& f) {
         f.File("/etc/nginx/conf.d/kelbo.conf");
         f.File("/etc/nginx/kelbo-server.conf",
                "# kelbo je isključen; ovaj fajl ostaje jer ga server blokovi uključuju.\n");
       },
       {}, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    r.setup(f);
    const Env env = f.sys().DetectQuick();
    EXPECT_EQ(env.connected, r.connected);
    EXPECT_EQ(env.waf_included, r.waf_included);
    EXPECT_EQ(env.csf, r.csf);
    EXPECT_EQ(env.domlogs, r.domlogs);
    EXPECT_EQ(env.firewalld, r.firewalld);
    EXPECT_FALSE(env.imunify) << "a test root never asks the real host";
    EXPECT_TRUE(f.ran.empty()) << "the quick detection runs no command";
  }
}

// No server running and no feed installed: both lists are null, not [].
TEST(EnvJson, EmptyRunningAndConnectedAreNull) {
  struct Row {
    std::vector<std::string> running, connected;
    std::string want_running, want_connected;
  };
  const Row rows[] = {
      {{}, {}, "\"running\":null", "\"connected\":null"},
      {{"apache", "nginx"}, {"apache"}, "\"running\":[\"apache\",\"nginx\"]", "\"connected\":[\"apache\"]"},
  };
  for (const Row& row : rows) {
    Env env;
    env.running = row.running;
    env.connected = row.connected;
    const Result<std::string> json = jsonw::Encode(env);
    // Asserted, not just expected, because the lines below dereference json.
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(row.want_running), std::string::npos) << *json;
    EXPECT_NE(json->find(row.want_connected), std::string::npos) << *json;
  }
}

// The third text handed to Finish is the answer about the module: "da" loaded, "ne" not loaded, ""
// unknown. Only "ne" yields a blocker about it, worded for the way the module is installed on that
// host. The cPanel and Red Hat rows have the same directory, so the panel is considered before the
// layout.
TEST(Finish, BlockersByServerAndLayout) {
  struct Row {
    std::string what;
    std::function<void(Fixture&)> setup;
    std::string waf_server, panel_id, modsec;
    Words blockers;
  };
  const std::vector<Row> rows = {
      {"no server", [](Fixture&) {}, "", "", "", {"nijedan web server ne radi"}},
      {"nginx without the module", [](Fixture&) {}, "nginx", "", "ne",
       {"nginx nema ModSecurity v3 modul (na cPanel-u: ea-modsec30-connector-nginx, eksperimentalno)"}},
      {"cPanel", [](Fixture& f) { f.Dir("/etc/httpd/conf.d"); }, "apache", "cpanel", "ne",
       {"ModSecurity modul nije učitan: WHM » EasyApache 4 » mod_security2 (ili dnf install ea-apache24-mod_security2)"}},
      {"Red Hat", [](Fixture& f) { f.Dir("/etc/httpd/conf.d"); }, "litespeed", "", "ne",
       {"ModSecurity modul nije učitan: dnf install mod_security && systemctl reload httpd"}},
      {"Debian", [](Fixture&) {}, "apache", "", "ne",
       {"ModSecurity modul nije učitan: apt-get install libapache2-mod-security2 && a2enmod security2 && systemctl "
        "reload apache2"}},
      {"module loaded", [](Fixture&) {}, "apache", "", "da", {}},
      {"cannot tell: no blocker about the module", [](Fixture&) {}, "nginx", "", "", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Fixture f;
    r.setup(f);
    Env env{.panel_id = r.panel_id, .waf_server = r.waf_server};
    f.sys().Finish(env, r.modsec);
    EXPECT_EQ(env.modsec, r.modsec);
    EXPECT_EQ(env.waf_blockers, r.blockers);
  }
}

TEST(ModSecLoaded, NginxDumpAndApacheModules) {
  Fixture f;
  // Makes /usr/sbin/httpd the Apache program that is found; nginx is asked at its fixed path
  // although the tree has no such file.
  f.File("/usr/sbin/httpd");
  f.answers = {{"/usr/sbin/nginx -T", {.out = "load_module modules/ngx_http_modsecurity_module.so;\n", .status = 0}},
               {"/usr/sbin/httpd -M", {.out = " security2_module (shared)\n", .status = 0}},
               {"/opt/apachectl -M", {.out = " core_module (static)\n", .status = 0}}};
  System sys = f.sys();
  EXPECT_EQ(sys.ModSecLoaded("nginx"), "da");
  EXPECT_EQ(sys.ModSecLoaded("apache"), "da");
  EXPECT_EQ(sys.ModSecLoaded(""), "");
  // Only the program is taken from the test command: {"/opt/apachectl", "-t"} is probed as
  // "/opt/apachectl -M", whose answer lists no security2_module.
  sys.commands["apache"] = {.test = {"/opt/apachectl", "-t"}};
  EXPECT_EQ(sys.ModSecLoaded("apache"), "ne") << "the configured test command is probed";
  // Reaches sys too, because its runner looks into this same table; from here on each command
  // fails.
  f.answers.clear();
  EXPECT_EQ(sys.ModSecLoaded("nginx"), "") << "a failing nginx -T cannot tell";
}

TEST(SystemFor, ConfiguredCommandsOnlyForAnExplicitServerWithATest) {
  config::Config cfg;
  cfg.waf.server = "apache";
  cfg.waf.test_command = {"/opt/t", "-t"};
  cfg.waf.reload_command = {"/opt/r"};
  System sys = SystemFor(cfg);
  const Commands apache = sys.CommandsFor("apache");
  EXPECT_EQ(apache.test, (Words{"/opt/t", "-t"}));
  EXPECT_EQ(apache.reload, Words{"/opt/r"});
  EXPECT_TRUE(apache.procs.empty());
  EXPECT_EQ(sys.CommandsFor("nginx").procs, Words{"nginx"}) << "other kinds keep the detected commands";
  // Both commands are still set; naming no particular server is what leaves them out.
  cfg.waf.server = "auto";
  EXPECT_TRUE(SystemFor(cfg).commands.empty());
  cfg.waf.server = "apache";
  // The reload command remains, but without a test command it is not taken over.
  cfg.waf.test_command.clear();
  EXPECT_TRUE(SystemFor(cfg).commands.empty());
}

// A probe runs exactly one command and the quick detection none, so the number of recorded
// commands equals the number of probes.
TEST(Environment, ProbesWhenStaleForcedForgottenOrForAnotherServer) {
  Fixture f;
  f.Process("nginx");
  f.File("/usr/sbin/httpd");
  // An empty dump with status 0 is a real answer, "ne"; it must not be taken for a probe that
  // failed.
  f.answers = {{"/usr/sbin/nginx -T", {.out = "", .status = 0}},
               {"/usr/sbin/httpd -M", {.out = "security2_module", .status = 0}}};
  const System sys = f.sys();
  // The cache belongs to the caller: cached holds the last answer and at the time of its probe. A
  // default at means that nothing has been probed yet.
  Env cached;
  timex::Time at;
  timex::Time now = timex::Time::FromUnix(1'700'000'000);
  struct Step {
    std::string what;
    std::function<void()> before;
    bool force;
    // The total since the first step, not the probes of this step alone.
    size_t probes;
    std::string modsec;
  };
  // Probes fall at 0 s, at 30 s when forced and at 30 s again when forgotten. 600 s later, at 630
  // s, the answer is still kept, and at 631 s it is stale. Starting httpd moves the WAF server
  // from nginx to Apache, so httpd -M is asked and modsec turns to "da". Going back an hour puts
  // now before the last probe, which forces another.
  const std::vector<Step> steps = {
      {"first call", [] {}, false, 1, "ne"},
      {"30 s later: the cached answer", [&] { now = now.Add(30s); }, false, 1, "ne"},
      {"forced", [] {}, true, 2, "ne"},
      {"forgotten", [&] { at = timex::Time(); }, false, 3, "ne"},
      {"600 s after the probe: still kept", [&] { now = now.Add(600s); }, false, 3, "ne"},
      {"601 s after the probe", [&] { now = now.Add(1s); }, false, 4, "ne"},
      {"Apache starts: the WAF server changes", [&] { f.Process("httpd"); }, false, 5, "da"},
      {"the same server again: kept", [] {}, false, 5, "da"},
      {"the clock set back", [&] { now = now.Add(-1h); }, false, 6, "da"},
  };
  for (const Step& s : steps) {
    // Changes the host, the clock or the cache before the call; the lambdas hold references to the
    // locals above.
    s.before();
    const Env env = Environment(sys, s.force, now, &cached, &at);
    EXPECT_EQ(f.ran.size(), s.probes) << s.what;
    EXPECT_EQ(env.modsec, s.modsec) << s.what;
    EXPECT_EQ(cached.waf_server, env.waf_server) << s.what;
  }
}

}  // namespace
}  // namespace kelbo::integrate
