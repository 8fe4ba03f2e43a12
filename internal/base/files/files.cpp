/*
 * Opens, reads, writes and renames files through POSIX and Linux calls, reporting failures as
 * Errors that carry a kind where callers need to tell them apart. The openers end in
 * CheckedRegular, which examines the open descriptor, and OpenRootLog and ReadOwn add owner and
 * mode checks on that same descriptor. WriteAtomic fills a temporary file and renames it over the
 * target; RemoveStaleTemps recognises leftovers by the same naming pattern, so the two must change
 * together. The functions share no state, and errno is saved wherever a later call could overwrite
 * it before it is reported.
 */
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "msg/msg.h"

namespace kelbo::files {
namespace {

// The directory part of path, as rename needs it for the flush afterwards.
std::string DirOf(const std::string& path) {
  // "state.json" gives ".", "/state.json" gives "/", and "/a/b" gives "/a".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) < 0 && errno == EINTR) {
  }
  return v;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest; a call interrupted
    // before writing anything is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a file that is no regular file is, for the operator.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "imenovana cev";
  if (S_ISCHR(mode)) return "znakovni uređaj";
  if (S_ISBLK(mode)) return "blok uređaj";
  if (S_ISDIR(mode)) return "direktorijum";
  if (S_ISSOCK(mode)) return "soket";
  return "nepoznata vrsta fajla";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Error(kNotRegular, fmt::format("{} nije običan fajl ({})", path, KindOf(mode)));
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errs::SysError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved here because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(errs::SysError("sync", dir, err));
  return Ok();
}

// A descriptor opened with O_NONBLOCK as OpenRegular's: a regular file
// only, then blocking as usual.
Result<sys::Fd> CheckedRegular(sys::Fd fd, const std::string& path) {
  // Asks the descriptor, not the path, so the answer holds for the very file that will be read
  // even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(errs::SysError("fcntl", path, errno));
  }
  return fd;
}

// Resolves every link of path the way the kernel would, refusing one that
// neither root nor this process owns. Returns the resolved absolute path.
Result<std::string> ResolveOwnLinks(const std::string& path) {
  std::string todo = path;
  if (todo.empty() || todo[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(errs::SysError("getcwd", path, errno));
    todo = std::string(cwd) + "/" + todo;
  }
  std::string done;  // resolved so far, "" standing for "/"
  int links = 0;
  size_t pos = 0;
  while (pos < todo.size()) {
    const size_t end = std::min(todo.find('/', pos), todo.size());
    const std::string part = todo.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the last component; at the root, ".." stays at the root.
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Missing: the open reports it in its own words.
      done = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    // lstat gave the owner of the link itself, not of its target, and the check comes before the
    // link is read or followed.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return Fail(Error(kForeignLink, fmt::format("{} vodi kroz vezu {} koja nije root-ova; takav log se ne čita", path, next)));
    }
    // Counts links over the whole walk, so a cycle ends with ELOOP at the 41st.
    if (++links > 40) return Fail(errs::SysError("open", path, ELOOP));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Fail(errs::SysError("readlink", next, errno));
    // readlink adds no terminating zero, so the length must come from n.
    std::string target(buf, static_cast<size_t>(n));
    // An absolute target starts again from the root; a relative one continues from the directory
    // that holds the link, which done still names.
    if (!target.empty() && target[0] == '/') done.clear();
    // The target goes in front of the components not yet read, and the scan restarts, so links
    // inside the target are checked too.
    todo = target + "/" + (pos < todo.size() ? todo.substr(pos) : std::string());
    pos = 0;
  }
  return done.empty() ? std::string("/") : done;
}

}  // namespace

Result<sys::Fd> OpenLog(const std::string& path) {
  Result<std::string> real = ResolveOwnLinks(path);
  if (!real) return Fail(real.error());
  // The braces zero how.mode, which openat2 rejects when it is set without O_CREAT.
  struct open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int raw = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, real->c_str(), &how, sizeof how));
  if (raw < 0 && errno == ENOSYS) raw = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  sys::Fd fd(raw);
  if (!fd.valid()) {
    // Taken before stat below, which may overwrite errno.
    const int err = errno;
    struct stat st;
    if (err == ENXIO && ::stat(real->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return Fail(NotRegular(path, st.st_mode));
    }
    return Fail(errs::SysError("open", path, err));
  }
  return CheckedRegular(std::move(fd), path);
}

