// Follower: follows the per-site access-log files that a web server writes
// in the combined format, one file per site, in a few directories, and
// hands every complete new line, with the site name taken from the file's
// name, to the current line sink (in the daemon: the HTTP rule processor).
//
// Files are found by scanning the directories (at start and every Rescan)
// and changes are learnt through inotify; without inotify every file is
// read on every Tick. The past is never replayed: files found at start are
// taken from their end, a file found later from its first byte only when it
// was created after the scan before, a backlog beyond 16 MiB is skipped,
// and while Active answers false whatever is written is passed over. A
// line longer than kMaxLine is dropped whole and counted (long_lines); the
// cut end of a line where a backlog skip lands is dropped too. Only a log
// that is root's alone is read (files::OpenRootLog: owned by root, writable
// by no one else, reached through no link of another user's): what any
// other holds is passed over, with one warning naming it until a read of it
// is taken again.
//
// Start and Stop belong to one owner and are called from one thread at a
// time; Info may be called from any thread at any time. The callbacks of
// Options run on the follower's own thread, with the follower's lock held
// while Proc and the sink it returned run: that lock comes before the
// sink's own locks, and the sink must never call back into the Follower.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "sync/mutex.h"

namespace kelbo::filein {

// A read of more than this many new bytes of one file skips to the last
// 16 MiB (exactly 16 MiB is read in full).
inline constexpr int64_t kMaxBacklog = 16 * 1024 * 1024;
// Files are read in chunks of this size.
inline constexpr size_t kChunk = 256 * 1024;
// A line (without its newline) longer than this is dropped whole, up to
// its newline, and counted: no part of it is ever handed on, so a forged
// record hidden deep in a long logged field is never read as a line.
inline constexpr size_t kMaxLine = 65536;

// Receives the complete lines of one read of one file: the line without
// its newline (possibly empty), the site name from the file's name and the
// time of the read in Unix milliseconds (the wall clock, taken once per
// read). The web input manager binds it to the processor's combined-line
// entry with the files source, which counts lines and bad lines.
using LineSink = std::function<void(std::string_view line, std::string_view vhost, int64_t unix_ms)>;

struct Options {
  // The directories to follow.
  std::vector<std::string> Dirs;
  // File names that match it (anywhere in the name) are not followed; null
  // or an empty pattern: none is excluded.
  config::RegexPtr Exclude;
  // Asked once per file read, so that a sink replaced by a reload is used
  // from the next read on. An empty Proc or an empty sink: the lines are
  // read and dropped.
  std::function<LineSink()> Proc;
  // Null: logx::Default().
  logx::Logger* Log = nullptr;
  // Asked on every tick; empty means always active.
  std::function<bool()> Active;
  // Directory rescan interval; zero or less: 30 s.
  std::chrono::nanoseconds Rescan{0};
  // Read interval; zero or less: 200 ms.
  std::chrono::nanoseconds Tick{0};
  // Files found by the first scan are read from their beginning.
  bool FromStart = false;
};

// The follower's status record.
struct Info {
  int64_t files = 0;           // followed files
  bool inotify = false;        // inotify is working
  bool active = false;         // the last answer of Active
  uint64_t skipped_bytes = 0;  // bytes passed over by the backlog rule
  uint64_t long_lines = 0;     // lines dropped for being longer than kMaxLine

  friend bool operator==(const Info&, const Info&) = default;
};
BOOST_DESCRIBE_STRUCT(Info, (), (files, inotify, active, skipped_bytes, long_lines))
KELBO_JSON_OMIT_EMPTY(Info, skipped_bytes, long_lines)

class Follower {
 public:
  explicit Follower(Options options);
  // Stops the follower when it runs.
  ~Follower();

  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Starts the follower's thread, which makes the first scan and then
  // follows until Stop. Call at most once.
  void Start();

  // Ends the follower and waits for its threads; returns promptly, also
  // while a thread waits for a tick or for inotify. Safe to repeat.
  void Stop();

  // Read from atomic counters, without the follower's lock.
  filein::Info Info() const;

 private:
  // One followed access-log file.
  struct File {
    std::string path;
    std::string dir;    // the followed directory it was found in
    std::string vhost;  // VhostFromName of the base name
    dev_t dev = 0;
    uint64_t ino = 0;
    int64_t birth_ns = -1;  // creation time, Unix nanoseconds; -1 when unknown
    int64_t off = 0;      // next byte to read
    std::string partial;  // bytes of an unfinished line
    // The line being read is dropped: everything up to the next newline
    // is passed over (a line found too long, or cut by the backlog rule).
    bool drop_line = false;
    // Its last read was refused (files::OpenRootLog) and warned about.
    bool refused = false;
  };

  // Where a file found after the first scan starts.
  enum class Found { kFirstScanEnd, kFirstScanStart, kLaterScan, kEvent };

  void Run(std::stop_token stop);
  // The pass of one tick over `changed`, or over every file with read_all.
  void Pass(const std::vector<std::string>& changed, bool read_all, bool active) KELBO_REQUIRES(mu_);
  void Scan(bool initial) KELBO_REQUIRES(mu_);
  bool Candidate(std::string_view base) const;
  bool Add(const std::string& path, const std::string& dir, Found found) KELBO_REQUIRES(mu_);
  // The followed file that was renamed to become the file dev/ino/birth,
  // or null.
  const File* Renamed(dev_t dev, uint64_t ino, int64_t birth_ns) const KELBO_REQUIRES(mu_);
  // False when the file no longer exists and is to be dropped.
  bool ReadFile(File& f, bool active) KELBO_REQUIRES(mu_);
  // Takes up f, whose path no longer leads to it, under the new name it
  // was renamed to in its directory, and reads its rest there.
  void ReadMoved(const File& f, bool active) KELBO_REQUIRES(mu_);
  void Feed(File& f, std::string_view chunk, const LineSink& sink, int64_t now_ms);
  void Store() KELBO_REQUIRES(mu_);  // tracked_ from files_

  const Options opts_;
  logx::Logger& log_;
  std::vector<std::string> dirs_;  // Dirs, cleaned, so event and scan paths agree

  sync::Mutex mu_;
  std::map<std::string, File> files_ KELBO_GUARDED_BY(mu_);  // by path
  // Start of the last scan, in the file-time clock.
  int64_t last_scan_ns_ KELBO_GUARDED_BY(mu_) = 0;
  std::vector<char> buf_ KELBO_GUARDED_BY(mu_);  // read buffer of kChunk bytes

  std::atomic<int64_t> tracked_{0};
  std::atomic<bool> notify_{false};
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> long_lines_{0};

  std::jthread run_;
};

}  // namespace kelbo::filein
