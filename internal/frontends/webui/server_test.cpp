#include "webui/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "webui/assets.h"
#include "webui/b64.h"

namespace kelbo::webui {
namespace {

// A hash at the lowest accepted cost, so that a test of many logins runs
// in seconds.
std::string QuickHash(std::string_view password) {
  const std::string salt = "sol-za-test-1234";
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
  return "pbkdf2-sha256$10000$" + B64(salt) + "$" + B64(key);
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// One TLS connection to the panel from a chosen loopback address, with
// plain blocking calls that give up after `patience` (5 s unless told):
// enough to hold slots the way an attacker does.
class RawConn {
 public:
  RawConn(const std::string& from, int port, std::chrono::seconds patience = std::chrono::seconds(5)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(patience.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    up_ = SSL_connect(ssl_) == 1;
  }
  ~RawConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool up() const { return up_; }
  // One keep-alive GET; the status, 0 when no whole answer came.
  int Get(const std::string& path) { return Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
  // One keep-alive POST of a form.
  int Post(const std::string& path, const std::string& form) {
    return Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  int Send(const std::string& req) {
    if (!up_) return 0;
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return 0;
    std::string got;
    char buf[16384];
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        const std::string head = got.substr(0, end);
        size_t len = 0;
        // Compiled once: compiling a regex fills the locale's shared cache,
        // which connections on several threads would otherwise race on.
        static const std::regex kLength("[Cc]ontent-[Ll]ength: *([0-9]+)");
        if (std::regex_search(head, m, kLength)) len = std::stoul(m[1]);
        if (got.size() >= end + 4 + len) {
          last_body = got.substr(end + 4, len);
          return atoi(got.c_str() + 9);
        }
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  std::string last_body;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool up_ = false;
};

struct Answer {
  int status = 0;
  std::string headers;  // lower-cased names as curl prints them
  std::string body;
};

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.Path("users")) << "# test\nana:" << QuickHash("anina-lozinka-1") << "\nmarko:"
                                     << QuickHash("markova-lozinka-1") << "\n";
    chmod(dir.Path("users").c_str(), 0600);  // as the program writes it
    auto cert = LoadCertificate("", "", dir.Path("state"));
    ASSERT_TRUE(cert) << cert.error().message();
    opts.listen = "127.0.0.1:0";
    opts.cert = *cert;
    opts.users = std::make_shared<Users>(dir.Path("users"));
    opts.session_file = dir.Path("web-sessions.json");
    opts.log = &log.logger();
    opts.version = "0.9.3";
    opts.hostname = "srv1";
    opts.handler = [this](const std::string& user, const control::Request& r) -> Result<control::Value> {
      calls.fetch_add(1);
      // The test reads these after the answer came back over the socket, an
      // order the thread checker cannot see.
      std::lock_guard<std::mutex> g(seen_mu);
      seen_by = r.by;
      seen_user = user;
      seen_cmd = r.cmd;
      if (r.cmd == "block") return Fail(Error("neispravna adresa"));
      return control::Value(std::string("radi"));
    };
    opts.login_abuse = [this](const ipx::Addr& a) {
      abuse.fetch_add(1);
      std::lock_guard<std::mutex> g(seen_mu);
      abused = a.String();
    };
  }
  void TearDown() override {
    if (srv) srv->Close();
  }
  void Start(Tuning t = {}) {
    auto s = Server::Start(opts, std::move(t));
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    base = "https://127.0.0.1:" + std::to_string(srv->port());
  }
  // One request through curl; extra holds curl's options. The deadline is
  // generous: a password hash on a loaded two-core machine takes seconds.
  Answer Curl(const std::string& path, const std::string& extra = "") {
    const std::string h = dir.Path("h.txt");
    const std::string out = Shell("curl -sk --max-time 60 -D " + h + " -o " + dir.Path("b.txt") +
                                  " -b " + dir.Path("jar") + " -c " + dir.Path("jar") + " -w '%{http_code}' " +
                                  extra + " '" + base + path + "' 2>/dev/null");
    Answer a;
    a.status = atoi(out.c_str());
    std::ifstream hin(h), bin(dir.Path("b.txt"));
    std::stringstream hs, bs;
    hs << hin.rdbuf();
    bs << bin.rdbuf();
    a.headers = hs.str();
    a.body = bs.str();
    return a;
  }
  std::string Csrf() {
    // The panel page holds the session's token.
    Answer a = Curl("/");
    const std::string tag = "<meta name=\"csrf\" content=\"";
    const size_t at = a.body.find(tag);
    if (at == std::string::npos) return "";
    return a.body.substr(at + tag.size(), 43);
  }
  Answer Login(const std::string& user, const std::string& pw) {
    return Curl("/login", "--data-urlencode user=" + user + " --data-urlencode password=" + pw);
  }
  // From another loopback address, without the cookie jar's session.
  Answer LoginFrom(const std::string& from, const std::string& user, const std::string& pw) {
    unlink(dir.Path("jar").c_str());
    return Curl("/login",
                "--interface " + from + " --data-urlencode user=" + user + " --data-urlencode password=" + pw);
  }

  testkit::TempDir dir{"webui-srv"};
  testkit::CapturedLog log;
  Options opts;
  std::unique_ptr<Server> srv;
  std::string base;
  std::atomic<int> calls{0}, abuse{0};
  std::mutex seen_mu;
  std::string seen_by = "unset", seen_user, seen_cmd, abused;  // under seen_mu
};

// An unspecified address of either family listens on every address of
// both, as an empty host does.
TEST_F(Panel, AnyAddressListensOnBothFamilies) {
  const bool v6 = Shell("ip -6 addr show dev lo 2>/dev/null").find("::1") != std::string::npos;
  for (const std::string listen : {"[::]:0", "0.0.0.0:0", ":0"}) {
    opts.listen = listen;
    Start();
    EXPECT_EQ(Curl("/login").status, 200) << listen;
    if (v6) {
      base = "https://[::1]:" + std::to_string(srv->port());
      EXPECT_EQ(Curl("/login").status, 200) << listen;
    }
    srv->Close();
    srv.reset();
  }
}

TEST_F(Panel, GuardHeadersRoutesAndMethods) {
  Start();
  Answer a = Curl("/nema");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_NE(a.headers.find("X-Frame-Options: DENY"), std::string::npos) << a.headers;
  EXPECT_NE(a.headers.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(a.headers.find("Referrer-Policy: same-origin"), std::string::npos);
  struct Row {
    std::string path, extra;
    int status;
    std::string header;
  } rows[] = {
      {"/api/status", "", 405, "Allow: POST"},
      {"/login", "-X PUT", 405, "Allow: GET, HEAD, POST"},
      {"/favicon.ico", "", 301, "Location: /assets/icon.svg"},
      {"/", "", 303, "Location: /login"},
      {"/assets/app.js?v=0.9.3", "", 200, "Cache-Control: private, max-age=31536000, immutable"},
      {"/assets/app.js", "", 200, "Cache-Control: no-cache"},
      {"/assets/./app.css", "", 200, "Content-Type: text/css; charset=utf-8"},
      {"/assets/index.html", "", 404, ""},
      {"/assets/../assets/app.js", "", 200, "text/javascript"},
      {"/login?lang=EN-us", "", 303, "kelbo_lang=en; Path=/; Max-Age=31536000; Secure; SameSite=Strict"},
      {"/assets/app.js", "-I", 200, "Content-Length: "},
      {"/assets/fonts/ibm-plex-mono-latin-400-normal.woff2", "", 200, "Content-Type: font/woff2"},
      {"/assets/fonts/ibm-plex-sans-latin-ext-600-normal.woff2", "", 200, "immutable"},
      {"/assets/fonts/OFL-ibm-plex.txt", "", 200, "Content-Type: text/plain; charset=utf-8"},
  };
  for (const Row& r : rows) {
    Answer got = Curl(r.path, r.extra);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.extra;
    EXPECT_NE(got.headers.find(r.header), std::string::npos) << r.path << ":\n" << got.headers;
    // What follows from the session or the moment is never cached.
    if (got.status == 303 || got.status == 404 || got.status == 405) {
      EXPECT_NE(got.headers.find("Cache-Control: no-store"), std::string::npos) << r.path << ":\n" << got.headers;
    }
  }
  // The fonts are the packages' files, with their licence.
  EXPECT_EQ(Curl("/assets/fonts/ibm-plex-sans-latin-400-normal.woff2").body.substr(0, 4), "wOF2");
  EXPECT_NE(Curl("/assets/fonts/OFL-ibm-plex.txt").body.find("SIL Open Font License"), std::string::npos);
}

// The script's modules and the style sheet go out compressed to a browser
// that takes gzip, as they are to one that does not; the font files never.
// A module of a few kB packs less tightly than the one style sheet.
TEST_F(Panel, AssetsCompressedWhenAccepted) {
  Start();
  const struct {
    std::string name;
    size_t ratio;  // the packed body is under 1/ratio of the file
  } rows[] = {{"app.js", 2}, {"ui.js", 2}, {"settings.js", 2}, {"app.css", 3}};
  for (const auto& [name, ratio] : rows) {
    const std::string file(*EmbeddedFile(name));
    SCOPED_TRACE(name);
    const Answer plain = Curl("/assets/" + name);
    EXPECT_EQ(plain.body, file);
    EXPECT_EQ(plain.headers.find("Content-Encoding"), std::string::npos) << plain.headers;
    EXPECT_NE(plain.headers.find("Vary: Accept-Encoding"), std::string::npos) << plain.headers;
    const Answer packed = Curl("/assets/" + name + "?v=1", "-H 'Accept-Encoding: gzip, br'");
    EXPECT_NE(packed.headers.find("Content-Encoding: gzip"), std::string::npos) << packed.headers;
    EXPECT_NE(packed.headers.find("Vary: Accept-Encoding"), std::string::npos) << packed.headers;
    EXPECT_NE(packed.headers.find("immutable"), std::string::npos) << packed.headers;
    EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(packed.body.size(), file.size() / ratio);
    // curl's own decoder gives back the very file.
    const Answer decoded = Curl("/assets/" + name, "--compressed");
    EXPECT_EQ(decoded.body, file);
    EXPECT_EQ(Curl("/assets/" + name, "-H 'Accept-Encoding: gzip;q=0'").body, file);
  }
  const Answer font = Curl("/assets/fonts/ibm-plex-sans-latin-400-normal.woff2", "-H 'Accept-Encoding: gzip'");
  EXPECT_EQ(font.headers.find("Content-Encoding"), std::string::npos) << font.headers;
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
  EXPECT_EQ(Curl("/assets/app.js.gz", "-H 'Accept-Encoding: gzip'").status, 404);
}

TEST_F(Panel, SameOriginForPost) {
  struct Row {
    std::string origin, site, host;
    bool want;
  } rows[] = {
      {"https://203.0.113.10:8540", "", "203.0.113.10:8540", true},
      {"https://203.0.113.10:8540", "", "203.0.113.10", false},
      {"null", "same-origin", "h", true},
      {"null", "", "h", false},
      {"", "same-site", "h", false},
      {"", "cross-site", "h", false},
      {"", "", "h", true},
      {"", "same-origin", "h", true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SameOrigin(r.origin, !r.origin.empty(), r.site, r.host), r.want) << r.origin << " " << r.site;
  }
  Start();
  Answer a = Curl("/login", "-H 'Origin: https://evil.example' -d user=ana");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Zahtev sa drugog sajta je odbijen.\n");
}

TEST_F(Panel, AllowListOnTheConnectionsAddress) {
  opts.allow = {*ipx::ParsePrefix("192.0.2.0/24")};
  Start();
  // Closed when accepted: no answer, no slot held.
  for (const char* path : {"/", "/assets/app.css", "/login"}) {
    Answer a = Curl(path, "-H 'X-Forwarded-For: 192.0.2.9'");
    EXPECT_EQ(a.status, 0) << path;
  }
  opts.allow = {*ipx::ParsePrefix("127.0.0.0/8")};
  srv->Update(opts);
  EXPECT_EQ(Curl("/assets/app.css").status, 200);
  // A connection already open when the list narrows is closed; until
  // then the guard answers it 403.
  signal(SIGPIPE, SIG_IGN);
  RawConn c("127.0.0.1", srv->port());
  ASSERT_EQ(c.Get("/assets/app.css"), 200);
  opts.allow = {*ipx::ParsePrefix("192.0.2.0/24")};
  srv->Update(opts);
  EXPECT_TRUE(testkit::WaitFor([&] {
    const int status = c.Get("/login");
    if (status == 403) {
      EXPECT_EQ(c.last_body, "Pristup nije dozvoljen sa ove adrese.\n");
    }
    return status == 0;
  }));
}

// Clients from a dozen loopback addresses open all the connections the
// panel lets them have, one GET /login each, and keep them idle: the
// operator still gets the login page at once, every time; with the allow
// list naming only the operator, the others hold nothing at all.
TEST_F(Panel, SlotFloodLeavesTheOperatorIn) {
  signal(SIGPIPE, SIG_IGN);  // a refused connection's write
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "with web.allow" : "without web.allow");
    if (srv) srv->Close();
    srv.reset();
    opts.allow.clear();
    if (allow) opts.allow = {*ipx::ParsePrefix("127.0.0.1/32")};
    Tuning t;
    t.limits.max_connections = 64;
    Start(t);
    std::vector<std::unique_ptr<RawConn>> flood;
    int held = 0;
    for (int a = 2; a < 14; ++a) {
      for (int i = 0; i < 8; ++i) {
        auto c = std::make_unique<RawConn>("127.0.0." + std::to_string(a), srv->port());
        if (c->Get("/login") != 0) ++held;
        flood.push_back(std::move(c));
      }
    }
    if (allow) {
      EXPECT_EQ(held, 0);
    } else {
      EXPECT_GT(held, 60);  // the flood had the table
    }
    for (int i = 0; i < 6; ++i) {
      const auto start = std::chrono::steady_clock::now();
      Answer a = Curl("/login", "--max-time 5");
      EXPECT_EQ(a.status, 200) << "try " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "try " << i;
    }
  }
}

// A body over the connection's limit is answered, whether its length is
// declared or it comes in chunks, with or without waiting for 100-continue.
TEST_F(Panel, BodyOverTheLimitGetsTheJsonError) {
  Start();
  {
    std::ofstream big(dir.Path("big"), std::ios::binary);
    big << std::string(2 << 20, 'a');
  }
  const std::string body = "--data-binary @" + dir.Path("big") + " -H 'Content-Type: application/json'";
  for (const char* how : {"", "-H 'Expect:'", "-H 'Transfer-Encoding: chunked'", "-H 'Cookie: kelbo_lang=en'"}) {
    Answer a = Curl("/api/status", body + " " + how);
    EXPECT_EQ(a.status, 400) << how;
    const bool en = std::string_view(how).find("kelbo_lang=en") != std::string_view::npos;
    EXPECT_EQ(a.body, en ? "{\"ok\":false,\"error\":\"The request is too large.\"}\n"
                         : "{\"ok\":false,\"error\":\"Zahtev je prevelik.\"}\n")
        << how;
    EXPECT_NE(a.headers.find("application/json"), std::string::npos) << how;
    EXPECT_NE(a.headers.find("X-Frame-Options: DENY"), std::string::npos) << how;
    EXPECT_NE(a.headers.find("Content-Security-Policy:"), std::string::npos) << how;
  }
}

TEST_F(Panel, LoginSessionAndBridge) {
  Start();
  Answer bad = Login("ana", "pogresna-lozinka");
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.body.find("Pogrešno ime ili lozinka."), std::string::npos);
  EXPECT_NE(bad.body.find("value=\"ana\""), std::string::npos);  // the name refilled

  Answer ok = Login("ana", "anina-lozinka-1");
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_NE(ok.headers.find("Location: /\r"), std::string::npos);
  EXPECT_NE(ok.headers.find("Path=/; Max-Age=43200; Secure; HttpOnly; SameSite=Strict"), std::string::npos)
      << ok.headers;
  EXPECT_TRUE(log.WaitForLine("web: prijava"));

  // The file holds the token's digest, never the token.
  std::ifstream jar(dir.Path("jar"));
  std::string line, token;
  while (std::getline(jar, line)) {
    const size_t at = line.find("kelbo_s\t");
    if (at != std::string::npos) token = line.substr(at + 8);
  }
  ASSERT_EQ(token.size(), 43u);
  std::ifstream sf(dir.Path("web-sessions.json"));
  std::stringstream ss;
  ss << sf.rdbuf();
  EXPECT_EQ(ss.str().find(token), std::string::npos);
  EXPECT_NE(ss.str().find(Sha256Hex(token)), std::string::npos) << ss.str();
  struct stat st {};
  ASSERT_EQ(stat(dir.Path("web-sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string csrf = Csrf();
  ASSERT_EQ(csrf.size(), 43u);
  // The body's cmd and by are not the browser's to set.
  Answer api = Curl("/api/status", "-H 'X-CSRF-Token: " + csrf + "' -d '{\"cmd\":\"reload\",\"by\":\"cli\"}'");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, "{\"ok\":true,\"data\":\"radi\"}\n");
  {
    std::lock_guard<std::mutex> g(seen_mu);
    EXPECT_EQ(seen_cmd, "status");
    EXPECT_EQ(seen_by, "");
    EXPECT_EQ(seen_user, "ana");
  }
  struct Row {
    std::string path, extra;
    int status;
    std::string body;
  } rows[] = {
      {"/api/status", "-d '{}'", 403, "{\"ok\":false,\"error\":\"Neispravan CSRF token. Osveži stranicu.\"}\n"},
      {"/api/stats", "-H 'X-CSRF-Token: " + csrf + "' -d '{}'", 404, "{\"ok\":false,\"error\":\"Nepoznata komanda.\"}\n"},
      {"/api/status", "-H 'X-CSRF-Token: " + csrf + "' -d '[1]'", 400, "{\"ok\":false,\"error\":\"Neispravan JSON.\"}\n"},
      {"/api/block", "-H 'X-CSRF-Token: " + csrf + "' -d '{}'", 200, "{\"ok\":false,\"error\":\"neispravna adresa\"}\n"},
      {"/api/status", "-H 'X-CSRF-Token: " + csrf + "' --data-binary @" + dir.Path("big"), 400,
       "{\"ok\":false,\"error\":\"Zahtev je prevelik.\"}\n"},
  };
  std::ofstream(dir.Path("big")) << std::string(70000, ' ');
  for (const Row& r : rows) {
    Answer got = Curl(r.path, r.extra);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.extra;
    EXPECT_EQ(got.body, r.body) << r.path;
    EXPECT_NE(got.headers.find("Cache-Control: no-store"), std::string::npos);
  }

  // A new password ends the session.
  ASSERT_TRUE(SetUser(dir.Path("users"), "ana", "nova-lozinka-22"));
  Answer gone = Curl("/api/status", "-H 'X-CSRF-Token: " + csrf + "' -d '{}'");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"ok\":false,\"error\":\"Sesija je istekla. Prijavi se ponovo.\"}\n");
}

// The pages keep to the panel's content-security policy (no inline
// script or style, no event attribute) and link their files and routes
// through the template functions.
TEST_F(Panel, PagesKeepToThePolicyAndLinkTheirFiles) {
  Start();
  const std::regex inline_code(R"(<script(?![^>]*\ssrc=)[^>]*>|<style|\sstyle=|\son[a-z]+\s*=)",
                               std::regex::icase);
  Answer login = Curl("/login", "-H 'Accept-Language: en-GB,en;q=0.9'");
  ASSERT_EQ(login.status, 200);
  ASSERT_TRUE(Login("ana", "anina-lozinka-1").status == 303);
  const std::string csrf = Csrf();
  ASSERT_EQ(csrf.size(), 43u);
  Answer index = Curl("/");
  Answer setup = Curl("/setup");
  struct Row {
    const char* page;
    const std::string* body;
    std::string want;
  } rows[] = {
      {"login", &login.body, "<html lang=\"en\" data-theme=\"dark\">"},
      {"login", &login.body, "<a href=\"/login?lang=en\" class=\"on\" aria-current=\"true\">English</a>"},
      {"login", &login.body, "autocomplete=\"username\" required autofocus>"},
      {"login", &login.body, "<link rel=\"stylesheet\" href=\"/assets/app.css?v=0.9.3\">"},
      {"index", &index.body, "<html lang=\"sr-Latn\" data-theme=\"dark\">"},
      {"index", &index.body, "<meta name=\"csrf\" content=\"" + csrf + "\">"},
      {"index", &index.body, "<meta name=\"kelbo-api\" content=\"/api/\">"},
      {"index", &index.body, "<meta name=\"kelbo-setup\" content=\"/setup\">"},
      {"index", &index.body, "href=\"/assets/fonts/ibm-plex-sans-latin-600-normal.woff2\" as=\"font\""},
      {"index", &index.body, "<script type=\"module\" src=\"/assets/app.js?v=0.9.3\"></script>"},
      {"index", &index.body, "<link rel=\"modulepreload\" href=\"/assets/ui.js?v=0.9.3\" data-module=\"ui\">"},
      {"index", &index.body, "<span class=\"avatar\" aria-hidden=\"true\">a</span>"},
      {"index", &index.body, "<input type=\"hidden\" name=\"csrf\" value=\"" + csrf + "\">"},
      {"setup", &setup.body, "data-mode=\"session\""},
      {"setup", &setup.body, "href=\"/setup?lang=en\""},
      {"setup", &setup.body, "<script src=\"/assets/setup.js?v=0.9.3\" defer></script>"},
  };
  for (const Row& r : rows) EXPECT_NE(r.body->find(r.want), std::string::npos) << r.page << ": " << r.want;
  EXPECT_EQ(index.body.find("kelbo-whm"), std::string::npos);
  for (const Row& r : rows) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(*r.body, m, inline_code)) << r.page << ": " << m.str();
  }
}

TEST_F(Panel, LogoutNeedsTheTokenOfItsSession) {
  Start();
  ASSERT_EQ(Login("ana", "anina-lozinka-1").status, 303);
  const std::string csrf = Csrf();
  EXPECT_EQ(Curl("/logout", "-d csrf=pogresan").status, 403);
  EXPECT_EQ(Curl("/").status, 200);  // still logged in
  Answer out = Curl("/logout", "-d csrf=" + csrf);
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(out.headers.find("kelbo_s=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_NE(out.headers.find("Location: /login"), std::string::npos);
  EXPECT_EQ(Curl("/").status, 303);
}

// The fifth failure's answer says what the firewall does: a block of an
// hour on every port, not the panel's 15 minutes; so does the login page
// beforehand.
TEST_F(Panel, FiveFailuresLockTheAddressAndReportIt) {
  Start();
  Answer page = Curl("/login");
  EXPECT_NE(page.body.find("Pet pogrešnih pokušaja za 10 minuta blokira adresu na sat vremena."), std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LoginFrom("127.0.0.2", "ana", "pogresna-lozinka").status, 401) << i;
  Answer fifth = LoginFrom("127.0.0.2", "ana", "pogresna-lozinka");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_NE(fifth.body.find("adresa je blokirana na sat vremena, za sve servise ovog servera."), std::string::npos)
      << fifth.body;
  EXPECT_EQ(fifth.body.find("15 minuta"), std::string::npos);
  EXPECT_TRUE(log.WaitForLine("web: previše neuspešnih prijava, adresa zaključana"));
  EXPECT_EQ(abuse.load(), 1);
  {
    std::lock_guard<std::mutex> g(seen_mu);
    EXPECT_EQ(abused, "127.0.0.2");
  }
  // The right password during the lock is not even checked.
  Answer locked = LoginFrom("127.0.0.2", "ana", "anina-lozinka-1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("15 minuta"), std::string::npos);
  // The setup endpoints share the lock.
  Answer setup = Curl("/setup/api/check", "--interface 127.0.0.2 -d '{\"token\":\"x\"}'");
  EXPECT_EQ(setup.status, 429);
  // In English too.
  Answer en = Curl("/login", "--interface 127.0.0.3 -H 'Cookie: kelbo_lang=en'");
  EXPECT_NE(en.body.find("Five failed attempts within 10 minutes block the address for an hour."), std::string::npos);
}

// Requests that check no password (an empty name or password) lock no
// account, however many come from however many addresses.
TEST_F(Panel, EmptyFieldsNeverLockTheName) {
  Start();
  for (int i = 0; i < 12; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 4);
    const std::string form = i % 2 == 0 ? "-d user=ana -d password=" : "-d user= -d password=pogresna-lozinka";
    EXPECT_EQ(Curl("/login", "--interface " + from + " " + form).status, 401) << i;
  }
  EXPECT_EQ(LoginFrom("127.0.0.30", "ana", "anina-lozinka-1").status, 303);
  EXPECT_EQ(log.Text().find("nalog zaključan"), std::string::npos);
}

// A session vouches for its own account only, and the allow list vouches
// for no local user: neither lifts the lock of an account guessed at.
TEST_F(Panel, NoBypassOfTheNameLock) {
  struct Row {
    const char* name;
    bool session;  // the guesses and the try carry marko's session
    bool allow;    // web.allow covers 127.0.0.0/8
  } rows[] = {{"another account's session", true, false}, {"an allow list over loopback", false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (srv) srv->Close();
    srv.reset();
    unlink(dir.Path("web-sessions.json").c_str());
    opts.allow.clear();
    if (r.allow) opts.allow = {*ipx::ParsePrefix("127.0.0.0/8")};
    Start();
    unlink(dir.Path("jar").c_str());
    if (r.session) {
      ASSERT_EQ(Login("marko", "markova-lozinka-1").status, 303);
    }
    auto as = [&](const std::string& from, const std::string& pw) {
      return Curl("/login", "--interface " + from + " --data-urlencode user=ana --data-urlencode password=" + pw);
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(as("127.0.0." + std::to_string(2 + i / 2), "pogresna-lozinka").status, 401) << i;
    Answer locked = as("127.0.0.20", "anina-lozinka-1");
    EXPECT_EQ(locked.status, 429) << locked.body.substr(0, 300);
    EXPECT_NE(locked.body.find("Previše pogrešnih pokušaja za ovaj nalog."), std::string::npos);
  }
}

// Every local user shares 127.0.0.1 (an SSH tunnel's address): failures
// from it lock only the name tried there, never the address, and are
// never reported to the firewall.
TEST_F(Panel, TunnelAddressIsLockedPerName) {
  Start();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LoginFrom("127.0.0.1", "mallory", "pogresna-lozinka").status, i < 4 ? 401 : 429) << i;
  EXPECT_EQ(LoginFrom("127.0.0.1", "ana", "anina-lozinka-1").status, 303);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(LoginFrom("127.0.0.1", "marko", "pogresna-lozinka").status, 401) << i;
  Answer fifth = LoginFrom("127.0.0.1", "marko", "pogresna-lozinka");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_NE(fifth.body.find("Previše pogrešnih pokušaja za ovaj nalog. Pokušaj ponovo za 15 minuta."), std::string::npos)
      << fifth.body.substr(0, 300);
  EXPECT_EQ(LoginFrom("127.0.0.1", "marko", "markova-lozinka-1").status, 429);  // not checked
  EXPECT_EQ(LoginFrom("127.0.0.2", "marko", "markova-lozinka-1").status, 303);  // elsewhere it is
  EXPECT_EQ(LoginFrom("127.0.0.1", "ana", "anina-lozinka-1").status, 303);
  EXPECT_EQ(abuse.load(), 0);
  EXPECT_EQ(log.Text().find("adresa zaključana"), std::string::npos);
}

// Guesses for one name spread over addresses that each stay under their
// own limit: the tenth locks the name for strange addresses for 15
// minutes, right password or not; the address the name signed in from and
// other names go on; after the lock a stranger may try again.
TEST_F(Panel, FailuresLockTheNameForStrangeAddresses) {
  std::atomic<int64_t> skew{0};
  Tuning t;
  t.now = [&skew] { return std::chrono::system_clock::now() + std::chrono::minutes(skew.load()); };
  Start(t);
  ASSERT_EQ(LoginFrom("127.0.0.1", "ana", "anina-lozinka-1").status, 303);
  for (int i = 0; i < 10; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 2);
    EXPECT_EQ(LoginFrom(from, "ana", "pogresna-lozinka").status, 401) << i;
  }
  EXPECT_TRUE(log.WaitForLine("nalog zaključan za nove adrese"));
  Answer locked = LoginFrom("127.0.0.20", "ana", "anina-lozinka-1");
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("Previše pogrešnih pokušaja za ovaj nalog. Pokušaj ponovo za 15 minuta."),
            std::string::npos)
      << locked.body;
  EXPECT_EQ(LoginFrom("127.0.0.20", "marko", "pogresna-lozinka").status, 401);  // another name
  EXPECT_EQ(LoginFrom("127.0.0.1", "ana", "anina-lozinka-1").status, 303);      // its own address
  EXPECT_EQ(abuse.load(), 0);                                                   // no address reached its own limit
  skew = 16;
  EXPECT_EQ(LoginFrom("127.0.0.20", "ana", "anina-lozinka-1").status, 303);
}

// The places an account signed in from are kept with the sessions: after
// a restart the account's lock still lets its own places in, the wizard's
// among them.
TEST_F(Panel, PlacesSurviveARestart) {
  ASSERT_EQ(unlink(dir.Path("users").c_str()), 0);
  auto token = std::make_shared<SetupToken>(dir.Path("state/setup-token"));
  auto code = token->Ensure();
  ASSERT_TRUE(code);
  opts.setup = token;
  Start();
  const std::string wizard = "--interface 127.0.0.7 ";
  EXPECT_EQ(Curl("/setup", wizard).status, 200);
  Answer made = Curl("/setup/api/user", wizard + "-d '{\"token\":\"" + code->token +
                                            "\",\"user\":\"ana\",\"password\":\"anina-lozinka-1\"}'");
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_EQ(LoginFrom("127.0.0.8", "ana", "anina-lozinka-1").status, 303);
  srv->Close();
  srv.reset();
  Start();  // a new server: what it knows comes from the file
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(LoginFrom("127.0.0." + std::to_string(20 + i / 2), "ana", "pogresna-lozinka").status, 401) << i;
  }
  EXPECT_EQ(LoginFrom("127.0.0.40", "ana", "anina-lozinka-1").status, 429);
  EXPECT_EQ(LoginFrom("127.0.0.7", "ana", "anina-lozinka-1").status, 303);  // the wizard's
  EXPECT_EQ(LoginFrom("127.0.0.8", "ana", "anina-lozinka-1").status, 303);
}

// Servers that follow one another (a reload that moves the port) share the
// holder's store: a logout on the new one stays a logout whatever the old
// one writes when it closes, and a session made on either survives both.
TEST_F(Panel, SuccessiveServersShareTheSessions) {
  opts.sessions = std::make_shared<Sessions>(opts.session_file);
  Start();
  auto first = std::move(srv);
  const std::string first_base = base;
  ASSERT_EQ(Login("ana", "anina-lozinka-1").status, 303);
  std::ifstream jar_in(dir.Path("jar"));
  std::stringstream jar_text;
  jar_text << jar_in.rdbuf();
  first->Retire();
  Start();
  EXPECT_EQ(Curl("/").status, 200);  // the session goes on at once
  const std::string csrf = Csrf();
  ASSERT_EQ(Curl("/logout", "-d csrf=" + csrf).status, 303);
  unlink(dir.Path("jar").c_str());
  ASSERT_EQ(LoginFrom("127.0.0.2", "marko", "markova-lozinka-1").status, 303);  // a new session here
  first->Close();  // its last save
  first.reset();
  srv->Close();
  srv.reset();
  opts.sessions = nullptr;  // a restart: only the file
  Start();
  EXPECT_EQ(Curl("/").status, 200) << "the session made on the second server was lost";
  std::ofstream(dir.Path("jar")) << jar_text.str();
  EXPECT_EQ(Curl("/").status, 303) << "the logged-out session came back";
}

// Strangers keep the two password slots' queue full, far past the slot
// wait; the operator's check, with a valid session, goes before theirs.
TEST_F(Panel, TrustedLoginGoesBeforeStrangersChecks) {
  signal(SIGPIPE, SIG_IGN);
  // The slot wait follows what a stranger's check costs on this machine
  // (the full hash of an unknown name), measured here beside whatever else
  // it runs: well above one such check slowed by the strangers' load (a
  // fixed 4 s was not, on two busy cores), far below the ~30 checks' wait
  // that their queue would give the operator without the priority.
  (void)opts.users->Verify("nepoznat", "x");  // makes the unknown names' hash
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(opts.users->Verify("nepoznat", "x"));
  const auto hash = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  Tuning t;
  t.slot_wait = std::clamp<std::chrono::milliseconds>(4 * hash, std::chrono::seconds(4), std::chrono::seconds(50));
  Start(t);
  ASSERT_EQ(Login("ana", "anina-lozinka-1").status, 303);  // the jar keeps the session
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> strangers;
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& t;
    ~Join() {
      stop = true;
      for (auto& x : t) x.join();
    }
  } join{stop, strangers};
  const int port = srv->port();
  std::atomic<int> next{0};
  for (int i = 0; i < 60; ++i) {
    // One request at a time per address, a fresh address once one is
    // locked; unknown names, so each check costs a full hash.
    strangers.emplace_back([&stop, &answers, &next, port, i, &t] {
      // A stranger waits for its answer past the slot wait, or it would
      // never count one.
      const auto patience = std::chrono::duration_cast<std::chrono::seconds>(t.slot_wait) + std::chrono::seconds(60);
      auto fresh = [&] {
        const int n = next.fetch_add(1);
        return std::make_unique<RawConn>("127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250),
                                         port, patience);
      };
      const std::string form = "user=nepoznat" + std::to_string(i) + "&password=x";
      auto c = fresh();
      while (!stop) {
        const int status = c->Post("/login", form);
        if (status != 0) answers.fetch_add(1);
        if (status == 0 || status == 429) c = fresh();
      }
    });
  }
  // The first wave has been turned away and come back: the queue holds
  // fresh checks only.
  ASSERT_TRUE(testkit::WaitFor([&] { return answers.load() >= 50; }, std::chrono::seconds(180)));
  for (int i = 0; i < 2; ++i) {
    Answer a =
        Curl("/login", "--interface 127.0.200.1 --data-urlencode user=ana --data-urlencode password=anina-lozinka-1");
    EXPECT_EQ(a.status, 303) << i << " (a hash " << hash.count() << " ms, the slot wait " << t.slot_wait.count() << " ms): " << a.body.substr(0, 200);
  }
}

