/*
 * Turns inotify records into a set of changed paths. The reader thread polls the inotify
 * descriptor together with an eventfd and passes each buffer to Handle, which looks up the
 * directory and stores the joined path under mu_ until Take empties the set. Start fills dirs_
 * before it creates the thread, so Handle looks up a map that no longer changes. The thread clears
 * *working_ as it ends, so the flag must outlive the Watcher.
 */
#include "filein/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelbo::filein {
namespace {

// inotify_event: wd, mask, cookie and name length, 32 bits each.
constexpr size_t kHeader = 16;
constexpr size_t kReadBuffer = 64 * 1024;

// Copied with memcpy because a char buffer promises no alignment for a uint32_t.
uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void WalkEvents(std::string_view records,
                const std::function<void(int wd, uint32_t mask, std::string_view name)>& fn) {
  size_t at = 0;
  while (records.size() - at >= kHeader) {
    const char* p = records.data() + at;
    const int wd = static_cast<int>(Load32(p));
    const uint32_t mask = Load32(p + 4);
    const size_t len = Load32(p + 12);
    // The length is compared with what is left instead of being added to the offset, so a huge
    // value cannot wrap around. With 20 bytes left and a length of 16, 16 > 4 ends the walk.
    if (len > records.size() - at - kHeader) return;
    std::string_view name(p + kHeader, len);
    const size_t nul = name.find('\0');
    if (nul != std::string_view::npos) name = name.substr(0, nul);
    fn(wd, mask, name);
    at += kHeader + len;
  }
}

std::unique_ptr<Watcher> Watcher::Start(const std::vector<std::string>& dirs, size_t capacity,
                                        logx::Logger& log, std::atomic<bool>* working) {
  sys::Fd ifd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ifd.valid()) {
    log.Warn("inotify nije dostupan, prelazim na proveru fajlova",
             {{"err", "inotify_init1: " + errs::SysText(errno)}});
    return nullptr;
  }
  std::map<int, std::string> watched;
  for (const std::string& dir : dirs) {
    const int wd = ::inotify_add_watch(ifd.get(), dir.c_str(), kWatchMask);
    if (wd < 0) {
      log.Warn("inotify watch", {{"dir", dir}, {"err", errs::SysError("inotify_add_watch", dir, errno)}});
      continue;
    }
    watched[wd] = dir;
  }
  if (watched.empty()) return nullptr;
  Result<sys::EventFd> wake = sys::EventFd::Make();
  if (!wake) {
    log.Warn("inotify nije dostupan, prelazim na proveru fajlova", {{"err", wake.error().message()}});
    return nullptr;
  }
  std::unique_ptr<Watcher> w(new Watcher(std::move(ifd), std::move(*wake), capacity, working));
  w->dirs_ = std::move(watched);
  // Set before the thread exists, so a reader that ends at once still leaves the flag false.
  working->store(true);
  w->reader_ = std::jthread([p = w.get()](std::stop_token stop) { p->Read(std::move(stop)); });
  return w;
}

Watcher::~Watcher() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
}

bool Watcher::Take(std::vector<std::string>* paths) {
  sync::MutexLock lock(mu_);
  paths->insert(paths->end(), changed_.begin(), changed_.end());
  changed_.clear();
  // Read and cleared under the same lock that empties the set, so a loss is reported by one Take.
  return std::exchange(lost_, false);
}

void Watcher::Handle(std::string_view records) {
  sync::MutexLock lock(mu_);
  WalkEvents(records, [this](int wd, uint32_t mask, std::string_view name) {
    mu_.AssertHeld();  // called by WalkEvents, inside this lock
    if (mask & IN_Q_OVERFLOW) lost_ = true;
    if (name.empty()) return;
    const auto dir = dirs_.find(wd);
    if (dir == dirs_.end()) return;
    std::string path = JoinPath(dir->second, name);
    // A path already in the set needs no room, so a full set takes its repeats without noting a
    // loss.
    if (changed_.size() >= capacity_ && !changed_.contains(path)) {
      lost_ = true;
      return;
    }
    changed_.insert(std::move(path));
  });
}

void Watcher::Read(std::stop_token stop) {
  // Runs on the thread that requests the stop and ends the poll below, which has no timeout.
  const std::stop_callback wake(stop, [this] { wake_.Signal(); });
  std::vector<char> buf(kReadBuffer);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(inotify_fd_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    Handle(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // From now on the Follower reads every file on every tick.
  working_->store(false);
}

}  // namespace kelbo::filein
