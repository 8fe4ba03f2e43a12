#include "window/table.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace kelbo::window {
namespace {

// Entry indexes are 32 bits, kEmpty included, and the kept hash bits must
// cover every slot index; no table comes near this in memory anyway.
constexpr size_t kMaxEntries = size_t{1} << 31;
constexpr size_t kMinSlots = 16;

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Up to eight bytes as one word, zero-padded.
uint64_t Pack(std::string_view bytes) {
  uint64_t w = 0;
  if (!bytes.empty()) std::memcpy(&w, bytes.data(), bytes.size());
  return w;
}

}  // namespace

uint32_t Table::Hash(const Key& k) {
  // Keyed per process: the path hashes in per-URL keys are chosen by
  // clients, who could otherwise build long probe runs.
  static const uint64_t seed =
      Mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(&kMinSlots));
  const ipx::Prefix& p = k.Subject;
  const uint64_t meta = static_cast<uint64_t>(static_cast<uint16_t>(p.bits())) << 48 |
                        static_cast<uint64_t>(p.family()) << 40;
  uint64_t h = Mix(seed ^ (p.hi() * 0xff51afd7ed558ccdULL) ^ p.lo() ^ meta);
  const std::string_view extra = k.Extra;
  if (extra.size() > 8) {
    h = Mix(h ^ std::hash<std::string_view>{}(extra) ^ 0xff);
  } else if (!extra.empty()) {
    h = Mix(h ^ (Pack(extra) + extra.size()));
  }
  return static_cast<uint32_t>(h);
}

bool Table::Matches(const Entry& e, const Key& k) const {
  const ipx::Prefix& p = k.Subject;
  if (e.lo != p.lo() || e.hi != p.hi() || e.bits != p.bits() || e.family != p.family()) return false;
  if (k.Extra.size() > 8) return e.extra_len == kLongExtra && long_extra_[e.extra] == k.Extra;
  return e.extra_len == k.Extra.size() && e.extra == Pack(k.Extra);
}

size_t Table::Find(const Key& key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = hash & ~static_cast<uint32_t>(mask);
  for (size_t s = hash & mask;; s = (s + 1) & mask) {
    const uint32_t v = slots_[s];
    if (v == kEmpty) return s;
    if ((v & ~static_cast<uint32_t>(mask)) != tag) continue;
    const Entry& e = entries_[v & mask];
    if (e.hash == hash && Matches(e, key)) return s;
  }
}

size_t Table::SlotOf(uint32_t i) const {
  const size_t mask = slots_.size() - 1;
  size_t s = entries_[i].hash & mask;
  while ((slots_[s] & mask) != i) s = (s + 1) & mask;
  return s;
}

void Table::Rebuild(size_t slots) {
  std::vector<uint32_t>(slots, kEmpty).swap(slots_);
  const size_t mask = slots - 1;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const uint32_t hash = entries_[i].hash;
    size_t s = hash & mask;
    while (slots_[s] != kEmpty) s = (s + 1) & mask;
    slots_[s] = (hash & ~static_cast<uint32_t>(mask)) | i;
  }
}

