// `module` and `mode`: the request each argument list sends, byte for
// byte, the refusals before anything is sent, the printed steps and
// listing, and the whole road through the real binary and daemon.
#include "module.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fstream>

#include "control/client.h"
#include "control/message.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

using testbin::Kelbo;

// Rows pass through both ModuleRequest and EncodeLine, and the result is compared as text, so the
// order of members (`cmd`, `data`, then `module`, `on`, `options`) is checked along with their
// values.
TEST(ModuleRequest, WireBytes) {
  struct Row {
    std::vector<std::string> args;
    std::string want;  // the request line without its line feed
  };
  const std::vector<Row> rows = {
      {{}, R"j({"cmd":"modules"})j"},
      {{"waf", "on"}, R"j({"cmd":"module_set","data":{"module":"waf","on":true}})j"},
      {{"web", "on", "--input", "nginx"},
       R"j({"cmd":"module_set","data":{"module":"web","on":true,"options":{"input":"nginx"}}})j"},
      {{"mode", "enforce"}, R"j({"cmd":"module_set","data":{"module":"mode","on":true}})j"},
      {{"mode", "log"}, R"j({"cmd":"module_set","data":{"module":"mode","on":false}})j"},
      {{"waf"}, R"j({"cmd":"module_set","data":{"module":"waf"}})j"},
      {{"waf", "on", "off"}, R"j({"cmd":"module_set","data":{"module":"waf","on":false}})j"},
      {{"waf", "--engine", "block", "--engine", "detect", "--paranoia", "2"},
       R"j({"cmd":"module_set","data":{"module":"waf","options":{"engine":"detect","paranoia":"2"}}})j"},
      {{"web", "--input", "a<b&\"c\""},
       R"j({"cmd":"module_set","data":{"module":"web","options":{"input":"a\u003cb\u0026\"c\""}}})j"},
  };
  for (const Row& r : rows) {
    Result<control::Request> req = ModuleRequest(r.args);
    // A failed row ends the test here, because the next step dereferences the result.
    ASSERT_TRUE(req.has_value()) << r.want << ": " << req.error().message();
    Result<std::string> line = control::EncodeLine(*req);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_EQ(*line, r.want + "\n");
  }
}

TEST(ModuleRequest, ArgumentErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // The words enforce and log are known but tied to `mode`, so they get their own message. An
  // option at the end of the list with no value after it is reported like an unknown word, and so
  // is a bare `--`.
  const std::vector<Row> rows = {
      {{"waf", "enforce"}, "enforce ide samo uz mode"},
      {{"web", "log"}, "log ide samo uz mode"},
      {{"web", "on", "--input"}, "ne razumem \"--input\" (kelbo module <modul> on|off [--opcija vrednost])"},
      {{"web", "yes"}, "ne razumem \"yes\" (kelbo module <modul> on|off [--opcija vrednost])"},
      {{"web", "--"}, "ne razumem \"--\" (kelbo module <modul> on|off [--opcija vrednost])"},
  };
  for (const Row& r : rows) {
    Result<control::Request> req = ModuleRequest(r.args);
    ASSERT_FALSE(req.has_value()) << r.err;
    EXPECT_EQ(req.error().message(), r.err);
  }
}

// The steps are filled by position: name, success, warning, message. A failed step prints GREŠKA
// even when its warning flag is set, as `Primena` shows, and an empty message drops the colon too.
// Labels are padded to six characters, not bytes: Ž and Š take two bytes each in UTF-8.
TEST(PrintSteps, Labels) {
  EXPECT_EQ(PrintSteps({{"Konfiguracija", true, false, "mode = \"enforce\""},
                        {"Provera", true, true, "pazi"},
                        {"Reload", true, false, ""},
                        {"Primena", false, true, "nije uspelo"},
                        {"Kraj", false, false, ""}}),
            "  OK     Konfiguracija: mode = \"enforce\"\n"
            "  PAŽNJA Provera: pazi\n"
            "  OK     Reload\n"
            "  GREŠKA Primena: nije uspelo\n"
            "  GREŠKA Kraj\n");
}

