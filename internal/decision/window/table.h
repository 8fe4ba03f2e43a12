// Table: the sliding-window rate counter behind every rate rule.
//
// Per key it keeps two aligned windows and estimates the hits of the last
// window length as  current + previous × (unelapsed part of the current
// window). A key fires when the estimate exceeds the limit and then stays
// silent for one window length; while the rate stays above the limit it
// fires again once per window length. A new key on a full table takes the
// place of the least recently hit one (counted in Evicted): refusing it
// instead would let anyone who fills the table with one-off keys blind the
// rule to every key after them.
//
// A Table has no lock: its owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ipx/addr.h"

namespace kelbo::window {

struct Key {
  ipx::Prefix Subject;
  // Second component for rules counting per site or URL; empty otherwise.
  std::string Extra;

  friend bool operator==(const Key&, const Key&) = default;
};

struct HitResult {
  bool fired = false;
  double estimate = 0;
};

class Table {
 public:
  // window: truncated to whole milliseconds, at least 1; max_keys <= 0
  // means no bound.
  Table(std::chrono::nanoseconds window, double limit, int64_t max_keys);

  // Counts `weight` hits of key at `now_ms` (Unix milliseconds). An
  // untracked key on a full table evicts the tracked key whose last hit is
  // the oldest (on a tie, mostly the one made first) and starts afresh in
  // its place. A hit on a tracked key leaves the eviction order alone (but
  // when the clock went back): that order is looked at only to evict.
  HitResult Hit(const Key& key, int64_t now_ms, double weight);
  // The same with hash == Hash(key), for a caller that counts one key in
  // several tables.
  HitResult Hit(const Key& key, uint32_t hash, int64_t now_ms, double weight);

  // The hash of key, the same in every table of the process.
  static uint32_t Hash(const Key& key);

  // Forgets keys idle for more than two window lengths whose silence after
  // firing has ended.
  void GC(int64_t now_ms);

  size_t Len() const { return entries_.size(); }
  // Keys evicted so far to make room for new ones.
  uint64_t Evicted() const { return evicted_; }
  // Whether key has an entry now.
  bool Tracks(const Key& key) const;
  // For one warning per spell of evictions, asked by the owner at each
  // clean-up: true when keys were evicted since the previous call and none
  // between the two calls before it. A spell ends with a call that finds no
  // eviction since the previous one.
  bool EvictionsStarted();
  int64_t WindowMS() const { return window_ms_; }

 private:
  // One tracked key and its counter in one cache line, stored densely. An
  // Extra of at most eight bytes is kept in `extra` itself; a longer one
  // lives in long_extra_ and `extra` holds its index there. The counter's
  // window start is not stored: every hit sets it to the window of `last`.
  struct alignas(64) Entry {
    uint64_t hi = 0;
    uint64_t lo = 0;
    uint64_t extra = 0;
    uint32_t hash = 0;  // low bits of the key's hash, for probing
    int16_t bits = 0;
    ipx::Family family = ipx::Family::kInvalid;
    uint8_t extra_len = 0;  // 0..8, or kLongExtra
    double prev = 0;
    double curr = 0;
    int64_t last = 0;
    int64_t fired_until = 0;
  };
  static constexpr uint8_t kLongExtra = 0xff;
  static constexpr uint32_t kEmpty = 0xffffffffU;

  bool Matches(const Entry& e, const Key& key) const;
  // The slot holding the entry of key, or the empty slot that ends its
  // probe sequence.
  size_t Find(const Key& key, uint32_t hash) const;
  // The slot holding entry index i.
  size_t SlotOf(uint32_t i) const;
  // Resizes slots_ to `slots` (a power of two) and indexes every entry.
  void Rebuild(size_t slots);
  // Removes entry i from slots_ only.
  void Unslot(uint32_t i);
  // Removes entry i; the last entry takes its index.
  void Erase(uint32_t i);
  // Gives the long extra of e back, if it has one.
  void FreeExtra(const Entry& e);
  // Sets e to a fresh counter of key.
  void Fill(Entry& e, const Key& key, uint32_t hash, int64_t now_ms);
  // Evicts the entry with the oldest last hit and returns its index, left
  // unslotted for the new key to take.
  uint32_t EvictOldest();

  int64_t window_ms_;
  double limit_;
  int64_t max_keys_;
  // Open addressing with linear probing over indexes into entries_: a
  // node-based map costs nearly twice the memory per key and more cache
  // misses per lookup. slots_ has a power-of-two size and stays at most
  // half full. An entry index is below the slot count, so a slot keeps it
  // in the low bits (slot count - 1, all ones being kEmpty) and the hash's
  // bits above those in the rest: a probe passing another key's slot
  // rarely needs to read that entry.
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
  std::vector<std::string> long_extra_;
  std::vector<uint32_t> free_extra_;  // unused indexes of long_extra_
  // The eviction order, kept only while the table is full: records of (a
  // last-hit time, entry index), made from every entry when the first
  // eviction needs them and dropped when GC removes an entry. A hit does
  // not touch them, so a record may be older than its entry's last hit;
  // EvictOldest files such a record again under the entry's last hit.
  // Every entry keeps at least one record not newer than its last hit (a
  // hit with a clock that went back adds one), so the oldest record that
  // equals its entry's last hit names the least recently hit entry; records
  // that name no entry's last hit are dropped as they come up. A record
  // not older than the newest in fifo_ goes there, in order (the common
  // case: new keys with the clock going on, so a flood of them costs no
  // heap operation); any other goes to the min-heap heap_.
  struct Order {
    int64_t at;
    uint32_t index;
  };
  void File(Order o);
  std::vector<Order> fifo_;
  size_t fifo_head_ = 0;  // fifo_ before this index is used up
  std::vector<Order> heap_;
  uint64_t evicted_ = 0;
  uint64_t evicted_asked_ = 0;  // evicted_ at the last EvictionsStarted
  bool evicting_ = false;       // evictions between the last two of them
};

}  // namespace kelbo::window
