// The generated configuration in the real web servers: Apache with
// mod_security2 2.9 (`apache2 -t -f`, what `apachectl -t` runs) and nginx
// with ModSecurity v3 (`nginx -t -c`), each on a small configuration of its
// own in the test's directory that loads the generated file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/crs.h"
#include "testkit/testkit.h"
#include "waf/generate.h"

namespace kelbo::waf {
namespace {

// The paths of a Debian-style install. The two WhyNot functions check them before a test runs a
// server, and the configurations written below name the same paths.
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kNginxModSecurity = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";

// The status is the exit code, or -1 when the command could not be started or did not exit by
// itself; the output holds both streams.
struct Outcome {
  int status;
  std::string output;
};

// The command with standard error joined to standard output. Every word
// is a path of the test's own, without quotes or blanks.
Outcome Command(const std::string& cmd) {
  // Starting at -1 keeps a command that never ran from looking like a success, which is 0.
  Outcome r{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // The pipe is read to its end before pclose waits, since a child with more to say than the pipe
  // holds would otherwise not finish normally. The buffer has no terminating zero, so exactly n
  // bytes are appended.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = ::pclose(p);
  // pclose gives a wait status and not an exit code: on Linux an exit with 1 arrives as 256, and
  // WEXITSTATUS turns it back into 1. Death by a signal becomes -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// An empty answer means the test can run; anything else is the reason shown for skipping. The four
// modules are the ones ApacheTest loads, so a LoadModule line added there needs its file here too.
std::string WhyNotApache() {
  if (access(kApache, X_OK) != 0) return "apache2 is not installed (/usr/sbin/apache2)";
  for (const char* m : {"mod_mpm_event.so", "mod_security2.so", "mod_unique_id.so", "mod_setenvif.so"}) {
    if (access((std::string(kApacheModules) + "/" + m).c_str(), R_OK) != 0) {
      return std::string("Apache module missing: ") + m + " (libapache2-mod-security2, apache2-bin)";
    }
  }
  return "";
}

// The same contract as WhyNotApache: empty when nginx and the module NginxTest loads are both
// there.
std::string WhyNotNginx() {
  if (access(kNginx, X_OK) != 0) return "nginx is not installed (/usr/sbin/nginx)";
  if (access(kNginxModSecurity, R_OK) != 0) return "ModSecurity v3 for nginx is not installed (libnginx-mod-http-modsecurity)";
  return "";
}

// Writes the text and a main file around it, then has Apache parse both. The directory must exist;
// files of an earlier call are overwritten, so one directory serves many cases in turn.
Outcome ApacheTest(const std::string& dir, const std::string& text) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the server reads it.
  std::ofstream(dir + "/kelbo-modsec.conf") << text;
  const std::string m = kApacheModules;
  // The LoadModule lines must stand before the IfModule section: Apache tests the condition while
  // it reads, and would skip the Include without a word if security2_module were not loaded yet.
  std::ofstream(dir + "/httpd.conf") << "ServerRoot \"" << dir << "\"\n"
                                     << "ServerName localhost\n"
                                     << "PidFile " << dir << "/httpd.pid\n"
                                     << "ErrorLog " << dir << "/error.log\n"
                                     << "Listen 127.0.0.1:8080\n"
                                     << "LoadModule mpm_event_module " << m << "/mod_mpm_event.so\n"
                                     << "LoadModule unique_id_module " << m << "/mod_unique_id.so\n"
                                     << "LoadModule setenvif_module " << m << "/mod_setenvif.so\n"
                                     << "LoadModule security2_module " << m << "/mod_security2.so\n"
                                     << "<IfModule security2_module>\n"
                                     << "  SecRuleEngine On\n"
                                     << "  SecDataDir " << dir << "\n"
                                     << "  Include " << dir << "/kelbo-modsec.conf\n"
                                     << "</IfModule>\n";
  return Command(std::string(kApache) + " -t -f " + dir + "/httpd.conf");
}

Outcome NginxTest(const std::string& dir, const std::string& text) {
  std::ofstream(dir + "/kelbo-modsec.conf") << text;
  std::ofstream(dir + "/main.conf") << "SecRuleEngine On\nInclude " << dir << "/kelbo-modsec.conf\n";
  // A unix socket: the test never takes a port of the machine.
  std::ofstream(dir + "/nginx.conf") << "load_module " << kNginxModSecurity << ";\n"
                                     << "pid " << dir << "/nginx.pid;\n"
                                     << "error_log " << dir << "/error.log;\n"
                                     << "events {}\n"
                                     << "http {\n"
                                     << "  access_log off;\n"
                                     << "  client_body_temp_path " << dir << "/body;\n"
                                     << "  proxy_temp_path " << dir << "/proxy;\n"
                                     << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
                                     << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
                                     << "  scgi_temp_path " << dir << "/scgi;\n"
                                     << "  modsecurity on;\n"
                                     << "  modsecurity_rules_file " << dir << "/main.conf;\n"
                                     << "  server { listen unix:" << dir << "/nginx.sock; }\n"
                                     << "}\n";
  // -p sets the prefix for relative paths, and -e names the error log used before the
  // configuration is read, so the run does not need the build's own log directory.
  return Command(std::string(kNginx) + " -t -p " + dir + " -e " + dir + "/error.log -c " + dir + "/nginx.conf");
}

// Every form of exclusion the generator writes, n of them.
std::vector<Exclusion> Exclusions(int n) {
  std::vector<Exclusion> out;
  for (int i = 0; i < n; ++i) {
    const std::string site = "site" + std::to_string(i) + ".test";
    // The index picks the form, so n = 1 gives only the first one, and n = 1000 gives 167 each of
    // cases 0 to 3 and 166 each of the last two.
    switch (i % 6) {
      case 0: out.push_back({.Host = site, .Rules = {942100, 942200}}); break;
      case 1: out.push_back({.Host = site, .Path = "/wp-admin/", .Rules = {942100}, .Target = "ARGS:content"}); break;
      // The doubled backslash is C++ escaping: the comment handed to the generator holds a single
      // one.
      case 2: out.push_back({.Host = "*." + site, .Off = true, .Comment = "redak\\komentar"}); break;
      case 3: out.push_back({.Host = site, .Path = "/api/", .Detect = true}); break;
      // With any host allowed, the index in the path keeps the entries apart: i = 4 gives /p4/.
      // The default case does the same with the cookie name, s5 for i = 5.
      case 4: out.push_back({.Host = "*", .Path = "/p" + std::to_string(i) + "/", .Rules = {942100}}); break;
      default: out.push_back({.Host = "*", .Rules = {942200}, .Target = "REQUEST_COOKIES:s" + std::to_string(i)});
    }
  }
  return out;
}

GenerateOptions ServerOptions(const testkit::CRSTree& t, const std::string& kind) {
  GenerateOptions o;
  o.CRSDir = t.crs;
  o.PluginDir = t.plugins;
  o.Plugins = t.names;
  // Matches a host whose first label is one of the eight names: cpanel.site.test matches,
  // mycpanel.site.test does not, because of the anchor.
  o.SkipHosts = R"(^(?:cpanel|webmail|whm|webdisk|cpcalendars|cpcontacts|autodiscover|autoconfig)\.)";
  o.Kind = kind;
  return o;
}

struct Case {
  std::string engine;
  int exclusions;
  bool plugins;
  bool engine_on = false;  // the base configuration of a server that sets no engine
};

// For each engine, two exclusion counts times two plugin settings plus one base-configuration
// case: five cases, ten in all.
std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const char* engine : {"block", "detect"}) {
    for (int n : {0, 1000}) {
      for (bool plugins : {false, true}) out.push_back({engine, n, plugins});
    }
    out.push_back({engine, 1, true, true});
  }
  return out;
}

// Labels a failure, as the cases share one test: "block, 1000 exclusions, plugins on".
std::string Name(const Case& c) {
  return c.engine + ", " + std::to_string(c.exclusions) + " exclusions, plugins " + (c.plugins ? "on" : "off") +
         (c.engine_on ? ", base configuration" : "");
}

TEST(RealServers, ApacheAcceptsTheGeneratedText) {
  if (std::string why = WhyNotApache(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  for (const Case& c : Cases()) {
    GenerateOptions o = ServerOptions(t, "apache");
    o.Engine = c.engine;
    o.Exclusions = Exclusions(c.exclusions);
    // ServerOptions always names the tree's plugins, so a case without them has to clear the list.
    if (!c.plugins) o.Plugins.clear();
    o.EngineOn = c.engine_on;
    Result<Generated> g = Generate(o);
    // An assertion that ends the test, because g->text below needs a value. The server checks
    // after it only record a failure and let the remaining cases run.
    ASSERT_TRUE(g.has_value()) << Name(c) << ": " << g.error().message();
    Outcome r = ApacheTest(tmp.path(), g->text);
    EXPECT_EQ(r.status, 0) << Name(c) << ":\n" << r.output;
    // Apache's own words for an accepted configuration, asked for besides the exit code.
    EXPECT_NE(r.output.find("Syntax OK"), std::string::npos) << Name(c) << ":\n" << r.output;
  }
}

TEST(RealServers, NginxAcceptsTheGeneratedText) {
  if (std::string why = WhyNotNginx(); !why.empty()) GTEST_SKIP() << why;
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path());
  for (const Case& c : Cases()) {
    GenerateOptions o = ServerOptions(t, "nginx");
    o.Engine = c.engine;
    o.Exclusions = Exclusions(c.exclusions);
    if (!c.plugins) o.Plugins.clear();
    o.EngineOn = c.engine_on;
    Result<Generated> g = Generate(o);
    ASSERT_TRUE(g.has_value()) << Name(c) << ": " << g.error().message();
    Outcome r = NginxTest(tmp.path(), g->text);
    EXPECT_EQ(r.status, 0) << Name(c) << ":\n" << r.output;
    // nginx's counterpart of Apache's "Syntax OK".
    EXPECT_NE(r.output.find("test is successful"), std::string::npos) << Name(c) << ":\n" << r.output;
  }
}

// The tests above would pass on a server that ignores the file: a broken
// rule in one CRS file must make both refuse it.
TEST(RealServers, BrokenRuleFails) {
  testkit::TempDir tmp;
  const testkit::CRSTree t = testkit::WriteCRS(tmp.path(), {.broken = true});
  // No GTEST_SKIP here: it would leave the test at once, and a machine with only nginx would never
  // reach the second half.
  if (std::string why = WhyNotApache(); why.empty()) {
    GenerateOptions o = ServerOptions(t, "apache");
    o.Engine = "block";
    Result<Generated> g = Generate(o);
    // Generating from the broken tree must still succeed, so that the refusal comes from the
    // server and not from the generator.
    ASSERT_TRUE(g.has_value()) << g.error().message();
    Outcome r = ApacheTest(tmp.path(), g->text);
    EXPECT_NE(r.status, 0) << r.output;
    // A nonzero exit alone could have another cause, such as a module that fails to load; the
    // action's name in the output ties the refusal to the broken rule.
    EXPECT_NE(r.output.find("no_such_action"), std::string::npos) << r.output;
  } else {
    std::cout << "Apache part skipped: " << why << "\n";
  }
  if (std::string why = WhyNotNginx(); why.empty()) {
    GenerateOptions o = ServerOptions(t, "nginx");
    o.Engine = "block";
    Result<Generated> g = Generate(o);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    Outcome r = NginxTest(tmp.path(), g->text);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("no_such_action"), std::string::npos) << r.output;
  } else {
    std::cout << "nginx part skipped: " << why << "\n";
  }
}

}  // namespace
}  // namespace kelbo::waf
