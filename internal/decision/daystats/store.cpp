/*
 * Keeps named counters in two ordered maps, one bucket per local day and one per local hour, and
 * stores them as JSON. Open loads the maps or sets an unusable file aside; Event and AddAt turn an
 * instant into bucket keys and pass them to AddLocked; Save drops old buckets and writes the rest.
 * The queries work out their bucket keys first and then sum under the lock. Bucket keys sort in
 * time order as plain text, and pruning, Covered and Since rely on that.
 */
#include "daystats/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "daystats/local.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "jsonw/writer.h"
#include "report/report.h"
#include "statedir/statedir.h"

namespace kelbo::daystats {
namespace {

using namespace std::chrono_literals;

// Used both to decide whether a count gets an hour bucket and to prune in Save. Prev reads back to
// the hour that began 47 hours before the current one, so a shorter span would empty part of its
// first value.
constexpr auto kHourly = 48h;

// Rounds towards minus infinity, where plain division would round towards zero: -1.5 s gives -2,
// not -1. Adding 1 before negating keeps exact seconds exact (-1 s stays -1) and avoids overflow
// for the smallest int64_t.
int64_t FloorSeconds(timex::Time t) {
  const int64_t ns = t.UnixNanos();
  return ns >= 0 ? ns / 1000000000 : -((-(ns + 1)) / 1000000000) - 1;
}

// Null stands for no counters, and a null counter for 0. A number that is not a non-negative
// integer, or a value of another type, fails the read; counters read before it may remain in out,
// so the caller must clear it.
template <typename Buckets>
bool ReadCounts(const jsonr::Value& v, typename Buckets::mapped_type* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return v.ForEachMember([&](std::string_view key, const jsonr::Value& value) {
    uint64_t n = 0;
    if (value.is_number()) {
      const jsonr::Number x = value.number();
      if (const uint64_t* u = std::get_if<uint64_t>(&x)) {
        n = *u;
      } else if (const int64_t* i = std::get_if<int64_t>(&x); i != nullptr && *i >= 0) {
        n = static_cast<uint64_t>(*i);
      } else {
        return false;
      }
    } else if (!value.is_null()) {
      return false;
    }
    (*out)[std::string(key)] = n;
    return true;
  });
}

// A map from bucket key to counter object; null is an empty map.
template <typename Buckets>
bool ReadBuckets(const jsonr::Value& v, Buckets* out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return v.ForEachMember([&](std::string_view key, const jsonr::Value& value) {
    return ReadCounts<Buckets>(value, &(*out)[std::string(key)]);
  });
}

// These actions also get source and rule counters in Event; the others are counted by action
// alone.
bool Counted(std::string_view action) {
  return action == "block" || action == "grey" || action == "log:block" || action == "log:grey";
}

// The directory of path, for the save.
// The hour keys of the 24 hours from k hours before the current local hour
// back, newest first; a key met again (the hour after the clocks go back)
// only once.
std::vector<std::string> Last24(timex::Time now, int k) {
  const int64_t h = local::HourStart(FloorSeconds(now));
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (int i = 0; i < 24; ++i) {
    // Steps back in elapsed seconds, not in clock hours, so when the clocks go back two steps give
    // the same key. Keeping both would add that bucket twice in SumHours; the list then has 23
    // keys.
    const local::Broken b = local::At(h - int64_t{k + i} * 3600);
    std::string key = local::HourKey(b.date, b.hour);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

// The day keys of today minus s, s+1, ..., s+n-1 days, newest first.
std::vector<std::string> DayKeys(timex::Time now, int s, int n) {
  // Works on calendar dates, since stepping back by 86400 seconds could skip or repeat a day
  // around a clock change.
  const local::Date today = local::At(FloorSeconds(now)).date;
  std::vector<std::string> keys;
  // A negative n would turn into a huge size in the cast; with the floor at 0 the result is simply
  // empty.
  keys.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) keys.push_back(local::DayKey(local::AddDays(today, -(s + i))));
  return keys;
}

// The elapsed part of today, by the length of today (23, 24 or 25 hours).
double DayFraction(timex::Time now) {
  const local::Date today = local::At(FloorSeconds(now)).date;
  const int64_t start = local::Midnight(today);
  const int64_t next = local::Midnight(local::AddDays(today, 1));
  if (next <= start) return 0;
  const double elapsed = static_cast<double>(now.UnixNanos() - start * 1000000000) / 1e9;
  return std::clamp(elapsed / static_cast<double>(next - start), 0.0, 1.0);
}

// Drops the fraction: 9 at 0.5 gives 4.
uint64_t Scaled(uint64_t v, double f) { return static_cast<uint64_t>(static_cast<double>(v) * f); }

}  // namespace

Store::Store(std::string path, Clock now)
    : path_(std::move(path)), now_(now ? std::move(now) : Clock([] { return timex::Time::Now(); })) {}

std::unique_ptr<Store> Store::Open(std::string path, Clock now) {
  std::unique_ptr<Store> s(new Store(std::move(path), std::move(now)));
  if (s->path_.empty()) return s;
  Result<std::string> bytes = files::Read(s->path_);
  // Only a file that does not exist is a normal empty start; any other read error goes through
  // SetAside, so the reason is kept in load_failure_.
  if (!bytes) return bytes.error().Is(errs::kNotExist) ? std::move(s) : SetAside(std::move(s), bytes.error());
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(*bytes);
  if (!tree || !tree->root().is_object()) {
    Error err = !tree ? Errorf("{}: neispravan JSON: {}", s->path_, tree.error().what)
                      : Errorf("{}: očekivan JSON objekat", s->path_);
    return SetAside(std::move(s), std::move(err));
  }
  const jsonr::Value v = tree->root();

  Buckets days, hours;
  bool pending = false;
  bool current = false;
  // The form is told by an object under "days". A file like {"2025-03-01":{"a:block":3}} has none
  // and is read below as the older map. "hours" and "backfill_pending" may be absent, but if
  // present with a wrong type they rule out the current form.
  if (std::optional<jsonr::Value> d = v.Find("days"); d && d->is_object()) {
    current = ReadBuckets(*d, &days);
    if (std::optional<jsonr::Value> h = v.Find("hours"); current && h) current = ReadBuckets(*h, &hours);
    if (std::optional<jsonr::Value> p = v.Find("backfill_pending"); current && p && !p->is_null()) {
      if (p->is_bool()) {
        pending = p->boolean();
      } else {
        current = false;
      }
    }
  }
  if (!current) {
    // The older form: the map of days alone.
    days.clear();
    hours.clear();
    pending = false;
    if (!ReadBuckets(v, &days)) {
      Error err = Errorf("{}: nepoznat oblik statistike", s->path_);
      return SetAside(std::move(s), std::move(err));
    }
  }
  // Members of the current form read as days of the older one.
  days.erase("days");
  // With {"days":null,"hours":null} both names arrive here as empty buckets. Left in, they would
  // sort after the dates, so the pruning in Save would not remove them.
  days.erase("hours");

  // No other thread can see s yet; the lock is taken because the fields are declared as guarded by
  // it. dirty_ stays false, so a Save straight after loading writes nothing.
  sync::MutexLock lock(s->mu_);
  s->days_ = std::move(days);
  s->hours_ = std::move(hours);
  s->pending_ = pending;
  return s;
}

// Leaves the counts empty and records both the load error and the outcome of the move. For
// 17:05:09 on 1 March 2025 the stamp is 20250301-170509.
std::unique_ptr<Store> Store::SetAside(std::unique_ptr<Store> s, Error err) {
  const timex::Civil t = timex::CivilLocal(s->Now());
  const std::string stamp =
      fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  s->load_failure_ = LoadFailure{std::move(err), files::MoveAside(s->path_, stamp)};
  return s;
}

bool Store::NeedsBackfill() const {
  struct stat st;
  // Only these two errors mean the file is absent. Another failure, such as a denied permission,
  // leaves the answer to pending_.
  if (::stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  sync::MutexLock lock(mu_);
  return pending_;
}

// Old counts have to go first, or events read again would be counted twice. The flag is saved with
// the counts, so a refill cut short by a restart is still known after the next Open.
void Store::BeginBackfill() {
  sync::MutexLock lock(mu_);
  days_.clear();
  hours_.clear();
  dirty_ = true;
  pending_ = true;
}

// Caches the keys of the last instant, since consecutive events mostly fall in the same hour and
// then need no time-zone work. The reference is to last_ itself, which the next call may
// overwrite, so use it only under the same lock.
const Store::Keys& Store::KeysLocked(timex::Time t) {
  const int64_t secs = FloorSeconds(t);
  if (secs >= last_.lo && secs < last_.hi && !last_.day.empty()) return last_;
  const local::Broken b = local::At(secs);
  last_.day = local::DayKey(b.date);
  last_.hour = local::HourKey(b.date, b.hour);
  // At 17:05:09 this goes back 309 seconds to 17:00:00, and the keys then hold for 3600 seconds
  // from there.
  const int64_t lo = secs - b.minute * 60 - b.second;
  // The span is the rest of this local hour unless the offset changes
  // inside it, in which case only this second is known.
  if (local::At(lo).offset == b.offset && local::At(lo + 3599).offset == b.offset) {
    last_.lo = lo;
    last_.hi = lo + 3600;
  } else {
    last_.lo = secs;
    last_.hi = secs + 1;
  }
  return last_;
}

// Looks up by string_view and builds a key string only when a counter is new. The day bucket is
// always counted; the hour bucket only when the caller found the instant recent enough.
void Store::AddLocked(const Keys& k, bool hourly, std::string_view key, uint64_t n) {
  auto add = [&](Buckets& b, const std::string& bucket) {
    auto it = b.find(bucket);
    if (it == b.end()) it = b.emplace(bucket, Counts{}).first;
    auto c = it->second.find(key);
    if (c == it->second.end()) {
      it->second.emplace(std::string(key), n);
    } else {
      c->second += n;
    }
  };
  add(days_, k.day);
  if (hourly) add(hours_, k.hour);
  dirty_ = true;
}

void Store::Add(std::string_view key, uint64_t n) { AddAt(Now(), key, n); }

void Store::AddAt(timex::Time t, std::string_view key, uint64_t n) {
  if (n == 0) return;
  // An instant after now gives a negative difference, so it also gets an hour bucket. Older
  // instants get only a day bucket, whatever their age, until Save prunes it.
  const bool hourly = Now().Sub(t) < kHourly;
  sync::MutexLock lock(mu_);
  const Keys& k = KeysLocked(t);
  AddLocked(k, hourly, key, n);
}

// A "block" from "http" with rule "wp_login" adds 1 to a:block, s:http:block and r:wp_login. The
// lock is held across all of them, so a single query sees the whole event or none of it.
void Store::Event(timex::Time t, std::string_view action, std::string_view source, std::string_view rule) {
  // One counter per action whether a line holds its code or the older word.
  action = report::ActionCode(action);
  const bool hourly = Now().Sub(t) < kHourly;
  const bool decision = Counted(action);
  sync::MutexLock lock(mu_);
  const Keys& k = KeysLocked(t);
  // key_ is reused to spare allocations; each AddLocked is done with the view before the next
  // assign rewrites the buffer.
  key_.assign("a:").append(action);
  AddLocked(k, hourly, key_, 1);
  if (!decision) return;
  key_.assign("s:").append(source).append(":").append(action);
  AddLocked(k, hourly, key_, 1);
  // Without this check a bare "r:" counter would arise, and Top would list it as a rule with an
  // empty name.
  if (rule.empty()) return;
  key_.assign("r:").append(rule);
  AddLocked(k, hourly, key_, 1);
}

// Takes save_mu_ before mu_, and that order must hold. Pruning and encoding run under mu_, but the
// disk work does not, so a slow disk does not hold up Event.
Result<void> Store::Save() {
  sync::MutexLock saving(save_mu_);
  jsonw::Writer w;
  {
    sync::MutexLock lock(mu_);
    if (!dirty_) return Ok();
    const timex::Time now = Now();
    const int64_t secs = FloorSeconds(now);
    const std::string oldest_day = local::DayKey(local::AddDays(local::At(secs).date, -kKeep));
    // lower_bound keeps the limit day itself: on 2025-03-04 the bucket 2025-01-01 stays and
    // 2024-12-31 goes. Prev and Covered look back 59 days, so kKeep must not fall below that.
    days_.erase(days_.begin(), days_.lower_bound(oldest_day));
    const local::Broken h = local::At(secs - std::chrono::seconds(kHourly).count());
    hours_.erase(hours_.begin(), hours_.lower_bound(local::HourKey(h.date, h.hour)));
    w.BeginObject();
    w.Key("days");
    jsonw::Write(w, days_);
    w.Key("hours");
    jsonw::Write(w, hours_);
    if (pending_) {
      w.Key("backfill_pending");
      w.Bool(true);
    }
    w.EndObject();
    // Cleared under the same lock as the encoding, so a count that arrives during the write sets
    // it again and goes into the next save.
    dirty_ = false;
  }
  if (!w.ok()) return w.error();
  // Stands after the pruning so that a store without a file also drops its old buckets.
  if (path_.empty()) return Ok();
  if (Result<void> r = statedir::MakeDirOf(path_); !r) return r;
  return files::WriteAtomic(path_, w.str(), files::WriteOptions{.mode = 0600, .sync = true});
}

// A missing bucket or counter adds 0. Patterns are summed independently, so a counter matched by
// two patterns of the group counts twice.
uint64_t Store::SumIn(const Buckets& b, std::string_view key, const Group& g) {
  auto it = b.find(key);
  if (it == b.end()) return 0;
  const Counts& c = it->second;
  uint64_t sum = 0;
  for (const std::string& p : g) {
    if (!p.empty() && p.back() == '*') {
      const std::string_view prefix = std::string_view(p).substr(0, p.size() - 1);
      // Keys with a common prefix are neighbours in the ordered map, so the walk starts at the
      // first and stops at the first that differs.
      for (auto k = c.lower_bound(prefix); k != c.end() && k->first.starts_with(prefix); ++k) sum += k->second;
    } else if (auto k = c.find(p); k != c.end()) {
      sum += k->second;
    }
  }
  return sum;
}

// With a:grey 4 and s:manual:grey 1 the result is 3. The floor at 0 applies to each bucket here,
// while Row applies it to a whole window, so chart points need not add up to the row.
uint64_t Store::GroupSum(const Buckets& b, std::string_view key, const Group& g) {
  Group plus, minus;
  for (const std::string& p : g) {
    if (p.starts_with("-")) {
      minus.push_back(p.substr(1));
    } else {
      plus.push_back(p);
    }
  }
  const uint64_t a = SumIn(b, key, plus), s = SumIn(b, key, minus);
  return a > s ? a - s : 0;
}

// The keys must be distinct, as a repeated one is added again.
uint64_t Store::SumDays(const std::vector<std::string>& keys, const Group& g) const {
  uint64_t sum = 0;
  for (const std::string& k : keys) sum += SumIn(days_, k, g);
  return sum;
}

uint64_t Store::SumHours(const std::vector<std::string>& keys, const Group& g) const {
  uint64_t sum = 0;
  for (const std::string& k : keys) sum += SumIn(hours_, k, g);
  return sum;
}

// The first value comes from hour buckets and the rest from day buckets. At 17:20 it covers 18:00
// yesterday until now, because whole hour buckets are counted.
std::array<uint64_t, 5> Store::Sum(const Group& g) const {
  const timex::Time now = Now();
  const std::vector<std::string> hours = Last24(now, 0), days = DayKeys(now, 0, 30);
  const std::vector<std::string> week(days.begin(), days.begin() + 7);
  sync::MutexLock lock(mu_);
  return {SumHours(hours, g), SumIn(days_, days[0], g), SumIn(days_, days[1], g), SumDays(week, g),
          SumDays(days, g)};
}

// Sum covers part of today plus 6 or 29 full days, so the earlier window is cut alike: days 8 to
// 13 in full and day 7 scaled by the elapsed part of today, likewise 31 to 59 and day 30. With
// half of today gone, 9 events on day 7 count as 4. This is an estimate that takes events as
// spread evenly over a day.
std::array<uint64_t, 3> Store::Prev(const Group& g) const {
  const timex::Time now = Now();
  const std::vector<std::string> hours = Last24(now, 24);
  const std::vector<std::string> week = DayKeys(now, 8, 6), month = DayKeys(now, 31, 29);
  const std::string day7 = DayKeys(now, 7, 1)[0], day30 = DayKeys(now, 30, 1)[0];
  const double f = DayFraction(now);
  sync::MutexLock lock(mu_);
  return {SumHours(hours, g), SumDays(week, g) + Scaled(SumIn(days_, day7, g), f),
          SumDays(month, g) + Scaled(SumIn(days_, day30, g), f)};
}

// Compares the oldest bucket with the oldest key Prev reads: 47 hours, 13 days and 59 days back.
// Gaps between buckets are not looked at.
std::array<bool, 3> Store::Covered() const {
  const timex::Time now = Now();
  const std::string hour = Last24(now, 24).back();
  const std::string day13 = DayKeys(now, 13, 1)[0], day59 = DayKeys(now, 59, 1)[0];
  sync::MutexLock lock(mu_);
  const bool hours = !hours_.empty() && hours_.begin()->first <= hour;
  const bool week = !days_.empty() && days_.begin()->first <= day13;
  const bool month = !days_.empty() && days_.begin()->first <= day59;
  return {hours, week, month};
}

std::vector<Day> Store::Hourly(const std::vector<Group>& groups) const {
  const std::vector<std::string> keys = Last24(Now(), 0);
  std::vector<Day> out;
  sync::MutexLock lock(mu_);
  // The keys come newest first, so they are walked backwards. An hour without a bucket still gives
  // a point with zeros, which keeps the chart free of gaps.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    Day d{*k, {}};
    for (const Group& g : groups) d.values.push_back(GroupSum(hours_, *k, g));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Day> Store::Series(int n, const std::vector<Group>& groups) const {
  const std::vector<std::string> keys = DayKeys(Now(), 0, n);
  std::vector<Day> out;
  sync::MutexLock lock(mu_);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    Day d{*k, {}};
    for (const Group& g : groups) d.values.push_back(GroupSum(days_, *k, g));
    out.push_back(std::move(d));
  }
  return out;
}

// Adds up each counter over the day buckets of 30 days and ranks the totals after the lock is
// released. Fewer than n names come back when fewer were counted.
std::vector<std::string> Store::Top(std::string_view prefix, size_t n) const {
  const std::vector<std::string> keys = DayKeys(Now(), 0, 30);
  std::map<std::string, uint64_t, std::less<>> totals;
  {
    sync::MutexLock lock(mu_);
    for (const std::string& k : keys) {
      auto b = days_.find(k);
      if (b == days_.end()) continue;
      for (auto c = b->second.lower_bound(prefix); c != b->second.end() && c->first.starts_with(prefix); ++c) {
        totals[c->first.substr(prefix.size())] += c->second;
      }
    }
  }
  std::vector<std::pair<std::string, uint64_t>> ranked(totals.begin(), totals.end());
  // totals is ordered by key already: a stable sort by count keeps that
  // order among equal counts.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < n; ++i) out.push_back(std::move(ranked[i].first));
  return out;
}

std::string Store::Since() const {
  sync::MutexLock lock(mu_);
  return days_.empty() ? std::string() : days_.begin()->first;
}

}  // namespace kelbo::daystats