void Table::Unslot(uint32_t i) {
  // Backward-shift deletion: later members of the probe run move up into
  // the hole unless that would put them before their home slot.
  const size_t mask = slots_.size() - 1;
  size_t hole = SlotOf(i);
  for (size_t j = (hole + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    const size_t home = entries_[slots_[j] & mask].hash & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = kEmpty;
}

void Table::FreeExtra(const Entry& e) {
  if (e.extra_len != kLongExtra) return;
  std::string().swap(long_extra_[e.extra]);
  free_extra_.push_back(static_cast<uint32_t>(e.extra));
}

void Table::Erase(uint32_t i) {
  const size_t mask = slots_.size() - 1;
  Unslot(i);
  FreeExtra(entries_[i]);
  const uint32_t last = static_cast<uint32_t>(entries_.size() - 1);
  if (i != last) {
    const size_t s = SlotOf(last);
    slots_[s] = (slots_[s] & ~static_cast<uint32_t>(mask)) | i;
    entries_[i] = entries_[last];
  }
  entries_.pop_back();
}

void Table::Fill(Entry& e, const Key& key, uint32_t hash, int64_t now_ms) {
  e = Entry{};
  e.hi = key.Subject.hi();
  e.lo = key.Subject.lo();
  e.bits = static_cast<int16_t>(key.Subject.bits());
  e.family = key.Subject.family();
  e.hash = hash;
  e.last = now_ms;
  if (key.Extra.size() > 8) {
    uint32_t at;
    if (!free_extra_.empty()) {
      at = free_extra_.back();
      free_extra_.pop_back();
      long_extra_[at] = key.Extra;
    } else {
      at = static_cast<uint32_t>(long_extra_.size());
      long_extra_.push_back(key.Extra);
    }
    e.extra = at;
    e.extra_len = kLongExtra;
  } else {
    e.extra = Pack(key.Extra);
    e.extra_len = static_cast<uint8_t>(key.Extra.size());
  }
}

namespace {
// std::*_heap keep the greatest first; the oldest record must be.
constexpr auto kLater = [](const auto& a, const auto& b) { return a.at > b.at; };
}  // namespace

void Table::File(Order o) {
  if (fifo_head_ == fifo_.size() || o.at >= fifo_.back().at) {
    fifo_.push_back(o);
  } else {
    heap_.push_back(o);
    std::push_heap(heap_.begin(), heap_.end(), kLater);
  }
}

uint32_t Table::EvictOldest() {
  // Made afresh when missing or when records filed by clocks that went back
  // have come to outnumber the entries.
  const size_t records = fifo_.size() - fifo_head_ + heap_.size();
  if (records == 0 || records > 2 * entries_.size() + 64) {
    fifo_.clear();
    fifo_head_ = 0;
    heap_.clear();
    fifo_.reserve(entries_.size() + entries_.size() / 2);
    for (uint32_t i = 0; i < entries_.size(); ++i) fifo_.push_back({entries_[i].last, i});
    // Stable: of keys last hit in the same millisecond the one made first goes first.
    std::stable_sort(fifo_.begin(), fifo_.end(), [](const Order& a, const Order& b) { return a.at < b.at; });
  }
  for (;;) {
    Order o;
    const bool from_fifo = fifo_head_ < fifo_.size() && (heap_.empty() || fifo_[fifo_head_].at <= heap_.front().at);
    if (from_fifo) {
      o = fifo_[fifo_head_++];
      // Move the rest down once the used part is a third: with about one
      // record a key, the reserved 1.5 records a key then always do.
      if (fifo_head_ * 3 > fifo_.size()) {
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_));
        fifo_head_ = 0;
      }
    } else if (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), kLater);
      o = heap_.back();
      heap_.pop_back();
    } else {
      return EvictOldest();  // not reached: some record is always current
    }
    const int64_t last = entries_[o.index].last;
    if (last == o.at) {
      const uint32_t i = o.index;
      Unslot(i);
      FreeExtra(entries_[i]);
      ++evicted_;
      return i;
    }
    // Hit since: filed again under its last hit. A record newer than the
    // last hit is left over from before a clock went back; the hit that
    // went back filed another.
    if (last > o.at) File({last, o.index});
  }
}

bool Table::Tracks(const Key& key) const {
  return !slots_.empty() && slots_[Find(key, Hash(key))] != kEmpty;
}

bool Table::EvictionsStarted() {
  const bool now = evicted_ != evicted_asked_;
  const bool started = now && !evicting_;
  evicting_ = now;
  evicted_asked_ = evicted_;
  return started;
}

Table::Table(std::chrono::nanoseconds window, double limit, int64_t max_keys)
    : window_ms_(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(window).count())),
      limit_(limit),
      max_keys_(max_keys) {}

HitResult Table::Hit(const Key& key, int64_t now_ms, double weight) { return Hit(key, Hash(key), now_ms, weight); }

