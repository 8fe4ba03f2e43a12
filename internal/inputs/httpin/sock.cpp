#include "httpin/sock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "files/files.h"
#include "httpin/backlog.h"
#include "sys/systemd.h"
#include "sys/unixaddr.h"

namespace kelbo::httpin {
namespace {

int64_t WallMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bound path of a unix datagram socket, or "" for anything else
// (another family or type, an unnamed or abstract address).
std::string DatagramPath(int fd) {
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) return "";
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  if (addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') return "";
  const size_t n = len - offsetof(sockaddr_un, sun_path);
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

// What the executable check learns about a sending process: false for a
// process whose record cannot be read (it has exited).
struct Exe {
  std::string path;
  struct stat st {};
};

bool ReadExe(const std::string& proc_dir, int32_t pid, Exe* out) {
  const std::string link = proc_dir + "/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  std::string_view text(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.remove_suffix(kDeleted.size());
  // The file the process runs, also when its name was replaced on disk.
  if (::stat(link.c_str(), &out->st) != 0) return false;
  out->path.assign(text);
  return true;
}

// A non-root sender must run an executable that only root can change, so a
// web user's renamed copy of some program does not pass the name test.
bool TrustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// From a process's status record: its parent and whether all of its user
// ids (real, effective, saved, file system) are root.
struct Ids {
  int32_t ppid = 0;
  bool root = false;
};

// The decimal numbers of a status line after its key, separated by
// blanks; reading stops at the first other text.
std::vector<long long> Numbers(std::string_view rest) {
  std::vector<long long> v;
  while (true) {
    const size_t at = rest.find_first_not_of(" \t");
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    long long x = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), x);
    if (ec != std::errc()) break;
    v.push_back(x);
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  return v;
}

bool ReadIds(const std::string& proc_dir, int32_t pid, Ids* out) {
  const std::string path = proc_dir + "/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // PPid and Uid stand in the first kilobyte or so; the rest is not needed.
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  bool ppid_seen = false, uid_seen = false;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.starts_with("PPid:")) {
      const std::vector<long long> v = Numbers(line.substr(5));
      if (v.size() != 1) return false;
      out->ppid = static_cast<int32_t>(v[0]);
      ppid_seen = true;
    } else if (line.starts_with("Uid:")) {
      const std::vector<long long> v = Numbers(line.substr(4));
      if (v.empty()) return false;
      out->root = std::all_of(v.begin(), v.end(), [](long long id) { return id == 0; });
      uid_seen = true;
    }
  }
  return ppid_seen && uid_seen;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The start time of a process: field 22 of its stat record, clock ticks
// after boot. With the pid it names one process, where the pid alone may
// have gone to a new process since. The fields are counted after the last
// ')', since the command name before it is the process's own choice and may
// hold blanks and parentheses. Nullopt when the record cannot be read (the
// process has exited).
std::optional<uint64_t> StartTime(const std::string& proc_dir, int32_t pid) {
  const std::string path = proc_dir + "/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The name is at most 64 bytes, the 20 fields before the start time at
  // most some 400 more.
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t rparen = text.rfind(')');
  if (rparen == std::string_view::npos) return std::nullopt;
  text.remove_prefix(rparen + 1);
  // Field 3, the state, is the first after the name.
  for (int field = 3; field < 22; ++field) {
    const size_t at = text.find_first_not_of(' ');
    if (at == std::string_view::npos) return std::nullopt;
    const size_t end = text.find(' ', at);
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end);
  }
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  uint64_t start = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  if (ec != std::errc() || (end != text.data() + text.size() && *end != ' ')) return std::nullopt;
  return start;
}

// A sender's verdict, for the process that had the pid when it was checked.
struct Verdict {
  uint64_t start = 0;  // StartTime
  bool trusted = false;
  // For a trusted sender, a pidfd of that very process (invalid when none
  // could be opened): while it has not exited, the pid is still its own,
  // which spares reading its stat record for each of its datagrams.
  Fd process;
};

