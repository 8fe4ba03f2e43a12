// Module changes and the first-run wizard through the real daemon's control
// socket: the real binary on a configuration of the test's own, the real
// client for `kelbo module` and `kelbo allowlist`, and the panel's and WHM's
// requests (with their `by` and `client`) sent as they send them. The test
// runs itself again inside private mount and network namespaces (unshare,
// as root) with tmpfs over the web servers' directories and a systemctl
// stand-in that refuses, so that the web-input and WAF steps of the wizard
// can never reach the host's servers. The wizard on the real Apache runs on
// the host of testkit/realservers.h instead, its requests sent by curl
// through the panel from another network namespace.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/load.h"
#include "control/client.h"
#include "control/message.h"
#include "testkit/nftset.h"
#include "testkit/realservers.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

extern char** environ;

namespace kelbo::cli::setup_real {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool InNamespaceChild() { return std::getenv("KELBO_SETUP_NS_CHILD") != nullptr; }

std::string WhyNotHere() {
  if (::geteuid() != 0) return "needs root: the test runs in private mount and network namespaces";
  if (std::system("unshare -m -n true >/dev/null 2>&1") != 0) return "unshare -m -n does not work here";
  return "";
}

// The test again inside the namespaces; its output is the failure's text.
void RunInNamespaces() {
  const testkit::Rerun run =
      testkit::RerunInNamespaces("KELBO_SETUP_NS_CHILD", {"-m", "-n", "--propagation", "private"});
  EXPECT_EQ(run.status, 0) << run.out;
}

// One control request as the panel or WHM sends it; the reply's data.
json::value Ask(const std::string& socket, control::Request req) {
  Result<std::string> data = control::Call(socket, req);
  EXPECT_TRUE(data.has_value()) << req.cmd << ": " << data.error().message();
  if (!data) return json::value();
  return json::parse(*data);
}

std::string StepsOf(const json::value& reply) {
  std::string out;
  for (const json::value& s : reply.at("steps").as_array()) {
    const json::object& o = s.as_object();
    const bool ok = o.at("ok").as_bool(), warn = o.contains("warn") && o.at("warn").as_bool();
    out += std::string(ok ? (warn ? "warn " : "ok ") : "failed ") + std::string(o.at("name").as_string()) + ": " +
           (o.contains("msg") ? std::string(o.at("msg").as_string()) : "") + "\n";
  }
  return out;
}

TEST(RealSetup, ModuleSetAndTheWizardThroughTheSocket) {
  if (!InNamespaceChild()) {
    if (std::string why = WhyNotHere(); !why.empty()) GTEST_SKIP() << why;
    RunInNamespaces();
    return;
  }
  for (const char* d : {"/etc/apache2", "/etc/nginx", "/etc/modsecurity"}) {
    if (fs::is_directory(d) && ::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) {
      FAIL() << "mount tmpfs " << d << ": " << errno;
    }
  }
  testkit::TempDir tmp("kelbo-setup");
  const std::string dir = tmp.path();
  fs::create_directories(dir + "/bin");
  std::ofstream(dir + "/bin/systemctl") << "#!/bin/sh\necho \"$*\" >> " << dir << "/systemctl.log\nexit 1\n";
  fs::permissions(dir + "/bin/systemctl", fs::perms::owner_all);
  ::setenv("PATH", (dir + "/bin:" + std::getenv("PATH")).c_str(), 1);

  const std::string conf = dir + "/kelbo.conf";
  const std::string socket = dir + "/control.sock";
  std::ofstream(conf) << "# the test's own\n{\n"
                      << "  \"mode\": \"log\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << socket << "\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"update\": {\"url\": \"\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  testbin::Notify notify(dir + "/notify.sock");
  const std::string log = dir + "/daemon.log";
  testbin::Process daemon(testbin::SpawnDaemon({.conf = conf, .log = log, .notify = dir + "/notify.sock"}));
  ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
  auto raw = [&] {
    Result<config::Config> c = config::LoadRaw(conf);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : config::Config{};
  };

  // The mode from the panel, then one option from the command line.
  control::Request mode{.cmd = "module_set", .by = "web/ana", .client = "192.0.2.5"};
  mode.data.text = R"({"module": "mode", "on": true})";
  json::value reply = Ask(socket, mode);
  EXPECT_EQ(StepsOf(reply), "ok Režim: kelbo.conf je izmenjen i ponovo učitan\n");
  EXPECT_FALSE(reply.as_object().contains("error"));
  EXPECT_EQ(reply.at("modules").as_array().size(), 12u);
  EXPECT_EQ(raw().mode, "enforce");
  testbin::Outcome limit = testbin::Kelbo({"-c", conf, "module", "network", "--conn_limit", " 500 "});
  EXPECT_EQ(limit.status, 0) << limit.err;
  EXPECT_EQ(limit.out, "  OK     Mrežna zaštita: kelbo.conf je izmenjen i ponovo učitan\n");
  EXPECT_EQ(raw().network.conn_limit, 500);
  testbin::Outcome refused = testbin::Kelbo({"-c", conf, "module", "network", "--conn_limit", "9"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "greška: najviše konekcija: bar 10\n");

  // The wizard, as WHM sends it, with the web input and the WAF left off.
  json::value state = Ask(socket, {.cmd = "setup_state", .by = "whm/root", .client = "192.0.2.5"});
  EXPECT_FALSE(state.at("done").as_bool());
  EXPECT_EQ(state.at("client").as_string(), "192.0.2.5");
  EXPECT_FALSE(state.as_object().contains("client_allowed"));
  EXPECT_EQ(state.at("mode").as_string(), "enforce");
  control::Request apply{.cmd = "setup_apply", .by = "whm/root", .client = "192.0.2.5"};
  apply.data.text =
      R"({"allow_me": true, "restrict": true, "mode": "enforce",
          "modules": {"captcha": true, "network": true, "web": false, "waf": false}})";
  reply = Ask(socket, apply);
  const std::string steps = StepsOf(reply);
  EXPECT_TRUE(steps.starts_with("ok Tvoja adresa: 192.0.2.5 je na allow listi: nikad se ne blokira\n"
                                "ok Podešavanja: uključeno: captcha, mrežna zaštita; kelbo.conf je sačuvan\n"))
      << steps;
  EXPECT_NE(steps.find("ok Režim: blokira: automatske odluke idu u firewall\n"), std::string::npos) << steps;
  EXPECT_NE(steps.find("Čarobnjak: završen"), std::string::npos) << steps;
  EXPECT_FALSE(reply.as_object().contains("error")) << reply;

