// EntryTable: the engine's entries by subject, at most one per prefix, with
// a count of entries per prefix length so that the search for a wider
// entry probes only the lengths that hold one, an index by address so that
// the entries inside a prefix are one range, an index by expiry so that the
// sweep touches only what has ended, and the status counts kept as entries
// come, change and go. ExpiryIndex: the expiry index for any table of
// subjects. Guarded by the engine lock; not for other packages.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/entry.h"
#include "ipx/addr.h"

namespace kelbo::engine {

// Hashes a prefix as given (family, bits and both address words). Cheap
// and noexcept, so the tables do not store each node's hash beside it.
struct PrefixHash {
  size_t operator()(const ipx::Prefix& p) const noexcept {
    uint64_t h = p.hi() * 0x9E3779B97F4A7C15ull;
    h ^= p.lo() + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (static_cast<uint64_t>(p.bits()) << 8 | static_cast<uint64_t>(p.family())) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// One subject's offence times (Unix seconds, oldest first). Most subjects
// offend once, so one time is kept in place, in the word that otherwise
// points to a longer history: a table of 200,000 subjects takes one
// allocation size class less per subject.
class OffenseTimes {
 public:
  OffenseTimes() = default;
  explicit OffenseTimes(const std::vector<int64_t>& times) {
    for (int64_t t : times) Add(t);
  }
  OffenseTimes(const OffenseTimes& o) : v_(o.more() ? Wrap(new std::vector<int64_t>(*o.more())) : o.v_) {}
  OffenseTimes& operator=(const OffenseTimes& o) {
    if (this != &o) *this = OffenseTimes(o);
    return *this;
  }
  OffenseTimes(OffenseTimes&& o) noexcept : v_(std::exchange(o.v_, 0)) {}
  OffenseTimes& operator=(OffenseTimes&& o) noexcept {
    if (this != &o) {
      Free();
      v_ = std::exchange(o.v_, 0);
    }
    return *this;
  }
  ~OffenseTimes() { Free(); }

  size_t size() const { return more() ? more()->size() : (v_ == 0 ? 0 : 1); }
  bool empty() const { return size() == 0; }
  int64_t back() const { return more() ? more()->back() : one(); }

  // Forgets the times before cutoff.
  void DropBefore(int64_t cutoff) {
    if (std::vector<int64_t>* m = more()) {
      m->erase(m->begin(), std::lower_bound(m->begin(), m->end(), cutoff));
    } else if (v_ != 0 && one() < cutoff) {
      v_ = 0;
    }
  }
  void Add(int64_t t) {
    if (std::vector<int64_t>* m = more()) {
      m->push_back(t);
    } else if (v_ == 0 && t >= kMinOne && t <= kMaxOne) {
      v_ = (static_cast<uint64_t>(t) << 1) | 1;
    } else if (v_ == 0) {
      v_ = Wrap(new std::vector<int64_t>{t});
    } else {
      v_ = Wrap(new std::vector<int64_t>{one(), t});
    }
  }
  // How many times are at or after cutoff.
  int64_t CountSince(int64_t cutoff) const {
    if (const std::vector<int64_t>* m = more()) {
      return std::count_if(m->begin(), m->end(), [cutoff](int64_t t) { return t >= cutoff; });
    }
    return v_ != 0 && one() >= cutoff ? 1 : 0;
  }
  std::vector<int64_t> ToVector() const {
    if (const std::vector<int64_t>* m = more()) return *m;
    if (v_ == 0) return {};
    return {one()};
  }

 private:
  // A time kept in place loses the word's low bit to the tag.
  static constexpr int64_t kMinOne = std::numeric_limits<int64_t>::min() / 2;
  static constexpr int64_t kMaxOne = std::numeric_limits<int64_t>::max() / 2;

  static uint64_t Wrap(std::vector<int64_t>* m) { return reinterpret_cast<uint64_t>(m); }
  std::vector<int64_t>* more() const { return (v_ & 1) == 0 ? reinterpret_cast<std::vector<int64_t>*>(v_) : nullptr; }
  int64_t one() const { return static_cast<int64_t>(v_) >> 1; }
  void Free() {
    delete more();
    v_ = 0;
  }

  // 0: no time; odd: one time, shifted left past the tag bit; else the
  // address of the history.
  uint64_t v_ = 0;
};
static_assert(sizeof(OffenseTimes) == 8);

// Subjects by a time point (Unix nanoseconds), earliest first, for tables
// whose members end at a time. Items are never updated in place: a caller
// pushes a subject again when its time changes and checks, when an item
// comes due, whether the table still holds that time; stale items are
// dropped then, and the whole index is rebuilt by the caller once it holds
// more than twice the table's size (Oversized).
class ExpiryIndex {
 public:
  void Push(int64_t at, const ipx::Prefix& p) {
    heap_.push_back(Item{at, p});
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  // Replaces the index with one item per (time, subject) that each() hands
  // to add, in linear time.
  template <typename Each>
  void Rebuild(Each each) {
    heap_.clear();
    each([this](int64_t at, const ipx::Prefix& p) { heap_.push_back(Item{at, p}); });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    heap_.shrink_to_fit();
  }
  // Pops every item due at or before `at` (inclusive) and hands each to f.
  template <typename F>
  void PopThrough(int64_t at, F f) {
    while (!heap_.empty() && heap_.front().at <= at) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      Item it = heap_.back();
      heap_.pop_back();
      f(it.at, it.prefix);
    }
  }
  // Hands f(at, subject) every item due at or before `at` (inclusive), in
  // no order and without removing any; the cost is that of those items.
  template <typename F>
  void ForEachThrough(int64_t at, F f) const {
    if (heap_.empty() || heap_.front().at > at) return;
    // A child is never due before its parent, so a subtree whose root is
    // not due is left whole.
    std::vector<size_t> todo{0};
    while (!todo.empty()) {
      const size_t i = todo.back();
      todo.pop_back();
      f(heap_[i].at, heap_[i].prefix);
      for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) {
        if (heap_[c].at <= at) todo.push_back(c);
      }
    }
  }
  bool Oversized(size_t members) const { return heap_.size() > 2 * members + 1024; }
  // Gives back the room a growth by doubling left unused, once it is more
  // than half of what is held (a flood's, a load's).
  void Trim() {
    if (heap_.capacity() > heap_.size() + heap_.size() / 2 + 1024) heap_.shrink_to_fit();
  }
  void Clear() {
    heap_.clear();
    heap_.shrink_to_fit();
  }
  size_t size() const { return heap_.size(); }

 private:
  struct Item {
    int64_t at;
    ipx::Prefix prefix;
  };
  static bool Later(const Item& a, const Item& b) { return a.at > b.at; }
  std::vector<Item> heap_;
};

// The status counts of a set of entries (see StatusInfo).
struct EntryCounts {
  int64_t block = 0;
  int64_t grey = 0;
  int64_t enforced = 0;
  int64_t log_only = 0;
  int64_t proxied = 0;
  int64_t shared = 0;

