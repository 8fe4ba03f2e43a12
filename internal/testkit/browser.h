// Helpers for tests that drive a real browser: headless Chromium (Debian's
// "chromium" package) run on one address with a time-out, and a small
// HTTP/1.1 server on the loopback address that serves what the test hands
// it and keeps every request it received.
//
// The server binds port 0 on 127.0.0.1, so the kernel picks a free port
// atomically: no other test can take it between choosing and binding.
//
// RunChromium may be called from any thread; LoopbackHttpServer's methods
// may be called from any thread while its own thread serves.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::testkit {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// True when the browser is installed; tests skip otherwise.
inline bool HaveChromium() { return ::access(kChromium, X_OK) == 0; }

struct BrowserRun {
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string dom;     // standard output: the DOM with --dump-dom
  std::string log;     // standard error, for failure messages
};

// Runs headless Chromium on url with a fresh profile and --dump-dom, plus
// extra arguments (e.g. "--virtual-time-budget=5000"), until it exits or
// the time-out passes; then its whole process group is killed.
inline BrowserRun RunChromium(const std::string& url, std::chrono::milliseconds timeout,
                              const std::vector<std::string>& extra = {}) {
  BrowserRun run;
  TempDir profile("chromium");
  std::vector<std::string> args = {kChromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-dev-shm-usage",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-crash-reporter",
                                   "--user-data-dir=" + profile.path(),
                                   "--dump-dom"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    run.log = "pipe: " + std::string(std::strerror(errno));
    return run;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork: the child of a threaded process may only exec.
  std::string home = "HOME=" + profile.path();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    envp.push_back(*e);
  }
  envp.push_back(home.data());
  envp.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (null >= 0) ::dup2(null, 0);
    ::execve(kChromium, argv.data(), envp.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  ::setpgid(pid, pid);  // also here, so the kill below never misses it
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  int status = 0;
  bool reaped = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    // Helpers of the browser may keep the pipes open after it exited: its
    // own exit ends the wait as well.
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left, 200))) < 0 && errno != EINTR) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out[0] ? run.dom : run.log).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  ::kill(-pid, SIGKILL);
  if (!reaped) ::waitpid(pid, &status, 0);
  for (pollfd& p : fds) {
    if (p.fd < 0) continue;
    // Whatever was written before the end.
    ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p.fd, buf, sizeof buf)) > 0) (p.fd == out[0] ? run.dom : run.log).append(buf, static_cast<size_t>(n));
    ::close(p.fd);
  }
  if (!run.timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (run.log.size() > 8192) run.log = run.log.substr(run.log.size() - 8192);
  return run;
}

struct HttpRequest {
  std::string method;
  std::string target;                         // path with query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more, e.g. a content-security policy
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    if (listen_ >= 0) ::close(listen_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until a request with this method and path (without query)
  // arrived; false after the time-out.
  bool WaitForRequest(std::string_view method, std::string_view path,
                      std::chrono::milliseconds timeout = kWaitTimeout) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] {
      for (const HttpRequest& r : requests_) {
        if (r.method == method && r.target.substr(0, r.target.find('?')) == path) return true;
      }
      return false;
    });
  }

 private:
  static constexpr size_t kMaxRequest = 1 << 20;

  struct Conn {
    int fd;
    std::string buf;
  };

  // One thread for all connections: a browser opens spare connections that
  // may never send anything, and they must not hold up the others.
  void Serve() {
    std::vector<Conn> conns;
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, {}});
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 2];
        char buf[16384];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        bool done = n <= 0;
        if (n > 0) {
          c.buf.append(buf, static_cast<size_t>(n));
          done = Handle(c) || c.buf.size() > kMaxRequest;
        }
        if (done) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const Conn& c : conns) ::close(c.fd);
  }

  // Answers once the whole request is in; true when it did.
  bool Handle(Conn& c) {
    const size_t end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    HttpRequest req;
    std::string_view head(c.buf.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == line.npos || sp2 <= sp1) return true;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (eol != head.npos) {
      const size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string_view h = head.substr(start, eol == head.npos ? head.npos : eol - start);
      const size_t colon = h.find(':');
      if (colon == h.npos) continue;
      std::string name(h.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers[name] = std::string(value);
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::strtoul(it->second.c_str(), nullptr, 10);
    if (c.buf.size() < end + 4 + length) return false;
    req.body = c.buf.substr(end + 4, length);
    const HttpReply reply = handler_(req);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      arrived_.notify_all();
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::write(c.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace kelbo::testkit