HitResult Table::Hit(const Key& key, uint32_t hash, int64_t now_ms, double weight) {
  static_assert(sizeof(Entry) == 64, "one entry per cache line");
  const int64_t offset = now_ms % window_ms_;
  const int64_t w = now_ms - offset;
  if (slots_.empty()) Rebuild(kMinSlots);
  size_t s = Find(key, hash);
  uint32_t i = slots_[s];
  if (i != kEmpty) {
    i &= static_cast<uint32_t>(slots_.size() - 1);
    // A clock that went back leaves the entry's records newer than its
    // last hit: one more keeps it findable in the eviction order.
    if (now_ms < entries_[i].last && (fifo_head_ < fifo_.size() || !heap_.empty())) File({now_ms, i});
  } else if (static_cast<int64_t>(entries_.size()) >= (max_keys_ > 0 ? max_keys_ : static_cast<int64_t>(kMaxEntries))) {
    i = EvictOldest();
    s = Find(key, hash);
    Fill(entries_[i], key, hash, now_ms);
    slots_[s] = (hash & ~static_cast<uint32_t>(slots_.size() - 1)) | i;
    File({now_ms, i});
  } else {
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      Rebuild(slots_.size() * 2);
      s = Find(key, hash);
    }
    i = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
    Fill(entries_.back(), key, hash, now_ms);
    slots_[s] = (hash & ~static_cast<uint32_t>(slots_.size() - 1)) | i;
  }
  Entry& c = entries_[i];
  // The counter's window is that of its last hit. Most hits fall in the
  // same one, which for times from 1970 on needs no division to see.
  const bool same_window = now_ms >= 0 && c.last >= w && c.last - w < window_ms_;
  if (!same_window) {
    const int64_t start = c.last - c.last % window_ms_;
    if (start != w) {
      // Only the window right before counts; a longer gap, or a clock that
      // went back, starts afresh.
      c.prev = (w - start == window_ms_) ? c.curr : 0;
      c.curr = 0;
    }
  }
  c.curr += weight;
  c.last = now_ms;
  const double estimate =
      c.curr + c.prev * (1 - static_cast<double>(offset) / static_cast<double>(window_ms_));
  if (estimate > limit_ && now_ms >= c.fired_until) {
    c.fired_until = now_ms + window_ms_;
    return {true, estimate};
  }
  return {false, estimate};
}

void Table::GC(int64_t now_ms) {
  auto idle = [&](const Entry& c) { return now_ms - c.last > 2 * window_ms_ && now_ms >= c.fired_until; };
  size_t gone = 0;
  for (const Entry& c : entries_) gone += idle(c) ? 1 : 0;
  // Indexes move and the table is no longer full: the eviction order is
  // made again when next needed.
  if (gone > 0) {
    std::vector<Order>().swap(fifo_);
    std::vector<Order>().swap(heap_);
    fifo_head_ = 0;
  }
  if (gone * 32 <= entries_.size()) {
    // A few: each costs a probe or two. Erase moves the last entry into the
    // hole, so the same index is looked at again.
    for (size_t i = 0; gone > 0 && i < entries_.size();) {
      if (idle(entries_[i])) {
        Erase(static_cast<uint32_t>(i));
        --gone;
      } else {
        ++i;
      }
    }
  } else if (gone > 0) {
    // Many: compacting and indexing afresh is cheaper than probing for each.
    size_t keep = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& c = entries_[i];
      if (!idle(c)) {
        if (keep != i) entries_[keep] = c;
        ++keep;
      } else {
        FreeExtra(c);
      }
    }
    entries_.resize(keep);
    Rebuild(slots_.size());
  }
  if (free_extra_.size() == long_extra_.size()) {
    std::vector<std::string>().swap(long_extra_);
    std::vector<uint32_t>().swap(free_extra_);
  }
  // Give the memory of a passed flood back.
  if (slots_.size() > kMinSlots && entries_.size() * 8 < slots_.size()) {
    entries_.shrink_to_fit();
    Rebuild(std::max(kMinSlots, std::bit_ceil(entries_.size() * 2 + 1)));
  }
}

}  // namespace kelbo::window
