// Watcher: the inotify side of the access-log Follower. It watches the
// followed directories and notes which paths changed; the Follower takes
// the noted paths on each of its ticks and reads only those files, unless
// a change may have been lost, in which case it reads every file.
//
// Take may be called from any one thread while the Watcher's own reader
// thread runs; destruction stops that thread promptly (through an eventfd,
// since closing a descriptor does not wake a blocked poll or read).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "logx/log.h"
#include "sync/mutex.h"
#include "sys/fd.h"

namespace kelbo::filein {

// Files modified (0x2), closed after writing (0x8), moved in (0x80) and
// created (0x100).
inline constexpr uint32_t kWatchMask = 0x18a;

// Distinct changed paths the Watcher holds between two Takes; a change
// beyond them is noted as lost.
inline constexpr size_t kPathQueue = 8192;

class Watcher {
 public:
  // Creates a non-blocking, close-on-exec inotify instance, watches each
  // directory of `dirs` with kWatchMask and starts the reader thread, which
  // keeps *working true while it runs (cleared when it ends for any
  // reason). Returns null, with the warnings logged, when inotify is
  // missing or no directory could be watched; *working is then untouched.
  // `dirs` are joined with the event's name as given, so they should be
  // the same texts the caller uses for its own paths.
  static std::unique_ptr<Watcher> Start(const std::vector<std::string>& dirs, size_t capacity,
                                        logx::Logger& log, std::atomic<bool>* working);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Appends the paths changed since the last call (each once, in no
  // particular order) to *paths. True when a change may have been lost
  // since the last call: the path queue was full or the kernel's queue
  // overflowed.
  bool Take(std::vector<std::string>* paths);

  // Takes one buffer of inotify records as the reader thread does.
  // Exposed so that tests can feed records the kernel is hard to provoke
  // into (a queue overflow).
  void Handle(std::string_view records);

 private:
  Watcher(sys::Fd inotify_fd, sys::EventFd wake, size_t capacity, std::atomic<bool>* working)
      : inotify_fd_(std::move(inotify_fd)), wake_(std::move(wake)), capacity_(capacity), working_(working) {}

  void Read(std::stop_token stop);

  const sys::Fd inotify_fd_;
  const sys::EventFd wake_;  // readable once the reader must end
  const size_t capacity_;
  std::atomic<bool>* const working_;
  std::map<int, std::string> dirs_;  // by watch descriptor; fixed before the thread starts

  sync::Mutex mu_;
  std::unordered_set<std::string> changed_ KELBO_GUARDED_BY(mu_);
  bool lost_ KELBO_GUARDED_BY(mu_) = false;

  std::jthread reader_;  // last: it ends before the members it uses
};

// dir + "/" + name; "/" + name under the root. Follower and Watcher build
// every path this way, so an event's path equals the scanned one.
inline std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (path != "/") path += '/';
  path += name;
  return path;
}

// Walks a buffer of inotify records, calling fn(wd, mask, name) for each,
// with the name's NUL padding trimmed (empty for records on the watched
// directory itself). A record cut short at the buffer's end is ignored.
void WalkEvents(std::string_view records,
                const std::function<void(int wd, uint32_t mask, std::string_view name)>& fn);

}  // namespace kelbo::filein