  testbin::Outcome allow = testbin::Kelbo({"-c", conf, "allowlist"});
  EXPECT_EQ(allow.status, 0) << allow.err;
  EXPECT_NE(allow.out.find("192.0.2.5"), std::string::npos) << allow.out;
  EXPECT_NE(allow.out.find("čarobnjak: adresa administratora (whm/root)"), std::string::npos) << allow.out;
  const config::Config after = raw();
  EXPECT_EQ(after.web.allow, std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(after.mode, "enforce");
  EXPECT_TRUE(after.challenge.enabled);
  EXPECT_FALSE(after.bot_verify.enabled);
  state = Ask(socket, {.cmd = "setup_state", .by = "whm/root", .client = "192.0.2.5"});
  EXPECT_TRUE(state.at("done").as_bool());
  EXPECT_FALSE(state.at("client_allowed").as_string().empty()) << state;
  EXPECT_TRUE(testkit::WaitFor([&] {
    return testbin::Slurp(log).find("msg=\"WHM: akcija\" korisnik=root komanda=setup_apply") != std::string::npos;
  })) << testbin::Slurp(log);

  EXPECT_EQ(daemon.Stop(), 0) << testbin::Slurp(log);
}

// Runs a shell command; its standard output.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A machine on the network: a network namespace of its own, held by a
// sleeper, joined to the test's by a veth pair (192.0.2.1 here, 192.0.2.10
// there).
struct Browser {
  pid_t ns = -1;
  std::string in;  // the prefix that runs a command there

