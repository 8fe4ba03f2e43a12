// The panel's connection slots under floods that never finish and under a
// churn of new connections, against the real TLS server at 1,024
// descriptors (its table then 128), from many IPv4 addresses and IPv6 /64s
// in a network namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/rerun.h"
#include "testkit/testkit.h"
#include "webui/b64.h"
#include "webui/server.h"

namespace kelbo::webui::slotstest {
namespace {

constexpr const char* kMark = "KELBO_SLOTS_NS";

// A TLS client from a chosen source address, IPv4 or IPv6, with blocking
// calls that give up after 10 s. `before_hello`, when given, runs between
// the connect and the first TLS byte (a client far away); `rcvbuf`
// shrinks its receive buffer (a client that reads nothing fills it at
// once).
class Client {
 public:
  explicit Client(const std::string& from, int port, const std::function<void()>& before_hello = {}, int rcvbuf = 0) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (v6) {
      sockaddr_in6 src{}, dst{};
      src.sin6_family = dst.sin6_family = AF_INET6;
      inet_pton(AF_INET6, from.c_str(), &src.sin6_addr);
      inet_pton(AF_INET6, "::1", &dst.sin6_addr);
      dst.sin6_port = htons(static_cast<uint16_t>(port));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
      if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return;
    } else {
      sockaddr_in src{}, dst{};
      src.sin_family = dst.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
      dst.sin_port = htons(static_cast<uint16_t>(port));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
      if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return;
    }
    if (before_hello) before_hello();
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    up_ = SSL_connect(ssl_) == 1;
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool up() const { return up_; }
  bool Write(const std::string& bytes) {
    return up_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // The status of the first answer, 0 when none came.
  int Status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.size() > 12 ? atoi(got.c_str() + 9) : 0;
  }
  // Whether the server has closed it: what it sent read and dropped, then
  // the end or a reset.
  bool Closed() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool up_ = false;
};

std::string QuickHash(std::string_view password) {
  const std::string salt = "sol-za-test-1234";
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 10000,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
  return "pbkdf2-sha256$10000$" + B64(salt) + "$" + B64(key);
}

class Slots : public ::testing::Test {
 protected:
  // In the parent: reruns the test in a network namespace and reports
  // its result; true in the child, which goes on with the test.
  bool InNamespace() {
    if (std::getenv(kMark) != nullptr) return true;
    auto run = testkit::RerunInNamespaces(kMark, {"-n"});
    EXPECT_EQ(run.status, 0) << run.out;
    return false;
  }
  void SetUp() override {
    if (std::getenv(kMark) == nullptr) {
      if (geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and unshare for a network namespace";
      }
      return;
    }
    signal(SIGPIPE, SIG_IGN);
    // Every address of 127/8 and of 2001:db8::/32 is this namespace's own.
    ASSERT_EQ(std::system("ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
                          "sysctl -qw net.ipv6.ip_nonlocal_bind=1"),
              0);
    rlimit rl{1024, 1024};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    std::ofstream(dir.Path("users")) << "ana:" << QuickHash("anina-lozinka-1") << "\n";
    // A users file others may read is refused.
    ASSERT_EQ(::chmod(dir.Path("users").c_str(), 0600), 0);
    auto cert = LoadCertificate("", "", dir.Path("state"));
    ASSERT_TRUE(cert) << cert.error().message();
    opts.listen = ":0";
    opts.cert = *cert;
    opts.users = std::make_shared<Users>(dir.Path("users"));
    opts.log = &log.logger();
    opts.handler = [](const std::string&, const control::Request&) -> Result<control::Value> {
      return control::Value(std::string("radi"));
    };
    auto s = Server::Start(opts);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  void TearDown() override {
    if (srv) srv->Close();
  }
  // The operator's try from a network of its own: the login page.
  // `away`, when given, runs before its hello and again before its request
  // (an operator far away, whose bytes come late).
  int Operator(const std::function<void()>& away = {}) {
    Client c("127.0.200.1", srv->port(), away);
    if (away) away();
    if (!c.Write("GET /login HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    return c.Status();
  }

  testkit::TempDir dir{"webui-slots"};
  testkit::CapturedLog log;
  Options opts;
  std::unique_ptr<Server> srv;
};

// A slot held without ever finishing, the server at work on it: answers
// the client never reads, or a body one byte at a time, the next one
// never.
std::unique_ptr<Client> Hold(bool reader, const std::string& from, int port) {
  auto c = std::make_unique<Client>(from, port, std::function<void()>{}, reader ? 0 : 2048);
  if (!reader) {
    std::string reqs;
    for (int i = 0; i < 200; ++i) reqs += "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    c->Write(reqs);
  } else {
    c->Write("POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 4000\r\n\r\nu");
  }
  return c;
}

// 240 connections from 80 sources (40 IPv6 /64s of one /48, 40 IPv4
// addresses of one /24) hold the panel, the server at work on each: the
// operator from elsewhere still gets the login page every time; an allow
// list added meanwhile ends every one of them at once.
TEST_F(Slots, FloodsThatNeverFinishLeaveTheOperatorIn) {
  if (!InNamespace()) return;
  std::vector<std::unique_ptr<Client>> flood;
  int up = 0;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 3; ++k) {
      for (const std::string& from :
           {"2001:db8:1:" + std::to_string(i) + "::1", "127.0.2." + std::to_string(i + 1)}) {
        flood.push_back(Hold((i + k) % 2 == 0, from, srv->port()));
        up += flood.back()->up() ? 1 : 0;
      }
    }
  }
  EXPECT_GT(up, 128) << "the flood would have had the table";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Operator(), 200) << "try " << i;

