// Helpers for tests: a private temporary directory, waiting for a condition
// the test can observe instead of sleeping, a logger whose lines the test
// reads and waits on, and which system calls threads are blocked in.
//
// Tests never pick TCP ports on the machine's own network: a port that was
// free a moment ago can be taken by a parallel test before the server binds
// it. A server that needs a port runs in a private network namespace of its
// own (see webservers.h), where every port is free and nothing else listens.
//
// TempDir and CapturedLog belong to one test; CapturedLog's logger may be
// used from any number of threads while the test reads it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logx/log.h"
#include "timex/time.h"

namespace kelbo::testkit {

// Long enough for a sanitizer build on a loaded machine; only a failure
// waits this long.
inline constexpr std::chrono::milliseconds kWaitTimeout = std::chrono::seconds(15);

// Calls cond until it holds or the time-out has passed, with a back-off
// growing from 1 ms to 20 ms between calls; cond's last answer. cond runs
// on the calling thread.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kWaitTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Runs body in a forked child and gives its exit status (100 when it did
// not exit normally): for cases that take over descriptors or change the
// environment of the process. The child must touch no gtest state.
inline int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A fresh directory of the test's own under testing::TempDir() (mode 0700
// from mkdtemp unless widened with Chmod), removed with everything in it
// when the object ends.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "kelbo") : path_(::testing::TempDir()) {
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += std::string(stem) + "-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << path_ << ": " << std::strerror(errno);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // For processes of another user (web servers' workers) that must reach
  // files inside.
  void Chmod(mode_t mode) const {
    if (::chmod(path_.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path_;
  }

 private:
  std::string path_;
};

// An entry PID of a process table of the test's own, as the kernel's
// would show a process running root+program: its `exe` link to that path,
// where a file of root's (the test's user), mode 0755, is made when none is
// there, its directories below root 0755.
inline void FakeProcess(const std::string& proc, int pid, const std::string& root, const std::string& program) {
  const std::string entry = proc + "/" + std::to_string(pid);
  std::filesystem::create_directories(entry);
  const std::string file = root + program;
  if (!std::filesystem::exists(file)) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    for (size_t at = program.find('/', 1); at != std::string::npos; at = program.find('/', at + 1)) {
      ::chmod((root + program.substr(0, at)).c_str(), 0755);
    }
    std::ofstream(file) << "#!/bin/true\n";
    ::chmod(file.c_str(), 0755);
  }
  std::filesystem::remove(entry + "/exe");
  std::filesystem::create_symlink(file, entry + "/exe");
}

// The program that a fake process known by name runs: LiteSpeed's names
// in /usr/local/lsws/bin, any other in /usr/sbin.
inline std::string ProgramOf(const std::string& name) {
  for (const char* ls : {"litespeed", "lshttpd", "openlitespeed"}) {
    if (name.starts_with(ls)) return "/usr/local/lsws/bin/" + name;
  }
  return "/usr/sbin/" + name;
}

// A logx::Logger whose lines are kept for the test. Lines carry no time
// (a zero clock), so tests compare them whole; the minimum level is Debug
// unless given.
class CapturedLog {
 public:
  explicit CapturedLog(logx::Level min = logx::Level::kDebug)
      : log_([this](std::string_view line) { Add(line); }, min, [] { return timex::Time(); }) {}
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  logx::Logger& logger() { return log_; }

  // Everything written so far.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l;
    return out;
  }
  // The lines written so far, each with its "\n".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines hold `text`.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  // Waits until `n` lines hold `text`; false after the time-out.
  bool WaitForLines(std::string_view text, size_t n, std::chrono::milliseconds timeout = kWaitTimeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.find(text) != l.npos;
             })) >= n;
    });
  }
  // Waits until a line holds `text`; false after the time-out.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout = kWaitTimeout) const {
    return WaitForLines(text, 1, timeout);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Notifies under the lock: a waiter that sees the line may destroy the
  // log at once.
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  logx::Logger log_;  // last: its sink uses the members above
};

// A thread of this process as /proc/self/task/<tid> shows it.
struct ThreadState {
  std::string tid;
  // The system call it is blocked in (numbers from <sys/syscall.h>); -1
  // while it runs.
  long syscall = -1;
  // How often it has blocked so far (voluntary context switches): a thread
  // whose count grew has woken and blocked again.
  uint64_t waits = 0;
};

// The threads of this process other than the caller. For tests that must
// know the threads under test are waiting (for a prompt stop, or before
// the test changes what they wait for).
inline std::vector<ThreadState> OtherThreads() {
  std::vector<ThreadState> out;
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    ThreadState t{.tid = e->d_name};
    if (t.tid == "." || t.tid == ".." || t.tid == self) continue;
    const std::string task = "/proc/self/task/" + t.tid;
    std::ifstream sys(task + "/syscall");
    std::string first;
    if (!(sys >> first)) continue;  // ended meanwhile
    char* end = nullptr;
    const long nr = std::strtol(first.c_str(), &end, 10);
    if (end != first.c_str()) t.syscall = nr;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) t.waits = std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    out.push_back(std::move(t));
  }
  closedir(dir);
  return out;
}

// Waits until a thread that was blocked in `before` (a snapshot of
// OtherThreads) has woken and blocked again: its count of waits grew and
// it is in a system call now. False after the time-out.
inline bool WaitForRewait(const std::vector<ThreadState>& before, std::chrono::milliseconds timeout = kWaitTimeout) {
  return WaitFor(
      [&] {
        for (const ThreadState& now : OtherThreads()) {
          for (const ThreadState& then : before) {
            if (now.tid == then.tid && then.syscall >= 0 && now.syscall >= 0 && now.waits > then.waits) return true;
          }
        }
        return false;
      },
      timeout);
}

// How many threads other than the caller are blocked in one of the calls.
inline int ThreadsIn(std::initializer_list<long> syscalls) {
  int n = 0;
  for (const ThreadState& t : OtherThreads()) {
    n += std::find(syscalls.begin(), syscalls.end(), t.syscall) != syscalls.end();
  }
  return n;
}

}  // namespace kelbo::testkit