// A setup code someone else could have planted or read is never handed
// out or accepted: a new code of the program's own takes its place; a
// directory others may write is refused outright. The code's time is UTC.
TEST(SetupToken, PlantedCodeIsNeverHandedOut) {
  testkit::TempDir dir("webui-setup");
  const std::string state = dir.Path("state");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::string planted = "{\"token\":\"" + std::string(43, 'e') + "\",\"created\":\"2099-01-01T00:00:00Z\"}";
  struct Row {
    const char* name;
    mode_t mode;
    bool nobody;
  } rows[] = {{"readable by others", 0644, false}, {"nobody's", 0600, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.nobody && geteuid() != 0) continue;
    const std::string path = state + "/setup-token";
    std::ofstream(path) << planted;
    ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
    if (r.nobody) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    SetupToken token(path);
    EXPECT_FALSE(token.Check(std::string(43, 'e')));
    auto code = token.Ensure();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_NE(code->token, std::string(43, 'e'));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(token.Check(code->token));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(std::regex_search(text.str(), std::regex("\"created\":\"[0-9T:.-]+Z\""))) << text.str();
  }
  ASSERT_EQ(chmod(state.c_str(), 0777), 0);
  ASSERT_EQ(unlink((state + "/setup-token").c_str()), 0);
  SetupToken open_dir(state + "/setup-token");
  auto none = open_dir.Ensure();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find(state + ": direktorijum nije samo programov"), std::string::npos)
      << none.error().message();
}

