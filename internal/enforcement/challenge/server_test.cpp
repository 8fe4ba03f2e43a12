#include "challenge/page.h"
#include "challenge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "challenge/form.h"
#include "challenge/pow.h"
#include "challenge/token.h"
#include "strs/strs.h"
#include "testkit/browser.h"
#include "testkit/testkit.h"

namespace kelbo::challenge {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixed ports are safe only in a network namespace of this process's own;
// entered before main, while the process has one thread, so every thread
// it starts later is inside too. Loopback carries two addresses of one
// IPv6 /64 and one of another.
bool EnterPrivateNet() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 2001:db8::1/64 dev lo nodad && "
                     "ip addr add 2001:db8::2/64 dev lo nodad && ip addr add 2001:db8:0:1::3/64 dev lo nodad") == 0;
}
const bool kPrivateNet = EnterPrivateNet();

constexpr int kHTTP = 8541;
constexpr int kHTTPS = 8542;
constexpr int64_t kNow = 1'800'000'000;

struct Reply {
  bool answered = false;  // a whole answer came before the server closed
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
};

Reply Parse(const std::string& raw, bool head) {
  Reply r;
  r.raw = raw;
  http::response_parser<http::string_body> p;
  p.eager(true);
  p.skip(head);
  p.body_limit(1 << 20);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(raw), ec);
  if (!ec && !p.is_done()) p.put_eof(ec);
  if (ec || !p.is_done()) return r;
  r.answered = true;
  r.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) r.headers[strs::Lower(f.name_string())] = std::string(f.value());
  r.body = p.get().body();
  return r;
}

struct Peer {
  std::string ip = "127.0.0.1";
  int port = kHTTP;
  std::string source;  // bind to this address first when set
};

