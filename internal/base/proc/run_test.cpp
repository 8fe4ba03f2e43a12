#include "proc/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::proc {
namespace {

using namespace std::chrono_literals;

Outcome MustRun(const std::vector<std::string>& argv, const Options& opt = {}) {
  auto res = proc::Run(argv, opt);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return res ? *res : Outcome{};
}

TEST(Run, ExitStatusSignalAndFailureText) {
  struct Row {
    std::string script;
    int exit_code;
    int signal;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "izlazni status 3"},
      {"exit 255", 255, 0, "izlazni status 255"},
      {"kill -TERM $$", -1, SIGTERM, "prekinut signalom 15"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    Outcome o = MustRun({"sh", "-c", r.script});
    EXPECT_EQ(o.exit_code, r.exit_code);
    EXPECT_EQ(o.signal, r.signal);
    EXPECT_EQ(o.ok(), r.failure.empty());
    if (!o.ok()) {
      EXPECT_EQ(o.Failure(0s).message(), r.failure);
    }
  }
}

TEST(Run, OutputAndErrorStaySeparate) {
  Outcome o = MustRun({"sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2"});
  EXPECT_EQ(o.out, "out1\nout2\n");
  EXPECT_EQ(o.err, "err1\nerr2\n");
  EXPECT_TRUE(o.ok());
}

TEST(Run, CombinedKeepsTheOrderOfBothStreams) {
  Outcome o = MustRun({"sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 4"}, {.combined = true});
  EXPECT_EQ(o.out, "out1\nerr1\nout2\nerr2\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exit_code, 4);
}

// The program goes on only once its first line has been handed over, so a
// run that kept the output to the end would run into its time limit.
TEST(Run, OnOutputGetsTheOutputWhileTheProgramRuns) {
  testkit::TempDir dir;
  const std::string go = dir.path() + "/go";
  std::string got;
  Options opt{.timeout = 10s, .combined = true};
  opt.on_output = [&](std::string_view piece) {
    got.append(piece);
    if (got.find("first\n") != std::string::npos) std::ofstream{go};
  };
  Outcome o = MustRun({"sh", "-c", "echo first; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf second; echo third >&2",
                       "sh", go},
                      opt);
  EXPECT_TRUE(o.ok()) << o.Failure(10s).message();
  EXPECT_EQ(got, "first\nsecondthird\n");
  EXPECT_EQ(o.out, "") << "what was handed over is not kept as well";
}

TEST(Run, ArgumentsAreNotShellWords) {
  Outcome o = MustRun({"printf", "%s|", "a b", "$HOME", "*", ""});
  EXPECT_EQ(o.out, "a b|$HOME|*||");
}

TEST(Run, LargeInputRoundTrip) {
  // Several MB both ways at once: the runner must write and read together
  // or the pipes fill up and both sides wait for ever.
  std::string input(6 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : input) c = static_cast<char>(rng());
  Outcome o = MustRun({"cat"}, {.input = input, .timeout = 30s});
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
}

TEST(Run, NoInputReadsDevNull) {
  Outcome o = MustRun({"cat"}, {.timeout = 5s});
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "");
}

TEST(Run, ChildThatStopsReadingInputIsNoError) {
  // head exits after one line; the rest of the input meets a closed pipe,
  // which must neither kill this process (SIGPIPE) nor fail the run.
  std::string input = "first\n" + std::string(4 << 20, 'x');
  Outcome o = MustRun({"head", "-n", "1"}, {.input = input, .timeout = 10s});
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.out, "first\n");
}

TEST(Run, TimeoutKillsTheWholeGroupQuickly) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open: only a kill of the
  // process group ends the run.
  Outcome o = MustRun({"sh", "-c", "sleep 100 & echo $!; sleep 100"}, {.timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(o.Failure(300ms).message(), "prekoračeno vreme (300ms), proces je ubijen");
  // The background sleep is gone as well (or only a zombie awaiting reaping).
  ASSERT_FALSE(o.out.empty());
  std::string pid = o.out.substr(0, o.out.find('\n'));
  std::string line;
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
  };
  EXPECT_TRUE(testkit::WaitFor(gone)) << line;
}