// A wrong setup code's delay holds no worker and no lock: with one worker
// and a long delay under way, the right code is answered at once.
TEST_F(Panel, WrongSetupCodeHoldsNoWorker) {
  ASSERT_EQ(unlink(dir.Path("users").c_str()), 0);
  auto token = std::make_shared<SetupToken>(dir.Path("state/setup-token"));
  auto code = token->Ensure();
  ASSERT_TRUE(code);
  opts.setup = token;
  Tuning t;
  t.workers = 1;
  t.fail_delay = std::chrono::seconds(30);
  Start(t);
  const std::string wrong = "curl -sk --max-time 60 -o /dev/null --interface 127.0.0.2 -d '{\"token\":\"pogresan\"}' '" +
                            base + "/setup/api/check' 2>/dev/null";
  std::thread waiting([wrong] { Shell(wrong); });
  struct Join {
    std::unique_ptr<Server>& srv;
    std::thread& t;
    ~Join() {
      if (srv) srv->Close();  // ends the wrong code's wait
      t.join();
    }
  } join{srv, waiting};
  ASSERT_TRUE(log.WaitForLine("web: pogrešan kod za podešavanje"));
  Answer right = Curl("/setup/api/check", "--max-time 10 -d '{\"token\":\"" + code->token + "\"}'");
  EXPECT_EQ(right.status, 200) << right.body;
}

