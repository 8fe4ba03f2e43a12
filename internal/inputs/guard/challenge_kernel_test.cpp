// The challenge page through the real kernel: a grey client diverted by
// TPROXY, its proof of work, and the site behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "challenge/pow.h"
#include "config/config.h"
#include "engine/engine.h"
#include "fw/switch.h"
#include "guard/guard.h"
#include "nft/nft.h"
#include "nft/testns.h"
#include "proc/run.h"
#include "testkit/testkit.h"

namespace kelbo::guard {
namespace {

using namespace std::chrono_literals;

// ASSERT returns from this helper only; the calling test records the failure and runs on.
void Sh(const std::string& cmd) {
  auto r = proc::Output("sh", {"/bin/sh", "-c", cmd}, {.timeout = 30s});
  ASSERT_TRUE(r.has_value()) << cmd << ": " << r.error().message();
}

// readlink writes no final NUL, so the length comes from its result. A failure gives "", which
// Ready reads as not there yet.
std::string Link(const std::string& path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The client's network namespace, held by a process of its own.
class Client {
 public:
  // unshare replaces itself with sleep, so pid_ remains the process that holds the new namespace.
  // The sleep ends it after 120 s even if the destructor never runs.
  Client() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/unshare", "unshare", "-n", "sleep", "120", static_cast<char*>(nullptr));
      // _exit keeps a child whose exec failed from running the test process's exit handlers.
      _exit(127);
    }
  }
  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Until unshare has done its work the child still shows this process's namespace, so an existing
  // link is not enough: it must also differ from our own.
  bool Ready() {
    const std::string own = Link("/proc/self/ns/net");
    return pid_ > 0 && testkit::WaitFor([&] {
             const std::string theirs = Link("/proc/" + std::to_string(pid_) + "/ns/net");
             return !theirs.empty() && theirs != own;
           });
  }
  pid_t pid() const { return pid_; }