// A connected socket with a receive time-out, so a server that never
// closes fails the test instead of hanging it.
int Dial(const Peer& p) {
  const bool v6 = p.ip.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 15, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (!p.source.empty()) {
      inet_pton(AF_INET6, p.source.c_str(), &a.sin6_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << p.source;
    }
    a.sin6_port = htons(static_cast<uint16_t>(p.port));
    inet_pton(AF_INET6, p.ip.c_str(), &a.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << p.ip;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!p.source.empty()) {
      inet_pton(AF_INET, p.source.c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << p.source;
    }
    a.sin_port = htons(static_cast<uint16_t>(p.port));
    inet_pton(AF_INET, p.ip.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect " << p.ip;
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Reply Send(const std::string& request, const Peer& peer = {}) {
  int fd = Dial(peer);
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw = ReadAll(fd);
  close(fd);
  return Parse(raw, request.starts_with("HEAD "));
}

// The same over TLS with the given server name (none when empty).
Reply SendTLS(const std::string& request, const std::string& sni, const Peer& peer = {.port = kHTTPS}) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = Dial(peer);
  SSL_set_fd(ssl, fd);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  std::string raw;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[8192];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return Parse(raw, request.starts_with("HEAD "));
}

std::string Req(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
                const std::string& host = "shop.example:8080") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string Nav(const std::string& target = "/") { return Req("GET", target, {{"Sec-Fetch-Mode", "navigate"}}); }

std::string VerifyBody(const std::string& t, const std::string& n, const std::string& r = "/", const std::string& a = "0") {
  return "t=" + t + "&n=" + n + "&r=" + r + "&a=" + a;
}

std::string Verify(const std::string& body) {
  return Req("POST", std::string(kVerifyPath), {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPrivateNet) GTEST_SKIP() << "needs root for a private network namespace";
  }
  void TearDown() override {
    if (server) server->Close();
  }

  Options Opts() {
    Options o;
    o.http_port = kHTTP;
    o.https_port = kHTTPS;
    o.difficulty = 0;  // any answer solves; the proof itself is tested apart
    o.flood_limit = 300;
    o.contact = "admin@shop.example";
    o.log = &log.logger();
    o.pass = [this](const ipx::Addr& a) -> Result<bool> {
      std::lock_guard lock(mu);
      passes.push_back(a.String());
      return pass_result;
    };
    o.flood = [this](const ipx::Addr& a) {
      std::lock_guard lock(mu);
      floods.push_back(a.String());
    };
    return o;
  }
  Tuning Tune() {
    Tuning t;
    t.clock = [this] { return now.load(); };
    t.render = [this](const PageData& d) {
      std::lock_guard lock(mu);
      pages.push_back(d);
      return std::string("<!doctype html>page\n");
    };
    return t;
  }
  void Start(Options o, Tuning t) {
    auto s = Server::Start(std::move(o), std::move(t));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  void Start() { Start(Opts(), Tune()); }

  PageData LastPage() {
    std::lock_guard lock(mu);
    return pages.empty() ? PageData{} : pages.back();
  }
  size_t Pages() {
    std::lock_guard lock(mu);
    return pages.size();
  }
  // A fresh token from a page load.
  std::string Token(const Peer& peer = {}) {
    Reply r = Send(Nav(), peer);
    EXPECT_EQ(r.status, 503);
    return LastPage().token;
  }

  testkit::CapturedLog log;
  std::atomic<int64_t> now{kNow};
  std::mutex mu;
  std::vector<PageData> pages;
  std::vector<std::string> passes;
  std::vector<std::string> floods;
  Result<bool> pass_result = true;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, NavigationGetsThePageAndHeadItsHeaders) {
  Start();
  Reply r = Send(Req("GET", "/shop?x=1", {{"Sec-Fetch-Mode", "navigate"}}));
  ASSERT_TRUE(r.answered) << r.raw;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["x-robots-tag"], "noindex");
  EXPECT_EQ(r.headers["retry-after"], "300");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.body, "<!doctype html>page\n");
  const PageData d = LastPage();
  EXPECT_EQ(r.headers["content-security-policy"],
            "default-src 'none'; script-src 'nonce-" + d.nonce + "'; style-src 'nonce-" + d.nonce +
                "'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(d.nonce.size(), 12u);
  EXPECT_EQ(d.ref.size(), 6u);
  EXPECT_EQ(d.token.size(), 52u);
  EXPECT_EQ(d.host, "shop.example");
  EXPECT_EQ(d.ip, "127.0.0.1");
  EXPECT_EQ(d.ret, "/shop?x=1");
  EXPECT_EQ(d.contact, "admin@shop.example");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.attempt, 0);
  EXPECT_EQ(d.difficulty, 0);
  EXPECT_EQ(d.time.size(), 19u) << d.time;
  EXPECT_TRUE(log.WaitForLine("msg=\"captcha stranica\" ip=127.0.0.1 host=shop.example ref=" + d.ref));

  Reply h = Send(Req("HEAD", "/", {{"Sec-Fetch-Mode", "navigate"}}));
  ASSERT_TRUE(h.answered) << h.raw;
  EXPECT_EQ(h.status, 503);
  EXPECT_THAT(h.headers["content-security-policy"], HasSubstr("script-src 'nonce-"));
  EXPECT_EQ(h.raw.substr(h.raw.find("\r\n\r\n") + 4), "");
  EXPECT_EQ(Pages(), 1u);  // no page rendered for HEAD
  EXPECT_EQ(server->GetStats().served, 2u);

  Reply v6 = Send(Nav("/v6"), {.ip = "::1"});
  EXPECT_EQ(v6.status, 503);
  EXPECT_EQ(LastPage().ip, "::1");
}

TEST_F(ServerTest, RequestsThatAreNoPageLoad) {
  Start();
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string type;
    std::string body;  // empty: the page
  } rows[] = {
      {"script wanting json", Req("GET", "/api", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "application/json"}}), 503,
       "application/json", "{\"error\":\"provera veze u toku / connection check required\"}\n"},
      {"xhr with */*", Req("GET", "/api", {{"Accept", "*/*"}, {"X-Requested-With", "XMLHttpRequest"}}), 503,
       "text/plain; charset=utf-8", "Provera veze u toku. / Connection check required.\n"},
      {"image", Req("GET", "/a.png", {{"Sec-Fetch-Dest", "image"}, {"Accept", "text/html"}}), 503,
       "text/plain; charset=utf-8", "Provera veze u toku. / Connection check required.\n"},
      {"favicon", Req("GET", "/favicon.ico", {{"Sec-Fetch-Mode", "navigate"}}), 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"favicon by POST", Req("POST", "/favicon.ico"), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"no fetch headers, no accept", Req("GET", "/"), 503, "text/html; charset=utf-8", ""},
      {"iframe", Req("GET", "/", {{"Sec-Fetch-Dest", "iframe"}}), 503, "text/html; charset=utf-8", ""},
      {"plain */*", Req("GET", "/", {{"Accept", "*/*"}}), 503, "text/html; charset=utf-8", ""},
  };
  for (const Row& row : rows) {
    const size_t before = Pages();
    Reply r = Send(row.request);
    ASSERT_TRUE(r.answered) << row.name << "\n" << r.raw;
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.headers["content-type"], row.type) << row.name;
    EXPECT_EQ(r.headers["connection"], "close") << row.name;
    if (row.body.empty()) {
      EXPECT_EQ(Pages(), before + 1) << row.name;
      continue;
    }
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_EQ(Pages(), before) << row.name;
    if (row.status == 503) {
      EXPECT_EQ(r.headers["retry-after"], "300") << row.name;
      EXPECT_EQ(r.headers["cache-control"], "no-store") << row.name;
    }
    if (row.status == 404) {
      EXPECT_EQ(r.headers["cache-control"], "no-store") << row.name;
    }
    if (row.type.starts_with("text/plain")) {
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << row.name;
    }
  }
  EXPECT_EQ(server->GetStats().served, 3u);
}

