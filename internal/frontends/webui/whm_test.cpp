/*
 * Most tests here hand a query string to the fixture's Do, which builds a handler from opts on
 * each call and returns its answer; changing opts between two calls therefore changes the next
 * answer. What gets past the token and word checks lands in calls, so a test can tell a refused
 * command from one that ran. The CGI tests need no plug-in options: they check the step from
 * environment variables to a Request and from a Response to the text on standard output. The last
 * test keeps one handler for its whole run and puts it behind a loopback server, so that a browser
 * resolves the links itself.
 */
#include "webui/whm.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/browser.h"
#include "webui/assets.h"
#include "webui/cgi.h"

namespace kelbo::webui {
namespace {

namespace http = boost::beast::http;

// Shared by the fixture and the direct WHMToken calls, so the token for an earlier login in the
// command table differs from the accepted one by its session alone.
const std::string kKey(32, 'k');

// The name is compared exactly, case included, and the first match wins. A missing header gives an
// empty string, so a failed lookup shows up as a mismatch with the expected value.
std::string HeaderOf(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

class Plugin : public ::testing::Test {
 protected:
  // base and setup_done stay empty on purpose: links then start with index.cgi, and ui=1 gives the
  // panel instead of the wizard until a test sets setup_done.
  void SetUp() override {
    opts.user = "admin";
    opts.client = "192.0.2.7";
    opts.key = kKey;
    opts.session = "cpsess0123456789";
    opts.version = "0.9.3";
    opts.hostname = "srv1";
    opts.handler = [this](const std::string& user, const control::Request& r) -> Result<control::Value> {
      calls.push_back({user, r});
      return control::Value(std::string("radi"));
    };
  }
  // The query is passed on raw, percent signs included, because decoding it is part of what the
  // tests check. The request has no body and carries only the headers given here.
  Response Do(http::verb method, std::string query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto h = WHMHandler(opts);
    EXPECT_TRUE(h) << h.error().message();
    Request req;
    req.method = method;
    req.path = "/cgi/kelbo/index.cgi";
    req.query = std::move(query);
    req.target = req.path + "?" + req.query;
    req.headers = std::move(headers);
    return (*h)(req);
  }
  // Computed from the current opts, so it still matches what the handler expects after a test has
  // changed the user, the session or the key.
  std::string Token() const { return WHMToken(opts.key, opts.session, opts.user); }

  WHMOptions opts;
  // The user and the request of each command that reached the handler, in order. It grows over the
  // whole test, so a test that counts entries clears it first.
  std::vector<std::pair<std::string, control::Request>> calls;
};

TEST(WHMToken, OneLoginOneToken) {
  const std::string t = WHMToken(kKey, "cpsess1", "admin");
  // HMAC-SHA256 gives 32 bytes, and two hexadecimal digits for each make 64 characters.
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(WHMToken(kKey, "cpsess1", "admin"), t);
  EXPECT_NE(WHMToken(kKey, "cpsess2", "admin"), t);            // a new WHM login
  EXPECT_NE(WHMToken(kKey, "cpsess1", "root"), t);             // another user
  EXPECT_NE(WHMToken(std::string(32, 'x'), "cpsess1", "admin"), t);  // another server's key
  // The zero byte keeps session and user apart: the same bytes split elsewhere differ.
  EXPECT_NE(WHMToken(kKey, "cpsess1", "admin"), WHMToken(kKey, "cpsess1a", "dmin"));
}

TEST_F(Plugin, StaticFilesThroughThePlugInURL) {
  Response css = Do(http::verb::get, "a=app.css&v=0.9.3");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(HeaderOf(css, "Content-Type"), "text/css; charset=utf-8");
  // With the version in the link, the file may be cached for 31536000 seconds, which is 365 days:
  // a new version changes the link itself. Without v, as in the app.js request below, the answer
  // is no-cache.
  EXPECT_EQ(HeaderOf(css, "Cache-Control"), "private, max-age=31536000, immutable");
  // Every font link of the style sheet points back through index.cgi.
  const std::string sheet(*EmbeddedFile("app.css"));
  // The links are counted in the embedded sheet instead of being written here as a number, so
  // adding a font needs no change. The two checks work together: no link is left in its old form,
  // and none was lost on the way.
  size_t fonts = 0;
  for (size_t at = 0; (at = sheet.find("url(fonts/", at)) != std::string::npos; ++at) ++fonts;
  size_t back = 0;
  for (size_t at = 0; (at = css.body.find("url(index.cgi?a=fonts/", at)) != std::string::npos; ++at) ++back;
  EXPECT_EQ(css.body.find("url(fonts/"), std::string::npos);
  EXPECT_EQ(back, fonts);

  EXPECT_EQ(HeaderOf(Do(http::verb::head, "a=app.js"), "Cache-Control"), "no-cache");
  EXPECT_EQ(Do(http::verb::get, "a=index.html").status, 404);  // templates are no files
  EXPECT_EQ(Do(http::verb::get, "a=../../etc/passwd").status, 404);
}

TEST_F(Plugin, CommandsWithTheTokenInTheHeaderOrInT) {
  struct Row {
    const char* name;
    http::verb method;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool ran;
  } rows[] = {
      {"t without header", http::verb::post, "api=status&t=" + Token(), {}, 200, true},
      {"header", http::verb::post, "api=status", {{"X-CSRF-Token", Token()}}, 200, true},
      {"header wins over t", http::verb::post, "api=status&t=" + Token(), {{"X-CSRF-Token", "x"}}, 403, false},
      {"wrong t", http::verb::post, "api=status&t=" + std::string(64, '0'), {}, 403, false},
      {"no token", http::verb::post, "api=status", {}, 403, false},
      {"an earlier login's token", http::verb::post, "api=status&t=" + WHMToken(kKey, "cpsess-old", "admin"), {},
       403, false},
      {"not on the list", http::verb::post, "api=stats&t=" + Token(), {}, 404, false},
  };
  for (const Row& r : rows) {
    // All rows share one fixture; without this, a refused row would still see the call of an
    // accepted row before it.
    calls.clear();
    Response res = Do(r.method, r.query, r.headers);
    EXPECT_EQ(res.status, r.status) << r.name << ": " << res.body;
    // An ASSERT, since calls[0] is read below. The count also proves that a 403 or 404 was decided
    // before the handler ran, not after it.
    ASSERT_EQ(calls.size(), r.ran ? 1u : 0u) << r.name;
    if (r.ran) {
      EXPECT_EQ(calls[0].first, "admin");
      EXPECT_EQ(calls[0].second.cmd, "status");
      EXPECT_EQ(calls[0].second.client, "192.0.2.7");
      // The panel leaves by empty and sends the user's name as the handler's first argument.
      EXPECT_EQ(calls[0].second.by, "");
      EXPECT_EQ(res.body, "{\"ok\":true,\"data\":\"radi\"}\n");
    }
  }
  // Even a valid token does not let a GET run a command. calls is still empty from the last row,
  // which was refused.
  Response get = Do(http::verb::get, "api=status&t=" + Token());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Plugin, PagesAndTheLanguageSwitch) {
  // One request covers three rules: EN-us is reduced to the language en, lang is dropped from the
  // redirect so that it does not repeat, and the other parameters survive, with a%20b decoded and
  // written again as a+b.
  Response sw = Do(http::verb::get, "ui=1&lang=EN-us&z=a%20b");
  EXPECT_EQ(sw.status, 303);
  EXPECT_EQ(HeaderOf(sw, "Location"), "index.cgi?ui=1&z=a+b");
  EXPECT_EQ(HeaderOf(sw, "Set-Cookie"), "kelbo_lang=en; Path=/; Max-Age=31536000; Secure; SameSite=Strict");

  Response panel = Do(http::verb::get, "ui=1");
  EXPECT_EQ(panel.status, 200);
  EXPECT_EQ(HeaderOf(panel, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderOf(panel, "Content-Type"), "text/html; charset=utf-8");
  // The link stands in HTML, so its ampersand is written as &amp; there; the browser asks for
  // a=app.js&v=0.9.3.
  EXPECT_NE(panel.body.find("index.cgi?a=app.js&amp;v=0.9.3"), std::string::npos) << panel.body;
  EXPECT_NE(panel.body.find(Token()), std::string::npos);

  // Asking for the wizard by name works even though an empty setup_done counts as finished.
  Response wizard = Do(http::verb::get, "ui=setup");
  EXPECT_NE(wizard.body.find("index.cgi?a=setup.js&amp;v=0.9.3"), std::string::npos) << wizard.body;
  EXPECT_NE(wizard.body.find("session"), std::string::npos);

  opts.setup_done = [] { return false; };
  EXPECT_NE(Do(http::verb::get, "ui=1").body.find("a=setup.js"), std::string::npos);
  opts.setup_done = [] { return true; };
  EXPECT_NE(Do(http::verb::get, "ui=1").body.find("a=app.js"), std::string::npos);

  // A page asked for with POST is a 404, unlike a command asked for with GET, which is a 405.
  EXPECT_EQ(Do(http::verb::post, "ui=1").status, 404);
  Response none = Do(http::verb::get, "x=1");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

TEST_F(Plugin, FramedOnlyBySameOriginOnEveryAnswer) {
  // The four queries reach different branches: a file, a command refused for its method, a page,
  // and no known parameter at all. The headers must therefore be on error answers too.
  for (const char* q : {"a=app.css", "api=status", "ui=1", ""}) {
    Response r = Do(http::verb::get, q);
    EXPECT_EQ(HeaderOf(r, "X-Frame-Options"), "SAMEORIGIN") << q;
    EXPECT_NE(HeaderOf(r, "Content-Security-Policy").find("frame-ancestors 'self'"), std::string::npos) << q;
    EXPECT_EQ(HeaderOf(r, "Referrer-Policy"), "same-origin") << q;
  }
}

TEST(CGI, RequestFromTheEnvironment) {
  std::vector<size_t> asked;
  // Makes a body reader that notes how many bytes were asked for. The body is captured by copy
  // because the parameter is gone by the time the reader runs; asked is shared by reference.
  const auto reader = [&](std::string body) {
    return [&asked, body](size_t n) {
      asked.push_back(n);
      return body.substr(0, n);
    };
  };
  const CGIEnv env = {{"REQUEST_METHOD", "POST"},      {"QUERY_STRING", "api=block&t=x"},
                      {"SCRIPT_NAME", "/cgi/kelbo/index.cgi"}, {"CONTENT_TYPE", "application/json"},
                      {"CONTENT_LENGTH", "4"},         {"HTTP_X_CSRF_TOKEN", "tok"},
                      {"HTTP_ACCEPT_LANGUAGE", "en"},  {"REMOTE_ADDR", "::ffff:192.0.2.7"},
                      {"cp_security_token", "/cpsess1"}};
  Request r = FromCGI(env, reader("{}{}trailing"), 65536);
  EXPECT_EQ(r.method, http::verb::post);
  EXPECT_EQ(r.query, "api=block&t=x");
  EXPECT_EQ(r.Query("api"), "block");
  EXPECT_EQ(r.target, "/cgi/kelbo/index.cgi?api=block&t=x");
  EXPECT_EQ(r.body, "{}{}");  // CONTENT_LENGTH bounds the body
  EXPECT_EQ(r.Header("X-CSRF-Token"), "tok");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(LangOf(r), "en");
  // An IPv4 address in its IPv6-mapped form is reduced to plain IPv4.
  EXPECT_EQ(r.client.String(), "192.0.2.7");
  // The three are the two HTTP_ variables and CONTENT_TYPE; cp_security_token and REMOTE_ADDR must
  // not turn up as headers.
  EXPECT_EQ(r.headers.size(), 3u);  // no header from a variable that is no HTTP_

  struct Row {
    const char* length;
    size_t asked;  // 0: not read at all
  } rows[] = {{"70000", 65537}, {"65536", 65536}, {"0", 0}, {"", 0}, {"-1", 0}, {"12x", 0}};
  // The limit is 65536. A longer body is read up to one byte past it: 70000 asks for 65537, which
  // is enough to see that the limit was passed without reading the rest. An empty, negative or
  // malformed length reads nothing.
  for (const Row& row : rows) {
    asked.clear();
    FromCGI({{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", row.length}}, reader(std::string(80000, 'a')), 65536);
    EXPECT_EQ(asked, row.asked == 0 ? std::vector<size_t>{} : std::vector<size_t>{row.asked}) << row.length;
  }
}

TEST(CGI, AnswerWithAStatusLine) {
  Response r;
  r.status = 403;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = "{\"ok\":false}\n";
  EXPECT_EQ(ToCGI(r, false),
            "Status: 403 Forbidden\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n{\"ok\":false}\n");
  // With true the body is left out while status and headers stay the same, as an answer to HEAD
  // needs.
  EXPECT_EQ(ToCGI(r, true), "Status: 403 Forbidden\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n");
  // Even without headers the blank line is written, since it ends the header part.
  EXPECT_EQ(ToCGI(Response{}, false), "Status: 200 OK\r\n\r\n");
}

// The plug-in's panel in a real browser, under its own policy and through
// its own URL: the page loads every module of the script (each asked for
// through index.cgi, with the version) and each view draws its data. A
// module the page cannot reach leaves every view empty.
TEST_F(Plugin, EveryViewDrawsInABrowser) {
  if (!testkit::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  // Small answers that each view draws without an error box.
  const std::map<std::string, std::string> answers = {
      {"overview", R"({"firewall":true,"mode":"enforce","modules":[{"id":"firewall","name":"Firewall","on":true,)"
                   R"("state":"ok","level":"ok","status":"radi"}]})"},
      {"list", "[]"},          {"status", "{}"},      {"events", "[]"},   {"waf_status", "{}"},
      {"waf_events", "[]"},    {"waf_rules", "[]"},   {"allowlist", "{}"}, {"modules", "[]"},
  };
  // Replaces the recording handler of SetUp. A command without a prepared answer fails, which a
  // view would show as an error box, and the check for one below would catch it.
  opts.handler = [&](const std::string&, const control::Request& r) -> Result<control::Value> {
    auto it = answers.find(r.cmd);
    if (it == answers.end()) return Fail(errs::Errorf("nema odgovora za {}", r.cmd));
    return control::Value(control::RawJson{it->second});
  };
  auto serve = WHMHandler(opts);
  ASSERT_TRUE(serve) << serve.error().message();
  // The path has the session part in front, so the page's relative index.cgi links must resolve
  // beneath it. The server answers 404 for every other path, so a link that leaves the plug-in's
  // URL fails the test.
  const std::string page = "/cpsess0123456789/cgi/kelbo/index.cgi";
  testkit::LoopbackHttpServer server([&](const testkit::HttpRequest& in) {
    Request req;
    req.method = http::string_to_verb(in.method);
    req.target = in.target;
    const size_t q = in.target.find('?');
    req.path = in.target.substr(0, q);
    req.query = q == std::string::npos ? "" : in.target.substr(q + 1);
    for (const auto& h : in.headers) req.headers.push_back(h);
    req.body = in.body;
    if (req.path != page) return testkit::HttpReply{404, "text/plain", "404 page not found\n"};
    const Response res = (*serve)(req);
    testkit::HttpReply out{res.status, "", res.body};
    for (const auto& [name, value] : res.headers) {
      // HttpReply has its own field for the type, so it is kept out of the other headers; those
      // must go along, as the browser has to enforce the policy among them.
      if (name == "Content-Type") out.content_type = value;
      else out.headers.emplace_back(name, value);
    }
    return out;
  });
  // The first view, and the last module, which uses an earlier one's.
  const struct {
    const char* fragment;
    const char* view;
    const char* drawn;  // what the view's section holds once drawn
  } views[] = {
      {"", "pregled", R"(<div class="wall"><button)"},
      {"#podesavanja", "podesavanja", R"(class="mode-cards")"},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.view);
    // The virtual time budget lets the page's timers and fetches run for 5000 ms of browser time
    // before the DOM is taken, and the logging switch puts console messages into run.log, which is
    // searched below.
    const testkit::BrowserRun run =
        testkit::RunChromium(server.Url(page + "?ui=1" + v.fragment), std::chrono::seconds(90),
                             {"--virtual-time-budget=5000", "--enable-logging=stderr", "--v=0"});
    ASSERT_FALSE(run.timed_out) << run.log;
    const std::string open = std::string(R"(<section class="view" id="view-)") + v.view + "\"";
    const size_t at = run.dom.find(open);
    ASSERT_NE(at, std::string::npos) << run.dom;
    const std::string section = run.dom.substr(at, run.dom.find("</section>", at) - at);
    // Only the opening tag is searched, because parts inside a visible view may well be hidden.
    EXPECT_EQ(section.substr(0, section.find('>')).find("hidden"), std::string::npos) << section;
    EXPECT_NE(section.find(v.drawn), std::string::npos) << section << "\n" << run.log;
    EXPECT_EQ(section.find("alert error"), std::string::npos) << section;
    // The console: no module that failed, no policy that refused, no
    // exception.
    for (size_t line = run.log.find(":CONSOLE"); line != std::string::npos; line = run.log.find(":CONSOLE", line + 1)) {
      const std::string text = run.log.substr(line, run.log.find('\n', line) - line);
      // "rror" without its first letter matches both "Error" and "error".
      for (const char* bad : {"Uncaught", "violates", "Failed", "rror"}) {
        EXPECT_EQ(text.find(bad), std::string::npos) << text;
      }
    }
  }
  // Every module came through the plug-in's URL with the version, and only
  // once a page (the preload and the import are one fetch).
  std::map<std::string, int> fetched;
  for (const testkit::HttpRequest& r : server.Requests()) {
    // The key is what follows ?a=, for example app.js&v=0.9.3. A script fetched without the
    // version is not counted, so its module fails the check below.
    const size_t a = r.target.find("?a=");
    if (a != std::string::npos && r.target.ends_with(".js&v=0.9.3")) fetched[r.target.substr(a + 3)]++;
  }
  for (std::string_view name : EmbeddedNames()) {
    if (!name.ends_with(".js") || name == "setup.js") continue;
    // A module that was never fetched gets 0 from operator[] and fails against the 2 page loads.
    // setup.js is left out because these pages are the panel, not the wizard.
    EXPECT_EQ(fetched[std::string(name) + "&v=0.9.3"], static_cast<int>(std::size(views))) << name;
  }
}

}  // namespace
}  // namespace kelbo::webui
