// The web-input and WAF switches on a daemon stand-in: a configuration
// file put in force by a reload that loads it (and refuses what a test
// says), the web servers' files under a fixture root with their commands
// answered by a recorder, the environment detected over that tree and a
// WAF manager that records its applies.
#include "modules/switches.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "config/load.h"
#include "files/files.h"
#include "strs/strs.h"
#include "testkit/testkit.h"

namespace kelbo::modules {
namespace {

namespace fs = std::filesystem;

// Everything one test needs. The callbacks installed in host capture this, so a Rig has to stay
// where it was built: a copy or move would leave them pointing at the old object. Tests steer it
// through plain members (procs, failing, refuse, modsec, apply_result) and read the outcome from
// ran, reloads, waf_ops, cfg and the tree under root.
struct Rig {
  // Declared first because members are initialised in declaration order and cfg_path, rules and
  // host below all depend on it.
  testkit::TempDir tmp{"modules-switches"};
  const std::string cfg_path = tmp.Path("etc/kelbo.conf");
  const std::string rules = tmp.Path("waf/kelbo-modsec.conf");
  // The configuration in force. A successful reload or Write swaps in a new object and never edits
  // the old one, so a test that keeps a copy of the pointer still sees the configuration from
  // before the change.
  std::shared_ptr<const config::Config> cfg;
  // Counts attempts, not successes. A refused change therefore costs two: one reload that is
  // turned down and one after the previous file has been put back.
  int reloads = 0;
  // A reload refuses the configuration when this says why.
  std::function<std::optional<std::string>(const config::Config&)> refuse;

  // Filled before the answer is looked up, so refused commands appear here too, in the order they
  // were run.
  std::vector<std::string> ran;               // commands, words joined by blanks
  // The key must match the joined words exactly, for example "apachectl -t"; a command without an
  // entry succeeds.
  std::map<std::string, waf::Ran> failing;    // by the command's words
  std::set<std::string> procs = {"apache2"};  // the running processes
  // Handed to Finish in place of a real probe. The tests use "da" for a loaded module, "ne" for a
  // missing one and an empty string when the probe cannot tell.
  std::string modsec = "da";                  // the probe's answer
  // Counts environment calls with force set; unforced ones leave it alone.
  int forced_env = 0;

  // The manager's work in order: "apply", "apply+include" (an include in
  // place), "locked"; cfg_mu_free: cfg_mu was never held during them.
  std::vector<std::string> waf_ops;
  // Once false it stays false for the rest of the test, so a single check at the end covers each
  // lock and apply before it.
  bool cfg_mu_free = true;
  // What each apply returns. By default it is a success that tested and reloaded the server; tests
  // replace it with an error or add a note to it.
  waf::Applied apply_result{.result = {.changed = true, .tested = true, .reloaded = true}};
  std::function<void()> in_locked;  // runs under `locked` before the caller's work
  bool locked = false;               // inside `locked`
  std::vector<std::function<void()>> after_locked;  // waiting for the lock

  Host host{.cfg_path = cfg_path};

  // settings: more members of the configuration, each ending in ",\n".
  explicit Rig(const std::string& settings = "") {
    // Write opens the file with an ofstream, which does not create directories, so etc has to
    // exist before it is called.
    fs::create_directories(tmp.Path("etc"));
    fs::create_directories(tmp.Path("root"));
    // Puts the starting configuration in force without going through host.reload, so reloads
    // starts at 0 and refuse has no say in it.
    Write(settings);
    host.config = [this] { return cfg; };
    // cfg is replaced as the last step, after both the load and refuse have let the file through.
    // Any failure returns earlier and leaves the previous configuration in force, which is what
    // the tests of refused changes rely on.
    host.reload = [this]() -> Result<void> {
      ++reloads;
      Result<config::Config> c = config::Load(cfg_path);
      if (!c) return c.error();
      if (refuse) {
        if (std::optional<std::string> why = refuse(*c)) return Error(*why);
      }
      cfg = std::make_shared<config::Config>(*c);
      return Ok();
    };
    host.system = [this](const config::Config&) { return Sys(); };
    // Builds a fresh System on each call, so includes put in or removed since the last look, and
    // changes to procs, show up in the answer.
    host.environment = [this](bool force) {
      if (force) ++forced_env;
      const integrate::System s = Sys();
      integrate::Env env = s.DetectQuick();
      s.Finish(env, modsec);
      return env;
    };
    // Notes in the recorded word whether an include was in place at the moment of the apply. That
    // is how a test tells an apply before the include ("apply") from one after it
    // ("apply+include").
    host.waf_apply = [this](bool force) {
      Free();
      waf_ops.push_back(std::string(force ? "apply" : "apply-unforced") + (Included() ? "+include" : ""));
      return apply_result;
    };
    // No real mutex is involved; the order of the steps models the lock. It checks cfg_mu, records
    // "locked", runs the test's hook, runs fn with the flag set, and after clearing the flag runs
    // what was queued meanwhile. The result of fn is returned unchanged, after the queued work is
    // done.
    host.waf_locked = [this](const std::function<Result<void>()>& fn) {
      Free();
      waf_ops.push_back("locked");
      if (in_locked) in_locked();
      // Set after in_locked, so the hook sees the state before the caller has done anything, and
      // cleared before the queue runs, since those tasks get their turn once the lock is released.
      locked = true;
      Result<void> r = fn();
      locked = false;
      // What waited for the lock: the manager's apply after a reload.
      std::vector<std::function<void()>> run;
      // The queue is moved out before it is walked, so a task that queues another one does not
      // change the vector being iterated. The new task waits for the next waf_locked.
      run.swap(after_locked);
      for (auto& f : run) f();
      return r;
    };
    // Goes through host.waf_apply and not a copy of its body, so a test that replaces waf_apply
    // also changes what this one does. A call outside the lock is reported as a test failure but
    // still carried out.
    host.waf_apply_held = [this](bool force) {
      if (!locked) ADD_FAILURE() << "an apply for the holder of the lock outside it";
      return host.waf_apply(force);
    };
  }