TEST_F(ServerTest, ReturnPaths) {
  Start();
  struct Row {
    std::string name, request, want;
  } rows[] = {
      {"get with query", Nav("/a/b?c=1&d=2"), "/a/b?c=1&d=2"},
      {"get of //host", Nav("//evil.example/x"), "/"},
      {"get of the verification path", Nav("/__kelbo/verify"), "/"},
      {"site form, same host", Req("POST", "/contact", {{"Referer", "http://shop.example:8080/contact?x=1"}}),
       "/contact?x=1"},
      {"site form, other host", Req("POST", "/contact", {{"Referer", "http://other.example/contact"}}), "/"},
      {"site form, no referer", Req("POST", "/contact"), "/"},
  };
  for (const Row& row : rows) {
    Reply r = Send(row.request);
    EXPECT_EQ(r.status, 503) << row.name;
    EXPECT_EQ(LastPage().ret, row.want) << row.name;
  }
}

TEST_F(ServerTest, SolvedCheckRedirectsOnceAndCountsThePass) {
  Start();
  const std::string t = Token();
  Reply ok = Send(Verify(VerifyBody(t, "1", "%2Fshop%3Fx%3D1")));
  ASSERT_TRUE(ok.answered) << ok.raw;
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.headers["location"], "/shop?x=1");
  EXPECT_EQ(ok.headers["cache-control"], "no-store");
  EXPECT_EQ(ok.headers["connection"], "close");
  EXPECT_EQ(server->GetStats().passed, 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(passes, std::vector<std::string>{"127.0.0.1"});
  }

  Reply again = Send(Verify(VerifyBody(t, "1", "%2Fshop", "2")));
  EXPECT_EQ(again.status, 503);
  const PageData d = LastPage();
  EXPECT_EQ(d.error, "provera je već iskorišćena");
  EXPECT_EQ(d.ret, "/shop");
  EXPECT_EQ(d.attempt, 3);
  EXPECT_NE(d.token, t);
  const Stats s = server->GetStats();
  EXPECT_EQ(s.passed, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.served, 2u);
}

TEST_F(ServerTest, FailedChecksShowThePageWithTheReason) {
  Start();
  const std::string t = Token();
  struct Row {
    std::string name, body, error;
    int64_t attempt;
  } rows[] = {
      {"no token", VerifyBody("", "1"), "neispravan token", 1},
      {"forged mac", VerifyBody(t.substr(0, 28) + std::string(24, 'A'), "1", "/", "abc"), "neispravan token", 1},
      {"attempt below zero", VerifyBody("x", "1", "/", "-5"), "neispravan token", 1},
      {"attempt too high", VerifyBody("x", "1", "/", "500"), "neispravan token", 101},
      {"no form at all", "", "neispravan token", 1},
  };
  for (const Row& row : rows) {
    Reply r = Send(Verify(row.body));
    EXPECT_EQ(r.status, 503) << row.name;
    const PageData d = LastPage();
    EXPECT_EQ(d.error, row.error) << row.name;
    EXPECT_EQ(d.attempt, row.attempt) << row.name;
    EXPECT_EQ(d.ret, "/") << row.name;
  }
  // Not an URL-encoded form: the body is not read as one.
  Reply r = Send(Req("POST", std::string(kVerifyPath), {{"Content-Type", "text/plain"}}, VerifyBody(t, "1")));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(LastPage().error, "neispravan token");

  now += 601;
  Send(Verify(VerifyBody(t, "1")));
  EXPECT_EQ(LastPage().error, "provera je istekla");
  EXPECT_EQ(server->GetStats().passed, 0u);
  EXPECT_EQ(server->GetStats().failed, std::size(rows) + 2);
}