  // A TCP connection from the client's namespace, or -1 when it does not
  // complete within 1.5 s (dropped on the way).
  int Connect(const char* addr, int port) {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int theirs = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread only, and a socket stays in the namespace it was created in.
    // The thread can therefore return right after socket(), and the connection still starts on the
    // client's side.
    EXPECT_EQ(setns(theirs, CLONE_NEWNET), 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(setns(own, CLONE_NEWNET), 0);
    close(own);
    close(theirs);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &to.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Stays -1 when poll times out, so a dropped connection and a refused one both end as -1.
      int err = -1;
      if (poll(&p, 1, 1500) == 1) {
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      }
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
      close(fd);
      return -1;
    }
    // Blocking again, with 5 s limits, so the plain loops in Exchange cannot hang on a silent
    // peer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }

  // One request, the whole answer (the server closes); "" when the
  // connection does not complete.
  std::string Exchange(const char* addr, int port, const std::string& request) {
    int fd = Connect(addr, port);
    if (fd < 0) return "";
    // send may accept only part of the request, so the loop goes on from the offset reached.
    for (size_t off = 0; off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Covers the server's close, an error and the 5 s limit alike; what arrived before it is
      // still returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  }

 private:
  pid_t pid_ = -1;
};

// The real site on port 80: one fixed answer per connection.
class Site {
 public:
  Site() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit lets the loop notice a stop request while no client connects.
        if (poll(&p, 1, 100) != 1) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The request is read first because closing a socket with unread data can reset the
        // connection and lose the answer.
        char buf[4096];
        (void)recv(c, buf, sizeof buf, 0);
        // Content-Length counts the newline: nine characters of "prava web" and one more make 10.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nprava web\n";
        (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~Site() {
    thread_.request_stop();
    // Joined before the close, since the thread still polls and accepts on fd_.
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

// The challenge token in a page: 27 URL-safe base64 characters, a dot and
// the MAC.
std::string TokenIn(const std::string& page) {
  auto b64 = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  for (size_t i = 0; i + 28 < page.size(); ++i) {
    // Only the start of a run counts; otherwise the last 27 characters of a longer run would pass
    // for a token.
    if (i > 0 && b64(page[i - 1])) continue;
    size_t j = i;
    while (j < page.size() && b64(page[j])) ++j;
    if (j - i != 27 || j >= page.size() || page[j] != '.') continue;
    size_t k = j + 1;
    while (k < page.size() && b64(page[k])) ++k;
    // At least 20 characters must follow the dot, so a short word after a 27-character run is not
    // taken for the MAC.
    if (k - j - 1 >= 20) return page.substr(i, k - i);
  }
  return "";
}

// Whether this build holds the challenge server rather than the stand-in
// that refuses to start; asked in a child of its own network namespace, so
// no port of the machine is taken.
bool ServerBuilt() {
  return testkit::InChild([] {
           if (unshare(CLONE_NEWNET) != 0) return 2;
           logx::Logger quiet([](std::string_view) {}, logx::Level::kError, [] { return timex::Time(); });
           challenge::Options o;
           o.cert_globs = {};
           o.log = &quiet;
           auto s = challenge::Server::Start(std::move(o));
           if (!s) return s.error().message() == "captcha server još nije dostupan" ? 1 : 0;
           (*s)->Close();
           return 0;
         }) != 1;
}

// Takes one client through the whole path: the site while it is unlisted, the challenge page once
// it is grey, and the site again after a solved proof.
TEST(ChallengeKernel, GreyClientSolvesThePageAndReachesTheSite) {
  if (!nft::testns::InChild() && !ServerBuilt()) GTEST_SKIP() << "the challenge server is not in this build";
  KELBO_NFT_KERNEL_TEST();
  Client client;
  ASSERT_TRUE(client.Ready());
  const std::string pid = std::to_string(client.pid());
  Sh("ip link set lo up && ip link add kca type veth peer name kcb && ip link set kcb netns " + pid +
     " && ip addr add 192.0.2.1/24 dev kca && ip link set kca up");
  Sh("nsenter -t " + pid + " -n sh -c 'ip link set lo up && ip addr add 192.0.2.2/24 dev kcb && ip link set kcb up'");
  Site site;

  config::Config c = config::Default();
  c.mode = "enforce";
  c.bot_verify.enabled = false;
  c.state_dir = "";
  c.challenge.enabled = true;
  c.challenge.difficulty = 8;
  c.challenge.cert_globs = {};
  auto valid = c.Validate();
  ASSERT_TRUE(valid.has_value()) << valid.error().message();
  ASSERT_EQ(c.firewall.backend, "nft");
  std::atomic<std::shared_ptr<const config::Config>> cfg{std::make_shared<const config::Config>(c)};
  testkit::CapturedLog log(logx::Level::kInfo);
  fw::Switch sw(std::make_unique<nft::Nft>(nft::Nft::Options{}));
  engine::Engine eng(c, sw, nullptr, log.logger());
  // Declared after cfg, log, sw and eng, so it is destroyed before the objects it points to, even
  // when an ASSERT leaves the test early.
  Guard grd({.config = [&cfg] { return cfg.load(); }, .log = &log.logger(), .backend = &sw, .eng = &eng});
  ASSERT_TRUE(eng.SetOpenPorts(grd.OpenPorts()).has_value());
  ASSERT_TRUE(eng.Start().has_value()) << log.Text();
  ASSERT_TRUE(grd.Start(c).has_value());
  // Guard::Start returns Ok even when the challenge server failed to start; only the presence of
  // stats shows that it runs.
  ASSERT_TRUE(grd.ChallengeStats().has_value()) << log.Text();

  const std::string get =
      "GET /kontakt?x=1 HTTP/1.1\r\nHost: primer.rs\r\nAccept: text/html\r\nSec-Fetch-Mode: navigate\r\n\r\n";
  // Not grey yet: the site itself.
  EXPECT_NE(client.Exchange("192.0.2.1", 80, get).find("prava web"), std::string::npos);

  eng.Report(report::Event{.source = "http", .rule = "r", .addr = *ipx::ParseAddr("192.0.2.2"),
                           .action = report::List::grey, .duration = 1h});
  // Waits until nft itself lists the address, so the next request does not race with the change to
  // the kernel set.
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto set = proc::Output("nft", {"/usr/sbin/nft", "list", "set", "inet", "kelbo", "grey4"}, {.timeout = 30s});
    return set.has_value() && set->find("192.0.2.2") != std::string::npos;
  }));

  // Grey: port 80 lands on the challenge listener.
  const std::string page = client.Exchange("192.0.2.1", 80, get);
  ASSERT_NE(page.find("HTTP/1.1 503"), std::string::npos) << page;
  EXPECT_EQ(page.find("prava web"), std::string::npos);
  const std::string token = TokenIn(page);
  ASSERT_FALSE(token.empty()) << page;
  // Exactly one page so far: the first request went to the site and must not be counted here.
  EXPECT_EQ(grd.ChallengeStats()->served, 1u);

  // The challenge ports themselves are not reachable from outside.
  EXPECT_EQ(client.Connect("192.0.2.1", 8541), -1);
  EXPECT_EQ(client.Connect("192.0.2.1", 8542), -1);

  // A solved proof of work, posted as the page's form would.
  std::string answer;
  // Tries 0, 1, 2 and so on until the answer has as many zero bits as the difficulty set above.
  // With evenly spread bits that takes about 2^8 = 256 tries, so the two eights must change
  // together.
  for (int n = 0;; ++n) {
    if (challenge::LeadingZeroBits(token, std::to_string(n)) >= 8) {
      answer = std::to_string(n);
      break;
    }
  }
  // r is the percent-encoded return path: %2Fkontakt stands for /kontakt, which the check on the
  // redirect looks for.
  const std::string body = "t=" + token + "&n=" + answer + "&r=%2Fkontakt&a=0";
  const std::string post = "POST /__kelbo/verify HTTP/1.1\r\nHost: primer.rs\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string verified = client.Exchange("192.0.2.1", 80, post);
  ASSERT_NE(verified.find("HTTP/1.1 303"), std::string::npos) << verified;
  EXPECT_NE(verified.find("/kontakt"), std::string::npos) << verified;
  EXPECT_EQ(grd.ChallengeStats()->passed, 1u);
  // The server's own count is checked above; this one belongs to the engine, which the server
  // reaches through the pass callback set in ChallengeOptions.
  EXPECT_EQ(eng.stats().ChallengePassed.load(), 1u);

  // Through to the site.
  EXPECT_NE(client.Exchange("192.0.2.1", 80, get).find("prava web"), std::string::npos);

  // The guard stops first, because its loop and the server's callbacks call into the engine.
  grd.Stop();
  eng.Stop();
}

}  // namespace
}  // namespace kelbo::guard