// Open pidfds of the verdict cache at most; beyond, verdicts are checked
// by start time alone.
constexpr size_t kMaxPidFds = 1024;

Fd OpenPidFd(int32_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

// Whether the process of a pidfd has not exited: a pidfd polls readable
// from its exit on.
bool Running(const Fd& process) {
  pollfd p{process.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// net.unix.max_dgram_qlen, which limits each new unix datagram socket's
// queue; the kernel's default when it cannot be read.
int64_t DgramQlen() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  int64_t n = 0;
  if (in >> n && n > 0) return n;
  return kDefaultDgramQlen;
}

}  // namespace

Result<Fd> Listen(const std::string& path, mode_t mode) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Result<void> r = files::EnsureDir(dir, 0755); !r) return Fail(r.error());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
  if (!addr) return Fail(errs::SysError("bind", path, ENAMETOOLONG));
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(errs::SysError("socket", path, errno));
  // bind gives the new file the socket's own mode less the umask: with the
  // mode set on the socket first, the file is never wider than `mode`, not
  // even for a sender that connects between bind and chmod and would keep
  // its connection afterwards.
  if (::fchmod(fd.get(), mode) != 0) return Fail(errs::SysError("chmod", path, errno));
  if (::bind(fd.get(), addr->get(), addr->len) != 0) {
    return Fail(errs::SysError("bind", path, errno));
  }
  // A umask can only have narrowed it; make it exactly `mode`.
  if (::chmod(path.c_str(), mode) != 0) return Fail(errs::SysError("chmod", path, errno));
  return fd;
}

std::optional<std::map<std::string, Fd>> Activated() {
  std::optional<std::vector<Fd>> passed = sys::ListenFds();
  if (!passed) return std::nullopt;
  const int n = static_cast<int>(passed->size());
  std::map<std::string, Fd> out;
  for (Fd& p : *passed) {
    // Above every passed number, so a copy never lands on one still to come.
    Fd fd(::fcntl(p.get(), F_DUPFD_CLOEXEC, 3 + n));
    p.Reset();
    if (!fd.valid()) continue;
    const std::string path = DatagramPath(fd.get());
    if (path.empty()) continue;  // closed by fd
    out[path] = std::move(fd);
  }
  return out;
}

std::optional<Cred> SenderCred(const void* control, size_t len) {
  msghdr msg{};
  msg.msg_control = const_cast<void*>(control);
  msg.msg_controllen = len;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    if (c->cmsg_len < CMSG_LEN(12)) continue;
    const unsigned char* d = CMSG_DATA(c);
    Cred cred;
    std::memcpy(&cred.pid, d, 4);
    std::memcpy(&cred.uid, d + 4, 4);
    std::memcpy(&cred.gid, d + 8, 4);
    return cred;
  }
  return std::nullopt;
}

bool NginxExe(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.starts_with("nginx") || base.starts_with("angie");
}