  Browser() {
    const char* argv[] = {"unshare", "-n", "sleep", "600", nullptr};
    if (::posix_spawnp(&ns, "unshare", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) ns = -1;
    const std::string self = fs::read_symlink("/proc/self/ns/net");
    const bool apart = ns > 0 && testkit::WaitFor([&] {
      std::error_code ec;
      const std::string proc = "/proc/" + std::to_string(ns);
      return fs::read_symlink(proc + "/ns/net", ec).string() != self && !ec &&
             fs::read_symlink(proc + "/exe", ec).filename() == "sleep";
    });
    if (!apart) {
      ADD_FAILURE() << "no network namespace for the browser";
      return;
    }
    in = "nsenter -t " + std::to_string(ns) + " -n";
    for (const std::string& cmd :
         {std::string("ip link add ksetup0 type veth peer name ksetup1"), "ip link set ksetup1 netns " + std::to_string(ns),
          std::string("ip addr add 192.0.2.1/24 dev ksetup0"), std::string("ip link set ksetup0 up"),
          in + " ip addr add 192.0.2.10/24 dev ksetup1", in + " ip link set ksetup1 up", in + " ip link set lo up"}) {
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
  }
  ~Browser() {
    if (ns <= 0) return;
    ::kill(ns, SIGTERM);
    ::waitpid(ns, nullptr, 0);
  }
};

struct Answer {
  int status = 0;
  std::string body;
};

// One HTTPS request through curl with the cookie jar in dir; `prefix`
// runs curl elsewhere.
Answer Curl(const std::string& dir, const std::string& url, const std::string& extra, const std::string& prefix = "") {
  const std::string body = dir + "/body.txt";
  ::unlink(body.c_str());
  const std::string code = Sh(prefix + " curl -sk --max-time 60 -o " + body + " -b " + dir + "/jar -c " + dir +
                              "/jar -w '%{http_code}' " + extra + " '" + url + "' 2>/dev/null");
  return {std::atoi(code.c_str()), testbin::Slurp(body)};
}

// The wizard as an administrator's browser on another machine sends it to
// the panel, with the web input and the WAF on the real Apache: the
// panel's connection gives the address that allow_me and restrict take.
TEST(RealSetup, TheWizardFromAnotherMachineOnRealApache) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  Browser browser;
  ASSERT_FALSE(::testing::Test::HasFailure());
  testweb::Daemon d;
  testweb::DaemonSetup setup{.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("apache")};
  setup.web = R"({"listen": ":18541", "users_file": ")" + h.Path("web-users") + R"("})";
  Result<void> started = d.Start(h.dir.path(), setup);
  ASSERT_TRUE(started) << started.error().message();
  std::ofstream(h.Path("pw.txt")) << "anina-lozinka-1\n";
  const testbin::Outcome added = testbin::Kelbo({"-c", d.conf, "web-user", "add", "ana"}, h.Path("pw.txt"));
  ASSERT_EQ(added.status, 0) << added.err;

  const std::string base = "https://192.0.2.1:18541";
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl(h.dir.path(), base + "/login", "", browser.in).status == 200; }))
      << d.Log();
  ASSERT_EQ(Curl(h.dir.path(), base + "/login", "--data-urlencode user=ana --data-urlencode password=anina-lozinka-1",
                 browser.in)
                .status,
            303);
  // The wizard's page carries the session's token.
  const Answer page = Curl(h.dir.path(), base + "/setup", "", browser.in);
  const std::string tag = "<meta name=\"csrf\" content=\"";
  const size_t at = page.body.find(tag);
  ASSERT_NE(at, std::string::npos) << page.status << page.body;
  const std::string api = "-H 'Content-Type: application/json' -H 'X-CSRF-Token: " +
                          page.body.substr(at + tag.size(), 43) + "' ";
  auto call = [&](const std::string& cmd, const std::string& body) {
    const Answer a = Curl(h.dir.path(), base + "/api/" + cmd, api + "-d '" + body + "'", browser.in);
    EXPECT_EQ(a.status, 200) << cmd << ": " << a.body;
    boost::system::error_code ec;
    json::value v = json::parse(a.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("data")) {
      ADD_FAILURE() << cmd << ": " << a.body;
      return json::value();
    }
    return v.at("data");
  };

  json::value state = call("setup_state", "{}");
  ASSERT_TRUE(state.is_object());
  EXPECT_FALSE(state.at("done").as_bool());
  EXPECT_EQ(state.at("client").as_string(), "192.0.2.10");
  EXPECT_EQ(state.at("env").at("waf_server").as_string(), "apache") << state;

  const json::value reply = call("setup_apply", R"({"data": {"allow_me": true, "restrict": true, "mode": "enforce",
      "modules": {"network": true, "web": true, "waf": true}, "input": "apache"}})");
  ASSERT_TRUE(reply.is_object());
  EXPECT_FALSE(reply.as_object().contains("error")) << reply;
  EXPECT_EQ(StepsOf(reply),
            "ok Tvoja adresa: 192.0.2.10 je na allow listi: nikad se ne blokira\n"
            "ok Podešavanja: uključeno: mrežna zaštita; kelbo.conf je sačuvan\n"
            "ok Apache GlobalLog: /etc/apache2/conf-available/kelbo.conf; Apache je proverio konfiguraciju i preuzeo "
            "je (graceful)\n"
            "ok Provera: ModSecurity je učitan (apache), nema konflikata\n"
            "ok Konfiguracija: waf.enabled = true\n"
            "ok Include: /etc/apache2/conf-available/kelbo-modsec.conf\n"
            "ok Primena u web serveru: web server je proverio konfiguraciju i preuzeo je\n"
            "ok WAF režim: samo beleži (detect): 1-2 nedelje prati karticu WAF i izuzmi lažne uzbune, pa prebaci na "
            "„blokira“\n"
            "ok Režim: blokira: automatske odluke idu u firewall\n"
            "ok Čarobnjak: završen\n");

  // The address is on the allow list, in the kernel's allow set too.
  const testbin::Outcome allow = testbin::Kelbo({"-c", d.conf, "allowlist"});
  EXPECT_EQ(allow.status, 0) << allow.err;
  EXPECT_NE(allow.out.find("192.0.2.10"), std::string::npos) << allow.out;
  EXPECT_NE(allow.out.find("čarobnjak: adresa administratora (web/ana)"), std::string::npos) << allow.out;
  EXPECT_TRUE(testkit::WaitFor([] { return testnft::Elements("allow4").count("192.0.2.10") == 1; }));
  // The panel is now the administrator's address's only.
  Result<config::Config> after = config::LoadRaw(d.conf);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->web.allow, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(after->waf.engine, "detect");
  EXPECT_EQ(after->mode, "enforce");
  // Loopback is left out: its connections are closed as they are taken.
  EXPECT_TRUE(testkit::WaitFor([&] { return Curl(h.dir.path(), "https://127.0.0.1:18541/login", "").status == 0; }));
  // Apache feeds the daemon and its ModSecurity runs the fixture CRS, only
  // logging.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)testweb::Status(testweb::kApachePort, testweb::kSqli);
    Result<uint64_t> n = d.Counter("apache", "lines");
    return n && *n >= 1 && testbin::Slurp(h.Path("log/error.log")).find("942100") != std::string::npos;
  })) << d.Log() << testbin::Slurp(h.Path("log/error.log"));
  EXPECT_EQ(testweb::Status(testweb::kApachePort, testweb::kSqli), 200);

  state = call("setup_state", "{}");
  ASSERT_TRUE(state.is_object());
  EXPECT_TRUE(state.at("done").as_bool());
  EXPECT_FALSE(state.at("client_allowed").as_string().empty()) << state;
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// Figures, not a test: with KELBO_SETUP_FIGURES=N (scripts/bench-setup-apply.sh)
// the wizard's apply with the web input and the WAF on the real Apache, and
// the apply that takes both off again, N times each, beside the server's
// own configuration test and graceful reload; one line of medians, to the
// file KELBO_SETUP_FIGURES_OUT when set. Skipped otherwise; ctest does not list it (a *Helper suite).
TEST(RealSetupFiguresHelper, ApplyBesideTheServersTestAndReload) {
  const char* rounds = std::getenv("KELBO_SETUP_FIGURES");
  if (rounds == nullptr) GTEST_SKIP() << "figures only: KELBO_SETUP_FIGURES=N (scripts/bench-setup-apply.sh)";
  KELBO_IN_SERVER_NAMESPACES();
  const int n = std::max(1, std::atoi(rounds));
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("apache")});
  ASSERT_TRUE(started) << started.error().message();
  const std::string socket = h.Path("run/control.sock");
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  auto apply = [&](bool on) {
    control::Request req{.cmd = "setup_apply", .by = "web/ana", .client = "192.0.2.10"};
    req.data.text = std::string(R"({"mode": "log", "modules": {"network": true, "web": )") + (on ? "true" : "false") +
                    R"(, "waf": )" + (on ? "true" : "false") + R"(}, "input": "apache"})";
    const Clock::time_point t = Clock::now();
    const json::value reply = Ask(socket, req);
    const double took = ms(Clock::now() - t);
    EXPECT_FALSE(reply.is_object() && reply.as_object().contains("error")) << reply;
    return took;
  };
  const std::string error_log = h.Path("log/error.log");
  std::vector<double> on, off, test, reload;
  for (int i = 0; i < n; ++i) {
    on.push_back(apply(true));
    off.push_back(apply(false));
    Clock::time_point t = Clock::now();
    EXPECT_EQ(std::system("/usr/sbin/apache2ctl configtest >/dev/null 2>&1"), 0);
    test.push_back(ms(Clock::now() - t));
    // A graceful reload is done when the new generation says so.
    const uint64_t before = testweb::Occurrences(testbin::Slurp(error_log), "resuming normal operations");
    t = Clock::now();
    EXPECT_EQ(std::system("systemctl reload apache2"), 0);
    EXPECT_TRUE(testkit::WaitFor([&] {
      return testweb::Occurrences(testbin::Slurp(error_log), "resuming normal operations") > before;
    }));
    reload.push_back(ms(Clock::now() - t));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The namespaces' output is seen only on failure: the figures go to the
  // script's file when it names one.
  const char* to = std::getenv("KELBO_SETUP_FIGURES_OUT");
  FILE* f = to != nullptr ? std::fopen(to, "a") : stdout;
  ASSERT_NE(f, nullptr) << to;
  std::fprintf(f,
               "setup_apply: web and WAF on %.1f ms, both off %.1f ms; Apache configtest %.1f ms, graceful reload "
               "%.1f ms (medians of %d)\n",
               median(on), median(off), median(test), median(reload), n);
  if (f != stdout) std::fclose(f);
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::cli::setup_real