TEST_F(ServerTest, AnswerBelowTheDifficulty) {
  Options o = Opts();
  o.difficulty = 26;
  Start(o, Tune());
  const std::string t = Token();
  // One in 2^26 answers solves; "0" almost surely does not.
  if (LeadingZeroBits(t, "0") >= 26) GTEST_SKIP();
  Send(Verify(VerifyBody(t, "0")));
  EXPECT_EQ(LastPage().error, "provera nije rešena");
  EXPECT_EQ(server->GetStats().failed, 1u);
}

// Without transparent sockets nothing diverts clients here (the dry
// firewall): the ports open on loopback alone, never to the outside.
TEST_F(ServerTest, WithoutTransparentSocketsOnlyLoopbackConnects) {
  Start();
  for (const char* ip : {"127.0.0.2", "2001:db8::1"}) {
    for (const int port : {kHTTP, kHTTPS}) {
      const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
      const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof *a;
      }
      EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip << " port " << port;
      EXPECT_EQ(errno, ECONNREFUSED) << ip << " port " << port;
      close(fd);
    }
  }
  for (const char* ip : {"127.0.0.1", "::1"}) {
    for (const int port : {kHTTP, kHTTPS}) close(Dial({.ip = ip, .port = port}));
  }
}

TEST_F(ServerTest, TokensOfAnotherRunFail) {
  Start();
  const std::string t = Token();
  server->Close();
  server.reset();
  Start();
  Send(Verify(VerifyBody(t, "1")));
  EXPECT_EQ(LastPage().error, "neispravan token");
}

TEST_F(ServerTest, IPv6TokenHoldsWithinItsSlash64) {
  Start();
  const std::string t = Token({.ip = "::1", .source = "2001:db8::1"});
  EXPECT_EQ(LastPage().ip, "2001:db8::1");
  Reply other_net = Send(Verify(VerifyBody(t, "1")), {.ip = "::1", .source = "2001:db8:0:1::3"});
  EXPECT_EQ(other_net.status, 503);
  EXPECT_EQ(LastPage().error, "neispravan token");
  Reply same_net = Send(Verify(VerifyBody(t, "1")), {.ip = "::1", .source = "2001:db8::2"});
  EXPECT_EQ(same_net.status, 303);
  std::lock_guard lock(mu);
  EXPECT_EQ(passes, std::vector<std::string>{"2001:db8::2"});
}

// A solver the table does not divert is sent on like any other, but gets
// no pass and is not counted.
TEST_F(ServerTest, PassForAClientNotDivertedIsNotCounted) {
  pass_result = false;
  Start();
  Reply r = Send(Verify(VerifyBody(Token(), "1", "%2Fa")));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers["location"], "/a");
  const Stats s = server->GetStats();
  EXPECT_EQ(s.passed, 0u);
  EXPECT_EQ(s.failed, 0u);
  std::lock_guard lock(mu);
  EXPECT_EQ(passes.size(), 1u);
}

