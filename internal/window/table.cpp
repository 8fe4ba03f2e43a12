/*
 * Estimates each key's hit rate from two aligned windows and decides when it fires. Hit rolls a
 * counter forward lazily, when its key is next seen, so idle entries stay until the owner calls
 * GC.
 */
#include "window/table.h"

#include <algorithm>
#include <functional>

namespace kelbo::window {

size_t Table::KeyHash::operator()(const Key& k) const {
  const ipx::Prefix& p = k.Subject;
  uint64_t h = p.hi() * 0x9e3779b97f4a7c15ULL;
  h ^= p.lo() + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= (static_cast<uint64_t>(p.bits()) << 8 | static_cast<uint64_t>(p.family())) * 0xff51afd7ed558ccdULL;
  if (!k.Extra.empty()) h ^= std::hash<std::string>{}(k.Extra) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h ^ (h >> 29));
}

Table::Table(std::chrono::nanoseconds window, double limit, int64_t max_keys)
    : window_ms_(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(window).count())),
      limit_(limit),
      max_keys_(max_keys) {}

// With a 60000 ms window, a hit at 90000 is halfway in: prev 8 and curr 7 estimate 7 + 8 × 0.5 =
// 11. Limit 10 fires and silences the key until 150000; hits meanwhile still count.
HitResult Table::Hit(const Key& key, int64_t now_ms, double weight) {
  const int64_t offset = now_ms % window_ms_;
  const int64_t w = now_ms - offset;
  auto it = m_.find(key);
  if (it == m_.end()) {
    if (max_keys_ > 0 && static_cast<int64_t>(m_.size()) >= max_keys_) {
      ++dropped_;
      return {};
    }
    it = m_.emplace(key, Counter{.start = w}).first;
  }
  Counter& c = it->second;
  if (c.start != w) {
    // Only the window right before counts; a longer gap, or a clock that
    // went back, starts afresh.
    c.prev = (w - c.start == window_ms_) ? c.curr : 0;
    c.curr = 0;
    c.start = w;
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

// After two idle windows a counter's hits no longer affect any estimate. The fired_until test
// matters if the clock went back after firing.
void Table::GC(int64_t now_ms) {
  std::erase_if(m_, [&](const auto& kv) {
    const Counter& c = kv.second;
    return now_ms - c.last > 2 * window_ms_ && now_ms >= c.fired_until;
  });
}

}  // namespace kelbo::window