  opts.allow = {*ipx::ParsePrefix("127.0.200.0/24")};
  srv->Update(opts);
  size_t open = 0;
  EXPECT_TRUE(testkit::WaitFor([&] {
    open = 0;
    for (auto& c : flood) open += c->up() && !c->Closed() ? 1 : 0;
    return open == 0;
  })) << open << " connections still open";
  EXPECT_EQ(Operator(), 200);
}

// A churn of new connections from two networks, each a handshake kept
// open until the server drops it (a client that waits for its handshake
// goes no faster than the server accepts): the operator far away (its
// hello and then its request each sent only once the churn has opened
// twice the table's connections more) gets in every time.
TEST_F(Slots, ChurnLeavesAFarAwayHandshake) {
  if (!InNamespace()) return;
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> churn;
  const int port = srv->port();
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&, t] {
      std::vector<std::unique_ptr<Client>> ring(150);  // far more than the table in all
      for (int n = 0; !stop; ++n) {
        const std::string from = t % 2 == 0 ? "127.0.7." + std::to_string(1 + n % 250)
                                            : "2001:db8:2:" + std::to_string(n % 250) + "::" + std::to_string(t);
        ring[static_cast<size_t>(n) % ring.size()] = std::make_unique<Client>(from, port);
        opened.fetch_add(1);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& t;
    ~Join() {
      stop = true;
      for (auto& x : t) x.join();
    }
  } join{stop, churn};
  ASSERT_TRUE(testkit::WaitFor([&] { return opened.load() > 500; }, std::chrono::seconds(60)));
  const int before = opened.load();
  const auto start = std::chrono::steady_clock::now();
  // Without its share of the table the operator's connection would be
  // evicted many times over meanwhile.
  const auto far = [&] {
    const int from = opened.load();
    EXPECT_TRUE(testkit::WaitFor([&] { return opened.load() - from >= 256; }, std::chrono::seconds(60)));
  };
  int ok = 0;
  for (int i = 0; i < 8; ++i) ok += Operator(far) == 200 ? 1 : 0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ok, 8) << "under " << static_cast<int>((opened.load() - before) / secs) << " new connections a second";
}

}  // namespace
}  // namespace kelbo::webui::slotstest
