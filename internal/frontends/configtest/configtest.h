// The offline `config-test` command: loads and validates the configuration
// exactly as the daemon would and, when it is sound, summarises what it
// will do, with warnings for settings that load but will not work as the
// operator may expect. Changes nothing.
//
// One call at a time per output; no threads of its own.
#pragma once

#include <string>

#include "errs/error.h"

namespace kelbo::configtest {

// Appends the summary of the configuration at cfg_path (the path as the
// command line gave it) to *out. Fails only when the file does not load or
// validate; nothing is appended then.
Result<void> Run(const std::string& cfg_path, std::string* out);

}  // namespace kelbo::configtest
