// The panel's pages in a real browser: Debian's chromium, headless,
// driven through its DevTools protocol over --remote-debugging-pipe
// (NUL-terminated JSON on descriptors 3 and 4), against the real daemon's
// panel inside a private network namespace. One browser serves the whole
// tour; every step waits for something it can see in the page. Console
// errors, uncaught exceptions and content-security-policy violations are
// collected for the whole tour and must stay empty.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "msg/msg.h"
#include "testkit/testbin.h"
#include "testkit/rerun.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::milliseconds;

constexpr const char* kPassword = "anina-lozinka-1";
constexpr const char* kPanel = "https://127.0.0.1:18541";
// What the overview draws last-but-not-least: the module wall.
// Password hashing and the sanitizer builds are slow on a loaded machine.
constexpr milliseconds kSlow(60000);
constexpr const char* kOverviewDrawn = "!!document.querySelector('#view-pregled .wall button')";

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

// Debian's browser; its launcher script only adds desktop flags, so the
// binary behind it runs directly where it is.
std::string Chromium() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

bool InChild() { return std::getenv("KELBO_PAGES_NS_CHILD") != nullptr; }

// Runs the current test again inside `unshare -n -m` as root; skips where
// that or the browser is not possible.
#define PAGES_IN_NAMESPACE()                                                               \
  do {                                                                                     \
    if (!InChild()) {                                                                      \
      if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)"; \
      if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";             \
      RunInNamespace();                                                                    \
      return;                                                                              \
    }                                                                                      \
  } while (0)

void RunInNamespace() {
  const testkit::Rerun run = testkit::RerunInNamespaces("KELBO_PAGES_NS_CHILD", {"-n", "-m"});
  const std::string& out = run.out;
  EXPECT_EQ(run.status, 0) << out;
  // The figures of the run, for the report.
  for (size_t at = out.find("pages: "); at != std::string::npos; at = out.find("pages: ", at + 1)) {
    std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
  }
}

// One headless chromium and one page, attached through a flat session.
class Browser {
 public:
  explicit Browser(const std::string& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::vector<std::string> args = {
        Chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
        "--remote-debugging-pipe", "--user-data-dir=" + dir + "/profile", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions", "--disable-background-networking", "--disable-sync",
        "--disable-component-update", "--disable-dev-shm-usage", "--window-size=1400,1000", "about:blank"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir + "/chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 4);
    // No session bus here: without this the browser waits for one.
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    log_ = dir + "/chromium.log";
  }
  ~Browser() {
    if (to_ >= 0) ::close(to_);  // the browser ends when its pipe closes
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      int status = 0;
      if (!testkit::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens the page and switches on what the tour watches.
  bool Open() {
    if (pid_ <= 0) return false;
    json::value t = Call("Target.createTarget", {{"url", "about:blank"}}, false, kSlow);
    if (!t.is_object() || !t.as_object().contains("targetId")) return false;
    json::value s = Call("Target.attachToTarget", {{"targetId", t.at("targetId")}, {"flatten", true}}, false);
    if (!s.is_object() || !s.as_object().contains("sessionId")) return false;
    session_ = json::value_to<std::string>(s.at("sessionId"));
    Call("Runtime.enable", {});
    Call("Log.enable", {});
    Call("Page.enable", {});
    // Before any page script: violations and the moment the overview is
    // drawn, read back by the tour.
    Call("Page.addScriptToEvaluateOnNewDocument",
         {{"source",
           "window.__csp = [];"
           "document.addEventListener('securitypolicyviolation', e => window.__csp.push(e.violatedDirective + ' ' + "
           "e.blockedURI));"
           "new MutationObserver(() => { if (!window.__drawn && document.querySelector('#view-pregled .wall button')) "
           "window.__drawn = performance.now(); }).observe(document, {subtree: true, childList: true});"}});
    return true;
  }

  // One command; the events that arrive before its answer are collected.
  json::value Call(const std::string& method, json::object params, bool in_page = true,
                   milliseconds limit = milliseconds(30000)) {
    const int64_t id = ++next_id_;
    json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (in_page) msg["sessionId"] = session_;
    std::string text = json::serialize(msg);
    text.push_back('\0');
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json::value m = Next(end);
      if (!m.is_object()) continue;
      const json::object& o = m.as_object();
      if (o.contains("id") && o.at("id").to_number<int64_t>() == id) {
        if (o.contains("error")) return nullptr;
        return o.contains("result") ? o.at("result") : json::value(nullptr);
      }
    }
    ADD_FAILURE() << method << ": no answer\n" << testbin::Slurp(log_);
    return nullptr;
  }

  // The value of a script expression in the page (promises awaited).
  json::value Eval(const std::string& expr) {
    json::value r =
        Call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r.is_object() || r.as_object().contains("exceptionDetails")) return nullptr;
    const json::object& res = r.at("result").as_object();
    return res.contains("value") ? res.at("value") : json::value(nullptr);
  }
  std::string Text(const std::string& expr) {
    json::value v = Eval(expr);
    return v.is_string() ? std::string(v.as_string()) : "";
  }
  // Waits until the expression is true in the page.
  bool Until(const std::string& expr, milliseconds limit = milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json::value v = Eval("(() => { try { return !!(" + expr + "); } catch (e) { return false; } })()");
      if (v.is_bool() && v.as_bool()) return true;
      Drain(milliseconds(25));
    }
    return false;
  }
  void Go(const std::string& url) { Call("Page.navigate", {{"url", url}}); }

