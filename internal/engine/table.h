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
// offend once, so one time is kept in place and only a longer history
// takes memory of its own.
class OffenseTimes {
 public:
  OffenseTimes() = default;
  explicit OffenseTimes(const std::vector<int64_t>& times) {
    for (int64_t t : times) Add(t);
  }
  OffenseTimes(const OffenseTimes& o) : one_(o.one_), more_(o.more_ ? std::make_unique<std::vector<int64_t>>(*o.more_) : nullptr) {}
  OffenseTimes& operator=(const OffenseTimes& o) {
    if (this != &o) *this = OffenseTimes(o);
    return *this;
  }
  OffenseTimes(OffenseTimes&&) noexcept = default;
  OffenseTimes& operator=(OffenseTimes&&) noexcept = default;

  size_t size() const { return more_ ? more_->size() : (one_ == kNone ? 0 : 1); }
  bool empty() const { return size() == 0; }
  int64_t back() const { return more_ ? more_->back() : one_; }

  // Forgets the times before cutoff.
  void DropBefore(int64_t cutoff) {
    if (more_) {
      more_->erase(more_->begin(), std::lower_bound(more_->begin(), more_->end(), cutoff));
    } else if (one_ != kNone && one_ < cutoff) {
      one_ = kNone;
    }
  }
  void Add(int64_t t) {
    if (more_) {
      more_->push_back(t);
    } else if (one_ == kNone) {
      one_ = t;
    } else {
      more_ = std::make_unique<std::vector<int64_t>>(std::vector<int64_t>{one_, t});
      one_ = kNone;
    }
  }
  // How many times are at or after cutoff.
  int64_t CountSince(int64_t cutoff) const {
    if (more_) return std::count_if(more_->begin(), more_->end(), [cutoff](int64_t t) { return t >= cutoff; });
    return one_ != kNone && one_ >= cutoff ? 1 : 0;
  }
  std::vector<int64_t> ToVector() const {
    if (more_) return *more_;
    if (one_ == kNone) return {};
    return {one_};
  }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  int64_t one_ = kNone;  // the only time while more_ is null
  std::unique_ptr<std::vector<int64_t>> more_;
};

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
