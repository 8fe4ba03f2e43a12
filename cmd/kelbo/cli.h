// The command line's entry: global options, the command table, usage, and
// the helpers every command shares (Die).
//
// Runs on the main thread before anything else starts.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "errs/error.h"

namespace kelbo::cli {

// What one run works with.
struct Invocation {
  std::string config_path = "/etc/kelbo/kelbo.conf";
  bool json = false;
  std::string word;
  // Words after the command word without --json and -c/--config with their
  // path; `raw` holds all of them.
  std::vector<std::string> args;
  std::vector<std::string> raw;
};

// "greška: " and the error's text on standard error; exit status 2 for a
// usage error (errs::kUsage), else 1.
[[noreturn]] void Die(const Error& err);

// The daemon's own option reader over the raw words: one boolean option
// "debug", written with one or two dashes, optionally "=true"/"=false";
// reading stops at the first word that is no option or after "--". Returns
// the exit status of a refusal (2) or a help request (0), -1 to go on.
int ReadDaemonOptions(const std::vector<std::string>& raw, bool* debug);

// The line count of `probe`: 5000 without arguments, else the first one,
// a decimal from 1 to 10000000.
Result<void> ProbeCount(const Invocation& inv, long* count);

// Text on a standard stream, as it is.
void Print(std::FILE* out, std::string_view text);

// "kelbo 0.9.3" and a line feed.
std::string VersionLine();

// Runs the command line; returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace kelbo::cli
