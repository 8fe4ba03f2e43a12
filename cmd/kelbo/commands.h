// The command table of the executable: every word the command line takes
// and every control word the daemon serves, each declared once with what
// the command line (its runner), the dispatcher (its handler, whether it
// changes state) and the client (its time-out and its printer) need.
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
#include "daemon/daemon.h"
#include "errs/error.h"
#include "timex/time.h"

namespace kelbo::cli {

// The text form of a reply's data, appended to *out; `now` is the moment
// remaining terms and past times are counted from. A reply that does not
// read as the expected record is an error, and nothing is appended then.
using Printer = Result<void> (*)(std::string* out, std::string_view data, const control::Request& req,
                                 timex::Time now);

struct Command {
  std::string_view word;
  // The command line's side: the process exit status, or an error that
  // ends it through Die. Null for words only the daemon serves.
  Result<int> (*run)(const Invocation& inv) = nullptr;
  // The daemon's side. Null for words the daemon does not serve.
  daemon::CommandFn handle = nullptr;
  // The control word is a prefix: it serves every word beginning with it.
  bool prefix = false;
  // Changes state: the dispatcher logs it when the WHM plug-in sent it.
  bool changes = false;
  // How long a client waits for the daemon's reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // How the client prints the reply; null when it prints nothing.
  Printer print = nullptr;
};

// Every row, in the order of the usage text.
std::span<const Command> Commands();

// The row of a command-line word (one with a runner), or null.
const Command* FindWord(std::string_view word);

// The row that serves a control word (an exact word first, then a prefix),
// or null.
const Command* FindControl(std::string_view word);

// How long a client waits for the reply to a control word: the row's
// time-out, 30 s for a word no row serves.
std::chrono::milliseconds ControlTimeout(std::string_view word);

// The daemon's side of the table.
std::vector<daemon::Route> Routes();

}  // namespace kelbo::cli