// The firewall's words stay in the log; the visitor reads a fixed sentence.
TEST_F(ServerTest, PassErrorIsLoggedNotShown) {
  pass_result = Error("nft: Error: No such file or directory; table inet kelbo, set passed_v4");
  // The page the server sends, as the real renderer makes it.
  Tuning tune = Tune();
  tune.render = [this](const PageData& d) {
    {
      std::lock_guard lock(mu);
      pages.push_back(d);
    }
    return RenderPage(d);
  };
  Start(Opts(), std::move(tune));
  const std::string t = Token();
  Reply r = Send(Verify(VerifyBody(t, "1", "%2Fa", "0")));
  EXPECT_EQ(r.status, 503);
  const PageData d = LastPage();
  EXPECT_EQ(d.error,
            "provera nije mogla da bude zabeležena, pokušajte ponovo za nekoliko trenutaka / "
            "the check could not be recorded, please try again shortly");
  EXPECT_THAT(r.body, HasSubstr("provera nije mogla da bude zabeležena"));
  EXPECT_THAT(r.body, Not(HasSubstr("nft")));
  EXPECT_THAT(r.body, Not(HasSubstr("passed_v4")));
  EXPECT_EQ(d.attempt, 1);
  EXPECT_EQ(d.ret, "/a");
  EXPECT_EQ(server->GetStats().failed, 1u);
  EXPECT_EQ(server->GetStats().passed, 0u);
  EXPECT_TRUE(log.WaitForLine("level=WARN msg=\"captcha: prolaz nije zabeležen\" ip=127.0.0.1 err=\"nft: Error"));
}

TEST_F(ServerTest, FloodControl) {
  Options o = Opts();
  o.flood_limit = 2;  // 20 units: two pages, or six refused requests
  Start(o, Tune());
  EXPECT_EQ(Send(Nav()).status, 503);
  EXPECT_EQ(Send(Nav()).status, 503);
  for (int i = 0; i < 2; ++i) {
    Reply r = Send(Nav());
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.headers["retry-after"], "60");
    EXPECT_EQ(r.body, "Previše zahteva. / Too many requests.\n");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // A refused non-page request is counted too, and refused the same way.
  EXPECT_EQ(Send(Req("GET", "/x.js", {{"Sec-Fetch-Mode", "no-cors"}})).status, 429);
  EXPECT_EQ(server->GetStats().served, 2u);
  EXPECT_EQ(server->GetStats().flooded, 1u);
  EXPECT_EQ(log.Count("msg=\"captcha: previše zahteva\" ip=127.0.0.1"), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(floods, std::vector<std::string>{"127.0.0.1"});
  }
  // Another key has its own count.
  EXPECT_EQ(Send(Nav(), {.ip = "::1"}).status, 503);

  now += 60;  // the next minute starts from zero
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Send(Req("GET", "/x.js", {{"Sec-Fetch-Mode", "no-cors"}})).status, 503) << i;
  EXPECT_EQ(Send(Req("GET", "/x.js", {{"Sec-Fetch-Mode", "no-cors"}})).status, 429);
  EXPECT_EQ(server->GetStats().flooded, 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(floods.size(), 2u);
}

TEST_F(ServerTest, FloodLimitZeroNeverRefuses) {
  Options o = Opts();
  o.flood_limit = 0;
  Start(o, Tune());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Send(Nav()).status, 503) << i;
  EXPECT_EQ(server->GetStats().flooded, 0u);
}

TEST_F(ServerTest, UpdateKeepsListenersAndSecret) {
  Start();
  const std::string t = Token();
  Options o = Opts();
  o.difficulty = 0;
  o.contact = "";
  o.flood_limit = 2;  // the first page and one more
  server->Update(o);
  EXPECT_EQ(Send(Nav()).status, 503);
  EXPECT_EQ(LastPage().contact, "");
  EXPECT_EQ(Send(Verify(VerifyBody(t, "1"))).status, 303);  // issued before, still valid
  EXPECT_EQ(Send(Nav()).status, 429);                       // the new limit holds
  EXPECT_EQ(server->http_port(), kHTTP);
  EXPECT_EQ(server->https_port(), kHTTPS);
}

