// Runs the current test again in a child of the test binary inside private
// namespaces (root only): a network namespace and whatever else the caller
// asks unshare for, and always a PID namespace whose first process is the
// child. However the child ends (a failed assertion, a signal that skips
// every destructor) the kernel then ends every process it started, the
// daemon among them. unshare gets SIGKILL when this process's calling
// thread ends (its parent-death signal) and passes it to the child
// (--kill-child), so a test binary killed at its time-out leaves nothing
// either; past the deadline this process kills it the same way.
//
// For the test's own thread; the child finds `mark`=1 in its environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

extern char** environ;

namespace kelbo::testkit {

struct Rerun {
  int status = -1;         // the child's exit status; -1 when it did not exit
  bool timed_out = false;  // killed at the deadline
  std::string out;         // what it printed, both streams (and the kill)
};

// A bound for a whole end-to-end test under the sanitizer on a loaded
// two-core machine; only a test that hangs meets it.
inline constexpr std::chrono::seconds kRerunTimeout = std::chrono::minutes(10);

// `unshare <flags> --pid --kill-child --mount-proc <this binary>
// --gtest_filter=<current test>` with mark=1 added to the environment.
inline Rerun RerunInNamespaces(std::string_view mark, const std::vector<std::string>& flags,
                               std::chrono::seconds timeout = kRerunTimeout) {
  Rerun run;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  TempDir tmp("kelbo-rerun");
  const std::string log = tmp.Path("out.log");
  std::vector<std::string> args = {"unshare"};
  args.insert(args.end(), flags.begin(), flags.end());
  for (const char* a : {"--pid", "--kill-child", "--mount-proc"}) args.emplace_back(a);
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  std::vector<std::string> env = {std::string(mark) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Built before the fork: the child of a threaded process may only exec.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(null);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    run.timed_out = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream in(log);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (run.timed_out) run.out += "\n(killed after " + std::to_string(timeout.count()) + " s)\n";
  return run;
}

}  // namespace kelbo::testkit
