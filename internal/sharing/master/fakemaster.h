// Tests and benchmarks only: a small HTTPS server standing in for a
// master. It listens on a loopback address with the certificate and key
// it is given, reads each request whole (head and body), keeps it, and
// answers through the handler, one connection at a time, every answer
// with "Connection: close". The certificate can be swapped between
// connections.
//
// Made and destroyed by one thread; requests(), the counters and
// UseCertificate may be called from any thread. The handler runs on the
// server's own thread; one that waits must also watch `stop`, which the
// destructor raises before it joins.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelbo::master::fake {

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using Handler = std::function<Response(const Request&, const std::atomic<bool>& stop)>;

class Server {
 public:
  Server(std::string_view cert_pem, std::string_view key_pem, Handler handler, const std::string& ip = "127.0.0.1")
      : handler_(std::move(handler)) {
    // A client that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);
    if (!UseCertificate(cert_pem, key_pem)) return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0) {
      error_ = "listen on " + ip;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    base_ = "https://" + ip + ":" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    std::lock_guard lock(mu_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty when the server listens.
  const std::string& error() const { return error_; }
  // "https://ip:port"
  const std::string& base() const { return base_; }

  // The pair that the following handshakes present.
  bool UseCertificate(std::string_view cert_pem, std::string_view key_pem) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    const bool ok = ctx != nullptr && cert != nullptr && key != nullptr &&
                    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) {
      SSL_CTX_free(ctx);
      error_ = "server certificate";
      return false;
    }
    std::lock_guard lock(mu_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = ctx;
    return true;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Bytes of requests read and of answers written, TLS framing left out.
  uint64_t bytes_in() const { return bytes_in_.load(); }
  uint64_t bytes_out() const { return bytes_out_.load(); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }

  // A client gets 30 s for each read and write: a daemon of the sanitizer
  // build on a loaded machine may take seconds between the steps of its
  // handshake, and a connection closed under it is a failed round, tried
  // again only two intervals later.
  void Serve(int c) {
    timeval tv{30, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    {
      std::lock_guard lock(mu_);
      ssl = SSL_new(ctx_);
    }
    SSL_set_fd(ssl, c);
    Request r;
    if (SSL_accept(ssl) == 1 && Read(ssl, r)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      const Response a = handler_(r, stop_);
      const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                              "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              a.body;
      std::string_view rest = out;
      while (!rest.empty() && !stop_) {
        const int n = SSL_write(ssl, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 16)));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
        bytes_out_ += static_cast<uint64_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  // The head, then as many body bytes as Content-Length names.
  bool Read(SSL* ssl, Request& r) {
    std::string data;
    char buf[1 << 16];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          Head(data.substr(0, head_end), r);
          want = static_cast<size_t>(std::strtoull(r.Header("content-length").c_str(), nullptr, 10));
        }
      }
      if (head_end != std::string::npos && data.size() - head_end - 4 >= want) break;
      if (data.size() > (size_t{256} << 20)) return false;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      bytes_in_ += static_cast<uint64_t>(n);
    }
    r.body = data.substr(head_end + 4, want);
    return true;
  }

  static void Head(const std::string& head, Request& r) {
    const size_t end = head.find("\r\n");
    const std::string first = head.substr(0, end);
    const size_t sp = first.find(' ');
    r.method = first.substr(0, sp);
    r.target = first.substr(sp + 1, first.rfind(' ') - sp - 1);
    size_t at = end == std::string::npos ? head.size() : end + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(at, e - at);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? std::string() : line.substr(v);
      }
      at = e + 2;
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::string error_;
  std::string base_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};
  mutable std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kelbo::master::fake
