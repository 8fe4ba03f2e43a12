// The offline `probe` command: the configured log rules run over the last
// lines of their files through the same compiled rules and watchers as the
// daemon, with a collector in place of the engine. Changes nothing.
//
// One call at a time per output; no threads of its own.
#pragma once

#include <cstdint>
#include <string>

#include "errs/error.h"

namespace kelbo::probe {

// Loads and validates the configuration at cfg_path and appends the report
// of the last `lines` lines of every log file to *out. Fails only on a
// configuration error; a log file that cannot be read (missing, no regular
// file, a line over 1 MiB) is reported in the text as "<path>: <reason>"
// and the others are read.
Result<void> Run(const std::string& cfg_path, int64_t lines, std::string* out);

}  // namespace kelbo::probe
