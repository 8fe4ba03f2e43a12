// EntryTable: the engine's entries by subject, at most one per prefix, with
// a count of entries per prefix length so that the search for a wider
// entry probes only the lengths that hold one, and an index by expiry so
// that the sweep touches only what has ended. ExpiryIndex: that index for
// any table of subjects. Guarded by the engine lock; not for other packages.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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

class EntryTable {
 public:
  using Map = std::unordered_map<ipx::Prefix, Entry, PrefixHash>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_t size() const { return map_.size(); }
  // The buckets of the map, for a copy in slices (see Engine::SnapshotChanges).
  size_t bucket_count() const { return map_.bucket_count(); }
  Map::const_local_iterator begin(size_t bucket) const { return map_.begin(bucket); }
  Map::const_local_iterator end(size_t bucket) const { return map_.end(bucket); }

  iterator find(const ipx::Prefix& p) { return map_.find(p); }
  const_iterator find(const ipx::Prefix& p) const { return map_.find(p); }

  // Stores e at its subject, replacing an entry there; returns the stored one.
  Entry& Put(Entry e) {
    auto [it, inserted] = map_.try_emplace(e.subject);
    if (inserted) Count(e.subject, +1);
    if (!e.expires.IsZero()) expiry_.Push(e.expires.UnixNanos(), e.subject);
    it->second = std::move(e);
    if (expiry_.Oversized(map_.size())) Reindex();
    return it->second;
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

  iterator erase(iterator it) {
    Count(it->first, -1);
    return map_.erase(it);
  }

  void clear() {
    map_.clear();
    expiry_.Clear();
    v4_.fill(0);
    v6_.fill(0);
  }

  // See ExpiryIndex::Trim.
  void TrimIndex() { expiry_.Trim(); }

  // Whether some entry of the family has a prefix of exactly `bits`.
  bool HasLength(ipx::Family family, int bits) const {
    if (bits < 0 || bits > 128) return false;
    return (family == ipx::Family::kV4 ? v4_ : v6_)[bits] > 0;
  }

 private:
  void Count(const ipx::Prefix& p, int delta) {
    if (p.bits() < 0 || p.bits() > 128) return;
    (p.is4() ? v4_ : v6_)[p.bits()] += delta;
  }

  void Reindex() {
    expiry_.Rebuild([this](const auto& add) {
      for (const auto& [p, e] : map_) {
        if (!e.expires.IsZero()) add(e.expires.UnixNanos(), p);
      }
    });
  }

  Map map_;
  ExpiryIndex expiry_;
  std::array<uint32_t, 129> v4_{};
  std::array<uint32_t, 129> v6_{};
};

}  // namespace kelbo::engine