// The operator mistyping the setup code at the page the link opened is not
// blocked before the wizard can keep the address off the block lists;
// guesses from elsewhere lock and are reported, with the hour told.
TEST_F(Panel, WrongCodesAtTheOpenedPageDoNotBlock) {
  ASSERT_EQ(unlink(dir.Path("users").c_str()), 0);
  auto token = std::make_shared<SetupToken>(dir.Path("state/setup-token"));
  auto code = token->Ensure();
  ASSERT_TRUE(code);
  opts.setup = token;
  Tuning t;
  t.fail_delay = std::chrono::milliseconds(1);
  Start(t);
  const std::string wrong = "-d '{\"token\":\"pogresan\"}'";
  ASSERT_EQ(Curl("/setup", "--interface 127.0.0.2").status, 200);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Curl("/setup/api/check", "--interface 127.0.0.2 " + wrong).status, 401) << i;
  EXPECT_EQ(abuse.load(), 0);
  EXPECT_EQ(Curl("/setup/api/check", "--interface 127.0.0.2 -d '{\"token\":\"" + code->token + "\"}'").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Curl("/setup/api/check", "--interface 127.0.0.3 " + wrong).status, 401) << i;
  Answer fifth = Curl("/setup/api/check", "--interface 127.0.0.3 " + wrong);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_NE(fifth.body.find("adresa je blokirana na sat vremena"), std::string::npos) << fifth.body;
  EXPECT_EQ(abuse.load(), 1);
}

