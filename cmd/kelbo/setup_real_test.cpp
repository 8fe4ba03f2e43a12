// Module changes and the first-run wizard through the real daemon's control
// socket: the real binary on a configuration of the test's own, the real
// client for `kelbo module` and `kelbo allowlist`, and the panel's and WHM's
// requests (with their `by` and `client`) sent as they send them. The test
// runs itself again inside private mount and network namespaces (unshare,
// as root) with tmpfs over the web servers' directories and a systemctl
// stand-in that refuses, so that the web-input and WAF steps of the wizard
// can never reach the host's servers.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/load.h"
#include "control/client.h"
#include "control/message.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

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
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  testkit::TempDir tmp("kelbo-setup-ns");
  const std::string log = tmp.Path("out.log");
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = "KELBO_SETUP_NS_CHILD=1 unshare -m -n --propagation private " + self +
                          " --gtest_filter=" + filter + " >" + log + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testbin::Slurp(log);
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
  const pid_t pid = testbin::SpawnDaemon({.conf = conf, .log = log, .notify = dir + "/notify.sock"});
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

  EXPECT_EQ(testbin::StopDaemon(pid), 0) << testbin::Slurp(log);
}

}  // namespace
}  // namespace kelbo::cli::setup_real
