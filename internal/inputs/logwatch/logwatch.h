// System-log rules and the watchers that follow their files.
//
// Each configured log rule becomes a compiled Rule with its own rate table;
// the rules are grouped into one Watcher per log file and source. A file
// that the syslog daemon writes is read from the systemd journal where
// journald runs (journal.h), so that only entries that root (or the uids a
// rule names) wrote are believed; any local user can write its lines
// through /dev/log. A file that its service writes itself is read only
// while no one but its owner can change it. A watcher of a file polls it, follows it through rotation (a new inode), truncation and a rewrite
// in place (the 64 bytes before the offset changed), hands every complete
// line to OnLine and then to its rules, and reports each firing rule to a
// Reporter as a "log" event. TailLines reads the end of a file for the
// offline tools and the panel.
//
// Concurrency: a Watcher and its rules belong to the one thread that runs it
// (Run) or feeds it (Line, GC); the rate tables have no lock. The rule
// counters are atomics that any thread may read. The reporter is called from
// the watcher's thread with no lock of this package held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "errs/error.h"
#include "logx/log.h"
#include "report/report.h"
#include "sync/mutex.h"
#include "window/table.h"

namespace kelbo::logwatch {

// The longest line a watcher hands on. A longer one is dropped whole, up to
// its line feed, and counted: its remainder is never read as a line of its
// own, where an attacker who controls a long logged field could forge one.
inline constexpr size_t kMaxLine = 65536;

// Totals of the log rules for the daemon's whole run, keyed "log/" plus a
// rule's name (times it fired) and "logm/" plus its name (lines it matched).
// Every set of rules compiled over the same Counters counts into them, so a
// reload that rebuilds the rules neither loses nor doubles a count. Safe
// from any thread.
class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // The counter of key, made at zero on first use; it lives as long as the
  // Counters.
  std::atomic<uint64_t>& Get(const std::string& key);

 private:
  sync::Mutex mu_;  // guards the map, not the counters
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>, std::less<>> counters_ KELBO_GUARDED_BY(mu_);
};

// One compiled log rule.
class Rule {
 public:
  // cfg comes from a validated configuration (pattern compiled, with an
  // "ip" group). Without totals the rule counts into counters of its own.
  Rule(const config::LogRule& cfg, int64_t max_keys, Counters* totals);
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;

  const config::LogRule Cfg;

  struct Match {
    bool matched = false;
    std::string_view ip;  // points into the matched text
    double weight = 1;
  };
  // The rule's test of one line: the `contains` text first, then the
  // pattern (leftmost match). The weight is the "count" group's decimal
  // value when above 0, at most 100, else 1. `line` should be valid UTF-8
  // (Watcher::Line passes a repaired copy).
  Match Test(std::string_view line) const;

  // Whether the rule believes a journal entry of uid: one of Cfg.uids, or
  // root's when it names none.
  bool Trusts(uid_t uid) const;

  // Times the rule fired and lines it matched; since the Counters were made
  // when the rule counts into shared ones.
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Matches() const { return matches_.load(std::memory_order_relaxed); }
  // Keys in the rule's table, and keys evicted from it when full to make
  // room for new ones (this rule's table only: a reload starts both again).
  int64_t Tracked() const { return tracked_.load(std::memory_order_relaxed); }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }

 private:
  friend class Watcher;

  window::Table table_;  // the owning watcher's thread only
  int ip_idx_ = -1;
  int count_idx_ = -1;
  int nsub_ = 1;  // submatches needed: up to the later of the two groups
  std::atomic<uint64_t> own_hits_{0};
  std::atomic<uint64_t> own_matches_{0};
  std::atomic<uint64_t>& hits_;
  std::atomic<uint64_t>& matches_;
  std::atomic<int64_t> tracked_{0};
  std::atomic<uint64_t> evicted_{0};
};

using RulePtr = std::shared_ptr<Rule>;

// One Rule per entry of the validated configuration's log_rules, in order.
std::vector<RulePtr> Compile(const config::Config& cfg, Counters* totals = nullptr);

// Where a watcher's lines come from.
enum class Source {
  kServiceFile,  // a file its service writes: read while only its owner can change it
  kSyslogFile,   // a file the syslog daemon writes, read as it is: any user can forge its lines
  kJournal,      // the journal, in place of a file the syslog daemon writes
};

// The source of rule's lines, with journald running on the host or not.
Source SourceOf(const config::LogRule& rule, bool journald);

// The tail of one log file, or of the journal in its place.
class Watcher {
 public:
  std::string Path;
  Source From = Source::kServiceFile;
  // The rules on this file, in configuration order; may be empty.
  std::vector<RulePtr> Rules;
  // Width of an IPv6 subject.
  int V6Bits = 64;
  // Receives the events; not consulted when Rules is empty. Must outlive
  // the watcher's use.
  report::Reporter* Rep = nullptr;
  // Where Run warns about a file it cannot open (missing, or no regular
  // file: a FIFO or a device is never opened for reading); null logs nothing.
  logx::Logger* Log = nullptr;
  // Polling interval; zero or less means one second.
  std::chrono::milliseconds Poll{0};
  // The very first open reads the file from its beginning, not its end.
  bool FromStart = false;
  // Called with every line, before any rule, on the watcher's thread.
  std::function<void(std::string_view line, int64_t now_ms)> OnLine;