// TLS 1.2 offers only forward-secret AEAD suites; TLS 1.3 works.
TEST_F(Panel, OnlyAeadSuites) {
  Start();
  struct Row {
    const char* opts;
    bool ok;
  } rows[] = {
      {"--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA", false},
      {"--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES256-SHA384", false},
      {"--tlsv1.2 --tls-max 1.2 --ciphers ECDHE-ECDSA-AES128-SHA256", false},
      {"--tlsv1.3", true},
  };
  for (const Row& r : rows) EXPECT_EQ(Curl("/assets/app.css", r.opts).status, r.ok ? 200 : 0) << r.opts;
}

TEST_F(Panel, SetupCodeMakesTheFirstAccount) {
  ASSERT_EQ(unlink(dir.Path("users").c_str()), 0);
  auto token = std::make_shared<SetupToken>(dir.Path("state/setup-token"));
  auto code = token->Ensure();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->token.size(), 43u);
  opts.setup = token;
  Start();
  EXPECT_EQ(Curl("/login").status, 303);  // to /setup
  EXPECT_EQ(Curl("/setup").status, 200);
  Answer wrong = Curl("/setup/api/check", "-d '{\"token\":\"pogresan\"}'");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body,
            "{\"ok\":false,\"error\":\"Kod nije ispravan ili je istekao. Na serveru: kelbo setup-link\"}\n");
  const std::string good = "\"token\":\"" + code->token + "\\n\"";
  EXPECT_EQ(Curl("/setup/api/check", "-d '{" + good + "}'").body, "{\"ok\":true}\n");
  Answer shortpw = Curl("/setup/api/user", "-d '{" + good + ",\"user\":\"ana\",\"password\":\"kratka\"}'");
  EXPECT_EQ(shortpw.body, "{\"ok\":false,\"error\":\"lozinka mora imati bar 12 znakova\"}\n");
  Answer made = Curl("/setup/api/user", "-d '{" + good + ",\"user\":\" ana \",\"password\":\"anina-lozinka-1\"}'");
  EXPECT_EQ(made.status, 200);
  EXPECT_NE(made.body.find("\"user\":\"ana\""), std::string::npos) << made.body;
  EXPECT_TRUE(log.WaitForLine("web: prvi korisnik napravljen u čarobnjaku"));
  struct stat st {};
  EXPECT_NE(stat(dir.Path("state/setup-token").c_str(), &st), 0);
  EXPECT_EQ(Curl("/").status, 200);  // logged in by the wizard
  Answer again = Curl("/setup/api/user", "-d '{" + good + ",\"user\":\"zoran\",\"password\":\"zoranova-lozinka\"}'");
  EXPECT_EQ(again.status, 409);
}