Result<sys::Fd> OpenRegular(const std::string& path) {
  struct stat st;
  // O_NOCTTY keeps a terminal device put at the path from becoming the process's controlling
  // terminal before CheckedRegular refuses it.
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    // A socket does not open at all; say what it is rather than ENXIO.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      return Fail(NotRegular(path, st.st_mode));
    }
    return Fail(errs::SysError("open", path, err));
  }
  return CheckedRegular(std::move(fd), path);
}

std::string Reason(const Error& err, const std::string& path) {
  const std::string& msg = err.message();
  // The space after the path must match too, so that only the prefix NotRegular writes is cut: for
  // "/x", the message "/x nije običan fajl (soket)" becomes "nije običan fajl (soket)".
  if (err.Is(kNotRegular) && msg.size() > path.size() && msg.starts_with(path) && msg[path.size()] == ' ') {
    return msg.substr(path.size() + 1);
  }
  return msg;
}

namespace {

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation. Files under /proc report 0 and a log may grow
  // meanwhile, so the loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errs::SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> Read(const std::string& path) {
  Result<sys::Fd> fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), path);
}

Result<void> EnsureDir(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail(errs::SysError("mkdir", dir, ENOENT));
  // Each prefix that ends before a '/' (and the whole path) names one level.
  for (size_t end = 0; end != std::string::npos;) {
    // The search starts one past the last slash, so a leading "/" is never a level of its own:
    // "/a/b" yields "/a" and then "/a/b".
    end = dir.find('/', end + 1);
    std::string level = dir.substr(0, end);
    // A doubled slash, as in "a//b", would yield "a/" after "a"; that repeat is skipped.
    if (end != std::string::npos && (level.empty() || level.back() == '/')) continue;
    struct stat st;
    // stat follows links, so a link to a directory counts as an existing level.
    if (::stat(level.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(errs::SysError("mkdir", level, ENOTDIR));
      continue;
    }
    if (::mkdir(level.c_str(), mode) != 0) {
      // Another process may have made it meanwhile.
      if (errno == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Fail(errs::SysError("mkdir", level, errno));
    }
    // mkdir's mode is cut by the umask: 0755 under umask 077 would leave 0700. Only a level made
    // by this call gets here, so existing ones keep their mode.
    if (::chmod(level.c_str(), mode) != 0) return Fail(errs::SysError("chmod", level, errno));
  }
  return Ok();
}

namespace {

std::string Octal(mode_t m) {
  char buf[8];
  // The mask removes the file type bits, so 0100644 prints as "0644".
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

Result<sys::Fd> OpenRootLog(const std::string& path) {
  Result<sys::Fd> fd = OpenLog(path);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  // Mode 0640 passes and 0660 does not. Reading by others is no obstacle here, unlike in ReadOwn.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error(kNotRootLog, msg::F(msg::kLogNijeSamoRootov, path, static_cast<int>(st.st_uid), Octal(st.st_mode))));
  }
  return fd;
}

Result<void> EnsureOwnDir(const std::string& dir, mode_t mode) {
  if (Result<void> r = EnsureDir(dir, mode); !r) return r;
  struct stat st;
  // lstat first tells whether dir is a link; if it is, stat refills st with the target, and the
  // owner and mode checks below use that.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(errs::SysError("stat", dir, errno));
  // A link is followed by the program's later opens: the link's target is
  // what counts, and a link others planted is refused with it.
  if (S_ISLNK(st.st_mode) && ::stat(dir.c_str(), &st) != 0) return Fail(errs::SysError("stat", dir, errno));
  // 022 is the write bits of group and others, so 0755 passes and 0775 is refused.
  if (st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return Ok();
  // Root's own state, as it should be, reached by another user: the fix is
  // to run as root, not to change the owner.
  if (st.st_uid == 0 && (st.st_mode & 022) == 0) {
    return Fail(Error(kNotOwn, msg::F(msg::kPripadaRootuPokreni, dir, static_cast<int>(::geteuid()))));
  }
  return Fail(Error(kNotOwn, msg::F(msg::kDirektorijumNijeSamo, dir, static_cast<int>(st.st_uid), Octal(st.st_mode),
                                    dir, dir)));
}

Result<std::string> ReadOwn(const std::string& path) {
  Result<sys::Fd> fd = OpenRegular(path);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(errs::SysError("stat", path, errno));
  // 077 covers every permission of group and others, so even 0640 is refused. The check uses the
  // open descriptor, before any content is read.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(Error(kNotOwn, msg::F(msg::kFajlNijeSamo, path, static_cast<int>(st.st_uid), Octal(st.st_mode),
                                      path, path)));
  }
  return ReadAll(fd->get(), path);
}