// The program's exit ends the run, also when a child it left in the
// background holds its output (an install script that starts a service
// so): what it wrote comes back, the status is its own, the pipes are
// closed after the grace and the child is told of, left running.
TEST(Run, ExitEndsTheRunWhateverHoldsThePipes) {
  struct Row {
    const char* name;
    std::string script;
    bool combined;
  };
  const Row rows[] = {
      {"output held", "sleep 60 & echo $!; echo gotovo", false},
      {"error held", "sleep 60 >/dev/null & echo $!; echo gotovo >&2; exit 3", false},
      {"combined", "sleep 60 & echo $!; echo gotovo", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    Outcome o = MustRun({"sh", "-c", row.script}, {.timeout = 30s, .combined = row.combined});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(o.timed_out);
    EXPECT_TRUE(o.left_behind);
    EXPECT_LT(took, kPipeGrace + 3s);
    EXPECT_GE(took, kPipeGrace - 100ms);
    const std::string all = o.out + o.err;
    EXPECT_NE(all.find("gotovo"), std::string::npos) << all;
    EXPECT_EQ(o.exit_code, std::string(row.name) == "error held" ? 3 : 0);
    const pid_t child = std::atoi(o.out.c_str());
    ASSERT_GT(child, 0) << o.out;
    EXPECT_EQ(kill(child, 0), 0) << "left running";
    kill(child, SIGKILL);
  }
  // A program whose children end with it is no such case, and takes no grace.
  const auto start = std::chrono::steady_clock::now();
  Outcome o = MustRun({"sh", "-c", "echo a; (sleep 0.1; echo b) & wait"});
  EXPECT_EQ(o.out, "a\nb\n");
  EXPECT_FALSE(o.left_behind);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPipeGrace);
}

