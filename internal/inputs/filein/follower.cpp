#include "filein/follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

#include "filein/vhost.h"
#include "filein/watcher.h"
#include "files/files.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::filein {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Status {
  dev_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  bool regular = false;
  int64_t birth_ns = -1;
};

// The status of path, following symbolic links; false with *err set when
// it cannot be read.
bool StatPath(const std::string& path, Status* st, int* err) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &sx) != 0) {
    *err = errno;
    return false;
  }
  st->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->ino = sx.stx_ino;
  st->size = static_cast<int64_t>(sx.stx_size);
  st->regular = S_ISREG(sx.stx_mode);
  st->birth_ns = (sx.stx_mask & STATX_BTIME)
                     ? sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec
                     : -1;
  return true;
}

// The clock the kernel stamps new inodes with: a file created after this
// reading has a creation time at or after it.
int64_t FileClockNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec * int64_t{1000000000} + ts.tv_nsec;
}

std::string CleanDir(const std::string& dir) {
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Clock::time_point Advance(Clock::time_point next, std::chrono::nanoseconds period, Clock::time_point now) {
  next += period;
  // A late tick is not made up for: the next one is a period from now.
  return next > now ? next : now + period;
}

}  // namespace

Follower::Follower(Options options)
    : opts_(std::move(options)), log_(opts_.Log != nullptr ? *opts_.Log : logx::Default()) {
  for (const std::string& dir : opts_.Dirs) dirs_.push_back(CleanDir(dir));
}

Follower::~Follower() { Stop(); }

void Follower::Start() {
  run_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void Follower::Stop() {
  if (!run_.joinable()) return;
  run_.request_stop();
  run_.join();
}

filein::Info Follower::Info() const {
  return {.files = tracked_.load(),
          .inotify = notify_.load(),
          .active = active_.load(),
          .skipped_bytes = skipped_.load(),
          .long_lines = long_lines_.load()};
}

void Follower::Run(std::stop_token stop) {
  const std::chrono::nanoseconds tick = opts_.Tick > 0ns ? opts_.Tick : 200ms;
  const std::chrono::nanoseconds rescan = opts_.Rescan > 0ns ? opts_.Rescan : 30s;
  {
    sync::MutexLock lock(mu_);
    buf_.resize(kChunk);
    files_.clear();
    Scan(true);
  }
  std::unique_ptr<Watcher> watcher = Watcher::Start(dirs_, kPathQueue, log_, &notify_);

  // Only the stop request wakes this wait early: inotify paths are
  // collected by the Watcher and taken on the next tick.
  sync::Mutex wait_mu;
  std::condition_variable_any wake;
  Clock::time_point next_tick = Clock::now() + tick;
  Clock::time_point next_rescan = Clock::now() + rescan;
  bool read_all = false;
  std::vector<std::string> changed;
  while (true) {
    {
      std::unique_lock<sync::Mutex> lock(wait_mu);
      wake.wait_until(lock, stop, std::min(next_tick, next_rescan), [] { return false; });
    }
    if (stop.stop_requested()) break;
    const Clock::time_point now = Clock::now();
    if (now >= next_rescan) {
      sync::MutexLock lock(mu_);
      Scan(false);
      read_all = true;
      next_rescan = Advance(next_rescan, rescan, now);
    }
    if (now < next_tick) continue;
    next_tick = Advance(next_tick, tick, now);

    if (watcher != nullptr && watcher->Take(&changed)) read_all = true;
    // Without a working inotify nothing tells which file changed.
    if (!notify_.load()) read_all = true;
    const bool active = !opts_.Active || opts_.Active();
    active_.store(active);
    {
      sync::MutexLock lock(mu_);
      Pass(changed, read_all, active);
      Store();
    }
    changed.clear();
    read_all = false;
  }
  watcher.reset();
}

void Follower::Pass(const std::vector<std::string>& changed, bool read_all, bool active) {
  // New files first, so that a renamed file is recognised by its old
  // entry before that entry's read moves it on to the file now at its path.
  for (const std::string& path : changed) {
    if (files_.contains(path)) continue;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string_view base = std::string_view(path).substr(slash + 1);
    if (Candidate(base)) Add(path, slash == 0 ? "/" : path.substr(0, slash), Found::kEvent);
  }
  if (read_all) {
    for (auto it = files_.begin(); it != files_.end();) {
      it = ReadFile(it->second, active) ? std::next(it) : files_.erase(it);
    }
    return;
  }
  for (const std::string& path : changed) {
    const auto it = files_.find(path);
    if (it != files_.end() && !ReadFile(it->second, active)) files_.erase(it);
  }
}

void Follower::Scan(bool initial) {
  const int64_t started = FileClockNanos();
  std::set<std::string> seen;
  std::set<std::string> failed;
  for (size_t i = 0; i < dirs_.size(); ++i) {
    const std::string& dir = dirs_[i];
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (initial) {
        log_.Warn("direktorijum sa logovima nije dostupan",
                  {{"dir", opts_.Dirs[i]}, {"err", errs::SysError("open", opts_.Dirs[i], errno)}});
      }
      failed.insert(dir);
      continue;
    }
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) failed.insert(dir);
        break;
      }
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir || !Candidate(e->d_name)) continue;
      std::string path = JoinPath(dir, e->d_name);
      if (!files_.contains(path)) {
        const Found found = !initial         ? Found::kLaterScan
                            : opts_.FromStart ? Found::kFirstScanStart
                                              : Found::kFirstScanEnd;
        Add(path, dir, found);
      }
      seen.insert(std::move(path));
    }
    ::closedir(d);
  }
  // A file no scan sees is gone, unless its directory could not be listed
  // this time: then it stays until a read finds it missing.
  std::erase_if(files_, [&](const auto& entry) {
    return !seen.contains(entry.first) && !failed.contains(entry.second.dir);
  });
  last_scan_ns_ = started;
  Store();
}

