// `kelbo config-migrate`: refreshes default values that earlier releases
// shipped and this one changed, only where the file still holds the old
// shipped value exactly (the user never changed it). The new values come
// from the shipped default text; comments and layout stay.
//
// A rule that the shipped text gained after the first release is added,
// with its comment, to a file that lacks it by name, once: the names of
// such rules a file was offered are kept in ".kelbo.conf.shipped" beside
// it, so a rule the operator removed stays removed, and a rule of that
// name the operator wrote is never touched.
//
// Offline, in its own process; takes no lock (a daemon change at the same
// moment is not coordinated with it). Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "defconf/defconf.h"
#include "errs/error.h"

namespace kelbo::modules {

struct Migrated {
  std::string text;                 // the new text; the old one when nothing applied
  std::vector<std::string> labels;  // the entries applied, in table order, then the rules added
  // The later-shipped rules the file has now been offered, "section/name"
  // (the record's lines): those of `offered` and every one of the shipped
  // text, sorted.
  std::vector<std::string> offered;
};

// The migration of a file's text. A text that does not parse applies
// nothing. `offered` is the record of the rules already offered; `shipped`
// the shipped default text (another only in tests).
Result<Migrated> MigrateConfig(std::string_view text, const std::vector<std::string>& offered = {},
                               std::string_view shipped = defconf::Text());

// Whether both texts are JSON with equal values: members in any order,
// numbers compared as reals.
bool SameValue(std::string_view a, std::string_view b);

// The command: migrates the file, validates the result on
// ".kelbo.conf.migrate" beside it (the file's permission bits), backs up the
// previous text (WriteBackup) and renames the new one into place, then
// writes the record of offered rules when it changed (0600; read back only
// while it is the program's own). *out gets the report; nothing when no
// entry applied.
Result<void> ConfigMigrate(const std::string& path, std::string* out, std::string_view shipped = defconf::Text());

}  // namespace kelbo::modules
