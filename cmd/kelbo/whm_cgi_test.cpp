// kelbo whm-cgi as WHM runs it: a CGI child with the environment WHM sets
// (no WHM here), its answer on standard output, commands through the real
// daemon's control socket.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testkit/programs.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "webui/whm.h"

namespace kelbo::cli {
namespace {

// What one CGI run gave back. A run whose output has no blank line after the headers leaves
// status, headers and body empty, so a check on status then fails too.
struct CGIAnswer {
  // Stays -1 when the command did not end by a normal exit.
  int exit = -1;
  std::string status;  // the "Status:" line's value
  // Includes the CRLF of the last header line but not the blank line after it.
  std::string headers;
  std::string body;
};

// One private installation in a temporary directory: config, state, sockets and, if asked for, a
// running daemon. dir must stay declared before conf and state, because their initialisers call
// dir.Path.
class WhmHost {
 public:
  testkit::TempDir dir{"kelbo-whm"};
  const std::string conf = dir.Path("kelbo.conf");
  const std::string state = dir.Path("state");

  WhmHost() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a daemon or CGI child reads it.
    std::ofstream(conf) << "{\n"
                        << "  \"mode\": \"enforce\",\n"
                        << "  \"state_dir\": \"" << state << "\",\n"
                        << "  \"event_log\": \"" << dir.Path("events.log") << "\",\n"
                        << "  \"control_socket\": \"" << dir.Path("control.sock") << "\",\n"
                        << "  \"http_socket\": \"" << dir.Path("http.sock") << "\",\n"
                        << "  \"nginx_socket\": \"" << dir.Path("nginx.sock") << "\",\n"
                        << "  \"access_logs\": {\"mode\": \"off\"},\n"
                        << "  \"challenge\": {\"enabled\": false},\n"
                        << "  \"bot_verify\": {\"enabled\": false},\n"
                        << "  \"update\": {\"url\": \"\"},\n"
                        << "  \"firewall\": {\"backend\": \"dry\"},\n"
                        << "  \"web\": {\"listen\": \"\", \"users_file\": \"" << dir.Path("web-users") << "\"}\n"
                        << "}\n";
  }
  ~WhmHost() {
    // pid_ is still -1 if no daemon was started. This body runs before the members are destroyed,
    // so the daemon is stopped while dir still exists.
    if (pid_ > 0) testbin::StopDaemon(pid_);
  }

  // A failed ASSERT returns only from this method, so the caller wraps it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void StartDaemon() {
    // The notify socket is set up before the spawn so the daemon has somewhere to report readiness
    // from its start.
    testbin::Notify notify(dir.Path("notify.sock"));
    pid_ = testbin::SpawnDaemon({.conf = conf, .log = dir.Path("daemon.log"), .notify = notify.path()});
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(dir.Path("daemon.log"));
  }

  // One CGI run: env is all the child's environment; prefix runs it as
  // another user.
  CGIAnswer Run(const std::map<std::string, std::string>& env, const std::string& body = "",
                const std::string& prefix = "") {
    // Every run reuses these two files, so runs on one host must follow one another, not overlap.
    const std::string in = dir.Path("cgi-in"), out = dir.Path("cgi-out");
    std::ofstream(in, std::ios::binary) << body;
    // env -i drops the test's own environment, leaving the child just the given variables. The
    // prefix comes before env, so a change of user is made first.
    std::string cmd = prefix + " env -i";
    // Quoting keeps each pair one shell word; a query such as a=app.css&v=0.9.3 would otherwise be
    // cut at the ampersand.
    for (const auto& [k, v] : env) cmd += " " + testbin::ShellQuote(k + "=" + v);
    cmd += " " + std::string(KELBO_BINARY) + " -c " + conf + " whm-cgi <" + in + " >" + out + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    CGIAnswer a;
    a.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    const std::string text = testbin::Slurp(out);
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    // For "Status: 403", CRLF, CRLF, "x", end is 11: headers takes the first 13 characters, one
    // CRLF included, and body starts at 15.
    a.headers = text.substr(0, end + 2);
    a.body = text.substr(end + 4);
    // "Status: " is 8 characters. With "Status: 200 OK" the first CRLF is at 14, so 6 characters
    // are taken: "200 OK".
    if (a.headers.starts_with("Status: ")) a.status = a.headers.substr(8, a.headers.find("\r\n") - 8);
    return a;
  }

