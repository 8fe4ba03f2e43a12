#include "panel/panel.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::panel {
namespace {

// The panel reaches the daemon only through the handler it is given, each
// request carrying its user and nothing it claimed, and passes the answer
// on unchanged.
TEST(Panel, AsksTheDaemonAsItsUser) {
  std::vector<control::Request> seen;
  Panel p([&](const control::Request& req) -> Result<control::Value> {
    seen.push_back(req);
    if (req.cmd == "block") return Error("192.0.2.0/24 obuhvata tvoju adresu");
    return control::Value(std::string("ok"));
  });
  control::Request status{.cmd = "status", .by = "whm/podmetnuto"};
  Result<control::Value> got = p.Ask("ana", status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Encode().value(), "\"ok\"");
  Result<control::Value> refused = p.Ask("ana", {.cmd = "block", .subject = "192.0.2.0/24"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "192.0.2.0/24 obuhvata tvoju adresu");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].by, "ana") << "a request never carries another origin";
  EXPECT_EQ(seen[1].by, "ana");
  EXPECT_EQ(seen[1].subject, "192.0.2.0/24");
}

}  // namespace
}  // namespace kelbo::panel

namespace kelbo::panel {
namespace {

TEST(Panel, ReasonNamesTheUserAndChangesAreLogged) {
  testkit::CapturedLog log;
  std::vector<control::Request> seen;
  Panel p(
      [&](const control::Request& req) -> Result<control::Value> {
        seen.push_back(req);
        if (req.subject == "0.0.0.0/0") return Error("preširoko");
        return control::Value();
      },
      {.log = &log.logger()});
  struct Row {
    std::string cmd, subject, reason, want_reason;
    bool logged;
  } rows[] = {
      {"block", "192.0.2.1", " sken ", "web/ana: sken", true},
      {"grey", "192.0.2.2", "", "web/ana", true},
      {"allow", "192.0.2.3", "moj ip", "web/ana: moj ip", true},
      {"unblock", "192.0.2.4", " ostaje ", " ostaje ", true},
      {"status", "", "", "", false},
      {"block", "0.0.0.0/0", "", "web/ana", false},  // failed: not an action
  };
  for (const Row& r : rows) {
    log.Clear();
    seen.clear();
    (void)p.Ask("ana", {.cmd = r.cmd, .subject = r.subject, .reason = r.reason});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reason, r.want_reason) << r.cmd;
    EXPECT_EQ(seen[0].by, "ana");
    const auto lines = log.Lines();
    const bool logged = !lines.empty() && lines[0].find("web: akcija") != std::string::npos;
    EXPECT_EQ(logged, r.logged) << r.cmd << " " << r.subject;
    if (logged) {
      EXPECT_NE(lines[0].find(r.subject), std::string::npos) << lines[0];
    }
  }
}

struct Recorder : report::Reporter {
  void Report(report::Event ev) override { events.push_back(std::move(ev)); }
  std::vector<report::Event> events;
};

TEST(Panel, LoginAbuseIsAnHourBlock) {
  auto rec = std::make_shared<Recorder>();
  Panel p([](const control::Request&) -> Result<control::Value> { return control::Value(); }, {.reporter = rec});
  p.LoginAbuse(*ipx::ParseAddr("2001:db8::7"));
  ASSERT_EQ(rec->events.size(), 1u);
  const report::Event& e = rec->events[0];
  EXPECT_EQ(e.source, "web");
  EXPECT_EQ(e.rule, "web_login");
  EXPECT_EQ(e.addr.String(), "2001:db8::7");  // the full address, not its /64
  EXPECT_FALSE(e.subject.valid());
  EXPECT_EQ(e.action, report::List::block);
  EXPECT_EQ(e.duration, std::chrono::hours(1));
}

TEST(Panel, ApplyKeepsRestartsAndStops) {
  testkit::TempDir dir("panel");
  testkit::CapturedLog log;
  Panel p([](const control::Request&) -> Result<control::Value> { return control::Value(); },
          {.log = &log.logger(), .version = "0.9.3"});
  config::Config cfg;
  cfg.state_dir = dir.path();
  cfg.web.users_file = dir.Path("users");
  cfg.web.listen = "127.0.0.1:0";
  std::ofstream(dir.Path("setup-token")) << "{}";
  ASSERT_TRUE(p.Start(cfg));
  const int first = p.port();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(log.WaitForLine("web interfejs čeka prvo podešavanje"));
  EXPECT_TRUE(log.WaitForLine("sertifikat="));

  // A user exists: the setup code goes; the same listen keeps the server.
  ASSERT_TRUE(webui::SetUser(cfg.web.users_file, "ana", "anina-lozinka-1"));
  p.Reload(cfg);
  EXPECT_EQ(p.port(), first);
  struct stat st {};
  EXPECT_NE(stat(dir.Path("setup-token").c_str(), &st), 0);

  cfg.web.listen = "127.0.0.2:0";
  p.Reload(cfg);
  EXPECT_GT(p.port(), 0);
  cfg.web.listen = "";
  p.Reload(cfg);
  EXPECT_EQ(p.port(), 0);
  cfg.web.listen = "127.0.0.1:0";
  p.Reload(cfg);
  EXPECT_GT(p.port(), 0);
  // The replaced servers had nothing under way: the next reload let them go.
  EXPECT_EQ(p.retired(), 0u);
  p.Stop();
  EXPECT_EQ(p.port(), 0);
  EXPECT_EQ(p.retired(), 0u);
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Reloads that move the port hand the sessions to each new server: a
// logout there is not undone by the replaced server's last save, and a
// daemon started later knows only the sessions still open.
TEST(Panel, SessionsOutliveTheServersOfAReload) {
  testkit::TempDir dir("panel");
  testkit::CapturedLog log;
  // The clock moves on between requests, so that each server's view of the
  // session differs from the file's.
  auto skew = std::make_shared<std::atomic<int>>(0);
  webui::Tuning tuning;
  tuning.now = [skew] { return std::chrono::system_clock::now() + std::chrono::minutes(skew->load()); };
  auto p = std::make_unique<Panel>([](const control::Request&) -> Result<control::Value> { return control::Value(); },
                                   Deps{.log = &log.logger(), .version = "0.9.3", .tuning = tuning});
  config::Config cfg;
  cfg.state_dir = dir.path();
  cfg.web.users_file = dir.Path("users");
  cfg.web.listen = "127.0.0.1:0";
  ASSERT_TRUE(webui::SetUser(cfg.web.users_file, "ana", "anina-lozinka-1"));
  std::ofstream(dir.Path("setup.json")) << "{}";  // the wizard is done: "/" is the panel page
  ASSERT_TRUE(p->Start(cfg));
  const std::string jar = dir.Path("jar");
  // One name for the panel wherever it listens, so that the cookie goes
  // along.
  std::string ip = "127.0.0.1";
  auto curl = [&](const std::string& path, const std::string& extra = "") {
    const std::string port = std::to_string(p->port());
    return atoi(Sh("curl -sk --max-time 60 -o " + dir.Path("body") + " -b " + jar + " -c " + jar +
                   " --resolve kelbo.test:" + port + ":" + ip + " -w '%{http_code}' " + extra +
                   " 'https://kelbo.test:" + port + path + "' 2>/dev/null")
                    .c_str());
  };
  ASSERT_EQ(curl("/login", "--data-urlencode user=ana --data-urlencode password=anina-lozinka-1"), 303);
  const std::string session = Sh("cat " + jar);
  *skew = 2;
  ASSERT_EQ(curl("/"), 200);  // seen by the first server only
  cfg.web.listen = "127.0.0.2:0";
  p->Reload(cfg);
  ASSERT_GT(p->port(), 0);
  ip = "127.0.0.2";
  auto body = [&] { return Sh("cat " + dir.Path("body")); };
  // The session goes on at the new server; log out there.
  *skew = 4;
  ASSERT_EQ(curl("/"), 200);
  const std::string page = body();
  const std::string tag = "<meta name=\"csrf\" content=\"";
  const size_t at = page.find(tag);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(curl("/logout", "-d csrf=" + page.substr(at + tag.size(), 43)), 303);
  cfg.web.listen = "127.0.0.1:0";
  p->Reload(cfg);  // closes the first server, which saves
  p->Stop();
  p.reset();
  std::ofstream(jar) << session;
  Panel again([](const control::Request&) -> Result<control::Value> { return control::Value(); },
              {.log = &log.logger(), .version = "0.9.3"});
  ASSERT_TRUE(again.Start(cfg));
  const std::string port = std::to_string(again.port());
  const std::string home = Sh("curl -sk --max-time 60 -o /dev/null -b " + jar + " --resolve kelbo.test:" + port +
                              ":127.0.0.1 -w '%{http_code}' 'https://kelbo.test:" + port + "/' 2>/dev/null");
  EXPECT_EQ(atoi(home.c_str()), 303) << "the logged-out session came back";
  again.Stop();
}

// A damaged web.key made anew changes the fingerprint: an error in the log
// and an alert the status shows, never silence.
TEST(Panel, ReplacedKeyIsLoggedAndAlerted) {
  testkit::TempDir dir("panel");
  testkit::CapturedLog log;
  Panel p([](const control::Request&) -> Result<control::Value> { return control::Value(); },
          {.log = &log.logger(), .version = "0.9.3"});
  config::Config cfg;
  cfg.state_dir = dir.path();
  cfg.web.users_file = dir.Path("users");
  cfg.web.listen = "127.0.0.1:0";
  std::ofstream(dir.Path("web.key")) << "-----BEGIN EC PRIVATE KEY-----\nodsečeno";
  ASSERT_TRUE(p.Start(cfg));
  ASSERT_GT(p.port(), 0);
  EXPECT_TRUE(log.WaitForLine("level=ERROR msg=\"web sertifikat\" err=\"" + dir.Path("web.key") + " se nije učitao"));
  ASSERT_EQ(p.Alerts().size(), 1u);
  EXPECT_NE(p.Alerts()[0].find("otisak promenio"), std::string::npos) << p.Alerts()[0];
  // The new pair loads: the next start is quiet.
  p.Stop();
  Panel again([](const control::Request&) -> Result<control::Value> { return control::Value(); },
              {.log = &log.logger(), .version = "0.9.3"});
  ASSERT_TRUE(again.Start(cfg));
  EXPECT_TRUE(again.Alerts().empty());
  again.Stop();
}

TEST(Panel, DisplayAddrAndSetupDone) {
  EXPECT_EQ(DisplayAddr(":8540", "srv1"), "srv1:8540");
  EXPECT_EQ(DisplayAddr("192.0.2.1:8540", "srv1"), "192.0.2.1:8540");
  testkit::TempDir dir("panel");
  EXPECT_FALSE(SetupDone(dir.path()));
  std::ofstream(dir.Path("setup.json")) << "{}";
  EXPECT_TRUE(SetupDone(dir.path()));
}

}  // namespace
}  // namespace kelbo::panel