bool Follower::Candidate(std::string_view base) const {
  // An empty expression would match every name and follow nothing.
  if (opts_.Exclude == nullptr || opts_.Exclude->pattern().empty()) return true;
  return !RE2::PartialMatch(re2::StringPiece(base.data(), base.size()), *opts_.Exclude);
}

const Follower::File* Follower::Renamed(dev_t dev, uint64_t ino, int64_t birth_ns) const {
  for (const auto& [path, f] : files_) {
    if (f.dev != dev || f.ino != ino) continue;
    // A reused inode number is a different file.
    if (f.birth_ns != birth_ns) continue;
    Status now;
    int err = 0;
    // Still at its own path: a second name (hard link), not a rename.
    if (StatPath(f.path, &now, &err) && now.dev == dev && now.ino == ino) continue;
    return &f;
  }
  return nullptr;
}

bool Follower::Add(const std::string& path, const std::string& dir, Found found) {
  Status st;
  int err = 0;
  if (!StatPath(path, &st, &err) || !st.regular) return false;
  File f;
  f.path = path;
  f.dir = dir;
  f.vhost = VhostFromName(std::string_view(path).substr(path.rfind('/') + 1));
  f.dev = st.dev;
  f.ino = st.ino;
  f.birth_ns = st.birth_ns;
  switch (found) {
    case Found::kFirstScanEnd:
      f.off = st.size;
      break;
    case Found::kFirstScanStart:
      f.off = 0;
      break;
    case Found::kLaterScan:
    case Found::kEvent:
      if (const File* old = Renamed(st.dev, st.ino, st.birth_ns); old != nullptr) {
        // Rotated away under a new name: go on where its old name stopped,
        // for the same site.
        f.vhost = old->vhost;
        if (old->off <= st.size) {
          f.off = old->off;
          f.partial = old->partial;
          f.drop_line = old->drop_line;
        }
      } else if (st.birth_ns >= 0) {
        // Older than the last scan, yet not seen by it: nothing new.
        f.off = st.birth_ns >= last_scan_ns_ ? 0 : st.size;
      } else {
        // Without a creation time an event still marks a new file; a scan
        // may be looking at an old one in a directory listed again.
        f.off = found == Found::kEvent ? 0 : st.size;
      }
      break;
  }
  files_.insert_or_assign(path, std::move(f));
  return true;
}