TEST_F(ServerTest, Limits) {
  Tuning t = Tune();
  t.header_time = std::chrono::milliseconds(300);
  t.read_time = std::chrono::milliseconds(600);
  t.idle_time = std::chrono::milliseconds(300);
  Start(Opts(), t);

  Reply big = Send(Req("GET", "/", {{"X-Big", std::string(17000, 'a')}}));
  EXPECT_EQ(big.status, 431) << big.raw.substr(0, 200);
  EXPECT_EQ(Pages(), 0u);

  // A verification body over 4096 bytes is not read: an empty form.
  const std::string tok = Token();
  Reply body = Send(Verify(VerifyBody(tok, "1") + "&pad=" + std::string(5000, 'x')));
  EXPECT_EQ(body.status, 503);
  EXPECT_EQ(LastPage().error, "neispravan token");
  // Also when it comes in chunks.
  std::string chunked = "POST /__kelbo/verify HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  const std::string part = VerifyBody(tok, "1") + "&pad=" + std::string(3000, 'x');
  for (int i = 0; i < 2; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Send(chunked).status, 503);
  EXPECT_EQ(LastPage().error, "neispravan token");
  EXPECT_EQ(server->GetStats().passed, 0u);

  // Nothing sent, half a head, half a body: each is closed unanswered.
  const std::string half_body = Req("POST", std::string(kVerifyPath), {}, "").substr(0, 40);
  for (const std::string& partial :
       {std::string(), std::string("GET / HTTP/1.1\r\nHost: a\r\n"),
        std::string("POST /__kelbo/verify HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nt=")}) {
    int fd = Dial({});
    if (!partial.empty()) send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    const std::string got = ReadAll(fd);  // returns when the server closes
    close(fd);
    EXPECT_EQ(got, "") << partial;
  }
  (void)half_body;
}

TEST_F(ServerTest, ConnectionBound) {
  Tuning t = Tune();
  t.max_connections = 2;
  Start(Opts(), t);
  int idle1 = Dial({});
  int idle2 = Dial({});
  // Accepted in order: the third is past the bound and closed unanswered.
  int third = Dial({});
  EXPECT_EQ(ReadAll(third), "");
  close(third);
  close(idle1);
  // Once the server has seen one idle client go, a new one is served.
  EXPECT_TRUE(testkit::WaitFor([] { return Send(Nav()).status == 503; }));
  close(idle2);
}

