// The offline `replay` command: existing access logs (combined or
// vhost_combined, plain or gzip, concatenated gzip members too) merged into
// one stream ordered by request time and run through a fresh HTTP rule
// processor on the log's own clock, the firings collected in memory and
// reported per rule and as the 40 most frequent. Nothing is blocked,
// written or sent to the daemon.
//
// Memory grows with the distinct rule and subject pairs that fired, not with
// the logs: each file is streamed with one current record.
//
// One call at a time; no threads of its own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace kelbo::replay {

// Replays `files` under the configuration at cfg_path: the report on out,
// skipped files on err, and per file the lines skipped because their time
// is beyond what the clock holds (before 1677 or after 2262). Fails with no file argument, a configuration
// error, no readable file, or (after the whole report, with each such file
// noted on err) when a file could not be read to its end.
Result<void> Run(const std::string& cfg_path, const std::vector<std::string>& files, std::FILE* out, std::FILE* err);

}  // namespace kelbo::replay
