#include "filein/litespeed.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "strs/strs.h"

namespace kelbo::filein {
namespace {

// The command name of one process, or "" when it cannot be read (the
// process may have ended since the listing).
std::string Comm(int proc_fd, const char* pid) {
  const std::string rel = std::string(pid) + "/comm";
  const int fd = ::openat(proc_fd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  return std::string(strs::Trim(std::string_view(buf, static_cast<size_t>(n))));
}

}  // namespace

bool LiteSpeedRunning(const std::string& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string name = Comm(::dirfd(dir), e->d_name);
    found = name == "litespeed" || name == "lshttpd" || name == "openlitespeed";
  }
  ::closedir(dir);
  return found;
}

}  // namespace kelbo::filein
