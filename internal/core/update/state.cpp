#include "update/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "files/files.h"
#include "sys/fd.h"

namespace kelbo::update {

Result<void> WriteStateText(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = files::EnsureDir(path.substr(0, slash), 0700); !r) return r;
  }
  // A fresh temporary name per write: two overlapping writers (a timed
  // check and one asked for) never write into one file.
  return files::WriteAtomic(path, text, {.mode = 0600, .sync = true});
}

std::optional<std::string> ReadStateText(const std::string& path) {
  auto text = files::Read(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool LockFree(const std::string& state_dir) {
  const std::string path = state_dir + "/" + std::string(kLockFile);
  sys::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd.get(), LOCK_UN);
  return true;
}

}  // namespace kelbo::update