Result<void> WriteAtomic(const std::string& path, std::string_view data,
                         const WriteOptions& options) {
  const std::string dir = DirOf(path);
  // Always a new file of a name nobody could guess: a file or link
  // planted under a fixed name in a directory others can write is never
  // opened, followed or truncated.
  const std::string stem = options.temp_path.empty() ? dir + "/.tmp" : options.temp_path;
  std::string temp;
  int fd = -1;
  // Only a name already taken is tried again with a new number, and the 101st collision in a row
  // is reported; any other error ends the loop at once.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = stem + "-" + std::to_string(RandomNumber());
    // O_EXCL makes the open fail if anything, even a link, has the name. The file starts with at
    // most 0600 and gets its final mode from fchmod, which ignores the umask.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return Fail(errs::SysError("open", temp, errno));
  }

  // From here on the temporary file is ours: any failure removes it.
  auto fail = [&](std::string_view op, int err) {
    // err arrived as an argument, so neither close nor unlink can alter what is reported.
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(errs::SysError(op, temp, err));
  };
  if (::fchmod(fd, options.mode) != 0) return fail("chmod", errno);
  if (!WriteAll(fd, data)) return fail("write", errno);
  // Flushed before the rename, so that a crash cannot leave the target's name on a file whose data
  // never reached the disk.
  if (options.sync && ::fsync(fd) != 0) return fail("sync", errno);
  int rc = ::close(fd);
  // Linux releases the descriptor even when close fails; without this reset, fail would close the
  // number again, perhaps after another thread had received it.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(errs::SysError("rename", temp + " " + path, err));
  }
  // The rename is a change to the directory and survives a crash for certain only once that is
  // flushed as well.
  if (options.sync) return SyncDir(dir);
  return Ok();
}

Result<std::vector<std::string>> RemoveStaleTemps(const std::string& stem,
                                                  std::chrono::system_clock::time_point before) {
  const std::string dir = DirOf(stem);
  const size_t slash = stem.find_last_of('/');
  // The stem "/d/.tmp" gives the directory "/d" and the prefix ".tmp-": ".tmp-123" is a candidate,
  // ".tmp-12a" is not.
  const std::string prefix = (slash == std::string::npos ? stem : stem.substr(slash + 1)) + "-";
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return removed;
    return Fail(errs::SysError("open", dir, errno));
  }
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  int err = 0;
  std::string err_path;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // A name equal to the prefix is dropped here because all_of below accepts an empty range.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    struct stat st {};
    // Links are not followed, so a link with a matching name is skipped as not regular.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A file changed exactly at the limit stays.
    if (mtime >= limit) continue;
    const std::string path = dir + "/" + std::string(name);
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) {
      // ENOENT means that the file is already gone, which is the result wanted. Otherwise the
      // first failure is remembered and the scan continues.
      if (errno != ENOENT && err == 0) {
        err = errno;
        err_path = path;
      }
      continue;
    }
    removed.push_back(path);
  }
  ::closedir(d);
  if (err != 0) return Fail(errs::SysError("unlink", err_path, err));
  return removed;
}

Result<std::string> MoveAside(const std::string& path, std::string_view stamp) {
  const std::string base = path + ".bad-" + std::string(stamp);
  for (int n = 0;; ++n) {
    const std::string to = n == 0 ? base : base + "-" + std::to_string(n);
    // RENAME_NOREPLACE joins the test for a free name and the rename in one step, so a file
    // created in between is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    // Taken names are passed over up to the suffix "-1000"; if that is taken too, EEXIST is
    // reported.
    if (errno == EEXIST && n < 1000) continue;
    // A file system without the no-replace rename: a name still free is
    // taken by a plain one.
    if (errno == EINVAL) {
      struct stat st {};
      // lstat also sees a dangling link, so a name held by one counts as taken.
      if (::lstat(to.c_str(), &st) == 0 && n < 1000) continue;
      if (::rename(path.c_str(), to.c_str()) == 0) return to;
    }
    return Fail(errs::SysError("rename", path, errno));
  }
}

}  // namespace kelbo::files