// A stop requested while the child runs kills its group at once; one
// requested before the start kills the child before it gets anywhere.
TEST(Run, StopKillsTheGroup) {
  testkit::TempDir dir("kelbo-proc-stop");
  const std::string started = dir.Path("started");
  std::stop_source stop;
  std::jthread later([&] {
    if (testkit::WaitFor([&] { return std::filesystem::exists(started); })) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = MustRun({"sh", "-c", "sleep 100 & touch " + started + "; sleep 100"},
                      {.timeout = 60s, .stop = stop.get_token()});
  EXPECT_TRUE(o.stopped);
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(o.Failure(60s).message(), "prekinuto gašenjem, proces je ubijen");

  start = std::chrono::steady_clock::now();
  Outcome early = MustRun({"sh", "-c", "sleep 5"}, {.stop = stop.get_token()});
  EXPECT_TRUE(early.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Run, ChildGetsCleanSignalState) {
  // The daemon blocks these in every thread and ignores SIGPIPE.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  struct sigaction ign {}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);

  Outcome o = MustRun({"grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"});

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // No signal blocked, none of the standard signals ignored. (glibc's
  // posix_spawn leaves its two internal real-time signals, 32 and 33,
  // ignored in the child; programs that use them install their handlers.)
  ASSERT_EQ(o.out.size(), 50u) << o.out;
  EXPECT_EQ(o.out.substr(0, 25), "SigBlk:\t0000000000000000\n") << o.out;
  EXPECT_EQ(o.out.substr(25, 8), "SigIgn:\t") << o.out;
  unsigned long long ignored = std::stoull(o.out.substr(33, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~(3ull << 31), 0u) << o.out;
}

TEST(Run, ChildInheritsNoOtherDescriptors) {
  // A descriptor opened without O_CLOEXEC by some other part of the process.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Outcome o = MustRun({"ls", "/proc/self/fd"});
  ::close(leaked);
  // 0, 1, 2 and the directory that ls itself has open.
  EXPECT_EQ(o.out, "0\n1\n2\n3\n");
}

TEST(Run, ChildHasItsOwnProcessGroup) {
  Outcome o = MustRun({"sh", "-c", "ps -o pgid= -p $$; echo $$"});
  std::string pgid = o.out.substr(0, o.out.find('\n'));
  pgid.erase(0, pgid.find_first_not_of(' '));
  std::string pid = o.out.substr(o.out.find('\n') + 1);
  pid.pop_back();
  EXPECT_EQ(pgid, pid);
}

TEST(Run, MissingProgram) {
  for (std::string name : {"/nonexistent/kelbo-prog", "kelbo-no-such-program"}) {
    SCOPED_TRACE(name);
    auto res = proc::Run({name, "x"});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "pokretanje " + name + ": No such file or directory");
    EXPECT_TRUE(res.error().Is(errs::kNotExist));
  }
  EXPECT_FALSE(proc::Run({}).has_value());
}

// Detail follows the failure only when there is one: no text ends in ": ".
// A bare name is looked for along PATH as execvp does: a file there that
// may not be run is passed over for a later one, and is the error when no
// other is found.
TEST(Run, SearchesPathLikeExecvp) {
  const testkit::TempDir tmp("kelbo-proc");
  const std::string locked = tmp.path() + "/locked", open = tmp.path() + "/open";
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(open);
  for (const std::string& dir : {locked, open}) {
    std::ofstream(dir + "/kelbo-prog") << "#!/bin/sh\necho " << dir << "\n";
  }
  std::filesystem::permissions(open + "/kelbo-prog", std::filesystem::perms::owner_all);
  std::filesystem::permissions(locked + "/kelbo-prog", std::filesystem::perms::owner_read);
  const char* old = ::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    std::string path;
    std::string out;    // what the program printed
    std::string error;  // or the error of the run
  } cases[] = {
      {tmp.path() + "/none:" + locked + ":" + open, open + "\n", ""},
      {open + ":" + locked, open + "\n", ""},
      {locked + ":" + tmp.path() + "/none", "", "pokretanje kelbo-prog: Permission denied"},
      {tmp.path() + "/none", "", "pokretanje kelbo-prog: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    auto res = proc::Run({"kelbo-prog"});
    ::setenv("PATH", saved.c_str(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->out, c.out);
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
}

TEST(Output, ErrorTextsOfFailedRuns) {
  struct Row {
    std::vector<std::string> argv;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{"sh", "-c", "printf ' out\\n'; printf '\\n err:\\n' >&2; exit 1"}, 0s, "nft: izlazni status 1: err:\n out"},
      {{"sh", "-c", "exit 2"}, 0s, "nft: izlazni status 2"},
      {{"sh", "-c", "printf ' \\n\\t' >&2; exit 2"}, 0s, "nft: izlazni status 2"},
      {{"sh", "-c", "kill -KILL $$"}, 0s, "nft: prekinut signalom 9"},
      {{"sh", "-c", "exec sleep 30"}, 200ms, "nft: prekoračeno vreme (200ms), proces je ubijen"},
      // Long enough for a loaded machine's shell to print before the kill.
      {{"sh", "-c", "echo pola; exec sleep 30"}, 2s, "nft: prekoračeno vreme (2s), proces je ubijen: pola"},
      {{"/nonexistent/nft"}, 0s, "nft: pokretanje /nonexistent/nft: No such file or directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    auto res = Output("nft", r.argv, {.timeout = r.timeout});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), r.want);
  }
  auto missing = Output("nft", {"/nonexistent/nft"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(errs::kNotExist));
  auto ok = Output("nft", {"echo", "fine"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "fine\n");
}

TEST(Output, DetailIsCutAt2000Bytes) {
  auto res = Output("nft", {"sh", "-c", "printf '%03000d' 0 >&2; exit 1"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "nft: izlazni status 1: " + std::string(2000, '0') + "...");

  // Exactly 2000 bytes stay whole; a cut never splits a UTF-8 sequence.
  Outcome exact;
  exact.err = std::string(2000, 'a');
  EXPECT_EQ(exact.Detail(), exact.err);
  Outcome utf;
  utf.err = std::string(1999, 'a') + "š" + "tail";
  EXPECT_EQ(utf.Detail(), std::string(1999, 'a') + "...");
}

TEST(Run, ConcurrentCallers) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&got, i] {
      auto r = proc::Run({"sh", "-c", "read x; echo $x$x"}, {.input = std::to_string(i) + "\n", .timeout = 10s});
      if (r) got[i] = r->out;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], std::to_string(i) + std::to_string(i) + "\n");
}

}  // namespace
}  // namespace kelbo::proc

namespace kelbo::proc {
namespace {

// A child of a process killed while it runs goes with it: nothing a killed
// daemon started keeps changing the firewall.
TEST(Run, ChildDiesWithAKilledParent) {
  const testkit::TempDir tmp("kelbo-proc");
  const std::string pidfile = tmp.path() + "/pid";
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    (void)proc::Run({"/bin/sh", "-c", "echo $$ > " + pidfile + ".tmp && mv " + pidfile + ".tmp " + pidfile +
                                          " && exec sleep 1000"});
    _exit(0);
  }
  std::string text;
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(std::getline(in, text)) && !text.empty();
  }));
  const pid_t child = std::stoi(text);
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  // Gone, or a zombie waiting for whoever reaps orphans here.
  auto gone = [&] {
    if (kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  const bool ended = testkit::WaitFor(gone);
  if (!ended) kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "pid " << child;
}

}  // namespace
}  // namespace kelbo::proc

namespace kelbo::proc {
namespace {

// A stop while a child hangs: the child's group is killed at once, later
// runs do not start, and after End runs are as before. A stop after End
// changes nothing.
TEST(RunStop, StopKillsTheRunUnderWayAndRefusesLaterOnes) {
  const testkit::TempDir tmp("kelbo-proc");
  const std::string pidfile = tmp.path() + "/pid";
  Result<std::unique_ptr<RunStop>> stop = RunStop::Begin();
  ASSERT_TRUE(stop.has_value()) << stop.error().message();
  std::optional<Result<Outcome>> hung;
  std::thread runner([&] {
    hung = proc::Run({"/bin/sh", "-c", "sleep 1000 & echo $! > " + pidfile + ".tmp && mv " + pidfile + ".tmp " +
                                           pidfile + " && wait"},
                     {.timeout = 300s});
  });
  std::string text;
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(std::getline(in, text)) && !text.empty();
  }));
  const auto start = std::chrono::steady_clock::now();
  (*stop)->Stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(hung.has_value() && hung->has_value());
  const Outcome& o = **hung;
  EXPECT_TRUE(o.stopped);
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.Failure(300s).message(), "prekinuto gašenjem, proces je ubijen");
  // The background sleep went with its group (or is a zombie awaiting reaping).
  const pid_t sleeper = std::stoi(text);
  EXPECT_TRUE(testkit::WaitFor([&] {
    if (kill(sleeper, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  })) << "pid " << sleeper;

  const std::string marker = tmp.path() + "/ran";
  Result<Outcome> later = proc::Run({"/bin/sh", "-c", "touch " + marker});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "pokretanje /bin/sh: prekinuto gašenjem");
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program must not start";

  (*stop)->End();
  EXPECT_TRUE(MustRun({"/bin/sh", "-c", "touch " + marker}).ok());
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  (*stop)->Stop();
  EXPECT_TRUE(MustRun({"true"}).ok()) << "a stop after End does nothing";
}

}  // namespace
}  // namespace kelbo::proc
