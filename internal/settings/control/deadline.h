// How long a client waits for the daemon's answer to each control word, and
// where the daemon's sockets are: shared by the command line and by every
// offline command that asks the daemon, so that all of them wait alike.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.h"
#include "control/message.h"
#include "errs/error.h"

namespace kelbo::control {

// The time-out of the descriptor that serves the word (control/words.h);
// the default 30 s for a word none serves.
std::chrono::milliseconds Timeout(std::string_view word);

// CallTimeout with the word's Timeout.
Result<std::string> CallWord(const std::string& socket, const Request& request);

// One socket path from the configuration file, read leniently (built-in
// defaults, comment lines stripped, no validation): the file's member when
// the file reads and decodes and the member is not empty, else `fallback`.
// Never fails.
std::string SocketFromConfig(const std::string& config_path, std::string config::Config::*member,
                             const std::string& fallback);

// The lenient reading behind SocketFromConfig: the member as the file gives
// it (possibly empty), or why the file gives none: the read error ("open
// <path>: ..."), or the decoding error after the file's path.
Result<std::string> ConfiguredSocket(const std::string& config_path, std::string config::Config::*member);

}  // namespace kelbo::control