  // How far a watcher had read a file when it stopped.
  struct Position {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t off = 0;
    std::string partial;  // the start of a line without its line feed yet
    bool skipping = false;
    std::string tail;  // the bytes right before off
    // A place in the journal, not in a file: after the entry of cursor, or
    // at the journal's start when cursor is empty.
    bool journal = false;
    std::string cursor;
  };
  // Set before Run by the one that replaces an earlier watcher of the same
  // file: the first open goes on from there, when it is still the same file
  // with those bytes before the position, instead of from the end, so lines
  // written while one watcher replaced the other are read once.
  std::optional<Position> Resume;
  // Where Run stopped in the file it followed (Resume when it never got to
  // open one; the last file it read when it was between two, or a place in
  // no file when it was waiting for one, so that a file found at the path
  // is read from its start). Empty only before Run, and after a Run of the
  // journal that never opened it.
  // Read only after Run has returned.
  const std::optional<Position>& Stopped() const { return stopped_; }
  // The end of the file at path as it is now, as a place to go on from;
  // empty when it cannot be opened. Taken when watching starts, so a line
  // written before the watcher's thread first opens the file is not missed.
  static std::optional<Position> EndOf(const std::string& path);
  // The journal's end as of now for the entries of uids (see EndOf); empty
  // when the journal cannot be opened.
  static std::optional<Position> JournalEnd(const std::set<uid_t>& uids);
  // Where this watcher starts when it replaces none: EndOf or JournalEnd.
  std::optional<Position> End() const;
  // The senders whose journal entries some rule of this watcher believes.
  std::set<uid_t> Uids() const;

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // One complete line without its line feed, counted at now_ms (Unix ms);
  // a journal entry's with its sender's uid, for the rules that trust it.
  void Line(std::string_view line, int64_t now_ms, std::optional<uid_t> uid = std::nullopt);

  // Follows the file (or the journal) until stop is requested.
  void Run(std::stop_token stop);

  // What the status says of this watcher's source, once per file: that
  // its lines can be forged, or why nothing is read; empty when all is
  // well. Any thread.
  std::string Warning() const;
  // Sets Warning (Group, for a syslog file read as it is; Run). Any thread.
  void SetWarning(std::string w);

  // Forgets idle keys of every rule's table; warns on Log once per spell of
  // evictions of a rule's table (see window::Table::EvictionsStarted).
  void GC(int64_t now_ms);

  // Lines longer than kMaxLine dropped so far. Any thread.
  uint64_t Overlong() const { return overlong_.load(std::memory_order_relaxed); }

 private:
  struct Follow;
  bool Drain(Follow& fl, std::vector<char>& buf);
  void Consume(Follow& fl, std::string_view chunk);
  void RunJournal(std::stop_token stop);
  // Refuses a service's own file that others than its owner may change.
  Result<void> CheckOwned(int fd) const;

  std::atomic<uint64_t> overlong_{0};
  mutable sync::Mutex warning_mu_;
  std::string warning_ KELBO_GUARDED_BY(warning_mu_);
  std::optional<Position> stopped_;
  std::string repaired_;  // scratch for the UTF-8 repaired copy of a line
};

// One watcher per distinct file and source (SourceOf with journald), in the
// order in which each first occurs among the rules, each holding its rules
// in rule order. A watcher of a syslog file read as it is warns once in
// log that its lines can be forged; one of the journal asked for by name
// where journald does not run, that nothing comes.
std::vector<std::unique_ptr<Watcher>> Group(const std::vector<RulePtr>& rules, const config::Config& cfg,
                                            report::Reporter* rep, logx::Logger* log, bool journald = false);

// The maximum a TailLines line may have.
inline constexpr size_t kTailMaxLine = 1 << 20;
// TailLines reads no more than this many last bytes of a file.
inline constexpr int64_t kTailBytes = 4 << 20;

// The last n lines of the file at path, in file order, a carriage return
// before a line feed removed. Only the last 4 MiB are read, and when that is
// not the whole file its first (cut) line is dropped. n <= 0 gives no lines.
// The file is opened with files::OpenRegular, whose errors it gives: a
// missing file has kind errs::kNotExist, one that is no regular file (a
// FIFO, a device) is refused without being read. Status and seek errors
// are the system's; a line longer than 1 MiB ends the reading with
// "linija duža od 1 MiB", which does not name the path (the lines before it
// are not returned).
Result<std::vector<std::string>> TailLines(const std::string& path, int64_t n);

}  // namespace kelbo::logwatch
