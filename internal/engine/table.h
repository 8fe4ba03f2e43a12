// EntryTable: the engine's entries by subject, at most one per prefix, with
// a count of entries per prefix length so that the search for a wider
// entry probes only the lengths that hold one. Guarded by the engine lock;
// not for other packages.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

  iterator find(const ipx::Prefix& p) { return map_.find(p); }
  const_iterator find(const ipx::Prefix& p) const { return map_.find(p); }

  // Stores e at its subject, replacing an entry there; returns the stored one.
  Entry& Put(Entry e) {
    auto [it, inserted] = map_.try_emplace(e.subject);
    if (inserted) Count(e.subject, +1);
    it->second = std::move(e);
    return it->second;
  }

  iterator erase(iterator it) {
    Count(it->first, -1);
    return map_.erase(it);
  }

  void clear() {
    map_.clear();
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

  Map map_;
  std::array<uint32_t, 129> v4_{};
  std::array<uint32_t, 129> v6_{};
};

}  // namespace kelbo::engine
