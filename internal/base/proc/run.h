// Running external programs: argv without a shell, optional standard input,
// standard output and error captured apart, a time limit that kills.
//
// Every program kelbo starts (nft, systemctl, web-server tests and reloads)
// goes through Run. The child starts with an empty signal mask and default
// signal dispositions (the daemon blocks and ignores some signals in all its
// threads; a child must not inherit that), in a process group of its own (so
// the time limit kills everything it started), with no descriptor but 0, 1
// and 2, and with SIGKILL as its parent-death signal (a child of a killed
// daemon dies with it). Run may be called from any number of threads at
// once; the death signal follows the calling thread, which waits in Run
// for the child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace kelbo::proc {

struct Options {
  // Written to the child's standard input; when empty the child reads
  // /dev/null.
  std::string input;
  // After this the child's process group is killed; zero or less: no limit.
  std::chrono::nanoseconds timeout{0};
  // When a stop is requested (also before the start) the child's process
  // group is killed at once, as at the time limit.
  std::stop_token stop;
  // Standard error goes into the same pipe as standard output, so `out`
  // holds both in the order the program wrote them and `err` stays empty.
  bool combined = false;
  // When set, standard output (with `combined`, standard error too) is
  // handed to it on the calling thread as the program writes it, in pieces
  // as they come from the pipe, and Outcome::out stays empty: for output
  // that must be seen while a long program runs.
  std::function<void(std::string_view)> on_output;
};

// How a run ended.
struct Outcome {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;      // exit status, or -1 when ended by a signal
  int signal = 0;          // the signal that ended it, else 0
  bool timed_out = false;  // killed at the time limit
  bool stopped = false;    // killed by Options::stop or RunStop::Stop
  // The program exited but something it started still held its output
  // past kPipeGrace: the pipes were closed on it (it was left running).
  bool left_behind = false;

  bool ok() const { return exit_code == 0 && !timed_out && !stopped; }
  // The run's own failure for !ok(): "izlazni status 2", "prekinut signalom
  // 15", "prekoračeno vreme (30s), proces je ubijen", "prekinuto gašenjem,
  // proces je ubijen".
  Error Failure(std::chrono::nanoseconds timeout) const;
  // Failure followed by ": " and Detail; Failure alone when there is no
  // detail, so that no text ends in a dangling colon.
  Error FailureWithDetail(std::chrono::nanoseconds timeout) const;
  // Standard error followed directly by standard output, white space trimmed
  // at both ends; longer than 2000 bytes it is cut to the first 2000 (backing
  // off to the start of a UTF-8 sequence) and "..." is added.
  std::string Detail() const;
};

// Cuts short the runs of one phase of the process: the daemon's start-up,
// which a stop must end even while nft hangs. From Begin to End, Stop kills
// the process group of every Run under way (each returns with `stopped`)
// and makes every later Run fail without starting its program. After End,
// Stop does nothing and runs go on as usual, also after an earlier Stop.
// The newest RunStop is the one in force. Any thread may call Stop and End
// (the daemon's signal reader calls Stop); the destructor ends it.
class RunStop {
 public:
  struct State;

  // Fails with "eventfd: <system text>".
  static Result<std::unique_ptr<RunStop>> Begin();
  ~RunStop();

  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  void Stop();
  void End();

 private:
  explicit RunStop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// How long the output pipes stay open after the program has exited: what
// it wrote last is read, but a child it left in the background holding
// them does not make a finished run look hung.
inline constexpr std::chrono::milliseconds kPipeGrace{2000};

// Starts argv[0] (searched in PATH when it holds no "/") and waits for it:
// the run ends with the program's exit (its output read for up to
// kPipeGrace more), not with the last holder of its pipes.
// Fails only when the program cannot be started ("pokretanje /usr/sbin/nft:
// No such file or directory", kind errs::kNotExist for a missing program;
// "pokretanje /usr/sbin/nft: prekinuto gašenjem" after RunStop::Stop) or a
// system call of the parent fails; a child that fails is an Outcome.
Result<Outcome> Run(const std::vector<std::string>& argv, const Options& opt = {});

// Run for callers that only want the output of a successful run: standard
// output, or the error "<label>: <failure>: <detail>" ("<label>: <failure>"
// without detail) when the program cannot start, exits with a non-zero
// status, is killed or runs past the limit. A program that cannot start
// keeps the kind of Run's error.
Result<std::string> Output(std::string_view label, const std::vector<std::string>& argv,
                           const Options& opt = {});

}  // namespace kelbo::proc
