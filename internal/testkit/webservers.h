// Test support for the end-to-end web tests: the real kelbo daemon, the real
// nginx, the real Apache and php-fpm, each started by the test on files of
// its own in the test's temporary directory (configuration, sockets, pid,
// lock and log files); never the machine's services or their
// configuration. A small HTTP/1.1 client drives the web servers.
//
// Each web server runs in a private network namespace of its own and
// listens on a fixed port there: no other process can hold or take that
// port, so parallel tests never race for one. Clients reach it through
// Endpoint::netns_pid.
//
// The daemon and Apache (whose log pipe runs the binary) are there only in
// targets that define KELBO_BINARY.
//
// For one test thread: every object stops the process it started when it
// ends. Connect may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "errs/error.h"
#include "testkit/testbin.h"
#include "testkit/programs.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::testweb {

namespace json = boost::json;

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline constexpr const char* kApache = "/usr/sbin/apache2";
inline constexpr const char* kApacheModules = "/usr/lib/apache2/modules";
// The unprivileged user the web servers' workers run as.
inline constexpr const char* kWorkerUser = "www-data";

// The port a web server listens on in its network namespace.
inline constexpr int kPort = 8080;

// Why the web-server tests cannot run on this machine, or "" when they can.
inline std::string WhyNot(bool nginx, bool apache) {
  if (geteuid() != 0) return "needs root: the web servers switch their workers to www-data";
  if (getpwnam(kWorkerUser) == nullptr) return "no user www-data for the web servers' workers";
  if (nginx && access(kNginx, X_OK) != 0) return "nginx is not installed (/usr/sbin/nginx)";
  if (apache && access(kApache, X_OK) != 0) return "apache2 is not installed (/usr/sbin/apache2)";
  if (apache && access((std::string(kApacheModules) + "/mod_mpm_event.so").c_str(), R_OK) != 0) {
    return "Apache modules missing (/usr/lib/apache2/modules)";
  }
  if (std::system("command -v unshare >/dev/null 2>&1") != 0) return "needs unshare for private network namespaces";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) {
    return "needs ip to address a private network namespace";
  }
  return "";
}

// A fresh directory that the workers' user may traverse (mkdtemp makes
// 0700), removed at the end; a failing test prints what it needs of it.
// Declare it before the processes that use it, so that they stop first.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& stem) : path_(testing::TempDir() + stem + "-XXXXXX") {
    if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << path_;
    chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How often `what` occurs in `text`.
