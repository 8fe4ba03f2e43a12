// Loading of the configuration file and of allow and proxy prefix files.
//
// The functions keep no shared state; each call builds its own record, so
// they may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::config {

// Reads the file, decodes it with DecodeStrict over Default() (no HTTP or
// log rules), sets Path and validates. A file that cannot be read gives
// the system's text ("open PATH: ..."), one that is no regular file
// files::OpenRegular's ("PATH nije običan fajl (imenovana cev)"), so that a
// FIFO or device in its place cannot hang the caller; decoding and
// validation errors are "PATH: " and the cause (with validation, only its
// first line carries the path). A failure returns no record.
Result<Config> Load(const std::string& path);

// Load that also gives the record as the file holds it, before validation
// drops switched-off rules: *raw is set whenever decoding succeeded.
Result<Config> Load(const std::string& path, Config* raw);

// Load without validation: no derived field but Path is set.
Result<Config> LoadRaw(const std::string& path);

// Reads one IP or CIDR per line ("#" starts a comment anywhere on a line)
// with ipx::ParsePrefix and appends the prefixes, in file order, to *out:
// on failure also those before the bad line. Errors: the system's text for
// a file that cannot be opened or read, files::OpenRegular's for one that is
// no regular file, "PATH:N: red je duži od 64 KiB", "PATH:N: %q nije IP ili
// CIDR".
Result<void> ReadPrefixFile(const std::string& path, std::vector<ipx::Prefix>* out);

}  // namespace kelbo::config