  // Console errors, exceptions and log errors seen so far.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // The next message, or null at `end`.
  json::value Next(std::chrono::steady_clock::time_point end) {
    for (;;) {
      const size_t nul = buf_.find('\0');
      if (nul != std::string::npos) {
        std::string one = buf_.substr(0, nul);
        buf_.erase(0, nul + 1);
        boost::system::error_code ec;
        json::value m = json::parse(one, ec);
        if (ec) continue;
        Watch(m);
        return m;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Drain(milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (Next(end).is_object()) {
    }
  }
  void Watch(const json::value& m) {
    if (!m.is_object() || !m.as_object().contains("method")) return;
    const std::string method(m.at("method").as_string());
    const json::value& p = m.at("params");
    if (method == "Runtime.consoleAPICalled") {
      const std::string type(p.at("type").as_string());
      if (type == "error" || type == "assert") problems_.push_back("console." + type + ": " + json::serialize(p.at("args")));
    } else if (method == "Runtime.exceptionThrown") {
      problems_.push_back("exception: " + json::serialize(p.at("exceptionDetails")));
    } else if (method == "Log.entryAdded") {
      const json::value& e = p.at("entry");
      if (e.at("level").as_string() == "error") problems_.push_back("log: " + std::string(e.at("text").as_string()));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string log_, buf_, session_;
  int64_t next_id_ = 0;
  std::vector<std::string> problems_;
};

// The daemon with its panel, an HTTP rule that one request trips, and the
// missing-text file of the English translation.
class Host {
 public:
  testkit::TempDir dir{"kelbo-pages"};
  const std::string conf = dir.Path("kelbo.conf");
  const std::string log = dir.Path("daemon.log");
  const std::string missing = dir.Path("i18n-missing.txt");

  // mode: the configuration's "mode" ("log": automatic decisions are only
  // recorded). With releases, update.url is an empty folder of releases
  // (automatic updates need an address); without, updates are off.
  explicit Host(const std::string& mode = "enforce", bool releases = false) {
    if (releases) fs::create_directories(dir.Path("releases"));
    if (std::system("ip link set lo up") != 0) ADD_FAILURE() << "ip link set lo up";
    // The wizard's apply looks for the web servers' configuration: here it
    // finds empty directories, private to this mount namespace.
    for (const char* d : {"/etc/apache2", "/etc/httpd", "/etc/nginx", "/etc/modsecurity", "/usr/local/apache",
                          "/usr/local/lsws"}) {
      if (fs::is_directory(d) && std::system(("mount -t tmpfs tmpfs " + std::string(d)).c_str()) != 0) {
        ADD_FAILURE() << "mount -t tmpfs tmpfs " << d;
      }
    }
    std::ofstream(conf) << "{\n"
                        << "  \"mode\": \"" << mode << "\",\n"
                        << "  \"state_dir\": \"" << dir.Path("state") << "\",\n"
                        << "  \"event_log\": \"" << dir.Path("events.log") << "\",\n"
                        << "  \"control_socket\": \"" << dir.Path("control.sock") << "\",\n"
                        << "  \"http_socket\": \"" << dir.Path("http.sock") << "\",\n"
                        << "  \"nginx_socket\": \"" << dir.Path("nginx.sock") << "\",\n"
                        << "  \"access_logs\": {\"mode\": \"off\"},\n"
                        << "  \"challenge\": {\"enabled\": false},\n"
                        << "  \"bot_verify\": {\"enabled\": false},\n"
                        << "  \"update\": {\"url\": \"" << (releases ? "file://" + dir.Path("releases") + "/" : "")
                        << "\"},\n"
                        << "  \"firewall\": {\"backend\": \"dry\"},\n"
                        << "  \"http_rules\": [{\"name\": \"probe_sensitive\", \"path\": \"/\\\\.env$\", \"key\": \"ip\",\n"
                        << "    \"limit\": 1, \"window\": \"5m\", \"action\": \"block\", \"duration\": \"1h\"}],\n"
                        << "  \"web\": {\"listen\": \"127.0.0.1:18541\", \"users_file\": \"" << dir.Path("web-users")
                        << "\", \"allow\": []}\n}\n";
  }
  ~Host() {
    if (pid_ > 0) testbin::StopDaemon(pid_);
  }
  void Start() {
    ::setenv("KELBO_I18N_MISSING", missing.c_str(), 1);
    testbin::Notify notify(dir.Path("notify.sock"));
    pid_ = testbin::SpawnDaemon({.conf = conf, .log = log, .notify = notify.path()});
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(notify.Next(), "READY=1") << testbin::Slurp(log);
    ASSERT_TRUE(testkit::WaitFor([&] {
      return Sh("curl -sk -o /dev/null -w '%{http_code}' " + std::string(kPanel) + "/login") != "000";
    })) << testbin::Slurp(log);
  }
  testbin::Outcome Kelbo(std::vector<std::string> args, const std::string& input = "/dev/null") {
    args.insert(args.begin(), {"-c", conf});
    return testbin::Kelbo(args, input);
  }

 private:
  pid_t pid_ = -1;
};

// A JavaScript string literal of s.
std::string Js(const std::string& s) { return json::serialize(json::value(s)); }

// Types into a field the way a person would: its value, then the input
// event the page listens to.
std::string Fill(const std::string& selector, const std::string& value) {
  return "(() => { const i = document.querySelector(" + Js(selector) + "); i.value = " + Js(value) +
         "; i.dispatchEvent(new Event('input', {bubbles: true})); return true; })()";
}
std::string Click(const std::string& selector) {
  return "(() => { document.querySelector(" + Js(selector) + ").click(); return true; })()";
}

// The catalogue's Serbian texts that cannot be English words: those with
// a letter of the Serbian alphabet. An English page shows none of them.
std::string SerbianTexts() {
  json::array out;
  for (std::string_view t : msg::All()) {
    if (t.find('%') != std::string_view::npos || t.size() < 4) continue;
    for (std::string_view l : {"č", "ć", "ž", "š", "đ", "Č", "Ć", "Ž", "Š", "Đ"}) {
      if (t.find(l) != std::string_view::npos) {
        out.emplace_back(t);
        break;
      }
    }
  }
  return json::serialize(out);
}

// The catalogue texts of SerbianTexts() that the page shows (hidden parts
// left out), one a line.
std::string SerbianShown(Browser& b, const std::string& texts) {
  return b.Text("(() => { const shown = document.body.innerText; return " + texts +
                ".filter(t => shown.includes(t)).join('\\n'); })()");
}

std::string Problems(Browser& b) {
  std::string all;
  for (const std::string& p : b.problems()) all += p + "\n";
  json::value csp = b.Eval("JSON.stringify(window.__csp || [])");
  if (csp.is_string() && csp.as_string() != "[]") all += "csp: " + std::string(csp.as_string()) + "\n";
  return all;
}

TEST(RealPages, LoginViewsBlockThemeLanguageHostileTextLogoutAndWizard) {
  PAGES_IN_NAMESPACE();
  Host h("enforce", true);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  const std::string base = kPanel;
  const testbin::Outcome link = h.Kelbo({"setup-link", "--url"});
  ASSERT_EQ(link.status, 0) << link.err;
  ASSERT_EQ(link.out.rfind(base + "/setup#", 0), 0u) << link.out;
  const std::string setup_url = link.out.substr(0, link.out.size() - 1);

  Browser b(h.dir.Path(""));
  ASSERT_TRUE(b.Open()) << testbin::Slurp(h.dir.Path("chromium.log"));

  // The wizard from the link, in Serbian (the browser asks for English):
  // the code in the fragment is checked at once and leaves the address bar.
  b.Go(base + "/setup?lang=sr");
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'kod'", kSlow));
  b.Go("about:blank");  // the link opens a new document, as from a new tab
  b.Go(setup_url);
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'nalog'", kSlow)) << b.Text("document.body.outerHTML");
  EXPECT_EQ(b.Text("location.pathname + location.hash"), "/setup");
  // Different passwords are refused in the page, before any request.
  b.Eval(Fill("#acc-pass", "prva-lozinka-12345") + " && " + Fill("#acc-pass2", "druga-lozinka-12345"));
  b.Eval(Click("#acc-make"));
  ASSERT_TRUE(b.Until("document.getElementById('wizard-error').textContent === 'Lozinke se ne poklapaju.'"));
  b.Eval(Fill("#acc-user", "ana") + " && " + Fill("#acc-pass", kPassword) + " && " + Fill("#acc-pass2", kPassword));
  b.Eval(Click("#acc-make"));
  // The account is made and the session set; the state comes from
  // setup_state.
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'server'", kSlow))
      << b.Text("document.getElementById('wizard-error').textContent");
  ASSERT_EQ(b.Eval("document.getElementById('wizard-error').hidden"), json::value(true))
      << b.Text("document.getElementById('wizard-error').textContent");
  b.Eval(Click("#server-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'zastita' && document.querySelector('#mod-list .module')"));
  // The web and WAF modules stay off: they would reload the web servers
  // this machine runs.
  for (const char* id : {"web", "waf"}) {
    const std::string sw = "document.querySelector('#mod-list .module[data-id=" + std::string(id) + "] input.switch')";
    b.Eval("(() => { const s = " + sw + "; if (s && s.checked) s.click(); return true; })()");
    EXPECT_EQ(b.Eval("!" + sw + " || !" + sw + ".checked"), json::value(true)) << id;
  }
  b.Eval(Click("#prot-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'rezim'"));
  b.Eval(Click("#mode-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'primena' && document.querySelectorAll('#summary li').length > 0"));
  // The file's mode stands: blocking stays on, which the rest of the tour
  // needs.
  EXPECT_EQ(b.Text("[...document.querySelectorAll('#summary li')].pop().textContent"), "Režim: Blokira odmah");
  b.Eval(Click("#apply"));
  ASSERT_TRUE(b.Until("!document.getElementById('open-panel').hidden", kSlow))
      << b.Text("document.getElementById('apply-steps').textContent");
  EXPECT_EQ(b.Eval("document.getElementById('wizard-error').hidden"), json::value(true))
      << b.Text("document.getElementById('wizard-error').textContent");
  // The result closes with the wizard's own line, told as done.
  EXPECT_EQ(b.Text("(() => { const l = [...document.querySelectorAll('#apply-steps li')].pop(); "
                   "return l ? l.className + '|' + l.textContent.split(':')[0] : ''; })()"),
            "|Čarobnjak")
      << b.Text("document.getElementById('apply-steps').innerText");
  EXPECT_EQ(Problems(b), "") << "after the wizard";
  ASSERT_EQ(h.Kelbo({"setup-done"}).status, 0);

  // The login page in both languages; the choice is the cookie's.
  b.Call("Network.clearBrowserCookies", {});
  b.Go(base + "/login?lang=en");
  ASSERT_TRUE(b.Until("document.documentElement.lang === 'en' && document.querySelector('.langs a.on')"));
  EXPECT_EQ(b.Text("document.querySelector('.langs a.on').textContent"), "English");
  EXPECT_EQ(b.Text("location.pathname + location.search"), "/login");
  b.Go(base + "/login?lang=sr");
  // The root element's language comes with the first bytes of the page;
  // on a loaded machine the rest may still be on its way.
  ASSERT_TRUE(b.Until("document.documentElement.lang === 'sr-Latn' && document.querySelector('.langs a.on')"));
  EXPECT_EQ(b.Text("document.querySelector('.langs a.on').textContent"), "Srpski");
  EXPECT_TRUE(b.Until("document.activeElement && document.activeElement.name === 'user'"))
      << b.Text("document.activeElement.outerHTML");

  // Log in.
  b.Eval(Fill("input[name=user]", "ana") + " && " + Fill("input[name=password]", kPassword));
  b.Eval("document.querySelector('form').requestSubmit()");
  ASSERT_TRUE(b.Until(kOverviewDrawn, kSlow)) << testbin::Slurp(h.log);
  EXPECT_EQ(b.Text("document.title"), "kelbo — " + b.Text("document.querySelector('meta[name=hostname]').content"));

  // Every view draws its data, with no error box.
  const struct {
    const char* view;
    const char* drawn;  // what the view shows once its data are in
  } views[] = {
      {"pregled", "#view-pregled .wall button"},
      {"blokade", "#view-blokade #block-open"},
      {"dogadjaji", "#view-dogadjaji .seg button"},
      {"waf", "#view-waf .tabs button"},
      {"allow", "#view-allow #allow-subject"},
      {"stanje", "#view-stanje .facts"},
      {"podesavanja", "#view-podesavanja .mode-cards"},
  };
  const std::string serbian = SerbianTexts();
  auto draw_views = [&](const std::string& how) {
    const bool english = how.starts_with("English");
    for (const auto& v : views) {
      const std::string view = v.view;
      b.Eval("location.hash = '#" + view + "'");
      EXPECT_TRUE(b.Until("!document.getElementById('view-" + view + "').hidden && document.querySelector(" +
                          Js(v.drawn) + ")"))
          << how << ", " << view << ": " << b.Text("document.getElementById('view-" + view + "').textContent");
      EXPECT_EQ(b.Eval("document.querySelectorAll('#view-" + view + " .alert.error').length"), json::value(0))
          << how << ", " << view << ": " << b.Text("document.getElementById('view-" + view + "').textContent");
      if (english) {
        EXPECT_EQ(SerbianShown(b, serbian), "") << how << ", " << view;
      }
    }
  };
  EXPECT_EQ(b.Text("document.documentElement.dataset.theme"), "dark");
  draw_views("Serbian, dark");
  EXPECT_EQ(Problems(b), "") << "after the seven views";

  // A block through the block dialog reaches the daemon as this user's.
  b.Eval("location.hash = '#blokade'");
  ASSERT_TRUE(b.Until("document.querySelector('#view-blokade #block-open')"));
  b.Eval(Click("#block-open"));
  ASSERT_TRUE(b.Until("document.getElementById('dialog').open"));
  b.Eval(Fill("#block-subject", "192.0.2.77") + " && " + Fill("#block-reason", "iz pregledača"));
  b.Eval("(() => { const e = new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}); "
         "document.getElementById('block-reason').dispatchEvent(e); return true; })()");
  ASSERT_TRUE(b.Until("!document.getElementById('dialog').open && [...document.querySelectorAll('.toast')]"
                      ".some(t => t.textContent.includes('192.0.2.77'))"))
      << b.Text("document.getElementById('dialog').textContent");
  const testbin::Outcome list = h.Kelbo({"list"});
  EXPECT_NE(list.out.find("192.0.2.77"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("web/ana: iz pregledača"), std::string::npos) << list.out;
  EXPECT_TRUE(b.Until("[...document.querySelectorAll('#view-blokade td .mono')].some(c => c.textContent === '192.0.2.77')"));
  // The next refresh brings a new status but the same list: the side panel
  // of the web inputs is new, the table is the one drawn before.
  b.Eval("(() => { document.querySelector('#view-blokade table').__kept = 1; "
         "document.getElementById('block-inputs').__kept = 1; return true; })()");
  EXPECT_TRUE(b.Until("document.getElementById('block-inputs') && !document.getElementById('block-inputs').__kept",
                      milliseconds(30000)));
  EXPECT_EQ(b.Eval("document.querySelector('#view-blokade table').__kept === 1"), json::value(true));

  // A request whose User-Agent is markup trips the rule; the events view
  // shows it as text and runs nothing.
  const std::string ua = "<img src=x onerror=\"window.__pwned=1\">";
  {
    std::ofstream record(h.dir.Path("record"));
    for (int i = 0; i < 2; i++) record << std::time(nullptr) << "\t203.0.113.66\t-\tprimer.rs\tGET\t/.env\t404\t" << ua << "\n";
  }
  const testbin::Outcome piped = h.Kelbo({"logpipe"}, h.dir.Path("record"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_TRUE(testkit::WaitFor([&] { return h.Kelbo({"list"}).out.find("203.0.113.66") != std::string::npos; }))
      << testbin::Slurp(h.log);
  b.Eval("location.hash = '#dogadjaji'");
  ASSERT_TRUE(b.Until("[...document.querySelectorAll('#view-dogadjaji table.events tbody tr')].some(r => "
                      "r.textContent.includes('203.0.113.66'))",
                      milliseconds(15000)));
  b.Eval("[...document.querySelectorAll('#view-dogadjaji table.events tbody tr')].find(r => "
         "r.textContent.includes('203.0.113.66')).click()");
  ASSERT_TRUE(b.Until("document.querySelector('#view-dogadjaji code.ua')"));
  EXPECT_EQ(b.Text("document.querySelector('#view-dogadjaji code.ua').textContent"), ua);
  EXPECT_EQ(b.Eval("document.querySelectorAll('#view-dogadjaji img').length"), json::value(0));
  EXPECT_EQ(b.Eval("window.__pwned === undefined"), json::value(true));

  // The theme applies at once and stays in its cookie; the language
  // reloads the page in English.
  b.Eval(Click("#usermenu summary"));
  b.Eval(Click("[data-theme-set=light]"));
  EXPECT_TRUE(b.Until("document.documentElement.dataset.theme === 'light' && document.cookie.includes('kelbo_theme=light')"));
  EXPECT_EQ(b.Text("getComputedStyle(document.body).backgroundColor"), "rgb(244, 245, 246)");
  draw_views("Serbian, light");
  b.Eval("location.hash = '#dogadjaji'");
  b.Eval(Click("#usermenu summary"));
  b.Eval(Click("[data-lang=en]"));
  ASSERT_TRUE(b.Until("document.documentElement.lang === 'en' && document.querySelector('#view-dogadjaji table.events')"));
  EXPECT_EQ(b.Text("document.getElementById('view-title').textContent"), "Events");
  EXPECT_EQ(b.Text("document.documentElement.dataset.theme"), "light");
  draw_views("English, light");
  b.Eval(Click("#usermenu summary"));
  b.Eval(Click("[data-theme-set=dark]"));
  EXPECT_TRUE(b.Until("document.documentElement.dataset.theme === 'dark' && document.cookie.includes('kelbo_theme=dark')"));
  EXPECT_NE(b.Text("getComputedStyle(document.body).backgroundColor"), "rgb(244, 245, 246)");
  draw_views("English, dark");
  b.Eval("location.hash = '#stanje'");
  EXPECT_TRUE(b.Until("document.getElementById('view-title').textContent === 'Status'"))
      << b.Text("document.getElementById('view-title').textContent");

  // The overview's cards say what their modules are: the mode blocks, the
  // panel opens from all addresses, updates are by hand; the tile of
  // blocked addresses tells the manual ones apart.
  b.Eval("location.hash = '#pregled'");
  ASSERT_TRUE(b.Until(kOverviewDrawn));
  const std::string badges = b.Text(
      "[...document.querySelectorAll('#view-pregled .grid.cards h3')].map(h => h.textContent).join('|')");
  for (const char* want : {"ModeBlocks", "Panel accessfrom all addresses", "Updatemanual"}) {
    EXPECT_NE(("|" + badges + "|").find("|" + std::string(want) + "|"), std::string::npos) << want << " in " << badges;
  }
  EXPECT_TRUE(b.Until("[...document.querySelectorAll('#view-pregled .figure')][0].textContent.includes('automatic ')"))
      << b.Text("document.querySelector('#view-pregled .figure').textContent");

  // Settings in English. Automatic updates are switched on only after the
  // confirmation; cancelled, the file stays as it was.
  const auto update_auto = [&] {
    const std::string text = testbin::Slurp(h.conf);
    const size_t at = text.find("\"update\"");
    const size_t end = text.find('}', at);
    const std::string section = at == std::string::npos ? "" : text.substr(at, end - at);
    return section.find("\"auto\": true") != std::string::npos;
  };
  // The page's requests are recorded; the web module's change is answered
  // in the page, since switching an input would reload the web servers
  // this machine runs.
  b.Eval("(() => { window.__calls = []; const f = window.fetch; window.fetch = (u, o) => { "
         "const body = String((o && o.body) || ''); window.__calls.push(String(u) + ' ' + body); "
         "if (String(u).endsWith('module_set') && body.includes('\"module\":\"web\"')) { window.__web = body; "
         "return Promise.resolve(new Response(JSON.stringify({ok: false, error: 'answered in the page'}), "
         "{status: 200, headers: {'Content-Type': 'application/json'}})); } return f(u, o); }; return true; })()");
  b.Eval("location.hash = '#podesavanja'");
  ASSERT_TRUE(b.Until("document.querySelector('#mod-update input.switch:not([disabled])')"))
      << b.Text("document.getElementById('view-podesavanja').textContent");
  EXPECT_EQ(b.Eval("document.querySelector('#mod-update input.switch').checked"), json::value(false));
  b.Eval(Click("#mod-update input.switch"));
  ASSERT_TRUE(b.Until("document.getElementById('dialog').open"));
  EXPECT_EQ(b.Text("document.querySelector('#dialog p').textContent"),
            "Switch automatic updates on? A new version installs itself, and kelbo restarts for it.");
  b.Eval("document.querySelector('#dialog .actions .btn:not(.primary)').click()");
  ASSERT_TRUE(b.Until("!document.getElementById('dialog').open"));
  EXPECT_EQ(b.Eval("document.querySelector('#mod-update input.switch').checked"), json::value(false));
  EXPECT_FALSE(update_auto()) << testbin::Slurp(h.conf);
  b.Eval(Click("#mod-update input.switch"));
  ASSERT_TRUE(b.Until("document.getElementById('dialog').open"));
  b.Eval("document.querySelector('#dialog .actions .btn.primary').click()");
  EXPECT_TRUE(testkit::WaitFor([&] { return update_auto(); }, kSlow))
      << testbin::Slurp(h.conf) << b.Text("window.__calls.join('\\n')");
  EXPECT_TRUE(b.Until("document.querySelector('#mod-update input.switch').checked && "
                      "document.querySelector('#mod-update .pill').textContent === 'automatic'", kSlow))
      << b.Text("document.getElementById('mod-update').textContent");
  // The web module offers the detected request source first, then every
  // server that runs here; the saved choice goes out as its input, and the
  // answer's error stays under the module.
  b.Eval("(() => { const d = document.querySelector('#mod-web details'); d.open = true; return true; })()");
  ASSERT_TRUE(b.Until("document.querySelector('#mod-web select[data-opt=input]')"))
      << b.Text("document.getElementById('mod-web').textContent");
  const std::string choices = b.Text(
      "[...document.querySelectorAll('#mod-web select[data-opt=input] option')].map(o => o.value + '=' + "
      "o.textContent).join('|')");
  EXPECT_EQ(choices.rfind("auto=Automatic: ", 0), 0u) << choices;
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#mod-web select[data-opt=input] option')].slice(1)"
                   ".every(o => ['apache', 'nginx', 'litespeed'].includes(o.value))"),
            json::value(true))
      << choices;
  b.Eval("document.querySelector('#mod-web details .actions .btn.primary').click()");
  EXPECT_TRUE(b.Until("document.querySelector('#mod-web .alert.error')", kSlow))
      << b.Text("document.getElementById('mod-web').textContent");
  EXPECT_EQ(b.Text("window.__web || ''"), R"({"data":{"module":"web","options":{"input":"auto"}}})");
  EXPECT_EQ(SerbianShown(b, serbian), "") << "settings after the web input's change";
  // A refusal the daemon words itself reaches the English page in English:
  // the web module's change sent on with data that is no object.
  b.Eval("(() => { const f = window.fetch; window.fetch = (u, o) => { "
         "if (String(u).endsWith('module_set') && String((o && o.body) || '').includes('\"module\":\"web\"')) { "
         "o = Object.assign({}, o, {body: '{\"data\":[1]}'}); } return f(u, o); }; return true; })()");
  b.Eval("document.querySelector('#mod-web details').open = true");
  b.Eval("document.querySelector('#mod-web details .actions .btn.primary').click()");
  EXPECT_TRUE(b.Until("(document.querySelector('#mod-web .alert.error') || {}).textContent === "
                      "'invalid change: an object was expected'", kSlow))
      << b.Text("document.getElementById('mod-web').textContent");
  EXPECT_EQ(SerbianShown(b, serbian), "") << "settings after the refused change";

  // The wizard again, in English and in session mode: every step's texts
  // are English, its review is not titled like the dashboard, and a
  // finished wizard offers no skip.
  b.Go(base + "/setup");
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'server'", kSlow)) << b.Text("document.body.innerText");
  EXPECT_EQ(b.Eval("document.getElementById('skip').hidden"), json::value(true));
  EXPECT_EQ(SerbianShown(b, serbian), "") << "wizard, server";
  b.Eval(Click("#server-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'zastita' && document.querySelector('#mod-list .module')"));
  EXPECT_EQ(SerbianShown(b, serbian), "") << "wizard, protection";
  b.Eval(Click("#prot-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'rezim'"));
  EXPECT_EQ(SerbianShown(b, serbian), "") << "wizard, mode";
  EXPECT_EQ(b.Text("document.querySelector('#step-rezim .tag').textContent"), "recommended for the first 7 days");
  b.Eval(Click("#mode-next"));
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'primena' && document.querySelectorAll('#summary li').length > 0"));
  EXPECT_EQ(b.Text("document.querySelector('#step-primena h2').textContent"), "Review");
  EXPECT_EQ(SerbianShown(b, serbian), "") << "wizard, review";
  b.Go(base + "/");
  ASSERT_TRUE(b.Until(kOverviewDrawn, kSlow));
  b.Eval("location.hash = '#pregled'");
  EXPECT_TRUE(b.Until(kOverviewDrawn));
  EXPECT_EQ(Problems(b), "") << "after the block, the hostile record and the switches";
  // Every text the English panel needed was in the table; the block's
  // reason is the operator's own words, which stay as typed.
  std::string missing;
  std::istringstream lines(testbin::Slurp(h.missing));
  for (std::string line; std::getline(lines, line);) {
    if (line != "\"web/ana: iz pregledača\"") missing += line + "\n";
  }
  EXPECT_EQ(missing, "");

  // The page's weight and how soon the overview is drawn after a
  // navigation, for the report.
  std::vector<double> drawn;
  for (int i = 0; i < 5; i++) {
    b.Eval("window.__drawn = -1");
    b.Go(base + "/");
    ASSERT_TRUE(b.Until("window.__drawn > 0"));
    drawn.push_back(b.Eval("window.__drawn").to_number<double>());
  }
  std::sort(drawn.begin(), drawn.end());
  const json::value bytes = b.Eval(
      "performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
      ".filter(e => e.entryType === 'navigation' || /app\\.js|i18n\\.js|app\\.css|sans-latin-(400|600)-normal/.test(e.name))"
      ".reduce((s, e) => s + e.decodedBodySize, 0)");
  std::cout << "pages: overview drawn " << static_cast<int>(drawn[2]) << " ms after navigation (median of 5, min "
            << static_cast<int>(drawn[0]) << ", max " << static_cast<int>(drawn[4]) << ")\n";
  std::cout << "pages: panel page with scripts, style sheet and fonts " << bytes.to_number<int64_t>() << " bytes\n";

  // Logout ends the session: the panel sends the browser to the login.
  b.Eval(Click("#usermenu summary"));
  b.Eval("document.querySelector('form.logout').requestSubmit()");
  ASSERT_TRUE(b.Until("location.pathname === '/login' && document.querySelector('input[name=password]')"));
  b.Go(base + "/");
  EXPECT_TRUE(b.Until("location.pathname === '/login'"));
  EXPECT_EQ(Problems(b), "");
}


// The page's layout at a width: the cells of the visible tables that are
// narrower than their longest word (each word measured in its own font; a
// word ends at a blank, and after a hyphen or a slash, where a line may
// break),
// as "text: inner < word" lines; with wrapped, the buttons whose label
// runs over two lines too.
std::string NarrowCells(Browser& b, bool wrapped) {
  return b.Text(
      "(() => { const c = document.createElement('canvas').getContext('2d'); const bad = [];"
      "for (const td of document.querySelectorAll('td')) {"
      "  if (!td.offsetParent || td.closest('.event-detail')) continue;"
      "  const cs = getComputedStyle(td);"
      "  const inner = td.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);"
      "  let widest = 0;"
      "  const walk = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);"
      "  for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
      "    c.font = getComputedStyle(n.parentElement).font;"
      "    for (const w of n.textContent.split(/\\s+|(?<=[-\\/])/)) if (w) widest = Math.max(widest, c.measureText(w).width);"
      "  }"
      "  if (widest > inner + 2) bad.push(td.textContent.slice(0, 40) + ': ' + inner.toFixed(0) + ' < ' + widest.toFixed(0));"
      "}" +
      std::string(wrapped ? "for (const btn of document.querySelectorAll('.btn')) {"
                            "  if (!btn.offsetParent) continue;"
                            "  const r = document.createRange(); r.selectNodeContents(btn);"
                            "  const tops = [...r.getClientRects()].map(x => x.top);"
                            "  const lh = parseFloat(getComputedStyle(btn).lineHeight) || 16;"
                            "  if (tops.length && Math.max(...tops) - Math.min(...tops) > lh / 2) bad.push('button ' + btn.textContent);"
                            "}"
                          : "") +
      "return bad.join('\\n'); })()");
}

// What the panel shows of one state, in English, at 1280 and 420 px: an
// IPv6 /32 keeps its prefix, the navigation and the firewall card count
// what the kernel holds (not the entry that is only recorded), the overview
// counts a manual grey as no block, every action of the events file is an
// English word (also those that older files hold in Serbian), no cell
// breaks inside a word, no button wraps, and the navigation stays in view
// at the foot of a long page.
TEST(RealPages, CountsAddressesActionWordsAndLayout) {
  PAGES_IN_NAMESPACE();
  Host h("log");
  // The actions that are not decisions, as codes and in the older files'
  // Serbian, and enough of them for a page longer than the window.
  const struct {
    const char* action;
    const char* subject;
    const char* english;
  } actions[] = {
      {"exempt", "198.51.100.41", "exempted"},          {"izuzeto", "198.51.100.42", "exempted"},
      {"passed", "198.51.100.43", "passed the check"},  {"prošao proveru", "198.51.100.44", "passed the check"},
      {"healed", "198.51.100.45", "table restored"},    {"vraćeno", "198.51.100.46", "table restored"},
      {"log:block", "198.51.100.47", "only recorded: blocked"},
  };
  {
    std::ofstream events(h.dir.Path("events.log"));
    char now[32];
    const std::time_t t = std::time(nullptr) - 60;
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    for (int round = 0; round < 6; round++) {
      for (const auto& a : actions) {
        events << "{\"time\":\"" << now << "\",\"action\":\"" << a.action << "\",\"source\":\"http\",\"rule\":\"wp_login\","
               << "\"ip\":\"" << a.subject << "\",\"subject\":\"" << a.subject << "\",\"count\":1,\"reason\":\"x\"}\n";
      }
    }
  }
  std::ofstream(h.dir.Path("pw.txt")) << kPassword << "\n";
  ASSERT_EQ(h.Kelbo({"web-user", "add", "ana"}, h.dir.Path("pw.txt")).status, 0);
  ASSERT_NO_FATAL_FAILURE(h.Start());
  ASSERT_EQ(h.Kelbo({"setup-done"}).status, 0);
  // Two manual blocks (one an IPv6 /32), a manual grey, and an automatic
  // decision that mode "log" only records.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"block", "2001:db8::/32", "1h", "mreža"}, {"block", "192.0.2.9", "1h", "jedna"},
        {"grey", "198.51.100.5", "1h", "siva"}}) {
    const testbin::Outcome o = h.Kelbo(cmd);
    ASSERT_EQ(o.status, 0) << cmd[0] << " " << cmd[1] << ": " << o.out << o.err;
  }
  {
    std::ofstream record(h.dir.Path("record"));
    for (int i = 0; i < 2; i++) record << std::time(nullptr) << "\t203.0.113.66\t-\tprimer.rs\tGET\t/.env\t404\tcurl\n";
  }
  ASSERT_EQ(h.Kelbo({"logpipe"}, h.dir.Path("record")).status, 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return h.Kelbo({"list"}).out.find("203.0.113.66") != std::string::npos; }))
      << testbin::Slurp(h.log);

  Browser b(h.dir.Path(""));
  ASSERT_TRUE(b.Open()) << testbin::Slurp(h.dir.Path("chromium.log"));
  const auto size = [&](int width, int height) {
    b.Call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  };
  size(1280, 700);
  b.Go(std::string(kPanel) + "/login?lang=en");
  ASSERT_TRUE(b.Until("document.querySelector('input[name=password]')", kSlow));
  b.Eval(Fill("input[name=user]", "ana") + " && " + Fill("input[name=password]", kPassword));
  b.Eval("document.querySelector('form').requestSubmit()");
  ASSERT_TRUE(b.Until(kOverviewDrawn, kSlow)) << testbin::Slurp(h.log);

  // Blocks: the /32 network with its prefix, the single address without;
  // the navigation counts the blocked and grey-listed, not the recorded.
  b.Eval("location.hash = '#blokade'");
  ASSERT_TRUE(b.Until("document.querySelectorAll('#view-blokade td .mono').length >= 4", kSlow))
      << b.Text("document.getElementById('view-blokade').innerText");
  const std::string shown =
      b.Text("[...document.querySelectorAll('#view-blokade td .mono')].map(c => c.textContent).sort().join(' ')");
  EXPECT_EQ(shown, "192.0.2.9 198.51.100.5 2001:db8::/32 203.0.113.66");
  EXPECT_EQ(b.Text("document.getElementById('nav-count').textContent"), "3");
  EXPECT_EQ(b.Text("[...document.querySelectorAll('#view-blokade .seg button')].map(x => x.textContent).join('|')"),
            "All 4|Blocked 2|Grey list 1|Only recorded 1|Behind a proxy 0");

  // The firewall's card says what the kernel holds beside the recorded.
  b.Eval("location.hash = '#podesavanja'");
  ASSERT_TRUE(b.Until("document.querySelector('#mod-firewall')", kSlow));
  EXPECT_TRUE(b.Until("document.getElementById('mod-firewall').innerText.includes("
                      "'Running: 3 in the firewall, 1 only recorded, 0 behind a proxy')"))
      << b.Text("document.getElementById('mod-firewall').innerText");

  // The overview's blocked addresses: the two manual blocks, no grey.
  b.Eval("location.hash = '#pregled'");
  ASSERT_TRUE(b.Until(kOverviewDrawn));
  EXPECT_TRUE(b.Until("[...document.querySelectorAll('#view-pregled .figure')][0].textContent.includes('automatic 0, manual 2')",
                      kSlow))
      << b.Text("[...document.querySelectorAll('#view-pregled .figure')][0].textContent");

  // Events: every action in English, old words and codes alike.
  b.Eval("location.hash = '#dogadjaji'");
  ASSERT_TRUE(b.Until("document.querySelectorAll('#view-dogadjaji table.events tbody tr').length > 40", kSlow))
      << b.Text("document.getElementById('view-dogadjaji').innerText");
  for (const auto& a : actions) {
    EXPECT_EQ(b.Text("[...new Set([...document.querySelectorAll('#view-dogadjaji table.events tbody tr')]"
                     ".filter(r => r.cells[2] && r.cells[2].textContent === " + Js(a.subject) + ")"
                     ".map(r => r.cells[1].textContent))].join('|')"),
              a.english)
        << a.action;
  }
  EXPECT_EQ(b.Text("[...new Set([...document.querySelectorAll('#view-dogadjaji table.events tbody tr')]"
                   ".filter(r => ['192.0.2.9', '2001:db8::/32'].includes(r.cells[2].textContent))"
                   ".map(r => r.cells[1].textContent))].join('|')"),
            "blocked");

  // Layout: whole words in every cell, buttons on one line, and the
  // navigation in view at the foot of the long events page.
  const auto at_foot = [&] {
    b.Eval("(() => { window.scrollTo(0, document.documentElement.scrollHeight); return true; })()");
    return b.Until("window.scrollY > 100");
  };
  ASSERT_TRUE(b.Until("document.fonts.ready.then(() => true)"));
  for (const char* view : {"pregled", "blokade", "dogadjaji", "stanje"}) {
    b.Eval("location.hash = '#" + std::string(view) + "'");
    EXPECT_TRUE(b.Until("!document.getElementById('view-" + std::string(view) + "').hidden && " +
                        "document.querySelector('#view-" + std::string(view) + " .box')", kSlow)) << view;
    EXPECT_EQ(NarrowCells(b, true), "") << "1280 px, " << view;
  }
  b.Eval("location.hash = '#dogadjaji'");
  ASSERT_TRUE(b.Until("!document.getElementById('view-dogadjaji').hidden"));
  ASSERT_TRUE(at_foot()) << "the events page is not longer than the window";
  EXPECT_EQ(b.Eval("(() => { const r = document.getElementById('nav').getBoundingClientRect(); "
                   "return r.top >= 0 && r.bottom <= innerHeight && r.height > 100; })()"),
            json::value(true))
      << b.Text("JSON.stringify(document.getElementById('nav').getBoundingClientRect())");

  size(420, 800);
  for (const char* view : {"pregled", "blokade", "dogadjaji", "stanje"}) {
    b.Eval("location.hash = '#" + std::string(view) + "'");
    EXPECT_TRUE(b.Until("!document.getElementById('view-" + std::string(view) + "').hidden", kSlow)) << view;
    EXPECT_EQ(NarrowCells(b, false), "") << "420 px, " << view;
  }
  b.Eval("location.hash = '#dogadjaji'");
  ASSERT_TRUE(at_foot());
  EXPECT_EQ(b.Eval("(() => { const r = document.getElementById('menu-btn').getBoundingClientRect(); "
                   "return r.top >= 0 && r.bottom <= innerHeight && r.width > 0; })()"),
            json::value(true));
  // The wizard's steps keep their names on one line each at 420 px.
  b.Go(std::string(kPanel) + "/setup");
  ASSERT_TRUE(b.Until("document.body.dataset.step === 'server'", kSlow)) << b.Text("document.body.innerText");
  EXPECT_EQ(b.Text("[...document.querySelectorAll('#stepper li')].filter(li => { const r = document.createRange(); "
                   "r.selectNodeContents(li); const tops = [...r.getClientRects()].map(x => x.top); "
                   "return li.scrollWidth > li.clientWidth + 1 || (tops.length && Math.max(...tops) - Math.min(...tops) > "
                   "parseFloat(getComputedStyle(li).lineHeight) / 2); }).map(li => li.textContent).join('|')"),
            "");
  EXPECT_EQ(Problems(b), "");
}

}  // namespace
}  // namespace kelbo::cli