inline uint64_t Occurrences(std::string_view text, std::string_view what) {
  uint64_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

using testkit::WaitFor;

// A child process, stopped and reaped when the holder ends.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      Stop();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  ~Child() { Stop(); }

  pid_t pid() const { return pid_; }

  // Sends sig and waits up to testkit::kWaitTimeout, then kills. The exit status; -1 for a
  // death by signal, -2 when it had to be killed, 0 when nothing ran.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return 0;
    kill(pid_, sig);
    int status = 0, result = -2;
    if (WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (result == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
};

// Starts argv[0] with standard input from /dev/null and both output streams
// into `log`; `env` entries replace inherited ones of the same name.
inline Child Spawn(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::string>& env = {}) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view cur(*e);
    bool replaced = false;
    for (const std::string& x : env) {
      if (cur.substr(0, cur.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(cur);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return Child(pid);
}

inline std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + json::serialize(json::string(items[i]));
  return out + "]";
}

#ifdef KELBO_BINARY
// The daemon's setting under test; everything else is the test's own or off.
struct DaemonSetup {
  std::vector<std::string> nginx_users = {kWorkerUser};
  // Lines of the one proxy_files file; no file when empty.
  std::vector<std::string> proxies;
  // The "http_rules" member as JSON text.
  std::string http_rules = "[]";
  // When above 0, the daemon runs in a network namespace of its own whose
  // limit of datagrams queued on a unix socket (net.unix.max_dgram_qlen)
  // is this, as systemd sets it on real hosts; the kernel's default of 10
  // makes nginx drop records whenever the daemon is woken late. The
  // namespace changes nothing else: the sockets are files.
  int dgram_queue = 512;
  // "dry", or "nft" in a network namespace of the test's own (dgram_queue
  // 0: the kernel's table must be the test's to read).
  std::string backend = "dry";
  // The "challenge" member as JSON text.
  std::string challenge = R"({"enabled": false})";
  // More members of the configuration, each line ending in ",\n".
  std::string extra;
  // The "web" member (the panel) as JSON text.
  std::string web = R"({"listen": ""})";
};

// The real kelbo daemon on a configuration in the test's directory: the
// firewall backend of DaemonSetup (dry by default), enforce mode, its sockets under dir/run, in a network namespace
// of its own when DaemonSetup::dgram_queue asks for one.
class Daemon {
 public:
  std::string conf, http_socket, nginx_socket, events, log;

  ~Daemon() { Stop(); }

  Result<void> Start(const std::string& dir, const DaemonSetup& setup) {
    dir_ = dir;
    conf = dir + "/kelbo.conf";
    http_socket = dir + "/run/http.sock";
    nginx_socket = dir + "/run/nginx.sock";
    events = dir + "/events.log";
    log = dir + "/daemon.log";
    WriteConfig(setup);
    testbin::Notify notify(dir + "/notify.sock");
    std::vector<std::string> argv = {KELBO_BINARY, "-c", conf, "daemon"};
    if (setup.dgram_queue > 0) {
      argv.insert(argv.begin(), {"unshare", "-n", "sh", "-c",
                                 "echo " + std::to_string(setup.dgram_queue) +
                                     " >/proc/sys/net/unix/max_dgram_qlen && exec \"$0\" \"$@\""});
    }
    proc_ = Spawn(argv, log, {"NOTIFY_SOCKET=" + notify.path()});
    if (proc_.pid() <= 0) return Error("kelbo daemon se nije pokrenuo");
    const std::string state = notify.Next();
    if (state != "READY=1") return Errorf("kelbo daemon nije spreman (\"{}\"):\n{}", state, testbin::Slurp(log));
    return Ok();
  }

  // Writes the configuration again, for a reload.
  void WriteConfig(const DaemonSetup& setup) {
    std::string proxy_files = "[]";
    if (!setup.proxies.empty()) {
      const std::string file = dir_ + "/proxies.txt";
      std::ofstream out(file);
      for (const std::string& p : setup.proxies) out << p << "\n";
      proxy_files = JsonList({file});
    }
    std::ofstream(conf) << "# web end-to-end test\n{\n"
                        << "  \"mode\": \"enforce\",\n"
                        << "  \"state_dir\": \"" << dir_ << "/state\",\n"
                        << "  \"event_log\": \"" << events << "\",\n"
                        << "  \"control_socket\": \"" << dir_ << "/run/control.sock\",\n"
                        << "  \"http_socket\": \"" << http_socket << "\",\n"
                        << "  \"nginx_socket\": \"" << nginx_socket << "\",\n"
                        << "  \"nginx_users\": " << JsonList(setup.nginx_users) << ",\n"
                        << "  \"proxy_files\": " << proxy_files << ",\n"
                        << "  \"access_logs\": {\"mode\": \"off\"},\n"
                        << "  \"web\": " << setup.web << ",\n"
                        << "  \"challenge\": " << setup.challenge << ",\n"
                        << "  \"bot_verify\": {\"enabled\": false},\n"
                        << "  \"update\": {\"url\": \"\"},\n"
                        << "  \"firewall\": {\"backend\": \"" << setup.backend << "\"},\n" << setup.extra
                        << "  \"http_rules\": " << setup.http_rules << "\n}\n";
  }

  // SIGTERM and the exit status (see Child::Stop).
  int Stop(int sig = SIGTERM) { return proc_.Stop(sig); }
  pid_t pid() const { return proc_.pid(); }

  std::string Log() const { return testbin::Slurp(log); }

  // `kelbo -c conf <args> --json`, parsed.
  Result<json::value> Json(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {"-c", conf};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--json");
    testbin::Outcome o = testbin::Kelbo(full);
    if (o.status != 0) return Errorf("kelbo {}: status {}: {}", args.at(0), o.status, o.err);
    boost::system::error_code ec;
    json::value v = json::parse(o.out, ec);
    if (ec || !v.is_object()) return Errorf("kelbo {}: nije JSON objekat: {}", args.at(0), o.out);
    return v;
  }

  // The "web" part of the status reply.
  Result<json::object> Web() const {
    Result<json::value> s = Json({"status"});
    if (!s) return s.error();
    const json::value* web = s->as_object().if_contains("web");
    if (web == nullptr || !web->is_object()) return Errorf("status bez dela \"web\": {}", json::serialize(*s));
    return web->as_object();
  }

  // One counter ("lines", "rejected", ...) of the web source named `source`.
  Result<uint64_t> Counter(const std::string& source, const std::string& counter) const {
    Result<json::object> web = Web();
    if (!web) return web.error();
    if (const json::value* list = web->if_contains("sources"); list != nullptr && list->is_array()) {
      for (const json::value& s : list->as_array()) {
        const json::object* o = s.if_object();
        if (o == nullptr || !o->contains("name") || o->at("name") != json::value(source)) continue;
        if (const json::value* n = o->if_contains(counter); n != nullptr && n->is_number()) {
          return n->to_number<uint64_t>();
        }
      }
    }
    return Errorf("status web: nema brojača {} izvora {}: {}", counter, source, json::serialize(*web));
  }

  // Waits up to `timeout` for the counter to reach `want`; its last value.
  uint64_t WaitCounter(const std::string& source, const std::string& counter, uint64_t want,
                       std::chrono::milliseconds timeout = testkit::kWaitTimeout) const {
    uint64_t got = 0;
    WaitFor(
        [&] {
          Result<uint64_t> n = Counter(source, counter);
          got = n ? *n : 0;
          return got >= want;
        },
        timeout);
    return got;
  }

  // The events-file lines about one address, parsed.
  std::vector<json::object> Events(const std::string& ip) const {
    std::vector<json::object> out;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const json::value* addr = v.as_object().if_contains("ip");
      if (addr != nullptr && *addr == json::value(ip)) out.push_back(v.as_object());
    }
    return out;
  }

 private:
  std::string dir_;
  Child proc_;
};

#endif  // KELBO_BINARY

// Where a client connects.
struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  // The network namespace of this process is used (0: this process's own).
  pid_t netns_pid = 0;
  // The client's own address; empty: the kernel's choice.
  std::string source;
};

inline std::string NetnsLink(const std::string& proc) {
  char buf[64];
  ssize_t n = readlink((proc + "/ns/net").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

inline int ConnectHere(const Endpoint& ep) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!ep.source.empty()) {
    inet_pton(AF_INET, ep.source.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
  }
  sa.sin_port = htons(static_cast<uint16_t>(ep.port));
  inet_pton(AF_INET, ep.host.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to ep, or -1. With a namespace, the socket is made in a
// thread that entered it (setns changes only the calling thread); the socket
// keeps that namespace. A process that has not yet left ours gives -1.
inline int Connect(const Endpoint& ep) {
  if (ep.netns_pid == 0) return ConnectHere(ep);
  const std::string proc = "/proc/" + std::to_string(ep.netns_pid);
  if (NetnsLink(proc).empty() || NetnsLink(proc) == NetnsLink("/proc/self")) return -1;
  int fd = -1;
  std::thread t([&] {
    int ns = open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) fd = ConnectHere(ep);
    close(ns);
  });
  t.join();
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one response (head and a Content-Length body) from fd; bytes read
// beyond it stay in *buf. False when the connection ends first.
inline bool ReadResponse(int fd, std::string* buf) {
  for (;;) {
    const size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf->substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t body = 0;
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      if (buf->size() >= end + 4 + body) {
        buf->erase(0, end + 4 + body);
        return true;
      }
    }
    char tmp[8192];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
  }
}

// One HTTP/1.1 request text.
inline std::string Request(const std::string& method, const std::string& target, const std::string& host,
                           const std::vector<std::string>& headers = {}, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: kelbo-e2e/1\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "POST") {
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Sends `request` n times, one after the other on a kept-alive connection
// (a new one when the server closes), reading each response before the next
// request. The number of responses read.
inline int Send(const Endpoint& ep, const std::string& request, int n) {
  int done = 0, failures = 0, fd = -1;
  std::string buf;
  while (done < n && failures < 3) {
    if (fd < 0) {
      buf.clear();
      fd = Connect(ep);
      if (fd < 0) {
        ++failures;
        continue;
      }
    }
    if (!SendAll(fd, request) || !ReadResponse(fd, &buf)) {
      close(fd);
      fd = -1;
      ++failures;
      continue;
    }
    ++done;
    failures = 0;
  }
  if (fd >= 0) close(fd);
  return done;
}

// A web server started by the test.
struct WebServer {
  Endpoint ep;
  Child proc;
  std::string error_log;
  std::string Logs() const { return testbin::Slurp(error_log); }
};

// Waits until the server takes connections (a bare connection is not a
// request, so neither server logs it).
inline Result<void> WaitListening(const WebServer& w, const std::string& what) {
  const bool up = WaitFor([&] {
    int fd = Connect(w.ep);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
  if (!up) return Errorf("{} ne odgovara na {}:{}:\n{}", what, w.ep.host, w.ep.port, w.Logs());
  return Ok();
}

struct NginxSetup {
  std::string socket;  // the daemon's nginx_socket
  std::string server_name = "shop.test";
  // The workers' user; empty: no user directive.
  std::string user = kWorkerUser;
  int workers = 1;
  // The user the whole of nginx runs as, master included (as a local user
  // may run it); empty: root. The directory must then be that user's.
  std::string run_as;
  // The access log's format (the text between the quotes); empty: the
  // request record below.
  std::string log_format;
  // Directives added to the main context.
  std::string main_extra;
  // Addresses put on the loopback device of nginx's network namespace
  // besides 127.0.0.1; it listens on the first. Empty: on 127.0.0.1.
  std::vector<std::string> netns_addrs;
};

// The request record nginx sends for every request: eight tab-separated
// fields in a syslog datagram tagged kelbo, without a host name. real_ip
// trusts X-Forwarded-For from 127.0.0.1 only.
inline std::string NginxConfig(const std::string& dir, const std::string& listen, const NginxSetup& s) {
  std::string c;
  if (!s.user.empty()) c += "user " + s.user + ";\n";
  c += "worker_processes " + std::to_string(s.workers) + ";\n" + s.main_extra;
  c += "daemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/nginx-error.log info;\n";
  c += "events { worker_connections 1024; }\n";
  c += "http {\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + dir + "/nginx-" + t + ";\n";
  }
  c += "  keepalive_requests 1000000;\n";
  c += "  set_real_ip_from 127.0.0.1;\n  real_ip_header X-Forwarded-For;\n";
  const std::string format = !s.log_format.empty()
                                 ? s.log_format
                                 : "$msec\\t$realip_remote_addr\\t$remote_addr\\t$server_name\\t$request_method\\t$"
                                   "request_uri\\t$status\\t$http_user_agent";
  c += "  log_format kelbo escape=default '" + format + "';\n";
  c += "  access_log syslog:server=unix:" + s.socket + ",tag=kelbo,nohostname kelbo;\n";
  c += "  server {\n    listen " + listen + ";\n    server_name " + s.server_name + ";\n";
  c += "    default_type text/plain;\n    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  return c;
}

// Runs argv in a network namespace of its own whose loopback device is up
// and holds the extra addresses.
inline std::vector<std::string> InNetns(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& addrs = {}) {
  std::string script = "ip link set lo up";
  for (const std::string& a : addrs) script += " && ip addr add " + a + "/32 dev lo";
  script += " && exec";
  for (const std::string& a : argv) {
    script += ' ';  // two appends: see testbin::Kelbo
    script += testbin::ShellQuote(a);
  }
  return {"unshare", "-n", "sh", "-c", script};
}

inline Result<std::unique_ptr<WebServer>> StartNginx(const std::string& dir, const NginxSetup& s) {
  auto w = std::make_unique<WebServer>();
  w->ep.host = s.netns_addrs.empty() ? "127.0.0.1" : s.netns_addrs[0];
  w->ep.port = kPort;
  w->error_log = dir + "/nginx-error.log";
  const std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << NginxConfig(dir, w->ep.host + ":" + std::to_string(w->ep.port), s);
  std::vector<std::string> argv = {kNginx, "-p", dir + "/", "-c", conf, "-e", w->error_log};
  if (!s.run_as.empty()) {
    const passwd* pw = getpwnam(s.run_as.c_str());
    if (pw == nullptr) return Errorf("nema korisnika {}", s.run_as);
    // Its own error log, which it opens itself.
    std::ofstream(w->error_log).flush();
    if (chown(w->error_log.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Errorf("chown {}", w->error_log);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                               "--regid=" + std::to_string(pw->pw_gid), "--clear-groups"});
  }
  w->proc = Spawn(InNetns(argv, s.netns_addrs), w->error_log);
  if (w->proc.pid() <= 0) return Error("nginx se nije pokrenuo");
  w->ep.netns_pid = w->proc.pid();
  if (Result<void> r = WaitListening(*w, "nginx"); !r) return r.error();
  return w;
}

// Debian's php-fpm (php8.2-fpm), or "" when none is installed.
inline std::string PhpFpmProgram() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/sbin", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("php-fpm") && access(e.path().c_str(), X_OK) == 0) return e.path().string();
  }
  return "";
}

struct PhpFpmSetup {
  // The pool's user and group, who owns the socket; empty: the pool runs
  // as root (-R), the socket this process's.
  std::string user = kWorkerUser;
  int children = 2;
};

// php-fpm on a configuration of its own in the test's directory: no
// php.ini and nothing of /etc/php, in the foreground, its pid file, error
// log and listening unix socket in the directory. With no error_log of
// PHP's, a script's error_log() goes to the web server as FastCGI stderr.
struct PhpFpm {
  Child proc;
  std::string socket, error_log;
  std::string Logs() const { return testbin::Slurp(error_log); }
};

inline Result<std::unique_ptr<PhpFpm>> StartPhpFpm(const std::string& dir, const PhpFpmSetup& s = {}) {
  const std::string program = PhpFpmProgram();
  if (program.empty()) return Error("php-fpm nije instaliran (/usr/sbin/php-fpm*)");
  auto f = std::make_unique<PhpFpm>();
  f->socket = dir + "/php-fpm.sock";
  f->error_log = dir + "/php-fpm.log";
  const std::string conf = dir + "/php-fpm.conf";
  {
    std::ofstream c(conf);
    c << "[global]\npid = " << dir << "/php-fpm.pid\nerror_log = " << f->error_log << "\n"
      << "daemonize = no\n\n[site]\n";
    if (!s.user.empty()) {
      c << "user = " << s.user << "\ngroup = " << s.user << "\nlisten.owner = " << s.user
        << "\nlisten.group = " << s.user << "\n";
    }
    c << "listen = " << f->socket << "\nlisten.mode = 0660\n"
      << "pm = static\npm.max_children = " << s.children << "\n";
  }
  std::vector<std::string> argv = {program, "-n", "-F", "-y", conf};
  if (s.user.empty()) argv.push_back("-R");
  // -n leaves out php.ini; an empty scan directory leaves out conf.d too.
  f->proc = Spawn(argv, dir + "/php-fpm.out", {"PHP_INI_SCAN_DIR="});
  if (f->proc.pid() <= 0) return Error("php-fpm se nije pokrenuo");
  const bool up = WaitFor([&] {
    struct stat st {};
    return ::stat(f->socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  });
  if (!up) {
    return Errorf("php-fpm ne sluša na {}:\n{}{}", f->socket, testbin::Slurp(dir + "/php-fpm.out"), f->Logs());
  }
  return f;
}

// The nginx location that passes *.php under `root` to php-fpm's socket,
// with the parameters PHP needs (Debian's fastcgi_params, written here so
// that nothing of /etc/nginx is read).
inline std::string NginxPhpLocation(const std::string& socket) {
  std::string c = "    location ~ \\.php$ {\n      fastcgi_pass unix:" + socket + ";\n";
  for (const char* p : {"SCRIPT_FILENAME $document_root$fastcgi_script_name", "SCRIPT_NAME $fastcgi_script_name",
                        "REQUEST_METHOD $request_method", "QUERY_STRING $query_string",
                        "CONTENT_TYPE $content_type", "CONTENT_LENGTH $content_length",
                        "REQUEST_URI $request_uri", "DOCUMENT_ROOT $document_root", "SERVER_PROTOCOL $server_protocol",
                        "REMOTE_ADDR $remote_addr", "SERVER_NAME $server_name", "HTTP_HOST $host"}) {
    c += std::string("      fastcgi_param ") + p + ";\n";
  }
  return c + "    }\n";
}

#ifdef KELBO_BINARY
struct ApacheSetup {
  std::string kelbo_conf;  // the daemon's configuration, where `kelbo logpipe` finds http_socket
  std::string server_name = "shop.test";
};

// A minimal Apache whose global log pipes the nine-field record of every
// request, without a shell, into `kelbo logpipe`; mod_remoteip trusts
// X-Forwarded-For from 127.0.0.1 only.
inline std::string ApacheConfig(const std::string& dir, int port, const ApacheSetup& s) {
  const std::string m = kApacheModules;
  std::string c;
  c += "ServerRoot " + dir + "\nDefaultRuntimeDir " + dir + "/apache-run\nPidFile " + dir + "/apache.pid\n";
  c += "Mutex file:" + dir + "/apache-run default\n";
  c += "LoadModule mpm_event_module " + m + "/mod_mpm_event.so\n";
  c += "LoadModule authz_core_module " + m + "/mod_authz_core.so\n";
  c += "LoadModule remoteip_module " + m + "/mod_remoteip.so\n";
  c += std::string("User ") + kWorkerUser + "\nGroup " + kWorkerUser + "\n";
  c += "ServerName " + s.server_name + "\nListen 127.0.0.1:" + std::to_string(port) + "\n";
  c += "ErrorLog " + dir + "/apache-error.log\nLogLevel notice\n";
  c += "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n";
  c += "MinSpareThreads 1\nMaxSpareThreads 8\nMaxKeepAliveRequests 0\n";
  c += "DocumentRoot " + dir + "/htdocs\n<Directory />\n  Require all granted\n</Directory>\n";
  c += "RemoteIPHeader X-Forwarded-For\nRemoteIPInternalProxy 127.0.0.1\n";
  c += "<IfModule log_config_module>\n";
  c += "    LogFormat \"%{sec}t\\t%{c}a\\t%a\\t%v\\t%m\\t%U\\t%>s\\t%{User-Agent}i\\t%q\" kelbo\n";
  c += std::string("    GlobalLog \"||") + KELBO_BINARY + " -c " + s.kelbo_conf + " logpipe\" kelbo\n";
  c += "</IfModule>\n";
  return c;
}

inline Result<std::unique_ptr<WebServer>> StartApache(const std::string& dir, const ApacheSetup& s) {
  auto w = std::make_unique<WebServer>();
  w->ep.port = kPort;
  w->error_log = dir + "/apache-error.log";
  mkdir((dir + "/apache-run").c_str(), 0755);
  mkdir((dir + "/htdocs").c_str(), 0755);
  std::ofstream(dir + "/htdocs/index.html") << "ok\n";
  const std::string conf = dir + "/apache.conf";
  std::ofstream(conf) << ApacheConfig(dir, w->ep.port, s);
  w->proc = Spawn(InNetns({kApache, "-d", dir, "-f", conf, "-DFOREGROUND"}), dir + "/apache.out");
  if (w->proc.pid() <= 0) return Error("apache2 se nije pokrenuo");
  w->ep.netns_pid = w->proc.pid();
  if (Result<void> r = WaitListening(*w, "apache2"); !r) {
    return Error(r.error().message() + testbin::Slurp(dir + "/apache.out"));
  }
  return w;
}
#endif  // KELBO_BINARY

}  // namespace kelbo::testweb