  // Counts e once more (delta +1) or once less (-1).
  void Add(const Entry& e, int64_t delta) {
    if (e.list == report::List::block) block += delta;
    if (e.list == report::List::grey) grey += delta;
    if (e.enforced) enforced += delta;
    if (!e.enforced && !e.proxied) log_only += delta;
    if (e.proxied && !e.enforced) proxied += delta;
    if (e.source == "shared") shared += delta;
  }
  friend bool operator==(const EntryCounts&, const EntryCounts&) = default;
};

// Subjects by family, then address, then length: the subjects whose
// address lies inside a prefix are one range. Compares the subjects that
// the pointers (to the keys of a table) name, and plain prefixes.
struct AddressOrder {
  using is_transparent = void;
  static std::tuple<ipx::Family, uint64_t, uint64_t, int> Key(const ipx::Prefix& p) {
    return {p.family(), p.hi(), p.lo(), p.bits()};
  }
  bool operator()(const ipx::Prefix* a, const ipx::Prefix* b) const { return Key(*a) < Key(*b); }
  bool operator()(const ipx::Prefix* a, const ipx::Prefix& b) const { return Key(*a) < Key(b); }
  bool operator()(const ipx::Prefix& a, const ipx::Prefix* b) const { return Key(a) < Key(*b); }
};

// The entries change only through the table's own calls (Put, Update,
// erase, EraseInside, EraseEnded, clear), so that its indexes and counts
// follow every change: its iterators give read-only entries.
class EntryTable {
 public:
  using Map = std::unordered_map<ipx::Prefix, Entry, PrefixHash>;
  using iterator = Map::const_iterator;
  using const_iterator = Map::const_iterator;

