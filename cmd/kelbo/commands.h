// The command table of the executable: every word the command line takes,
// with its runner and, for a client of the daemon, the control word it
// sends and the printer of the reply; then a row for each control word of
// control/words.h that no command sends. A control word itself (its
// request, time-out, flags, usage line) is declared by its descriptor
// there; its handler lives in the part that serves it.
//
// The table is a constant; any thread may read it.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "control/message.h"
#include "errs/error.h"
#include "timex/time.h"

namespace kelbo::cli {

// The text form of a reply's data, appended to *out; `now` is the moment
// remaining terms and past times are counted from. A reply that does not
// read as the expected record is an error, and nothing is appended then.
using Printer = Result<void> (*)(std::string* out, std::string_view data, const control::Request& req,
                                 timex::Time now);

// What a command does with --json.
enum class Json {
  kRefused,    // a usage error (exit status 2): the command has no JSON form
  kAnswers,    // its answer, and what it did, as JSON
  kOwnReader,  // the command's own option reader decides (daemon)
};

struct Command {
  std::string_view word;
  // The command line's side: the process exit status, or an error that
  // ends it through Die. Null for words only the daemon serves.
  Result<int> (*run)(const Invocation& inv) = nullptr;
  // How the client prints the reply; null when it prints nothing.
  Printer print = nullptr;
  // The control word the command sends to the daemon; for a row without a
  // runner, the daemon's word that the panel sends. Empty for commands
  // that do not ask the daemon.
  std::string_view asks;
  Json json = Json::kRefused;
};

// Every row: the commands in the order of the usage text, then the control
// words no command sends.
std::span<const Command> Commands();

// The row of a command-line word (one with a runner), or null.
const Command* FindWord(std::string_view word);


}  // namespace kelbo::cli
