// Day statistics: what the system did, counted per local calendar day and
// per local hour, kept in stats.json and read back by the statistics
// report.
//
// Counts arrive through Event (the engine's event hook, with the engine
// lock held), Add (the web application firewall's own counters) and the
// refill from the events file (Backfill), which rebuilds the counts when the
// file is missing or a refill was cut short. Day buckets are kept for 62
// days back from today, hour buckets for the last 48 hours; older ones are
// dropped at a save.
//
// Local days and hours follow the C library's time-zone rules (TZ,
// /etc/localtime) as they stand when the store is opened.
//
// Thread safety: every method may be called from any thread at once. One
// lock guards the counts and flags; the store calls nothing outside itself
// while holding it, so the engine may call Event under its own lock. The
// file is written after that lock is released; saves are serialised among
// themselves, so the file always ends with the newest save.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::daystats {

// One point of a series: a day key ("2025-03-01") or an hour key
// ("2025-03-01T17"), and one value per requested group.
struct Day {
  std::string day;
  std::vector<uint64_t> values;
};
BOOST_DESCRIBE_STRUCT(Day, (), (day, values))

// A group of counter key patterns: "r:*" matches every key beginning with
// "r:" (a "*" only at the end), any other pattern the one equal key. In
// Hourly and Series a pattern beginning with "-" is subtracted (never below
// 0); Sum and Prev take "-" as an ordinary character.
using Group = std::vector<std::string>;

class Store {
 public:
  using Clock = std::function<timex::Time()>;
  // Day buckets kept, counted back from today.
  static constexpr int kKeep = 62;

  // The store of the file at path: its counts when the file reads and
  // decodes (the current form or the older bare map of days), else empty;
  // a file that is there but does not load is moved aside (load_failure).
  // An empty path keeps the counts in memory only: nothing is read, Save
  // writes nothing, and NeedsBackfill holds as for a missing file.
  // now is the store's clock, the system clock when empty.
  static std::unique_ptr<Store> Open(std::string path, Clock now = {});

  // Why the file that was there did not load, and where Open moved it
  // (path + ".bad-" + the local time, files::MoveAside) so the refill and
  // the saves that follow do not replace it; or why it could not be moved.
  struct LoadFailure {
    Error err;
    Result<std::string> moved;
  };

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True when the file does not exist (a damaged one moved aside included),
  // or a refill began and did not end.
  bool NeedsBackfill() const KELBO_EXCLUDES(mu_);
  // Empties the counts and marks a refill as begun.
  void BeginBackfill() KELBO_EXCLUDES(mu_);
  // Counts the events of the events file at `events` and of its rotated
  // copies (".1", ".1.gz" to ".12.gz", "-" and a digit...) whose time lies
  // from `days` local calendar days before now up to, not including, `end`;
  // then marks the refill as ended. Files that do not open or are no
  // regular file, bad gzip files and bad lines are skipped; a line over
  // 1 MiB ends its file. An empty `events` reads nothing. A stop request
  // ends the reading early and leaves the refill marked as begun. Returns
  // the number of events counted.
  uint64_t Backfill(const std::string& events, int days, timex::Time end, std::stop_token stop = {})
      KELBO_EXCLUDES(mu_);

  // n more of key now; nothing for n 0.
  void Add(std::string_view key, uint64_t n) KELBO_EXCLUDES(mu_);
  // n more of key in the day of t, and in its hour when t is less than 48
  // hours before now (or later than now); nothing for n 0.
  void AddAt(timex::Time t, std::string_view key, uint64_t n) KELBO_EXCLUDES(mu_);
  // One event line: "a:"+action; for the actions block, grey, log:block and
  // log:grey also "s:"+source+":"+action and, with a rule, "r:"+rule.
  void Event(timex::Time t, std::string_view action, std::string_view source, std::string_view rule)
      KELBO_EXCLUDES(mu_);

  // Drops buckets older than the kept periods and writes the file when
  // anything changed since the last save: a fresh temporary file beside it
  // (mode 0600) flushed to disk and renamed over it, its directory made
  // (0700) when missing. A failed write is tried again after the next
  // change.
  Result<void> Save() KELBO_EXCLUDES(save_mu_, mu_);

  // The group's count over the last 24 hours, today, yesterday, 7 and 30
  // days (today and the days before it).
  std::array<uint64_t, 5> Sum(const Group& g) const KELBO_EXCLUDES(mu_);
  // The 24 hours, 7 days and 30 days before those of Sum, the oldest day of
  // each of the two day windows weighed by the elapsed part of today.
  std::array<uint64_t, 3> Prev(const Group& g) const KELBO_EXCLUDES(mu_);
  // Whether the counts reach back over the periods of Prev.
  std::array<bool, 3> Covered() const KELBO_EXCLUDES(mu_);
  // One point per hour of the last 24, oldest first.
  std::vector<Day> Hourly(const std::vector<Group>& groups) const KELBO_EXCLUDES(mu_);
  // One point per day of the last n (today last).
  std::vector<Day> Series(int n, const std::vector<Group>& groups) const KELBO_EXCLUDES(mu_);
  // The n keys beginning with prefix (prefix taken off) that counted most
  // over 30 days; equal totals by key.
  std::vector<std::string> Top(std::string_view prefix, size_t n) const KELBO_EXCLUDES(mu_);
  // The oldest day key that holds counts, or "".
  std::string Since() const KELBO_EXCLUDES(mu_);

  const std::string& path() const { return path_; }
  // Set by Open only; read-only afterwards.
  const std::optional<LoadFailure>& load_failure() const { return load_failure_; }

 private:
  using Counts = std::map<std::string, uint64_t, std::less<>>;
  using Buckets = std::map<std::string, Counts, std::less<>>;

  // The day and hour keys of one instant, and the span of Unix seconds
  // [lo, hi) that has the same keys.
  struct Keys {
    int64_t lo = 0, hi = 0;
    std::string day, hour;
  };

  Store(std::string path, Clock now);
  // Open's way out for a file that is there but does not load: moved aside,
  // so it counts as missing and is refilled.
  static std::unique_ptr<Store> SetAside(std::unique_ptr<Store> s, Error err);

  timex::Time Now() const { return now_(); }
  const Keys& KeysLocked(timex::Time t) KELBO_REQUIRES(mu_);
  void AddLocked(const Keys& k, bool hourly, std::string_view key, uint64_t n) KELBO_REQUIRES(mu_);
  static uint64_t SumIn(const Buckets& b, std::string_view key, const Group& g);
  static uint64_t GroupSum(const Buckets& b, std::string_view key, const Group& g);
  uint64_t SumDays(const std::vector<std::string>& keys, const Group& g) const KELBO_REQUIRES(mu_);
  uint64_t SumHours(const std::vector<std::string>& keys, const Group& g) const KELBO_REQUIRES(mu_);

  const std::string path_;
  const Clock now_;
  std::optional<LoadFailure> load_failure_;

  // Serialises saves: one has renamed its file before the next encodes.
  sync::Mutex save_mu_ KELBO_ACQUIRED_BEFORE(mu_);
  mutable sync::Mutex mu_;
  Buckets days_ KELBO_GUARDED_BY(mu_);
  Buckets hours_ KELBO_GUARDED_BY(mu_);
  bool dirty_ KELBO_GUARDED_BY(mu_) = false;
  bool pending_ KELBO_GUARDED_BY(mu_) = false;
  Keys last_ KELBO_GUARDED_BY(mu_);  // of the last instant counted
  std::string key_ KELBO_GUARDED_BY(mu_);  // scratch for built counter keys
};

}  // namespace kelbo::daystats