TEST(PrintModules, Columns) {
  // The \t inside the raw string is a JSON escape, so the parsed problem holds a real tab, which
  // the listing has to print as a visible \t again.
  const std::string data =
      R"j([{"id":"mode","name":"Režim","desc":"","on":true,"toggle":true,"status":"Blokira","level":"ok","state":"active"},)j"
      R"j({"id":"access","name":"Pristup","desc":"","on":true,"toggle":false,"status":"Sa svih adresa","level":"info","state":"active"},)j"
      R"j({"id":"waf","name":"WAF","desc":"","on":false,"toggle":true,"status":"Isključen","level":"off","state":"off",)j"
      R"j("problems":["prvi\tred"],"blocked":"Imunify360"}])j";
  Result<std::string> out = PrintModules(data);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Column widths follow the longest cell plus two spaces: `access` makes the first 8 wide and the
  // heading UKLJUČEN makes the second 10, so problem lines are indented by 18. A module with
  // `toggle` false shows a dash although its `on` is true, and the `blocked` reason comes after
  // the problems.
  EXPECT_EQ(*out,
            "MODUL   UKLJUČEN  STANJE\n"
            "mode    da        Blokira\n"
            "access  -         Sa svih adresa\n"
            "waf     ne        Isključen\n"
            "                  ! prvi\\tred\n"
            "                  ! ne može da se uključi: Imunify360\n"
            "\n"
            "Izmena: kelbo module <modul> on|off   (web: --input apache|nginx|litespeed, waf: --engine detect|block)\n");
  // Valid JSON that is not an array and text that is not JSON at all both come back as errors, not
  // as an empty listing.
  EXPECT_FALSE(PrintModules("{}").has_value());
  EXPECT_FALSE(PrintModules("").has_value());
}

// The state, log and socket paths lie under dir, so a daemon started from this file stays within
// the test's directory. The leading comment and `mode` as the first member matter: a later check
// compares the start of the file after the daemon has edited it.
std::string WriteConfig(const std::string& dir, const std::string& mode) {
  const std::string conf = dir + "/kelbo.conf";
  std::ofstream(conf) << "# the operator's comment stays\n{\n"
                      << "  \"mode\": \"" << mode << "\",\n"
                      << "  \"state_dir\": \"" << dir << "/state\",\n"
                      << "  \"event_log\": \"" << dir << "/events.log\",\n"
                      << "  \"control_socket\": \"" << dir << "/control.sock\",\n"
                      << "  \"http_socket\": \"" << dir << "/http.sock\",\n"
                      << "  \"nginx_socket\": \"\",\n"
                      << "  \"access_logs\": {\"mode\": \"off\"},\n"
                      << "  \"web\": {\"listen\": \"\"},\n"
                      << "  \"challenge\": {\"enabled\": false},\n"
                      << "  \"firewall\": {\"backend\": \"dry\"}\n}\n";
  return conf;
}

// The daemon with a fake systemctl first on its PATH.
class ModuleDaemon : public ::testing::Test {
 protected:
  // The order matters: the configuration and an executable script must exist before the daemon
  // starts, since it takes its PATH from this process at that moment.
  void SetUp() override {
    conf_ = WriteConfig(dir_, "log");
    const std::string systemctl = dir_ + "/bin/systemctl";
    std::filesystem::create_directories(dir_ + "/bin");
    // The script ignores its arguments and gives this same answer to any query. The overview test
    // relies on it to see nginx in the failed state whatever runs on the host.
    std::ofstream(systemctl) << "#!/bin/sh\nprintf 'Id=nginx.service\\nLoadState=loaded\\nActiveState=failed\\n"
                                "SubState=failed\\nActiveEnterTimestampMonotonic=0\\n'\n";
    ::chmod(systemctl.c_str(), 0755);
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    pid_ = testbin::SpawnDaemon({.conf = conf_, .log = log_});
    // PATH is put back right after the start, so the fake directory stays with the daemon and
    // later commands of the test run with the usual PATH.
    setenv("PATH", old_path_.c_str(), 1);
    // Requests may be sent once this line is in the log. As pid_ is already set, TearDown still
    // stops the daemon when the wait fails.
    ASSERT_TRUE(testkit::WaitFor([&] { return testbin::Slurp(log_).find("kelbo radi") != std::string::npos; }))
        << testbin::Slurp(log_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      // An exit status of 0 is part of what each test of this fixture checks, and the log is
      // printed when it differs.
      EXPECT_EQ(testbin::StopDaemon(pid_), 0) << testbin::Slurp(log_);
    }
  }
  testbin::Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", conf_});
    return Kelbo(args);
  }

  // Members are initialised in the order of declaration, so tmp_ must stay before dir_, and dir_
  // before log_. The directory is removed when the fixture is destroyed, which is after TearDown
  // has stopped the daemon.
  testkit::TempDir tmp_{"kelbo-module"};
  const std::string dir_ = tmp_.path();
  const std::string log_ = dir_ + "/daemon.log";
  std::string conf_;
  std::string old_path_;
  pid_t pid_ = -1;
};