// One address holding thousands of idle connections, more than the whole
// bound: it keeps only its own share, the excess is closed at once and
// reported once, and another address still gets the page every time.
TEST_F(ServerTest, OneClientCannotTakeEverySlot) {
  constexpr int kHeld = 3000;
  struct rlimit rl {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const rlim_t need = 2 * kHeld + 256;  // both ends of every connection live in this process
  if (rl.rlim_cur < need) {
    rl.rlim_cur = std::min(need, rl.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  if (rl.rlim_cur < need) GTEST_SKIP() << "RLIMIT_NOFILE " << rl.rlim_cur << " below " << need;
  Tuning t = Tune();
  t.max_connections = 2000;
  Start(Opts(), t);

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(Dial({.ip = "127.0.0.1", .source = "127.0.0.1"}));
  // The last one is over the share: closed unanswered, not left waiting.
  char c;
  EXPECT_EQ(read(held.back(), &c, 1), 0);
  for (int i = 0; i < 50; ++i) {
    Reply r = Send(Nav(), {.ip = "127.0.0.1", .source = "127.0.0.2"});
    ASSERT_EQ(r.status, 503) << i << "\n" << r.raw;
  }
  EXPECT_TRUE(log.WaitForLine("msg=\"captcha: previše zahteva\" ip=127.0.0.1"));
  EXPECT_EQ(log.Count("msg=\"captcha: previše zahteva\" ip=127.0.0.1"), 1u);
  EXPECT_EQ(server->GetStats().flooded, 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(floods, std::vector<std::string>{"127.0.0.1"});
  }
  for (int fd : held) close(fd);
  // Its connections gone, the holder is served again.
  EXPECT_TRUE(testkit::WaitFor([] { return Send(Nav()).status == 503; }));
}

// The server's end of a connection lives in this process: found by its
// peer, it must not delay small segments (the TLS handshake's last flight
// and the answer would wait for a delayed acknowledgement).
TEST_F(ServerTest, AcceptedSocketsSendWithoutDelay) {
  Start();
  for (const int port : {kHTTP, kHTTPS}) {
    int fd = Dial({.port = port});
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    int nodelay = -1;
    EXPECT_TRUE(testkit::WaitFor([&] {
      for (int s = 0; s < 4096; ++s) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        if (s == fd || getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        if (peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) continue;
        socklen_t olen = sizeof nodelay;
        return getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen) == 0;
      }
      return false;
    })) << port;
    EXPECT_EQ(nodelay, 1) << port;
    close(fd);
  }
}

TEST_F(ServerTest, CloseEndsWaitingConnectionsAndIsIdempotent) {
  Start();
  int idle = Dial({});
  EXPECT_EQ(Send(Nav()).status, 503);  // the idle one has been accepted by now
  server->Close();
  EXPECT_EQ(ReadAll(idle), "");
  close(idle);
  server->Close();
  // The ports are free again.
  Start();
}

TEST_F(ServerTest, StartFailures) {
  auto occupy = [](bool v6, int port) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // connections of earlier cases may linger
    if (v6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  };

  int busy = occupy(false, kHTTPS);
  auto failed = Server::Start(Opts(), Tune());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "captcha port 8542: Address already in use");
  close(busy);
  // What it had opened is closed: the HTTP port can be taken.
  int again = occupy(false, kHTTP);
  close(again);
  int again6 = occupy(true, kHTTP);
  close(again6);

  // Without IPv6 on a port the server runs on IPv4.
  int busy6 = occupy(true, kHTTP);
  Start();
  EXPECT_TRUE(log.WaitForLine("level=DEBUG msg=\"captcha: IPv6 listener nije dostupan\" port=8541 err="));
  EXPECT_EQ(Send(Nav()).status, 503);
  close(busy6);
}

// Transparent sockets need CAP_NET_ADMIN; without it the listener fails.
TEST_F(ServerTest, TransparentSockets) {
  Options o = Opts();
  o.transparent = true;
  Start(o, Tune());
  EXPECT_EQ(Send(Nav()).status, 503);
  EXPECT_EQ(Send(Nav(), {.ip = "::1"}).status, 503);
  server->Close();
  server.reset();

  const int code = testkit::InChild([&] {
    __user_cap_header_struct hdr{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return 2;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    if (syscall(SYS_capset, &hdr, data) != 0) return 3;
    auto s = Server::Start(o, Tune());
    if (s) return 4;
    return s.error().message() == "captcha port 8541: Operation not permitted" ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}


// --- TLS with real certificates ---

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A self-signed certificate with its key beside it (name.crt, name.key).
void MakeCert(const std::string& dir, const std::string& name, const std::string& cn, const std::string& dns, int days) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days " +
                          std::to_string(days) + " -subj /CN=" + cn + " -addext subjectAltName=" + dns + " -keyout " +
                          dir + "/" + name + ".key -out " + dir + "/" + name + ".crt 2>&1";
  ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0) << cmd;
}

// The common name of the certificate the server shows `openssl s_client`
// for a server name (none sent when empty); empty when there is none.
std::string PeerName(const std::string& sni) {
  const std::string name = sni.empty() ? "-noservername" : "-servername '" + sni + "'";
  const std::string subject = Shell("openssl s_client -connect 127.0.0.1:8542 " + name +
                                    " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
  const size_t cn = subject.find("CN = ");
  if (cn == subject.npos) return "";
  return subject.substr(cn + 5, subject.find_first_of(",\n", cn) - cn - 5);
}

class TLSTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    MakeCert(dir.path(), "a-shop", "shop", "DNS:shop.example,DNS:*.shop.example", 30);
    MakeCert(dir.path(), "b-two-long", "two-long", "DNS:two.example", 40);  // listed first
    MakeCert(dir.path(), "c-two-short", "two-short", "DNS:two.example", 10);
  }
  Options TLSOpts() {
    Options o = Opts();
    o.cert_globs = {dir.path() + "/*.crt"};
    return o;
  }
  testkit::TempDir dir{"challenge-tls"};
};

TEST_F(TLSTest, CertificateByServerName) {
  Start(TLSOpts(), Tune());
  EXPECT_EQ(server->GetStats().cert_files, 3);
  struct Row {
    std::string sni, subject;
  } rows[] = {
      {"shop.example", "shop"},
      {"www.shop.example", "shop"},
      {"WWW.Shop.Example.", "shop"},
      {"a.b.shop.example", "kelbo"},  // a wildcard covers one label: the fallback
      {"two.example", "two-long"},    // the later end wins
      {"other.example", "kelbo"},
      {"", "kelbo"},
  };
  for (const Row& r : rows) EXPECT_EQ(PeerName(r.sni), r.subject) << "name: " << r.sni;

  // The page itself over TLS, to the client's address.
  Reply page = SendTLS(Nav("/tls"), "shop.example");
  EXPECT_EQ(page.status, 503) << page.raw;
  EXPECT_EQ(LastPage().ret, "/tls");
  EXPECT_EQ(LastPage().ip, "127.0.0.1");
  // TLS below 1.2 is refused.
  EXPECT_THAT(Shell("openssl s_client -connect 127.0.0.1:8542 -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null 2>&1"),
              Not(HasSubstr("BEGIN CERTIFICATE")));
}

TEST_F(TLSTest, RescansOnUpdateAndByTheJanitor) {
  Tuning t = Tune();
  t.janitor_period = std::chrono::milliseconds(10);
  Options o = TLSOpts();
  o.cert_globs = {dir.path() + "/a-*.crt"};
  Start(o, t);
  EXPECT_EQ(server->GetStats().cert_files, 1);
  server->Update(TLSOpts());
  EXPECT_EQ(server->GetStats().cert_files, 3);
  EXPECT_EQ(PeerName("two.example"), "two-long");
  // A file added later is found by the janitor's rescan, every tenth pass.
  MakeCert(dir.path(), "d-new", "new", "DNS:new.example", 30);
  EXPECT_TRUE(testkit::WaitFor([&] { return server->GetStats().cert_files == 4; }));
  EXPECT_EQ(PeerName("new.example"), "new");
}


// --- the real page in a real browser ---

// Headless Chromium loads the page from the running server, its script
// solves the puzzle and posts the form, and the server counts a pass.
TEST_F(ServerTest, BrowserSolvesThePage) {
  if (!testkit::HaveChromium()) GTEST_SKIP() << testkit::kChromium << " nije instaliran (paket chromium)";
  Options o = Opts();
  o.difficulty = 10;
  // Sent back to the same address after its pass, the browser's second
  // page view is over the limit: a plain answer without a script ends it.
  o.flood_limit = 1;
  Tuning t;  // the real page
  // The limit counts per clock minute: with the clock standing still, both
  // views fall in one minute however long the browser takes under load.
  const int64_t start = static_cast<int64_t>(::time(nullptr));
  t.clock = [start] { return start; };
  Start(o, t);
  testkit::BrowserRun run;
  std::thread browser([&] {
    run = testkit::RunChromium("http://127.0.0.1:8541/start?x=1", std::chrono::seconds(60),
                               {"--virtual-time-budget=10000"});
  });
  const bool passed = testkit::WaitFor([&] { return server->GetStats().passed >= 1; }, std::chrono::seconds(60));
  browser.join();
  ASSERT_TRUE(passed) << "exit " << run.exit_code << " timed out " << run.timed_out << "\n" << run.log;
  std::lock_guard lock(mu);
  EXPECT_EQ(passes.front(), "127.0.0.1");
  EXPECT_EQ(server->GetStats().failed, 0u);
  EXPECT_EQ(server->GetStats().passed, 1u);
  // The solved check sent the browser back where it was going.
  EXPECT_EQ(server->GetStats().flooded, 1u);
}

// With the real page, a failure of the pass callback reaches the visitor
// only as the fixed sentence.
TEST_F(ServerTest, RealPageShowsNoBackendError) {
  pass_result = Error("nft: Error: Could not process rule: No such file or directory (table inet kelbo)");
  Tuning t;
  Start(Opts(), t);
  Reply first = Send(Nav());
  const size_t at = first.body.find("name=\"t\" value=\"");
  ASSERT_NE(at, std::string::npos) << first.body;
  const std::string token = first.body.substr(at + 16, 52);
  Reply r = Send(Verify(VerifyBody(token, "1")));
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("provera nije mogla da bude zabeležena, pokušajte ponovo za nekoliko trenutaka / "
                                "the check could not be recorded, please try again shortly"));
  EXPECT_THAT(r.body, Not(HasSubstr("nft")));
  EXPECT_THAT(r.body, Not(HasSubstr("kelbo)")));
  EXPECT_EQ(log.Count("captcha: prolaz nije zabeležen"), 1u);
}

}  // namespace
}  // namespace kelbo::challenge