  // Writes a whole configuration file and loads it directly. A file that does not load fails the
  // test and leaves cfg as it was, which is null when the constructor made the call.
  void Write(const std::string& settings) {
    // settings goes before the last member, "mode", which is why each setting has to end with a
    // comma. The unnamed stream is destroyed at the end of this statement, so the text is flushed
    // and the file closed before Load reads it.
    std::ofstream(cfg_path) << "{\n  \"state_dir\": \"\",\n  \"event_log\": \"\",\n"
                            << "  \"firewall\": {\"backend\": \"dry\"},\n"
                            << "  \"nginx_socket\": \"/run/kelbo/nginx.sock\",\n"
                            << settings << "  \"mode\": \"log\"\n}\n";
    Result<config::Config> c = config::Load(cfg_path);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    cfg = std::make_shared<config::Config>(*c);
  }

  // Tries cfg_mu and releases it at once; it never blocks. A failed try means the mutex was held
  // when the WAF manager was called, which the lock order forbids, and that is noted for the test
  // to check later.
  void Free() {
    if (!host.cfg_mu.TryLock()) {
      cfg_mu_free = false;
      return;
    }
    host.cfg_mu.Unlock();
  }

  // A System whose root is the fixture tree and whose commands and process list are answered from
  // this Rig. Nothing is really executed. The callbacks read failing and procs when called, so a
  // test may change them after construction.
  integrate::System Sys() {
    integrate::System s{.root = tmp.Path("root"),
                        .run =
                            [this](const std::vector<std::string>& argv) {
                              const std::string key = strs::Join(argv, " ");
                              ran.push_back(key);
                              // Looked up before the default answer, so a test can override any
                              // command, including the nginx -T one below.
                              if (auto it = failing.find(key); it != failing.end()) return it->second;
                              // Commands succeed with no output unless listed above. The one with
                              // output is nginx's configuration dump, from which the expected
                              // "nginx radi kao www-data" steps get their user.
                              return waf::Ran{.out = key == "/usr/sbin/nginx -T" ? "user www-data;\n" : "",
                                              .status = 0};
                            },
                        .running =
                            [this](const std::vector<std::string>& names) {
                              // True as soon as one of the names is running, since a server may go
                              // by several process names.
                              for (const std::string& n : names) {
                                if (procs.count(n) != 0) return true;
                              }
                              return false;
                            }};
    // These short words are what failing and ran are keyed by for tests and reloads, and what the
    // step messages quote, as in "apachectl -t ne prihvata konfiguraciju".
    s.commands["apache"] = {.test = {"apachectl", "-t"}, .reload = {"apachectl", "graceful"}};
    s.commands["nginx"] = {.test = {"nginx", "-t"}, .reload = {"nginx", "-s", "reload"}};
    s.commands["litespeed"] = {.test = {"lswsctrl", "-t"}, .reload = {"lswsctrl", "restart"}};
    return s;
  }

  // Plain joining of strings, so p has to be an absolute path with its leading slash.
  std::string Full(const std::string& p) const { return tmp.Path("root") + p; }
  // Creates the parent directories too. Putting an include in place therefore also makes its
  // conf.d directory exist, and no separate Dir call is needed.
  void Put(const std::string& path, const std::string& text = "x\n") {
    fs::create_directories(fs::path(Full(path)).parent_path());
    std::ofstream(Full(path)) << text;
  }
  void Dir(const std::string& path) { fs::create_directories(Full(path)); }
  // lstat does not follow links, so a symlink counts as present even when its target is gone.
  bool Present(const std::string& path) const {
    struct stat st;
    return ::lstat(Full(path).c_str(), &st) == 0;
  }
  // True for either server's WAF include. The two paths have to stay equal to kApacheWaf and
  // kNginxWaf further down, or the "+include" suffix would stop matching what the tests put in
  // place.
  bool Included() const {
    return Present("/etc/apache2/conf.d/modsec_kelbo.conf") || Present("/etc/nginx/conf.d/kelbo-modsec.conf");
  }
  size_t Ran(const std::string& words) const { return static_cast<size_t>(std::count(ran.begin(), ran.end(), words)); }
};

const waf::Ran kRefused{.out = "a\nb\nSyntax error on line 3\n", .status = 1, .error = "izlazni status 1"};

// The expected form of a Step. The defaults describe a plain success, and warn is separate from
// ok: a step that is ok with warn set did not stop the switch.
struct Want {
  std::string name;
  bool ok = true;
  bool warn = false;
  std::string msg;
};

// Prints the steps one to a line for failure messages, so a mismatch shows the whole sequence and
// not just the entry that differs.
std::string Show(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out += "  {\"" + s.name + "\", " + (s.ok ? "ok" : "FAILED") + (s.warn ? " warn" : "") + ", \"" + s.msg + "\"}\n";
  }
  return out;
}

// Compares the steps in order, all four fields of each. The size check guards the indexing below
// it. ASSERT_EQ returns from this helper alone, so after a mismatch in length the calling test
// goes on with its remaining checks.
void ExpectSteps(const Steps& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.list.size(), want.size()) << Show(got.list);
  for (size_t i = 0; i < want.size(); ++i) {
    const Step& s = got.list[i];
    EXPECT_EQ(s.name, want[i].name) << i << "\n" << Show(got.list);
    EXPECT_EQ(s.ok, want[i].ok) << s.name;
    EXPECT_EQ(s.warn, want[i].warn) << s.name;
    EXPECT_EQ(s.msg, want[i].msg) << s.name;
  }
}

constexpr const char* kApacheInc = "/etc/apache2/conf.d/kelbo.conf";
constexpr const char* kNginxInc = "/etc/nginx/conf.d/kelbo.conf";
// Expected when nginx's tree has no conf.d/server-includes directory. Rows that create that
// directory expect the include to be written there and no hint.
constexpr const char* kManualHint =
    "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include "
    "/etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx";
// Follows the reason when the other server's feed could not be removed: with both feeds in place
// the same requests arrive twice.
constexpr const char* kTwice = "; dok se ne ukloni, isti zahtevi stižu dvaput";