TEST_F(ModuleDaemon, ListChangeAndRefusals) {
  testbin::Outcome o = Run({"module"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("MODUL     UKLJUČEN  STANJE\nmode      ne        Samo beleži")) << o.out;
  EXPECT_NE(o.out.find("\naccess    -         Sa svih adresa\n"), std::string::npos) << o.out;

  o = Run({"modules", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(o.out.ends_with("]\n")) << o.out;
  // The first line feed must also be the last character, so the array is printed without being
  // laid out anew.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line, as the daemon sent it";
  EXPECT_EQ(boost::json::parse(o.out).as_array().size(), 12u);

  // With --json the change's steps come as the daemon sent them.
  o = Run({"mode", "enforce", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  const boost::json::value steps = boost::json::parse(o.out).at("steps");
  ASSERT_EQ(steps.as_array().size(), 1u) << o.out;
  EXPECT_EQ(steps.at(0).at("msg"), "kelbo.conf je izmenjen i ponovo učitan") << o.out;
  // The file is compared as text, not parsed, to show that the edit keeps the comment and the
  // indentation and changes the value in place.
  const std::string text = testbin::Slurp(conf_);
  EXPECT_TRUE(text.starts_with("# the operator's comment stays\n{\n  \"mode\": \"enforce\",\n")) << text;
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/backup")) << "the previous text is kept";
  // The log is polled because its line may arrive after the command has already returned.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return testbin::Slurp(log_).find("msg=\"konfiguracija izmenjena\" ko=cli") != std::string::npos; }));
  EXPECT_NE(Run({"status"}).out.find("režim: ENFORCE"), std::string::npos);

  // Refused before the switch is reached: this daemon runs on the host.
  o = Run({"module", "waf", "on", "--engine", "x"});
  // A bad option value ends with status 1 and an empty standard output. Wrong usage of `mode`,
  // checked next with a missing and a surplus argument, ends with status 2.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "greška: engine: detect ili block\n");

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"mode"}, {"mode", "enforce", "now"}}) {
    o = Run(bad);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "greška: upotreba: kelbo mode enforce|log\n");
  }
  o = Run({"module", "waf", "enforce"});
  EXPECT_EQ(o.err, "greška: enforce ide samo uz mode\n");
  EXPECT_EQ(Run({"mode", "log"}).out, "  OK     Režim: kelbo.conf je izmenjen i ponovo učitan\n");
}

TEST_F(ModuleDaemon, OverviewOverTheSocket) {
  // The request goes straight to the control socket, so the reply is checked without the command
  // line's formatting.
  Result<std::string> data = control::CallTimeout(dir_ + "/control.sock", std::chrono::seconds(30),
                                                  control::Request{.cmd = "overview"});
  ASSERT_TRUE(data.has_value()) << data.error().message();
  SCOPED_TRACE(*data);
  const boost::json::object o = boost::json::parse(*data).as_object();
  std::vector<std::string> keys;
  // boost::json::object iterates in insertion order, so comparing the vectors checks the order of
  // the members as well as their names.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "hostname", "started", "uptime", "mode", "firewall", "health",
                                            "summary", "problems", "alerts", "modules", "services", "stats", "update",
                                            "config", "reloaded"}));
  EXPECT_EQ(o.at("health"), "error");
  EXPECT_EQ(o.at("reloaded"), "0001-01-01T00:00:00Z");
  // The dashboard shows the updater's own status; an empty error is left
  // out, as in the updater's own reply.
  Result<std::string> status = control::CallTimeout(dir_ + "/control.sock", std::chrono::seconds(30),
                                                    control::Request{.cmd = "status"});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // `next` is set by the updater's loop once it runs, which may fall
  // between the two replies.
  boost::json::object shown = o.at("update").as_object(), own = boost::json::parse(*status).at("update").as_object();
  // erase returns the number of members removed, so this also proves that both replies have `next`
  // before it is taken out of the comparison. The objects are copies, and `o` keeps its member.
  EXPECT_EQ(shown.erase("next"), 1u);
  EXPECT_EQ(own.erase("next"), 1u);
  EXPECT_EQ(shown, own);
  EXPECT_FALSE(shown.contains("error"));
  EXPECT_EQ(o.at("modules").as_array().size(), 12u);
  const boost::json::array& services = o.at("services").as_array();
  ASSERT_GE(services.size(), 2u);
  EXPECT_EQ(services[0].at("name"), "kelbo");
  // Web servers that other tests run on this host may add rows of their own.
  const boost::json::value* nginx = nullptr;
  for (const boost::json::value& s : services) {
    if (s.at("name") == "nginx") nginx = &s;
  }
  // The pointer stays null when no row matches, so this must stop the test before the reads below.
  // It points into `o`, which outlives it.
  ASSERT_NE(nginx, nullptr);
  EXPECT_EQ(nginx->at("unit"), "nginx.service");
  EXPECT_EQ(nginx->at("state"), "failed");
  ASSERT_TRUE(o.contains("problems"));
  const boost::json::array& problems = o.at("problems").as_array();
  EXPECT_NE(std::find(problems.begin(), problems.end(),
                      boost::json::value("nginx (nginx.service) ne radi: web server ne radi: journalctl -u nginx.service")),
            problems.end());
}

}  // namespace
}  // namespace kelbo::cli
