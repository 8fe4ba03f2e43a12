// Table: the sliding-window rate counter behind every rate rule.
//
// Per key it keeps two aligned windows and estimates the hits of the last
// window length as  current + previous × (unelapsed part of the current
// window). A key fires when the estimate exceeds the limit and then stays
// silent for one window length; while the rate stays above the limit it
// fires again once per window length. New keys beyond the key bound are
// refused (and counted) rather than evicting tracked ones.
//
// A Table has no lock: its owner serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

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
  // untracked key on a full table is refused: (false, 0), nothing stored.
  HitResult Hit(const Key& key, int64_t now_ms, double weight);

  // Forgets keys idle for more than two window lengths whose silence after
  // firing has ended.
  void GC(int64_t now_ms);

  size_t Len() const { return m_.size(); }
  uint64_t Dropped() const { return dropped_; }
  int64_t WindowMS() const { return window_ms_; }

 private:
  struct Counter {
    int64_t start = 0;
    double prev = 0;
    double curr = 0;
    int64_t last = 0;
    int64_t fired_until = 0;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  int64_t window_ms_;
  double limit_;
  int64_t max_keys_;
  std::unordered_map<Key, Counter, KeyHash> m_;
  uint64_t dropped_ = 0;
};

}  // namespace kelbo::window
