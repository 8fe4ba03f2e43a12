// Tests only: the real systemd-journald of the host's package, run on its
// own inside the private mount and PID namespaces of a rerun test
// (rerun.h): a tmpfs on /run and on /var/log, a journald.conf that keeps
// the journal in memory and forwards to syslog bound over the system's,
// and a few lines standing in for rsyslog, which write what journald
// forwards into /var/log/secure as rsyslog's traditional format has it
// ("Mmm dd HH:MM:SS host TAG: MESSAGE").
//
// Only inside such a namespace: the mounts would hide the host's /run.
// One per test; the syslog stand-in runs on a thread of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::testkit {

inline constexpr const char* kJournald = "/lib/systemd/systemd-journald";
inline constexpr const char* kDevLog = "/run/systemd/journal/dev-log";
inline constexpr const char* kSecure = "/var/log/secure";

// tmpfs on /run and /var/log: a host with no journald, whose syslog files
// the test writes.
inline bool PrivateRunAndLog() {
  for (const char* dir : {"/run", "/var/log"}) {
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "mount tmpfs " << dir << ": " << std::strerror(errno);
      return false;
    }
  }
  return true;
}

class Journald {
 public:
  // After PrivateRunAndLog. dir holds the configuration; Start does the rest.
  explicit Journald(std::string dir) : dir_(std::move(dir)) {}
  ~Journald() {
    syslog_.request_stop();
    if (syslog_.joinable()) syslog_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Journald(const Journald&) = delete;
  Journald& operator=(const Journald&) = delete;

  // Starts the syslog stand-in and journald; true once journald takes
  // messages on /run/systemd/journal/dev-log.
  bool Start() {
    if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
      ADD_FAILURE() << "mkdir /run/systemd/journal: " << std::strerror(errno);
      return false;
    }
    const std::string conf = dir_ + "/journald.conf";
    std::ofstream(conf) << "[Journal]\nStorage=volatile\nForwardToSyslog=yes\nRateLimitBurst=0\n";
    if (::mount(conf.c_str(), "/etc/systemd/journald.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind journald.conf: " << std::strerror(errno);
      return false;
    }
    // Bound before journald starts: it forwards only to a socket there.
    sys::Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Result<sys::UnixAddr> addr = sys::MakeUnixAddr("/run/systemd/journal/syslog");
    if (!addr || ::bind(sock.get(), addr->get(), addr->len) != 0) {
      ADD_FAILURE() << "bind syslog socket: " << std::strerror(errno);
      return false;
    }
    timeval tv{0, 50000};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    syslog_ = std::jthread([fd = std::move(sock), h = std::string(host)](std::stop_token st) {
      char buf[65536];
      while (!st.stop_requested()) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string m(buf, static_cast<size_t>(n));
        // "<PRI>Mmm dd HH:MM:SS TAG: MESSAGE" as the sender wrote it.
        if (m.starts_with("<")) m.erase(0, m.find('>') + 1);
        if (m.size() < 16) continue;
        std::ofstream(kSecure, std::ios::app) << m.substr(0, 15) << " " << h << m.substr(15) << "\n";
      }
    });
    char* argv[] = {const_cast<char*>(kJournald), nullptr};
    if (::posix_spawn(&pid_, kJournald, nullptr, nullptr, argv, environ) != 0) {
      ADD_FAILURE() << "spawn " << kJournald;
      return false;
    }
    return WaitFor([] {
      struct stat st;
      return ::stat(kDevLog, &st) == 0 && ::stat("/run/log/journal", &st) == 0;
    });
  }

  // `logger` as uid (with no groups; root when 0) of `count` lines tagged
  // tag at authpriv.notice, through journald's syslog socket.
  static bool Log(uid_t uid, const std::string& tag, const std::string& line, int count) {
    std::string cmd;
    if (uid != 0) {
      cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups ";
    }
    cmd += std::string("logger --socket ") + kDevLog + " -t '" + tag + "' -p authpriv.notice '" + line + "'";
    for (int i = 0; i < count; ++i) {
      if (std::system(cmd.c_str()) != 0) return false;
    }
    return true;
  }

  // The lines the syslog stand-in wrote.
  static size_t SecureLines() {
    std::ifstream in(kSecure);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::jthread syslog_;
};

// Whether a test can run journald here: root, unshare, the binary, logger
// and setpriv.
inline bool CanRunJournald() {
  return ::geteuid() == 0 && ::access(kJournald, X_OK) == 0 &&
         std::system("command -v unshare >/dev/null && command -v logger >/dev/null && command -v setpriv >/dev/null") == 0;
}

}  // namespace kelbo::testkit