TEST_F(Panel, NewCertificateForNewConnections) {
  Start();
  auto fp = [&] {
    return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(srv->port()) +
                 " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
  };
  EXPECT_NE(fp().find(Fingerprint(opts.cert)), std::string::npos);
  ASSERT_TRUE(GenerateSelfSigned(dir.Path("n/web.crt"), dir.Path("n/web.key"), "novi"));
  auto next = LoadPinnedCertificate("", "", dir.Path("n"));
  ASSERT_TRUE(next);
  srv->SetCertificate(*next);
  EXPECT_EQ(Fingerprint(srv->Certificate()), Fingerprint(*next));
  EXPECT_NE(fp().find(Fingerprint(*next)), std::string::npos);
  srv->Close();
  srv->Close();  // once
}

// A call to the daemon that hangs holds no close: Close ends within its
// limit, closes the connection and leaves the call to end on its thread,
// for which the destructor waits. Retire lets a running call answer while
// no new connection comes in.
TEST_F(Panel, CloseIsBoundedAndRetireAnswersTheCallUnderWay) {
  struct Row {
    const char* name;
    bool retire;  // Retire, then release the call: it is answered
  };
  for (const Row row : {Row{"close abandons", false}, Row{"retire answers", true}}) {
    SCOPED_TRACE(row.name);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> hanging{0};
    opts.handler = [&](const std::string&, const control::Request& r) -> Result<control::Value> {
      if (r.cmd == "update_check") {
        hanging.fetch_add(1);
        go.wait();
      }
      return control::Value(std::string("gotovo"));
    };
    ::unlink(dir.Path("jar").c_str());
    Start();
    ASSERT_EQ(Login("ana", "anina-lozinka-1").status, 303);
    const std::string csrf = Csrf();
    ASSERT_EQ(csrf.size(), 43u);
    auto answer = std::async(std::launch::async, [&] {
      return Curl("/api/update_check", "-H 'X-CSRF-Token: " + csrf + "' -d '{}'");
    });
    ASSERT_TRUE(testkit::WaitFor([&] { return hanging.load() == 1; }));
    EXPECT_TRUE(srv->Busy());
    const std::string port = std::to_string(srv->port());
    if (row.retire) {
      srv->Retire();
      EXPECT_EQ(Shell("curl -sk -o /dev/null --max-time 10 -w '%{http_code}' https://127.0.0.1:" + port + "/login"),
                "000")
          << "no new connection once retired";
      release.set_value();
      const Answer a = answer.get();
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, "{\"ok\":true,\"data\":\"gotovo\"}\n");
      EXPECT_TRUE(testkit::WaitFor([&] { return !srv->Busy(); }));
      srv->Close();
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      srv->Close();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      EXPECT_EQ(answer.get().status, 0) << "the connection is closed, the answer dropped";
      EXPECT_TRUE(srv->Calling());
      release.set_value();
      EXPECT_TRUE(testkit::WaitFor([&] { return !srv->Calling(); }));
    }
    srv.reset();
  }
}

}  // namespace
}  // namespace kelbo::webui
