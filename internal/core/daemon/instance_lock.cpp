#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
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

// Only a file that no other user can open can be trusted as the lock: a
// read-only descriptor is enough to hold a flock.
bool Ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 07777) == 0600;
}

Error Held(const std::string& path, int fd) {
  const long pid = HolderPid(fd);
  // A pid left behind by a holder that is gone tells the operator nothing.
  if (pid == 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
    return Errorf("drugi kelbo daemon već radi: {} je zaključan", path);
  }
  return Errorf("drugi kelbo daemon već radi (pid {}): {} je zaključan", pid, path);
}

// Makes a fresh lock file in the place of whatever is at path. The
// exclusive create keeps a daemon starting at the same moment from
// sharing it: the one that loses the create is refused.
Result<sys::Fd> Replace(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errs::SysError("unlink", path, errno));
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return Fail(Errorf("drugi kelbo daemon već radi: {} je zaključan", path));
    return Fail(errs::SysError("open", path, errno));
  }
  // The umask may have taken more than asked.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(errs::SysError("chmod", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(errs::SysError("flock", path, errno));
    return Fail(Held(path, fd.get()));
  }
  return fd;
}

Result<sys::Fd> Take(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errs::SysError("stat", path, errno));
    return Replace(path);
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("{} nije običan fajl", path));
  // A link, a FIFO, a device or another user's file is never opened: the
  // directory is the daemon's, so whatever someone put there gives way.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) return Replace(path);

  sys::Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return Replace(path);
    return Fail(errs::SysError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(errs::SysError("flock", path, errno));
    // A file others can open may be held by anyone; its holder is a daemon
    // only if the pid it wrote is alive (an older daemon made it 0644).
    if (Ours(st)) return Fail(Held(path, fd.get()));
    const long pid = HolderPid(fd.get());
    if (pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) return Fail(Held(path, fd.get()));
    return Replace(path);
  }
  if (!Ours(st)) return Replace(path);
  return fd;
}

}  // namespace

Result<sys::Fd> LockInstance(const std::string& control_socket) {
  const std::string path = LockPath(control_socket);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Result<void> made = files::EnsureDir(dir, 0755); !made) return Fail(made.error());
  }
  Result<sys::Fd> fd = Take(path);
  if (!fd) return fd;
  // The pid is for the operator only; the lock works without it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd->get(), 0) == 0 && ::pwrite(fd->get(), pid.data(), pid.size(), 0) < 0) {
  }
  return fd;
}

}  // namespace kelbo::daemon