  // The environment of one WHM request of user's login.
  std::map<std::string, std::string> Env(const std::string& method, const std::string& query,
                                         const std::string& user = "admin") const {
    return {{"GATEWAY_INTERFACE", "CGI/1.1"},
            {"SERVER_PROTOCOL", "HTTP/1.1"},
            {"REQUEST_METHOD", method},
            {"QUERY_STRING", query},
            {"SCRIPT_NAME", "/cgi/kelbo/index.cgi"},
            {"REMOTE_USER", user},
            {"REMOTE_ADDR", "192.0.2.7"},
            {"cp_security_token", "/cpsess7501234567"},
            {"HTTP_HOST", "srv1.example:2087"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // Reads the key from the state directory, so a request must have created it first. The session
  // path must match cp_security_token in Env, or the token will not fit the request.
  std::string Token(const std::string& user = "admin") const {
    return webui::WHMToken(testbin::Slurp(state + "/whm.key"), "/cpsess7501234567", user);
  }

  testbin::Outcome Kelbo(std::vector<std::string> args) {
    // Puts the host's config first, so the command talks to this host's control socket.
    args.insert(args.begin(), {"-c", conf});
    return testbin::Kelbo(args);
  }

 private:
  pid_t pid_ = -1;
};

// Permission bits with setuid, setgid and sticky, without the file type. A failed stat records a
// test failure and returns 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool HaveSetpriv() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

TEST(WhmCgi, PagesAndABlockThroughTheRealDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "whm-cgi serves only root";
  WhmHost h;
  ASSERT_NO_FATAL_FAILURE(h.StartDaemon());

  // Has to come before any call of h.Token(), which needs the key this request writes.
  const CGIAnswer page = h.Run(h.Env("GET", "ui=1"));
  EXPECT_EQ(page.exit, 0);
  EXPECT_EQ(page.status, "200 OK") << page.headers << page.body;
  EXPECT_NE(page.headers.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
  EXPECT_NE(page.body.find(h.Token()), std::string::npos);
  // The first request made the plug-in's key.
  EXPECT_EQ(testbin::Slurp(h.state + "/whm.key").size(), 32u);
  EXPECT_EQ(Mode(h.state + "/whm.key"), 0600u);
  EXPECT_EQ(Mode(h.state), 0700u);

  const CGIAnswer css = h.Run(h.Env("GET", "a=app.css&v=0.9.3"));
  EXPECT_EQ(css.status, "200 OK");
  EXPECT_NE(css.headers.find("Content-Type: text/css; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(css.body.find("url(fonts/"), std::string::npos) << "a font link not through index.cgi";
  // at moves one past each match so the next search finds the following link; the loop ends when
  // no "url(" is left.
  for (size_t at = 0; (at = css.body.find("url(", at)) != std::string::npos; ++at) {
    const std::string link = css.body.substr(at, css.body.find(')', at) - at);
    if (link.find("fonts/") != std::string::npos) {
      EXPECT_TRUE(link.starts_with("url(index.cgi?a=fonts/")) << link;
    }
  }

  // A form's POST: the token in t, no header.
  const std::string body = R"({"subject":"192.0.2.50","duration":"1h","reason":"test"})";
  auto env = h.Env("POST", "api=block&t=" + h.Token());
  env["CONTENT_TYPE"] = "application/json";
  env["CONTENT_LENGTH"] = std::to_string(body.size());
  // The input is longer than CONTENT_LENGTH; the block must still succeed, so the extra bytes may
  // not reach the JSON parser.
  const CGIAnswer block = h.Run(env, body + "ignored beyond the length");
  EXPECT_EQ(block.exit, 0);
  EXPECT_EQ(block.status, "200 OK") << block.body;
  EXPECT_TRUE(block.body.starts_with("{\"ok\":true")) << block.body;
  const testbin::Outcome list = h.Kelbo({"list"});
  // The daemon's list shows the login and the reason from the body joined as one text.
  EXPECT_NE(list.out.find("whm/admin: test"), std::string::npos) << list.out << list.err;

  // No REMOTE_USER: root, with a token of root's.
  auto anon = h.Env("POST", "", "");
  anon["QUERY_STRING"] = "api=grey&t=" + h.Token("root");
  const std::string grey = R"({"subject":"192.0.2.51","duration":"1h"})";
  anon["CONTENT_LENGTH"] = std::to_string(grey.size());
  const CGIAnswer as_root = h.Run(anon, grey);
  EXPECT_TRUE(as_root.body.starts_with("{\"ok\":true")) << as_root.body;
  EXPECT_NE(h.Kelbo({"list"}).out.find("whm/root"), std::string::npos);

  // Another login's token is refused and nothing runs.
  const std::string old = webui::WHMToken(testbin::Slurp(h.state + "/whm.key"), "/cpsessOLD", "admin");
  // Made with the right key and user but a different session path, so the session alone is what
  // makes it fail.
  auto stale = h.Env("POST", "api=unblock&t=" + old);
  const std::string unblock = R"({"subject":"192.0.2.50"})";
  stale["CONTENT_LENGTH"] = std::to_string(unblock.size());
  const CGIAnswer refused = h.Run(stale, unblock);
  EXPECT_EQ(refused.status, "403 Forbidden") << refused.body;
  // The address blocked earlier is still listed, which shows the refused unblock had no effect.
  EXPECT_NE(h.Kelbo({"list"}).out.find("192.0.2.50"), std::string::npos);

  // By hand, without REQUEST_METHOD: a GET.
  auto bare = h.Env("GET", "ui=1");
  bare.erase("REQUEST_METHOD");
  bare.erase("SERVER_PROTOCOL");
  EXPECT_EQ(h.Run(bare).status, "200 OK");
}

TEST(WhmCgi, FailuresAreAnswersWithExitZero) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user and to be root";
  WhmHost h;
  if (HaveSetpriv()) {
    // The outer shell opens the input and output files as root before setpriv runs, so the
    // unprivileged user needs no access to them.
    const CGIAnswer nobody = h.Run(h.Env("GET", "ui=1"), "", "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(nobody.exit, 0);
    EXPECT_EQ(nobody.status, "403");
    EXPECT_EQ(nobody.headers, "Status: 403\r\nContent-Type: text/plain; charset=utf-8\r\n");
    EXPECT_EQ(nobody.body, "kelbo: samo root (WHM).\n");
  }
  // Overwrites the valid config, so the run as another user has to come first. The stray x stands
  // on the third line, after the brace and the mode, hence "linija 3" below.
  std::ofstream(h.conf) << "{\n  \"mode\": \"enforce\",\n  \"state_dir\": \"" << h.state << "\" x\n}\n";
  const CGIAnswer bad = h.Run(h.Env("GET", "ui=1"));
  EXPECT_EQ(bad.exit, 0);
  EXPECT_EQ(bad.status, "500");
  EXPECT_TRUE(bad.body.starts_with("kelbo: ")) << bad.body;
  EXPECT_NE(bad.body.find("linija 3"), std::string::npos) << bad.body;
  EXPECT_FALSE(std::filesystem::exists(h.state + "/whm.key"));  // strict: no defaults, nothing written
}

}  // namespace
}  // namespace kelbo::cli