  EntryTable() = default;
  // The address index points into the map's nodes.
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  // The buckets of the map, for a copy in slices (see Engine::SnapshotChanges).
  size_t bucket_count() const { return map_.bucket_count(); }
  Map::const_local_iterator begin(size_t bucket) const { return map_.begin(bucket); }
  Map::const_local_iterator end(size_t bucket) const { return map_.end(bucket); }

  const_iterator find(const ipx::Prefix& p) const { return map_.find(p); }

  // Stores e at its subject, replacing an entry there; returns the stored one.
  const Entry& Put(Entry e) {
    auto [it, inserted] = map_.try_emplace(e.subject);
    if (inserted) {
      Count(e.subject, +1);
      order_.insert(&it->first);
    } else {
      counts_.Add(it->second, -1);
    }
    if (!e.expires.IsZero()) expiry_.Push(e.expires.UnixNanos(), e.subject);
    it->second = std::move(e);
    counts_.Add(it->second, +1);
    if (expiry_.Oversized(map_.size())) Reindex();
    return it->second;
  }

  // Changes the entry at it in place with f(Entry&), which must leave its
  // subject and expiry as they are (Put for those).
  template <typename F>
  void Update(const_iterator it, F f) {
    // The entry is the table's own, not a constant.
    Entry& e = const_cast<Entry&>(it->second);
    counts_.Add(e, -1);
    f(e);
    counts_.Add(e, +1);
  }

  // Erases each entry whose subject lies inside p (at least as long as p,
  // its address in p) and for which pick(const Entry&) is true; pick sees
  // each such entry once, in address order, just before its erasure. The
  // cost is that of the entries in the range: nothing is searched when no
  // entry of p's family is longer than p.
  template <typename Pick>
  void EraseInside(const ipx::Prefix& given, Pick pick) {
    const ipx::Prefix p = given.Masked();
    if (!p.valid()) return;
    if (!HasLonger(p.family(), p.bits())) {
      if (auto it = map_.find(p); it != map_.end() && pick(static_cast<const Entry&>(it->second))) erase(it);
      return;
    }
    const auto [last_hi, last_lo] = LastOf(p);
    auto at = order_.lower_bound(p);
    while (at != order_.end() && (*at)->family() == p.family() &&
           std::pair((*at)->hi(), (*at)->lo()) <= std::pair(last_hi, last_lo)) {
      const ipx::Prefix* q = *at;
      if (q->bits() < p.bits()) {
        ++at;
        continue;
      }
      auto it = map_.find(*q);
      if (!pick(static_cast<const Entry&>(it->second))) {
        ++at;
        continue;
      }
      // The index goes first: the map's erasure frees the key it points to.
      at = order_.erase(at);
      Count(it->first, -1);
      counts_.Add(it->second, -1);
      map_.erase(it);
    }
  }

  // Whether pred(const Entry&) holds for some entry inside p (as for
  // EraseInside), at the same cost.
  template <typename Pred>
  bool AnyInside(const ipx::Prefix& given, Pred pred) const {
    const ipx::Prefix p = given.Masked();
    if (!p.valid()) return false;
    if (!HasLonger(p.family(), p.bits())) {
      auto it = map_.find(p);
      return it != map_.end() && pred(it->second);
    }
    const auto [last_hi, last_lo] = LastOf(p);
    for (auto at = order_.lower_bound(p); at != order_.end() && (*at)->family() == p.family() &&
                                          std::pair((*at)->hi(), (*at)->lo()) <= std::pair(last_hi, last_lo);
         ++at) {
      if ((*at)->bits() >= p.bits() && pred(map_.find(**at)->second)) return true;
    }
    return false;
  }

