// The `update` command: the status, a check at once and the start of an
// installation through the running daemon's control socket, and the
// installation itself in this process.
//
// For the command line's one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "errs/error.h"
#include "timex/time.h"
#include "update/updater.h"

namespace kelbo::update {

// The status as the command prints it; times in local time.
std::string FormatStatus(const Status& s);

// `update [status|check|start]` with the arguments after the command word
// (every --json taken out) and whether --json was given. Output goes to out.
// "install" runs the installation in this process (no daemon needed),
// forced exactly when the second argument is "--force".
Result<void> RunCLI(const std::string& config_path, const std::vector<std::string>& args, bool json, FILE* out);

}  // namespace kelbo::update
