// Test support for the feed downloads: a test CA with a server certificate
// for 127.0.0.1, 127.0.0.2 and localhost (made with the openssl tool in a
// directory of the test's own), and a small HTTPS server of the test's own
// on a loopback address that records each request and answers through a
// handler (error codes, an over-size or slow body, a redirect).
//
// For one test thread; the server runs one thread of its own and serves one
// connection at a time. requests() may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kelbo::feeds::testserver {

// The CA and the server's certificate and key, as files under dir.
struct Certs {
  std::string ca, cert, key;
};

// Makes the files with the openssl tool; empty paths when that fails.
inline Certs MakeCerts(const std::string& dir) {
  Certs c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ext = dir + "/ext.cnf";
  const std::string cmd =
      "set -e; cd '" + dir + "'; "
      "printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost\\n' > ext.cnf; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=kelbo-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost 2>/dev/null; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return c;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Writes bytes to the client; false once it went away or the server stops.
using Writer = std::function<bool(std::string_view)>;
using Handler = std::function<void(const Request&, const Writer&)>;

// A complete answer with a body.
inline std::string Answer(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

class Server {
 public:
  Server(const Certs& certs, const std::string& ip, Handler handler) : handler_(std::move(handler)) {
    // A client that gives up mid-answer must end the write, not the test
    // process (the daemon ignores SIGPIPE the same way).
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certs.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "server certificate";
      return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      ADD_FAILURE() << "listen on " << ip;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    base_ = "https://" + ip + ":" + std::to_string(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://ip:port"
  const std::string& base() const { return base_; }
  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }

  void Serve(int c) {
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        Request r = ParseHead(head);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(r);
        }
        Writer w = [&](std::string_view bytes) {
          while (!bytes.empty()) {
            if (stop_) return false;
            int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
          }
          return true;
        };
        handler_(r, w);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  static Request ParseHead(const std::string& head) {
    Request r;
    size_t end = head.find("\r\n");
    std::string first = head.substr(0, end);
    size_t sp = first.find(' ');
    r.method = first.substr(0, sp);
    r.target = first.substr(sp + 1, first.rfind(' ') - sp - 1);
    size_t at = end + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      if (e == std::string::npos || e == at) break;
      std::string line = head.substr(at, e - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? std::string() : line.substr(v);
      }
      at = e + 2;
    }
    return r;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string base_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kelbo::feeds::testserver

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::feeds::testserver {

// Moves the calling thread (and every thread and process it starts later)
// into a fresh network namespace with loopback up, so that fixed ports are
// the test's own. False when that is impossible (not root).
inline bool EnterPrivateNet() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

inline bool ConnectsTo(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The real nginx serving dir/www over HTTPS on 127.0.0.1:8443 (run it in a
// private network namespace), with its own configuration, logs and
// temporary files under dir. Static files come with ETag and Last-Modified,
// and nginx answers conditional requests with 304 itself. `server_extra`
// goes inside the server block (locations of a test's own).
class Nginx {
 public:
  static constexpr int kPort = 8443;
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  Nginx(const std::string& dir, const Certs& certs, const std::string& server_extra = "") : dir_(dir) {
    std::filesystem::create_directories(dir + "/www");
    std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log;\nevents {}\nhttp {\n"
                                       << "  access_log off;\n"
                                       << "  client_body_temp_path " << dir << "/t_body;\n"
                                       << "  proxy_temp_path " << dir << "/t_proxy;\n"
                                       << "  fastcgi_temp_path " << dir << "/t_fcgi;\n"
                                       << "  uwsgi_temp_path " << dir << "/t_uwsgi;\n"
                                       << "  scgi_temp_path " << dir << "/t_scgi;\n"
                                       << "  server {\n    listen 127.0.0.1:" << kPort << " ssl;\n"
                                       << "    ssl_certificate " << certs.cert << ";\n"
                                       << "    ssl_certificate_key " << certs.key << ";\n"
                                       << "    root " << dir << "/www;\n" << server_extra << "  }\n}\n";
    const std::string conf = dir + "/nginx.conf", err = dir + "/error.log";
    std::vector<std::string> args = {kBinary, "-p", dir, "-e", err, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kBinary, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      ADD_FAILURE() << "nginx did not start";
      return;
    }
    if (!testkit::WaitFor([] { return ConnectsTo("127.0.0.1", kPort); })) ADD_FAILURE() << "nginx does not listen";
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string www() const { return dir_ + "/www"; }
  std::string URL(const std::string& file) const { return "https://127.0.0.1:" + std::to_string(kPort) + "/" + file; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace kelbo::feeds::testserver