// Each row describes a host (settings, running processes, files) and the input asked for, then the
// exact steps, the returned error and the number of reloads. A refusal after the chosen feed is in
// place is an error when it hits the access logs, but a mere warning when it hits nginx_users or
// the other feed's removal.
TEST(ConnectWeb, StepsByHost) {
  struct Row {
    std::string name;
    std::string settings;
    std::set<std::string> procs;
    std::string input;
    std::function<void(Rig&)> prepare;
    std::vector<Want> steps;
    std::string error;
    int reloads = 0;
    // The configuration in force afterwards; empty checks nothing.
    std::string access_after;
    // Compared including its order, so an added user is expected at the end. An empty list checks
    // nothing.
    std::vector<std::string> users_after;
  };
  const std::string apache_ok = std::string(kApacheInc) + "; Apache je proverio konfiguraciju i preuzeo je (graceful)";
  const std::string nginx_ok =
      std::string(kNginxInc) + ", /etc/nginx/kelbo-server.conf; nginx je proverio konfiguraciju i preuzeo je";
  // Reloads follow from the configuration changes in each row. The nginx row with access logs off
  // and only "nobody" listed needs two changes (mode to auto, www-data added), hence 2. The
  // ea-nginx row needs none, hence 0. A refused change also gives 2, because the file is put back
  // and loaded again.
  const std::vector<Row> rows = {
      {.name = "apache after a disconnect: access logs back to auto",
       .settings = "  \"access_logs\": {\"mode\": \"off\"},\n",
       .procs = {"apache2"},
       .input = "apache",
       .steps = {{"Apache GlobalLog", true, false, apache_ok}},
       .reloads = 1,
       .access_after = "auto"},
      {.name = "nginx: its user, the hand-made include, Apache's feed removed: two reloads",
       .settings = "  \"access_logs\": {\"mode\": \"off\"},\n  \"nginx_users\": [\"nobody\"],\n",
       .procs = {"apache2", "nginx"},
       .input = "nginx",
       .prepare = [](Rig& r) { r.Put(kApacheInc); },
       .steps = {{"nginx", true, false, nginx_ok},
                 {"nginx korisnik", true, false, "nginx radi kao www-data; dodat u nginx_users"},
                 {"Server blokovi", true, true, kManualHint},
                 {"Uklanjanje Apache ulaza", true, false, kApacheInc}},
       .reloads = 2,
       .access_after = "auto",
       .users_after = {"nobody", "www-data"}},
      {.name = "nginx on ea-nginx whose user is listed: no user change, no hint",
       .procs = {"nginx"},
       .input = "auto",
       .prepare = [](Rig& r) { r.Dir("/etc/nginx/conf.d/server-includes"); },
       .steps = {{"nginx", true, false,
                  std::string(kNginxInc) +
                      ", /etc/nginx/conf.d/server-includes/kelbo.conf; nginx je proverio konfiguraciju i preuzeo je"}},
       .reloads = 0},
      {.name = "the user's change refused only warns",
       .settings = "  \"nginx_users\": [\"nobody\"],\n",
       .procs = {"nginx"},
       .input = "nginx",
       .prepare =
           [](Rig& r) {
             // Makes the host look like ea-nginx, so the row is about the user's change alone and
             // no step about server blocks gets in between.
             r.Dir("/etc/nginx/conf.d/server-includes");
             // Refuses by the number of users. The list with www-data added has two and is turned
             // down; the restored one with "nobody" alone passes, so the previous configuration is
             // really in force again afterwards.
             r.refuse = [](const config::Config& c) -> std::optional<std::string> {
               if (c.nginx_users.size() > 1) return "socket odbija";
               return std::nullopt;
             };
           },
       .steps = {{"nginx", true, false,
                  std::string(kNginxInc) +
                      ", /etc/nginx/conf.d/server-includes/kelbo.conf; nginx je proverio konfiguraciju i preuzeo je"},
                 {"nginx korisnik", true, true,
                  "nginx radi kao www-data, a nije dodat u nginx_users (daemon ne prihvata novu konfiguraciju, "
                  "vraćena je prethodna: socket odbija); bez toga se njegovi zahtevi odbijaju"}},
       .reloads = 2,
       .users_after = {"nobody"}},
      {.name = "apache where only nginx runs",
       .procs = {"nginx"},
       .input = "apache",
       .steps = {{"Web server", false, false, "apache ne radi na ovom serveru (rade: nginx)"}},
       .error = "apache ne radi na ovom serveru (rade: nginx)"},
      {.name = "no web server",
       .procs = {},
       .input = "",
       .steps = {{"Web server", false, false, "nijedan web server (Apache, nginx, LiteSpeed) ne radi"}},
       .error = "nijedan web server (Apache, nginx, LiteSpeed) ne radi"},
      {.name = "LiteSpeed recommended beside Apache: both other feeds go, a missing directory warns",
       .settings = "  \"access_logs\": {\"mode\": \"off\", \"dirs\": [\"/logs/a\", \"/logs/b\"]},\n",
       .procs = {"apache2", "lshttpd"},
       .input = "",
       .prepare =
           [](Rig& r) {
             // Both feeds are present though nginx is not running. Each is expected to be removed,
             // because the choice here is LiteSpeed.
             r.Put(kApacheInc);
             r.Put(kNginxInc);
             // One of the two configured directories exists, so the warning has to name /logs/b
             // and leave /logs/a out.
             r.Dir("/logs/a");
           },
       .steps = {{"Uklanjanje Apache ulaza", true, false, kApacheInc},
                 {"Uklanjanje nginx ulaza", true, false, kNginxInc},
                 {"LiteSpeed domlogs", true, true, "ne postoji: /logs/b (podesi access_logs.dirs u kelbo.conf)"}},
       .reloads = 1,
       .access_after = "auto"},
      {.name = "LiteSpeed with its directories there",
       .settings = "  \"access_logs\": {\"dirs\": [\"/logs/a\", \"/logs/b\"]},\n",
       .procs = {"lshttpd"},
       .input = "litespeed",
       .prepare =
           [](Rig& r) {
             r.Dir("/logs/a");
             r.Dir("/logs/b");
           },
       .steps = {{"LiteSpeed domlogs", true, false, "kelbo prati /logs/a, /logs/b dok LiteSpeed radi"}}},
      {.name = "Apache's test refuses the include",
       .procs = {"apache2"},
       .input = "apache",
       .prepare = [](Rig& r) { r.failing["apachectl -t"] = kRefused; },
       .steps = {{"Apache GlobalLog", false, false,
                  "apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3"}},
       .error = "apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3"},
      {.name = "the other feed's removal refused only warns",
       .procs = {"apache2", "nginx"},
       .input = "apache",
       .prepare =
           [](Rig& r) {
             // The old nginx feed is there but nginx's test fails, so its files are put back.
             // Apache's feed is already connected at that point, and the row expects no error,
             // just the warning.
             r.Put(kNginxInc);
             r.failing["nginx -t"] = kRefused;
           },
       .steps = {{"Apache GlobalLog", true, false, apache_ok},
                 {"Uklanjanje nginx ulaza", true, true,
                  "nije uklonjen (nginx -t ne prihvata konfiguraciju: a | b | Syntax error on line 3; fajlovi su "
                  "vraćeni)" +
                      std::string(kTwice)}}},
      {.name = "the access logs' change refused after Apache is connected",
       .settings = "  \"access_logs\": {\"mode\": \"off\"},\n",
       .procs = {"apache2"},
       .input = "apache",
       .prepare =
           [](Rig& r) { r.refuse = [](const config::Config&) -> std::optional<std::string> { return "ne može"; }; },
       .steps = {{"Apache GlobalLog", true, false, apache_ok},
                 {"LiteSpeed domlogs", false, false,
                  "daemon ne prihvata novu konfiguraciju, vraćena je prethodna: ne može"}},
       .error = "daemon ne prihvata novu konfiguraciju, vraćena je prethodna: ne može",
       .reloads = 2,
       .access_after = "off"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new tree and a new configuration for each row, so files and counters from one row cannot
    // reach the next.
    Rig r(row.settings);
    r.procs = row.procs;
    // Both servers' directories exist in each row, whichever of them runs. A refusal such as
    // "apache ne radi" therefore comes from the process list and not from a missing directory.
    r.Dir("/etc/apache2/conf.d");
    r.Dir("/etc/nginx/conf.d");
    if (row.prepare) row.prepare(r);
    // Keeps the configuration from before the change alive. A reload inside ConnectWeb replaces
    // r.cfg, and a bare reference into it would be left dangling when the last pointer goes.
    const std::shared_ptr<const config::Config> running = r.cfg;
    Steps steps;
    std::optional<Error> err;
    {
      // The switches require mod_mu from their caller. The inner scope gives it back before the
      // results are checked.
      sync::MutexLock lock(r.host.mod_mu);
      err = ConnectWeb(r.host, &steps, *running, row.input, "cli");
    }
    ExpectSteps(steps, row.steps);
    // An empty row.error stands for success, so a row that names no error also checks that none
    // came back.
    EXPECT_EQ(err ? err->message() : "", row.error);
    EXPECT_EQ(r.reloads, row.reloads);
    EXPECT_EQ(r.forced_env, 1) << "one fresh look at the host";
    if (!row.access_after.empty()) {
      EXPECT_EQ(r.cfg->access_logs.mode, row.access_after);
    }
    if (!row.users_after.empty()) {
      EXPECT_EQ(r.cfg->nginx_users, row.users_after);
    }
    // A single "Web server" step means no input could be chosen. The refusal has to come before
    // any server command is run.
    if (row.steps.size() == 1 && row.steps[0].name == "Web server") {
      EXPECT_TRUE(r.ran.empty()) << "nothing runs";
    }
  }
}

// The chosen feed is in place before the other one goes, and the Apache
// include names the running program and this configuration.
TEST(ConnectWeb, ApacheIncludeNamesProgramAndConfiguration) {
  Rig r;
  r.Dir("/etc/apache2/conf.d");
  // Set by hand so that the expected pipe command below can be spelled out in full.
  r.host.program = "/opt/kelbo/kelbo";
  Steps steps;
  {
    sync::MutexLock lock(r.host.mod_mu);
    ASSERT_FALSE(ConnectWeb(r.host, &steps, *r.cfg, "apache", "cli"));
  }
  Result<std::string> inc = files::Read(r.Full(kApacheInc));
  ASSERT_TRUE(inc);
  // The include has to carry the -c option with this Rig's configuration path, so the log process
  // reads the same file as the daemon.
  EXPECT_NE(inc->find("GlobalLog \"||/opt/kelbo/kelbo -c " + r.cfg_path + " logpipe\""), std::string::npos) << *inc;
  // Compared as a whole list: the configuration is tested before the graceful reload, and nothing
  // else is run on this host.
  EXPECT_EQ(r.ran, (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
}

// The web inputs are removed before access_logs.mode is set to "off". A refused removal ends the
// switch at once, with the mode unchanged and the later server left alone.
TEST(DisconnectWeb, StepsByHost) {
  struct Row {
    std::string name;
    std::string settings;
    std::set<std::string> procs;
    std::function<void(Rig&)> prepare;
    std::vector<Want> steps;
    std::string error;
    // False for the row whose removal is refused. The mode then has to be "auto" still, which is
    // what the configuration holds when no setting names it.
    bool off_written = true;
  };
  // The closing message depends on whether anything was connected. With no feed files and Apache
  // running, it says so; with no feed files and LiteSpeed running, following the access logs
  // counts as a connection. In both cases "off" is written all the same.
  const std::vector<Row> rows = {
      {.name = "nothing connected",
       .procs = {"apache2"},
       .steps = {{"Zaštita sajtova", true, false, "isključena (web server nije bio povezan)"}}},
      {.name = "both feeds",
       .procs = {"apache2", "nginx"},
       .prepare =
           [](Rig& r) {
             // nginx's feed is two files, and its single step has to list both, the one in
             // server-includes first.
             r.Put(kApacheInc);
             r.Put(kNginxInc);
             r.Put("/etc/nginx/conf.d/server-includes/kelbo.conf");
           },
       .steps = {{"Apache GlobalLog", true, false, std::string("uklonjeno: ") + kApacheInc},
                 {"nginx", true, false,
                  "uklonjeno: /etc/nginx/conf.d/server-includes/kelbo.conf, " + std::string(kNginxInc)},
                 {"Zaštita sajtova", true, false, "isključena: web server više ne šalje zahteve kelbo-u"}}},
      {.name = "LiteSpeed following the access logs counts",
       .procs = {"lshttpd"},
       .steps = {{"Zaštita sajtova", true, false, "isključena: web server više ne šalje zahteve kelbo-u"}}},
      {.name = "Apache's test refuses: nginx is not tried, nothing written",
       .procs = {"apache2", "nginx"},
       .prepare =
           [](Rig& r) {
             // Apache is handled first and its test fails, so nginx's two files must survive
             // untouched although nginx's own test would pass.
             r.Put(kApacheInc);
             r.Put(kNginxInc);
             r.Put("/etc/nginx/conf.d/server-includes/kelbo.conf");
             r.failing["apachectl -t"] = kRefused;
           },
       .steps = {{"Apache GlobalLog", false, false,
                  "apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3; include je vraćen"}},
       .error = "apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3; include je vraćen",
       .off_written = false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r(row.settings);
    r.procs = row.procs;
    r.Dir("/etc/apache2/conf.d");
    if (row.prepare) row.prepare(r);
    Steps steps;
    std::optional<Error> err;
    {
      sync::MutexLock lock(r.host.mod_mu);
      err = DisconnectWeb(r.host, &steps, "cli");
    }
    ExpectSteps(steps, row.steps);
    EXPECT_EQ(err ? err->message() : "", row.error);
    EXPECT_EQ(r.cfg->access_logs.mode, row.off_written ? "off" : "auto");
    if (!row.off_written) {
      EXPECT_TRUE(r.Present(kApacheInc));
      EXPECT_TRUE(r.Present(kNginxInc));
      // The nginx include still being there could also mean it was removed and put back. That
      // nginx -t was never run shows it was not tried.
      EXPECT_EQ(r.Ran("nginx -t"), 0u);
    }
  }
}

constexpr const char* kApacheWaf = "/etc/apache2/conf.d/modsec_kelbo.conf";
constexpr const char* kNginxWaf = "/etc/nginx/conf.d/kelbo-modsec.conf";
// Expected while the engine only records. The nginx test that sets the engine to "block" expects
// no such step.
constexpr const char* kDetect =
    "samo beleži (detect): 1-2 nedelje prati karticu WAF i izuzmi lažne uzbune, pa prebaci na „blokira“";

// Builds the "waf" member in the form Write wants, ending in a comma and a newline. config_file
// points into the temporary directory, so the generated file's fate can be checked.
std::string WafSettings(const Rig& r, const std::string& server, bool enabled = false) {
  return "  \"waf\": {\"enabled\": " + std::string(enabled ? "true" : "false") + ", \"server\": \"" + server +
         "\", \"config_file\": \"" + r.rules + "\"},\n";
}

// Apache: the configuration change, the stale generated file's removal,
// the include and the switch's own forced apply, all under the manager's
// lock. No apply with cfg_mu held.
TEST(WafOn, ApacheIncludeUnderTheApplyLockThenTheApply) {
  Rig r;
  r.Write(WafSettings(r, "apache"));
  r.Dir("/etc/apache2/conf.d");
  r.Put(kApacheInc);  // the web input in place: its bans have their evidence
  fs::create_directories(fs::path(r.rules).parent_path());
  std::ofstream(r.rules) << "# an older file, never tested\n";
  bool stale_gone_before_include = false;
  // Runs when the lock has been taken and before the switch's work under it. At that moment the
  // old generated file must still exist and the include must not, which shows that removing the
  // one and writing the other both happen under the lock.
  r.in_locked = [&] { stale_gone_before_include = fs::exists(r.rules) && !r.Included(); };
  // The note is expected at the end of the apply's step, after a semicolon.
  r.apply_result.result.note = "staging radi";
  Steps steps;
  {
    sync::MutexLock lock(r.host.mod_mu);
    ASSERT_FALSE(WafOn(r.host, &steps, {{confedit::P("waf", "paranoia"), 2}}, "cli"));
  }
  ExpectSteps(
      steps, {{"Provera", true, false, "ModSecurity je učitan (apache), nema konflikata"},
              {"Konfiguracija", true, false, "waf.enabled = true"},
              {"Include", true, false, kApacheWaf},
              {"Primena u web serveru", true, false, "web server je proverio konfiguraciju i preuzeo je; staging radi"},
              {"WAF režim", true, false, kDetect}});
  // One apply, and the include was already there when it ran. An apply before the include would
  // have been recorded as plain "apply".
  EXPECT_EQ(r.waf_ops, (std::vector<std::string>{"locked", "apply+include"}));
  EXPECT_TRUE(stale_gone_before_include) << "the lock is taken before the file goes";
  // The apply here records its call and writes nothing, so a missing file means the switch itself
  // removed the old one.
  EXPECT_FALSE(fs::exists(r.rules)) << "the apply writes it anew";
  EXPECT_TRUE(r.cfg_mu_free);
  EXPECT_TRUE(r.cfg->waf.enabled);
  EXPECT_EQ(r.cfg->waf.paranoia, 2);
  EXPECT_EQ(r.reloads, 1) << "engine, paranoia and the switch in one change";
  Result<std::string> inc = files::Read(r.Full(kApacheWaf));
  ASSERT_TRUE(inc);
  EXPECT_EQ(*inc, integrate::WAFInclude("apache", r.rules));
}

// nginx's include names the generated file: applied before it is written
// and again after it.
TEST(WafOn, NginxAppliesBeforeAndAfterTheInclude) {
  Rig r;
  r.procs = {"nginx"};
  r.modsec = "";  // nginx's module shows in its test, not in a probe
  r.Write(WafSettings(r, "nginx"));
  r.Dir("/etc/nginx/conf.d");
  // Both of nginx's feed files are put in place, so the steps end without the warning about a
  // missing web input.
  r.Put(kNginxInc);
  r.Put("/etc/nginx/conf.d/server-includes/kelbo.conf");
  Steps steps;
  {
    sync::MutexLock lock(r.host.mod_mu);
    ASSERT_FALSE(WafOn(r.host, &steps, {{confedit::P("waf", "engine"), "block"}}, "cli"));
  }
  // With the engine set to "block" and the web input connected, neither the detect reminder nor
  // the warning is due, and the apply is the last step.
  ExpectSteps(steps, {{"Provera", true, false, "ModSecurity je učitan (nginx), nema konflikata"},
                      {"Konfiguracija", true, false, "waf.enabled = true"},
                      {"Include", true, false, kNginxWaf},
                      {"Primena u web serveru", true, false, "web server je proverio konfiguraciju i preuzeo je"}});
  EXPECT_EQ(r.waf_ops, (std::vector<std::string>{"locked", "apply", "apply+include"}));
  EXPECT_TRUE(r.cfg_mu_free);
  EXPECT_EQ(r.cfg->waf.engine, "block");
}

// Without the web input of its own server the WAF refuses attacks but
// never bans (a ban needs the request stream's record of each denial): the
// switch says so, and says nothing where the input is in place or the ban
// is off.
TEST(WafOn, WarnsWithoutTheWebInputOfItsServer) {
  struct Row {
    std::string what, server;
    std::vector<std::string> inputs;  // the feed files in place
    std::string ban;
    bool warns;
  } rows[] = {
      {"apache without an input", "apache", {}, "", true},
      {"apache with its input", "apache", {kApacheInc}, "", false},
      {"nginx with only Apache's input", "nginx", {kApacheInc}, "", true},
      {"nginx with its input", "nginx", {kNginxInc, "/etc/nginx/conf.d/server-includes/kelbo.conf"}, "", false},
      {"apache without an input, the ban off", "apache", {}, ", \"ban\": {\"blocked\": 0}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    if (row.server == "nginx") {
      r.procs = {"nginx"};
      r.modsec = "";
    }
    std::string settings = WafSettings(r, row.server);
    // Inserts the ban inside the waf object, before its closing brace, which is the last brace in
    // the text. The member then ends in ..."config_file": "<path>", "ban": {"blocked": 0}},
    // followed by the newline. An insertion at the end of the string would put the ban outside
    // waf.
    if (!row.ban.empty()) settings.insert(settings.rfind('}'), row.ban);
    r.Write(settings);
    r.Dir(row.server == "nginx" ? "/etc/nginx/conf.d" : "/etc/apache2/conf.d");
    for (const std::string& in : row.inputs) r.Put(in);
    Steps steps;
    {
      sync::MutexLock lock(r.host.mod_mu);
      ASSERT_FALSE(WafOn(r.host, &steps, {}, "cli"));
    }
    // back() on an empty vector is undefined, so the test stops here if there are no steps.
    ASSERT_FALSE(steps.list.empty());
    const Step& last = steps.list.back();
    if (row.warns) {
      EXPECT_EQ(last.name, "Zaštita sajtova") << Show(steps.list);
      // The missing input is a warning, not a failure: the WAF stays on and WafOn returned no
      // error above.
      EXPECT_TRUE(last.ok && last.warn);
      EXPECT_EQ(last.msg, "web ulaz za " + row.server +
                              " nije povezan: WAF odbija napade, ali ih kelbo bez zapisa zahteva ne blokira u "
                              "firewall-u (kelbo module web on)");
    } else {
      // The engine is left at its default in these rows, so the detect reminder closes the list
      // when no warning follows it.
      EXPECT_EQ(last.name, "WAF režim") << Show(steps.list);
      EXPECT_FALSE(last.warn);
    }
  }
}

// The last apply is the switch's own, forced, whatever the reload's apply
// did before it.
TEST(WafOn, TheLastApplyIsForced) {
  // Each row starts with the WAF already on and its include in place. An unforced apply would be
  // recorded as "apply-unforced+include" and fail the comparison. nginx needs a single apply here,
  // since its include does not have to be written.
  struct Row {
    std::string what, server;
    bool included;
    std::vector<confedit::Edit> pending;
    std::vector<std::string> ops;
  } rows[] = {
      {"apache on again, nothing changed", "apache", true, {}, {"locked", "apply+include"}},
      {"apache on with a new paranoia", "apache", true, {{confedit::P("waf", "paranoia"), 2}},
       {"locked", "apply+include"}},
      {"nginx on again, nothing changed", "nginx", true, {}, {"locked", "apply+include"}},
      {"nginx on with a new engine", "nginx", true, {{confedit::P("waf", "engine"), "block"}},
       {"locked", "apply+include"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig r;
    if (row.server == "nginx") {
      r.procs = {"nginx"};
      r.modsec = "";
    }
    r.Write(WafSettings(r, row.server, true));
    // The text is the one WAFInclude produces for this rules path, so the host looks just as it
    // would after an earlier switch.
    r.Put(row.server == "nginx" ? kNginxWaf : kApacheWaf, integrate::WAFInclude(row.server, r.rules));
    Steps steps;
    {
      sync::MutexLock lock(r.host.mod_mu);
      ASSERT_FALSE(WafOn(r.host, &steps, row.pending, "cli"));
    }
    EXPECT_EQ(r.waf_ops, row.ops);
    // Without pending edits the file already says waf.enabled = true, so nothing is written and no
    // reload is asked for.
    EXPECT_EQ(r.reloads, row.pending.empty() ? 0 : 1);
  }
}

// The reload that the switch's change asks for starts the manager's own
// apply, which waits for the switch's lock and then finds the text
// applied: the web server is reloaded once, by the switch's forced apply.
TEST(WafOn, TheReloadsOwnApplyWaitsForTheSwitch) {
  Rig r;
  r.Write(WafSettings(r, "apache", true));
  r.Put(kApacheWaf, integrate::WAFInclude("apache", r.rules));
  int web_reloads = 0;
  bool written = false;
  // Replaces the recorder with one that remembers whether the text has been written.
  // waf_apply_held reaches it as well, because it calls through host.waf_apply.
  r.host.waf_apply = [&](bool force) {
    r.waf_ops.push_back(force ? "apply" : "apply-unforced");
    // The applier skips a text the live file holds already, unless forced.
    if (written && !force) return waf::Applied{};
    written = true;
    ++web_reloads;
    return waf::Applied{.result = {.changed = true, .tested = true, .reloaded = true}};
  };
  // A copy taken before the member is replaced. Calling r.host.reload from inside the new function
  // would call itself without end.
  const auto reload = r.host.reload;
  r.host.reload = [&]() -> Result<void> {
    Result<void> done = reload();
    // Queued only after a reload that succeeded. waf_locked runs it once the switch's work has
    // returned, just as a task waiting for the lock would get its turn.
    if (done) r.after_locked.push_back([&] { (void)r.host.waf_apply(false); });  // the manager's task
    return done;
  };
  Steps steps;
  {
    sync::MutexLock lock(r.host.mod_mu);
    ASSERT_FALSE(WafOn(r.host, &steps, {{confedit::P("waf", "paranoia"), 2}}, "cli"));
  }
  // The forced apply comes first, sets written and reloads the server once; the queued one then
  // finds the text in place and does nothing. In the opposite order the unforced apply would write
  // and reload, and the forced one would reload a second time.
  EXPECT_EQ(r.waf_ops, (std::vector<std::string>{"locked", "apply", "apply-unforced"}));
  EXPECT_EQ(web_reloads, 1);
  ASSERT_GE(steps.list.size(), 3u) << Show(steps.list);
  // Index 2 because the include is already in place and gets no step: the check and the
  // configuration come first, then the apply.
  EXPECT_EQ(steps.list[2].name, "Primena u web serveru");
  EXPECT_TRUE(steps.list[2].ok);
}

// A module known to be missing stops the switch before the lock, the file and the reload. A probe
// that cannot tell is just a warning, because the web server's own test decides later.
TEST(WafOn, ChecksBeforeAnythingChanges) {
  struct Row {
    std::string name;
    std::string modsec;
    std::vector<Want> first;
    bool changed;
  };
  const std::vector<Row> rows = {
      {"the module is missing: a blocker",
       "ne",
       {{"Provera", false, false,
         "ModSecurity modul nije učitan: apt-get install libapache2-mod-security2 && a2enmod security2 && "
         "systemctl reload apache2"}},
       false},
      {"the probe cannot tell: a warning, and on",
       "",
       {{"Provera", true, true,
         "ne mogu da proverim da li je ModSecurity učitan; nastavljam, web server će proveriti konfiguraciju"},
        {"Konfiguracija", true, false, "waf.enabled = true"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.Write(WafSettings(r, "apache"));
    r.Dir("/etc/apache2/conf.d");
    r.modsec = row.modsec;
    Steps steps;
    std::optional<Error> err;
    {
      sync::MutexLock lock(r.host.mod_mu);
      err = WafOn(r.host, &steps, {}, "cli");
    }
    ASSERT_GE(steps.list.size(), row.first.size()) << Show(steps.list);
    // Cuts the list down to the steps this test is about, since ExpectSteps insists on equal
    // lengths. The assertion above makes sure that resize shortens the list and does not add empty
    // steps.
    steps.list.resize(row.first.size());
    ExpectSteps(steps, row.first);
    EXPECT_EQ(r.cfg->waf.enabled, row.changed);
    EXPECT_EQ(r.Included(), row.changed);
    if (!row.changed) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), row.first[0].msg);
      EXPECT_EQ(r.reloads, 0);
      // Not even the manager's lock has been taken when the check blocks the switch.
      EXPECT_TRUE(r.waf_ops.empty());
    }
  }
}

// What the roll-back says is what the web server and the file now hold:
// "Vraćeno" succeeds only when the include is gone and waf.enabled is
// false again.
TEST(WafOn, RollBackSaysWhatFailed) {
  struct Row {
    std::string name;
    bool removal_refused;
    bool config_refused;
    Want last;
  };
  const std::string removal =
      "include nije uklonjen: apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3; include je "
      "vraćen";
  const std::string config =
      "waf.enabled nije isključen: daemon ne prihvata novu konfiguraciju, vraćena je "
      "prethodna: WAF ostaje";
  // The two halves of the roll-back are independent. A refused removal does not stop waf.enabled
  // from being switched off, and when both fail the message carries both reasons, joined by a
  // semicolon.
  const std::vector<Row> rows = {
      {"both undone",
       false,
       false,
       {"Vraćeno", true, false, "include uklonjen, WAF isključen; web server radi sa prethodnom konfiguracijom"}},
      {"the server's test refuses the removal",
       true,
       false,
       {"Vraćeno", false, false, "vraćanje nije uspelo: " + removal}},
      {"the configuration refuses waf.enabled false",
       false,
       true,
       {"Vraćeno", false, false, "vraćanje nije uspelo: " + config}},
      {"both refused", true, true, {"Vraćeno", false, false, "vraćanje nije uspelo: " + removal + "; " + config}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.Write(WafSettings(r, "apache"));
    r.Dir("/etc/apache2/conf.d");
    // The check, the configuration and the include succeed; the apply is the step that fails and
    // starts the roll-back.
    r.apply_result = {.error = Error("/usr/sbin/apachectl -t ne prihvata konfiguraciju: rules")};
    // Set before the switch starts, yet the Include step is still expected to succeed, so this
    // refusal is met at the removal and not when the include is written.
    if (row.removal_refused) r.failing["apachectl -t"] = kRefused;
    if (row.config_refused) {
      // Lets waf.enabled = true through and turns down the way back, so the switch goes on and the
      // roll-back alone is refused.
      r.refuse = [](const config::Config& c) -> std::optional<std::string> {
        if (!c.waf.enabled) return "WAF ostaje";
        return std::nullopt;
      };
    }
    Steps steps;
    std::optional<Error> err;
    {
      sync::MutexLock lock(r.host.mod_mu);
      err = WafOn(r.host, &steps, {}, "cli");
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "/usr/sbin/apachectl -t ne prihvata konfiguraciju: rules") << "the change's own failure";
    ExpectSteps(steps,
                {{"Provera", true, false, "ModSecurity je učitan (apache), nema konflikata"},
                 {"Konfiguracija", true, false, "waf.enabled = true"},
                 {"Include", true, false, kApacheWaf},
                 {"Primena u web serveru", false, false, "/usr/sbin/apachectl -t ne prihvata konfiguraciju: rules"},
                 row.last});
    // What is left matches what was refused: the include stays only if its removal failed, and the
    // WAF stays enabled only if the configuration change failed.
    EXPECT_EQ(r.Included(), row.removal_refused);
    EXPECT_EQ(r.cfg->waf.enabled, row.config_refused);
  }
}

// The include fails after the configuration has already been changed, so waf.enabled has to be
// switched off again. The returned error is the include's own, not anything from the roll-back.
TEST(WafOn, IncludeThatCannotBeWrittenIsRolledBack) {
  Rig r;
  r.Write(WafSettings(r, "apache"));  // no Apache directory for the include
  Steps steps;
  std::optional<Error> err;
  {
    sync::MutexLock lock(r.host.mod_mu);
    err = WafOn(r.host, &steps, {}, "cli");
  }
  const std::string why =
      "ne nalazim direktorijum za Apache include (/etc/apache2/conf.d, /etc/httpd/conf.d ili "
      "/etc/apache2/conf-available)";
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), why);
  ExpectSteps(steps, {{"Provera", true, false, "ModSecurity je učitan (apache), nema konflikata"},
                      {"Konfiguracija", true, false, "waf.enabled = true"},
                      {"Include", false, false, why},
                      {"Vraćeno", true, false,
                       "include uklonjen, WAF isključen; web server radi sa prethodnom konfiguracijom"}});
  EXPECT_FALSE(r.cfg->waf.enabled);
  // The lock was taken but no apply ran, because there was no include to apply for.
  EXPECT_EQ(r.waf_ops, std::vector<std::string>{"locked"});
}

// Already on and included: a failed apply undoes nothing.
TEST(WafOn, FailedApplyOfAnIncludedWafChangesNothing) {
  Rig r;
  r.Write(WafSettings(r, "apache", true));
  // An include that was there before the switch is what tells this case from a first switch-on.
  // The failure ends in "Bez promene" and the include and waf.enabled both stay, where a first
  // switch-on would be rolled back.
  r.Put(kApacheWaf, integrate::WAFInclude("apache", r.rules));
  r.apply_result = {.error = Error("generisanje: CRS nije pronađen")};
  Steps steps;
  std::optional<Error> err;
  {
    sync::MutexLock lock(r.host.mod_mu);
    err = WafOn(r.host, &steps, {}, "cli");
  }
  ASSERT_TRUE(err);
  ExpectSteps(steps, {{"Provera", true, false, "ModSecurity je učitan (apache), nema konflikata"},
                      {"Konfiguracija", true, false, "waf.enabled = true"},
                      {"Primena u web serveru", false, false, "generisanje: CRS nije pronađen"},
                      {"Bez promene", true, false, "WAF radi sa konfiguracijom koju je web server ranije proverio"}});
  EXPECT_TRUE(r.cfg->waf.enabled);
  EXPECT_TRUE(r.Included());
  EXPECT_EQ(r.waf_ops, (std::vector<std::string>{"locked", "apply+include"}));
  EXPECT_EQ(r.reloads, 0) << "already so in the file";
}

// The include goes first so that a refusal by the web server leaves the whole WAF as it was: still
// included and still enabled. The configuration is touched once the server has accepted the
// removal.
TEST(WafOff, IncludeFirstThenTheConfiguration) {
  struct Row {
    std::string name;
    std::string server;
    std::function<void(Rig&)> prepare;
    std::vector<Want> steps;
    // Also says whether an error is expected, since the WAF stays enabled in exactly the row where
    // the switch fails.
    bool enabled_after;
  };
  const std::string off = "waf.enabled = false; pravila servera (WHM) rade kao i pre";
  // Without an include there is nothing to take out of the web server, so that row expects the
  // configuration step alone.
  const std::vector<Row> rows = {
      {"Apache's include",
       "apache",
       [](Rig& r) { r.Put(kApacheWaf); },
       {{"Include", true, false, std::string("uklonjeno: ") + kApacheWaf + "; web server je preuzeo promenu"},
        {"Konfiguracija", true, false, off}},
       false},
      {"nginx's include",
       "nginx",
       [](Rig& r) { r.Put(kNginxWaf); },
       {{"Include", true, false, std::string("uklonjeno: ") + kNginxWaf + "; web server je preuzeo promenu"},
        {"Konfiguracija", true, false, off}},
       false},
      {"no include", "apache", nullptr, {{"Konfiguracija", true, false, off}}, false},
      {"the server's test refuses: waf.enabled stays",
       "apache",
       [](Rig& r) {
         // The file is put back after the failed test, as the expected message says, and
         // waf.enabled is left true to match it.
         r.Put(kApacheWaf);
         r.failing["apachectl -t"] = kRefused;
       },
       {{"Include", false, false,
         "apachectl -t ne prihvata konfiguraciju: a | b | Syntax error on line 3; include je vraćen"}},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.Write(WafSettings(r, row.server, true));
    fs::create_directories(fs::path(r.rules).parent_path());
    // Written so the test can show that WafOff leaves it alone, unlike WafOn, which removes an old
    // generated file before it writes the include.
    std::ofstream(r.rules) << "# generated\n";
    if (row.prepare) row.prepare(r);
    Steps steps;
    std::optional<Error> err;
    {
      sync::MutexLock lock(r.host.mod_mu);
      err = WafOff(r.host, &steps, "cli");
    }
    ExpectSteps(steps, row.steps);
    EXPECT_EQ(err.has_value(), row.enabled_after);
    EXPECT_EQ(r.cfg->waf.enabled, row.enabled_after);
    EXPECT_TRUE(fs::exists(r.rules)) << "the generated file stays";
    // Switching off goes neither through the manager's lock nor through an apply.
    EXPECT_TRUE(r.waf_ops.empty());
  }
}

}  // namespace
}  // namespace kelbo::modules
