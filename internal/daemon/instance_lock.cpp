#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "files/files.h"

namespace kelbo::daemon {

std::string LockPath(const std::string& control_socket) { return control_socket + ".lock"; }

namespace {

// The pid the holder wrote; 0 when the file holds none (yet).
long HolderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return end != buf && (*end == '\n' || *end == '\0') && pid > 0 ? pid : 0;
}

}  // namespace

Result<sys::Fd> LockInstance(const std::string& control_socket) {
  const std::string path = LockPath(control_socket);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Result<void> made = files::EnsureDir(dir, 0755); !made) return Fail(made.error());
  }
  // No link is followed and nothing but a regular file is used: the
  // directory may be shared.
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(errs::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} nije običan fajl", path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(errs::SysError("flock", path, errno));
    const long pid = HolderPid(fd.get());
    if (pid == 0) return Fail(Errorf("drugi kelbo daemon već radi: {} je zaključan", path));
    return Fail(Errorf("drugi kelbo daemon već radi (pid {}): {} je zaključan", pid, path));
  }
  // The pid is for the operator only; the lock works without it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
  }
  return fd;
}

}  // namespace kelbo::daemon
