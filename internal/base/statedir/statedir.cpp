/*
 * Builds state file paths as plain text and has files::EnsureOwnDir make their directories,
 * passing its result on to the caller unchanged.
 */
#include "statedir/statedir.h"

#include "files/files.h"

namespace kelbo::statedir {

std::string Path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> MakeDirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  return files::EnsureOwnDir(path.substr(0, slash), kDirMode);
}

}  // namespace kelbo::statedir