Result<void> Serve(std::stop_token stop, int fd, const ServeOptions& options) {
  const bool check_sender = static_cast<bool>(options.allowed_uids);
  if (check_sender) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      return Fail(errs::Errorf("SO_PASSCRED: {}", errs::SysText(errno)));
    }
  }
  Result<sys::EventFd> wake = sys::EventFd::Make();
  if (!wake) return Fail(wake.error());
  std::stop_callback on_stop(stop, [&wake] { wake->Signal(); });

  auto now_ms = [&options] { return options.now_ms ? options.now_ms() : WallMS(); };
  Source& src = *options.source;

  // The records go to the processor on a thread of their own, so that
  // neither the rules nor the engine behind them keep this thread from the
  // socket.
  auto handle = [&options, &src](std::string_view data, int64_t now) {
    const std::shared_ptr<Processor> proc = options.processor ? options.processor() : nullptr;
    if (!proc) return;
    if (options.framing == Framing::kSyslog) {
      proc->Syslog(src, data, now);
      return;
    }
    size_t start = 0;
    while (start <= data.size()) {
      const size_t lf = data.find('\n', start);
      const size_t end = lf == std::string_view::npos ? data.size() : lf;
      proc->Native(src, data.substr(start, end - start), now);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  };
  Backlog backlog(options.backlog_bytes);
  std::stop_callback wake_backlog(stop, [&backlog] { backlog.Wake(); });
  // Ends after handing on what was received: at every return below, its
  // destructor closes the backlog, which the thread empties first.
  std::jthread taker([&backlog, &handle](std::stop_token taker_stop) {
    std::stop_callback close(taker_stop, [&backlog] { backlog.Close(); });
    while (backlog.Take(handle)) {
    }
  });

  // Only the pages that datagrams reach are ever touched.
  const std::unique_ptr<char[]> staging(new char[kRecvBatch * kRecvBuffer]);
  std::array<iovec, kRecvBatch> iovs;
  std::array<mmsghdr, kRecvBatch> msgs;
  struct Control {
    alignas(cmsghdr) unsigned char bytes[kControlBuffer];
  };
  std::array<Control, kRecvBatch> controls;
  // By pid; a verdict holds only for the process of the start time it was
  // found for.
  std::unordered_map<int32_t, Verdict> exe_cache;
  size_t pidfds = 0;
  int64_t exe_cache_cleared = 0;
  int64_t last_gc = 0;

  using Steady = std::chrono::steady_clock;
  const int64_t qlen = DgramQlen();
  Steady::time_point window_start = Steady::now();
  int64_t window_count = 0;
  // The pause before the next pass while gathering, or 0.
  int64_t gather_us = 0;
  int last_pass = 0;  // datagrams the last pass received

  while (!stop.stop_requested()) {
    bool readable = false;
    if (gather_us > 0 && last_pass > 0 && last_pass < kGatherBatch) {
      // A busy socket: let the next datagrams gather (kGatherRate says
      // why), waking early only for a stop request.
      pollfd w{wake->fd(), POLLIN, 0};
      const timespec pause{0, static_cast<long>(gather_us * 1000)};
      if (::ppoll(&w, 1, &pause, nullptr) < 0 && errno != EINTR) {
        return Fail(errs::Errorf("poll: {}", errs::SysText(errno)));
      }
      readable = true;
    } else {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, 1000);
      if (ready < 0 && errno != EINTR) return Fail(errs::Errorf("poll: {}", errs::SysText(errno)));
      if (ready > 0 && (fds[0].revents & POLLNVAL)) break;  // the socket was closed
      readable = ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0;
      // A second without datagrams: the burst before it is over.
      if (ready == 0) backlog.Release();
    }
    if (const Steady::time_point t = Steady::now(); t - window_start >= std::chrono::milliseconds(kGatherWindowMS)) {
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t - window_start).count();
      // Datagrams a second; kGatherBatch of them, or a quarter of the
      // queue, at that rate.
      const int64_t rate = window_count * 1000000 / std::max<int64_t>(us, 1);
      gather_us = rate >= kGatherRate
                      ? std::min({kGatherUS, kGatherBatch * int64_t{1000000} / rate, qlen * 1000000 / (4 * rate)})
                      : 0;
      window_start = t;
      window_count = 0;
    }

    int64_t now = now_ms();
    if (options.gc && now - last_gc > kServeGCMS) {
      if (const std::shared_ptr<Processor> proc = options.processor ? options.processor() : nullptr) proc->GC(now);
      last_gc = now;
    }
    if (stop.stop_requested()) break;
    last_pass = 0;
    if (!readable) continue;

    // Drain what is queued before polling again: the kernel's queue of a
    // datagram socket is short (net.unix.max_dgram_qlen), and a sender
    // that finds it full drops the record. Up to kRecvBatch datagrams a
    // system call, which costs more than the copy into the backlog.
    for (int turn = 0; turn < kDrainBatch && !stop.stop_requested();) {
      for (int i = 0; i < kRecvBatch; ++i) {
        iovs[i] = iovec{staging.get() + i * kRecvBuffer, kRecvBuffer};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (check_sender) {
          msgs[i].msg_hdr.msg_control = controls[i].bytes;
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
      }
      const int got = ::recvmmsg(fd, msgs.data(), kRecvBatch, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        if (errno == EBADF) return Ok();
        return Fail(errs::Errorf("recvmmsg: {}", errs::SysText(errno)));
      }
      if (turn > 0) now = now_ms();
      turn += got;
      last_pass += got;
      window_count += got;

      for (int i = 0; i < got; ++i) {
        const msghdr& m = msgs[i].msg_hdr;
        const size_t n = msgs[i].msg_len;
        if (check_sender) {
          const std::optional<Cred> cred = SenderCred(m.msg_control, m.msg_controllen);
          const std::shared_ptr<const std::set<uint32_t>> allowed = options.allowed_uids();
          if (!cred || !allowed || !allowed->contains(cred->uid)) {
            src.Rejected.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (cred->uid != 0 && options.exe_check) {
            if (now - exe_cache_cleared > kExeCacheMS) {
              exe_cache.clear();
              pidfds = 0;
              exe_cache_cleared = now;
            }
            auto it = exe_cache.find(cred->pid);
            // The trusted process itself has not exited, so the pid is
            // still its own.
            const bool same_process = it != exe_cache.end() && it->second.process.valid() && Running(it->second.process);
            if (!same_process) {
              // Otherwise the start time is read for the datagram: a process
              // that forked onto the pid of a checked sender that exited is
              // checked itself.
              const std::optional<uint64_t> start = StartTime(options.proc_dir, cred->pid);
              if (!start) continue;  // gone: dropped, not counted
              if (it == exe_cache.end() || it->second.start != *start) {
                Exe exe;
                Ids ids;
                if (!ReadExe(options.proc_dir, cred->pid, &exe) || !ReadIds(options.proc_dir, cred->pid, &ids)) {
                  continue;  // gone: dropped, not counted
                }
                bool trusted = TrustedFile(exe.st) && options.exe_check(exe.path);
                // A user may run the real nginx on a configuration of their
                // own; only the workers of a master that root started speak
                // for the web server. A parent that cannot be read is no
                // such master.
                if (trusted) {
                  Exe parent;
                  Ids parent_ids;
                  trusted = ids.ppid > 0 && ReadExe(options.proc_dir, ids.ppid, &parent) &&
                            ReadIds(options.proc_dir, ids.ppid, &parent_ids) && parent_ids.root &&
                            SameFile(parent.st, exe.st);
                }
                // Opened before the start time is read again: when that
                // still matches, the pidfd is of the process checked.
                Fd process;
                if (trusted && options.proc_dir == "/proc" && pidfds < kMaxPidFds) process = OpenPidFd(cred->pid);
                // What was read must be the process of that start time; one
                // that took the pid meanwhile is checked at its own
                // datagrams.
                if (StartTime(options.proc_dir, cred->pid) != start) continue;
                if (it != exe_cache.end() && it->second.process.valid()) --pidfds;
                if (process.valid()) ++pidfds;
                it = exe_cache
                         .insert_or_assign(cred->pid,
                                           Verdict{.start = *start, .trusted = trusted, .process = std::move(process)})
                         .first;
              }
            }
            if (!it->second.trusted) {
              src.Rejected.fetch_add(1, std::memory_order_relaxed);
              continue;
            }
          }
        }
        // A full backlog waits here, and the kernel's queue fills as it
        // would without it.
        char* at = backlog.Reserve(n, stop);
        if (at == nullptr) break;
        std::memcpy(at, staging.get() + i * kRecvBuffer, n);
        backlog.Commit(n, now);
      }
      if (got < kRecvBatch) break;  // the queue is empty
    }
    backlog.Flush();
  }
  return Ok();
}

}  // namespace kelbo::httpin
