// Test helpers: runs the real kelbo binary (in targets that define
// KELBO_BINARY) and collects what it printed; a stand-in for systemd's
// notification socket; datagrams and unique file names; an owner that ends
// a started process when the test leaves its scope, by an assertion too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "errs/error.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "testkit/programs.h"
#include "testkit/testkit.h"

namespace kelbo::testbin {

struct Outcome {
  int status;
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string ShellQuote(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A datagram socket standing in for systemd's notification socket.
class Notify {
 public:
  explicit Notify(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    Result<sys::UnixAddr> a = sys::MakeUnixAddr(path_);
    unlink(path_.c_str());
    if (!a || bind(fd_.get(), a->get(), a->len) != 0) ADD_FAILURE() << "bind " << path_;
    // A daemon of the sanitizer build starting beside other load may take
    // longer than testkit's usual wait before its first notification.
    timeval tv{60, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Notify() { unlink(path_.c_str()); }
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  const std::string& path() const { return path_; }
  // The next notification, or "" after 60 s.
  std::string Next() {
    char buf[256];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  sys::Fd fd_;
};

// One datagram to a unix socket path.
inline void SendDatagram(const std::string& path, std::string_view msg) {
  sys::Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(sendto(fd.get(), msg.data(), msg.size(), 0, a->get(), a->len), static_cast<ssize_t>(msg.size()))
      << path;
}

// A fresh file name of its own: tests run in parallel processes.
inline std::string UniqueFile(const std::string& stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  sys::Fd fd(mkstemp(path.data()));
  EXPECT_TRUE(fd.valid()) << path;
  return path;
}

#ifdef KELBO_BINARY
// Runs the binary with the arguments, standard input from `input` (a file).
inline Outcome Kelbo(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  std::string cmd = KELBO_BINARY;
  for (const std::string& a : args) {
    // Two appends: g++ 12 at -O3 warns falsely (-Wrestrict, an overlap in
    // the insert behind `"literal" + temporary`) and tests build with
    // -Werror.
    cmd += ' ';
    cmd += ShellQuote(a);
  }
  const std::string out = UniqueFile("kelbo-out"), err = UniqueFile("kelbo-err");
  int rc = std::system((cmd + " >" + out + " 2>" + err + " <" + ShellQuote(input)).c_str());
  Outcome o{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return o;
}

// How SpawnDaemon starts `kelbo -c CONF daemon` (or another long-running
// command word, such as "master").
struct DaemonRun {
  std::string conf;
  std::string log;                  // standard error goes here
  std::string notify;               // NOTIFY_SOCKET; empty: none, also not inherited
  bool append_log = false;          // else the log is truncated first
  std::vector<std::string> prefix;  // words before the binary (a launcher, looked up on PATH)
  std::vector<std::string> after;   // words after "daemon" (--debug)
  std::string command = "daemon";
};

// Starts the daemon in the background with standard input from /dev/null,
// in a process group of its own (its pid), so that StopDaemon's kill
// reaches whatever it started too (a launcher of DaemonRun::prefix). Hold
// the pid in a Process: a line after an assertion never runs.
inline pid_t SpawnDaemon(const DaemonRun& run) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env.emplace_back(*e);
  }
  if (!run.notify.empty()) env.push_back("NOTIFY_SOCKET=" + run.notify);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.prefix;
  for (std::string a : {std::string(KELBO_BINARY), std::string("-c"), run.conf, run.command}) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), run.after.begin(), run.after.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, run.log.c_str(), O_WRONLY | O_CREAT | (run.append_log ? O_APPEND : O_TRUNC),
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0) << argv[0];
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}
#endif  // KELBO_BINARY

// SIGTERM to a child of this process, then its exit status (-1 after a
// signal); one that has not ended within `wait` is killed and -2 returned,
// as for no child (pid <= 0).
// A child that leads a process group of its own (SpawnDaemon's) is killed
// with its group, and what of the group outlives it is killed as well:
// the group is signalled while the ended child is not yet reaped, so its
// id cannot have passed to another process.
inline int StopDaemon(pid_t pid, std::chrono::seconds wait = std::chrono::seconds(15)) {
  // kill() reads 0 and -1 as "the test's group" and "every process": a
  // spawn that failed must signal nothing.
  if (pid <= 0) return -2;
  kill(pid, SIGTERM);
  const bool ended = testkit::WaitFor(
      [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      wait);
  if (getpgid(pid) == pid) kill(-pid, SIGKILL);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a started child of this process (SpawnDaemon's, posix_spawn's):
// when the owner ends, StopDaemon ends the child unless Stop or Release
// came first. Declare it after what the child uses (its directory), so
// that the child ends first.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      Stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~Process() { Stop(); }

  pid_t pid() const { return pid_; }
  // StopDaemon's answer; 0 when there was nothing to stop.
  int Stop(std::chrono::seconds wait = std::chrono::seconds(15)) {
    if (pid_ <= 0) return 0;
    return StopDaemon(std::exchange(pid_, -1), wait);
  }
  // The child is no longer this owner's (the caller reaps it); its pid.
  pid_t Release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelbo::testbin
