// `kelbo config-migrate`: refreshes default values that earlier releases
// shipped and this one changed, only where the file still holds the old
// shipped value exactly (the user never changed it). The new values come
// from the shipped default text; comments and layout stay.
//
// Offline, in its own process; takes no lock (a daemon change at the same
// moment is not coordinated with it). Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"

namespace kelbo::modules {

struct Migrated {
  std::string text;                 // the new text; the old one when nothing applied
  std::vector<std::string> labels;  // the entries applied, in table order
};

// The migration of a file's text. A text that does not parse applies
// nothing.
Result<Migrated> MigrateConfig(std::string_view text);

// Whether both texts are JSON with equal values: members in any order,
// numbers compared as reals.
bool SameValue(std::string_view a, std::string_view b);

// The command: migrates the file, validates the result on
// ".kelbo.conf.migrate" beside it (the file's permission bits), backs up the
// previous text (WriteBackup) and renames the new one into place. *out gets
// the report; nothing when no entry applied.
Result<void> ConfigMigrate(const std::string& path, std::string* out);

}  // namespace kelbo::modules