bool Follower::ReadFile(File& f, bool active) {
  Status st;
  int err = 0;
  const bool gone = !StatPath(f.path, &st, &err);
  if (gone && err != ENOENT) return true;
  // Rotated before the event of its new name came: its rest is read first,
  // so that no line is lost and the old lines come before the new file's.
  if (gone || st.dev != f.dev || st.ino != f.ino) ReadMoved(f, active);
  if (gone) return false;
  if (st.dev != f.dev || st.ino != f.ino) {
    f.dev = st.dev;
    f.ino = st.ino;
    f.birth_ns = st.birth_ns;
    f.off = 0;
    f.partial.clear();
    f.drop_line = false;
  }
  if (st.size < f.off) {
    f.off = 0;
    f.partial.clear();
    f.drop_line = false;
  }
  if (st.size == f.off) return true;
  // Never open a pipe or device that took the file's name.
  if (!st.regular) return true;
  if (!active) {
    f.off = st.size;
    f.partial.clear();
    f.drop_line = false;
    return true;
  }
  bool skipped = false;
  if (st.size - f.off > kMaxBacklog) {
    skipped_.fetch_add(static_cast<uint64_t>(st.size - f.off - kMaxBacklog));
    f.off = st.size - kMaxBacklog;
    f.partial.clear();
    f.drop_line = false;
    skipped = true;
    log_.Warn("preskačem zaostale linije", {{"file", f.path}});
  }

  // A log that a site's user owns, may write or reached through a link of
  // theirs could hold any line they like: passed over, with one warning
  // until it is fit to read again.
  Result<sys::Fd> opened = files::OpenRootLog(f.path);
  if (!opened) {
    const Error& e = opened.error();
    if (!e.Is(files::kNotRootLog) && !e.Is(files::kForeignLink) && !e.Is(files::kNotRegular)) return true;
    if (!f.refused) log_.Warn("access log se ne čita", {{"file", f.path}, {"err", e}});
    f.refused = true;
    f.off = st.size;
    f.partial.clear();
    f.drop_line = false;
    return true;
  }
  f.refused = false;
  const int fd = opened->get();
  struct stat fst{};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_dev != f.dev || fst.st_ino != f.ino) {
    // Replaced since the status was read: the next read starts over.
    return true;
  }
  // Reading resumes after the skip at a line's start only when the byte
  // before is a newline; the end of a cut line is no line of its own.
  if (skipped) {
    char before = '\n';
    f.drop_line = ::pread(fd, &before, 1, f.off - 1) != 1 || before != '\n';
  }
  const int64_t now_ms = timex::Time::Now().UnixMillis();
  const LineSink sink = opts_.Proc ? opts_.Proc() : LineSink();
  // Up to the size measured above: a busy file cannot keep this read going.
  const int64_t end = st.size;
  while (f.off < end) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), end - f.off));
    const ssize_t n = ::pread(fd, buf_.data(), want, f.off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.off += n;
    Feed(f, std::string_view(buf_.data(), static_cast<size_t>(n)), sink, now_ms);
  }
  return true;
}

void Follower::ReadMoved(const File& f, bool active) {
  DIR* d = ::opendir(f.dir.c_str());
  if (d == nullptr) return;
  std::string moved;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_ino != f.ino || !Candidate(e->d_name)) continue;
    std::string path = JoinPath(f.dir, e->d_name);
    if (path == f.path || files_.contains(path)) continue;
    // Confirmed by its status: not every file system lists the inode number.
    Status st;
    int err = 0;
    if (StatPath(path, &st, &err) && st.dev == f.dev && st.ino == f.ino) {
      moved = std::move(path);
      break;
    }
  }
  ::closedir(d);
  // Add finds f as the file renamed and goes on from its offset.
  if (moved.empty() || !Add(moved, f.dir, Found::kEvent)) return;
  ReadFile(files_.at(moved), active);
}

void Follower::Feed(File& f, std::string_view chunk, const LineSink& sink, int64_t now_ms) {
  size_t start = 0;
  for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    const std::string_view piece = chunk.substr(start, nl - start);
    if (f.drop_line) {
      f.drop_line = false;  // its newline: the next line starts clean
      continue;
    }
    if (f.partial.size() + piece.size() > kMaxLine) {
      long_lines_.fetch_add(1);
      f.partial = std::string();
      continue;
    }
    if (f.partial.empty()) {
      if (sink) sink(piece, f.vhost, now_ms);
      continue;
    }
    // Moved out, so the large buffer of a long line is not kept per file.
    std::string line = std::move(f.partial);
    f.partial = std::string();
    line.append(piece);
    if (sink) sink(line, f.vhost, now_ms);
  }
  const std::string_view rest = chunk.substr(start);
  if (f.drop_line) return;
  if (f.partial.size() + rest.size() <= kMaxLine) {
    f.partial.append(rest);
  } else {
    // Counted now, once: its newline may never come.
    long_lines_.fetch_add(1);
    f.partial = std::string();
    f.drop_line = true;
  }
}

void Follower::Store() { tracked_.store(static_cast<int64_t>(files_.size())); }

}  // namespace kelbo::filein