  // The counts of the entries active at now: those kept, less the entries
  // that have ended and wait for the sweep.
  EntryCounts CountsAt(timex::Time now) const {
    EntryCounts c = counts_;
    std::vector<const Entry*> ended;
    expiry_.ForEachThrough(now.UnixNanos(), [&](int64_t at, const ipx::Prefix& p) {
      auto it = map_.find(p);
      if (it == map_.end() || it->second.expires.IsZero() || it->second.expires.UnixNanos() != at) return;
      ended.push_back(&it->second);
    });
    // An entry stored twice with one expiry has two items.
    std::sort(ended.begin(), ended.end());
    ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
    for (const Entry* e : ended) c.Add(*e, -1);
    return c;
  }

  // Erases every entry that has ended at now (its expiry at or before now),
  // calling gone with each just before; the cost is that of the ended
  // entries, not of the table.
  void EraseEnded(timex::Time now, const std::function<void(const Entry&)>& gone) {
    expiry_.PopThrough(now.UnixNanos(), [&](int64_t at, const ipx::Prefix& p) {
      auto it = map_.find(p);
      // Gone, replaced, or with another expiry (which has its own item).
      if (it == map_.end() || it->second.expires.IsZero() || it->second.expires.UnixNanos() != at) return;
      gone(it->second);
      erase(it);
    });
  }

  iterator erase(const_iterator it) {
    Count(it->first, -1);
    counts_.Add(it->second, -1);
    order_.erase(order_.find(it->first));
    return map_.erase(it);
  }

  void clear() {
    order_.clear();
    map_.clear();
    expiry_.Clear();
    v4_.fill(0);
    v6_.fill(0);
    counts_ = {};
  }

  // See ExpiryIndex::Trim.
  void TrimIndex() { expiry_.Trim(); }

  // Whether some entry of the family has a prefix of exactly `bits`.
  bool HasLength(ipx::Family family, int bits) const {
    if (bits < 0 || bits > 128) return false;
    return (family == ipx::Family::kV4 ? v4_ : v6_)[bits] > 0;
  }
  // Whether some entry of the family has a prefix longer than `bits`.
  bool HasLonger(ipx::Family family, int bits) const {
    const std::array<uint32_t, 129>& n = family == ipx::Family::kV4 ? v4_ : v6_;
    for (int b = std::max(bits + 1, 0); b <= 128; ++b) {
      if (n[b] > 0) return true;
    }
    return false;
  }

 private:
  void Count(const ipx::Prefix& p, int delta) {
    if (p.bits() < 0 || p.bits() > 128) return;
    (p.is4() ? v4_ : v6_)[p.bits()] += delta;
  }

  // The last address of masked p, as (hi, lo).
  static std::pair<uint64_t, uint64_t> LastOf(const ipx::Prefix& p) {
    const int host = (p.is4() ? 32 : 128) - p.bits();
    if (host <= 0) return {p.hi(), p.lo()};
    if (host < 64) return {p.hi(), p.lo() | ((uint64_t{1} << host) - 1)};
    if (host == 64) return {p.hi(), ~uint64_t{0}};
    if (host >= 128) return {~uint64_t{0}, ~uint64_t{0}};
    return {p.hi() | ((uint64_t{1} << (host - 64)) - 1), ~uint64_t{0}};
  }

  void Reindex() {
    expiry_.Rebuild([this](const auto& add) {
      for (const auto& [p, e] : map_) {
        if (!e.expires.IsZero()) add(e.expires.UnixNanos(), p);
      }
    });
  }

  Map map_;
  // The map's keys in AddressOrder: one node (48 bytes) an entry.
  std::set<const ipx::Prefix*, AddressOrder> order_;
  EntryCounts counts_;
  ExpiryIndex expiry_;
  std::array<uint32_t, 129> v4_{};
  std::array<uint32_t, 129> v6_{};
};

}  // namespace kelbo::engine
