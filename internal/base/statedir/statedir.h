// The files the daemon keeps under its state directory (`state_dir`:
// state.json, l7.txt, stats.json, feeds/<name>.txt): their paths and the
// directories made for them.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::statedir {

// The mode of every directory made for a state file: the daemon's alone.
inline constexpr mode_t kDirMode = 0700;

// The path of `name` (a file name, or a relative path such as
// "feeds/drop.txt") in the directory `dir`: dir, a '/' unless dir is empty or
// already ends in one, then name. An empty dir gives name itself.
std::string Path(std::string_view dir, std::string_view name);

// Makes the directory that holds the file `path`, and its missing parents,
// with kDirMode (files::EnsureOwnDir, with its errors: a directory others
// own or may write is refused). Nothing to do for a path without a '/' or
// one right under "/".
[[nodiscard]] Result<void> MakeDirOf(const std::string& path);

}  // namespace kelbo::statedir
