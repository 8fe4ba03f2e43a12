#include "ipx/set.h"

#include <algorithm>

namespace kelbo::ipx {
namespace {

bool SameList(const Prefix& a, const Prefix& b) { return a.is4() == b.is4(); }

// Last address of a masked IPv6 prefix given as (hi, lo, bits).
void LastV6(uint64_t hi, uint64_t lo, int bits, uint64_t* last_hi, uint64_t* last_lo) {
  if (bits >= 64) {
    *last_hi = hi;
    *last_lo = bits >= 128 ? lo : lo | (~0ULL >> (bits - 64));
  } else {
    *last_hi = bits == 0 ? ~0ULL : hi | (~0ULL >> bits);
    *last_lo = ~0ULL;
  }
}

uint32_t LastV4(uint32_t first, int bits) {
  if (bits >= 32) return first;
  return first | static_cast<uint32_t>(0xffffffffULL >> bits);
}

bool Less6(uint64_t ahi, uint64_t alo, uint64_t bhi, uint64_t blo) {
  return ahi < bhi || (ahi == bhi && alo < blo);
}

}  // namespace

std::vector<Prefix> Compact(std::vector<Prefix> list) {
  auto before = [](const Prefix& a, const Prefix& b) {
    if (a.is4() != b.is4()) return a.is4();
    if (a.hi() != b.hi()) return a.hi() < b.hi();
    if (a.lo() != b.lo()) return a.lo() < b.lo();
    return a.bits() < b.bits();
  };
  // A list compacted before (the feeds' joined lists at every pass) is
  // checked in one walk and returned as it is, without a sort.
  bool compacted = true;
  for (size_t i = 0; i < list.size() && compacted; ++i) {
    const Prefix& p = list[i];
    compacted = p.valid() && p == p.Masked();
    if (compacted && i > 0) {
      const Prefix& last = list[i - 1];
      compacted = before(last, p) && !(SameList(last, p) && last.bits() <= p.bits() && last.Contains(p.addr()));
    }
  }
  if (compacted) return list;
  std::erase_if(list, [](const Prefix& p) { return !p.valid(); });
  for (Prefix& p : list) p = p.Masked();
  std::sort(list.begin(), list.end(), before);
  // In place: a million-prefix feed list is compacted without a second copy.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Prefix& p = list[i];
    if (kept > 0) {
      const Prefix& last = list[kept - 1];
      if (SameList(last, p) && last.bits() <= p.bits() && last.Contains(p.addr())) continue;
    }
    list[kept++] = p;
  }
  list.resize(kept);
  return list;
}

void Set::Index::Build(const std::vector<uint64_t>& tops) {
  constexpr size_t kMinMembers = 64;
  constexpr int kMaxBits = 20;
  if (tops.size() < kMinMembers || tops.front() == tops.back()) return;
  base_ = tops.front();
  skip_ = __builtin_clzll(tops.front() ^ tops.back());
  int want = 64 - __builtin_clzll(tops.size() - 1);  // about one member a bucket
  bits_ = std::min({want, kMaxBits, 64 - skip_});
  auto bucket = [&](uint64_t top) { return static_cast<size_t>((top << skip_) >> (64 - bits_)); };
  size_t buckets = size_t{1} << bits_;
  start_.assign(buckets + 1, static_cast<uint32_t>(tops.size()));
  size_t b = 0;
  for (size_t i = 0; i < tops.size(); ++i) {
    size_t mine = bucket(tops[i]);
    while (b <= mine) start_[b++] = static_cast<uint32_t>(i);
  }
  start_.shrink_to_fit();
}

std::pair<size_t, size_t> Set::Index::Range(uint64_t top, size_t n) const {
  if (bits_ == 0) return {0, n};
  if (skip_ > 0 && ((top ^ base_) >> (64 - skip_)) != 0) {
    // Outside the bits every member shares: below or above them all.
    return top < base_ ? std::pair<size_t, size_t>{0, 0} : std::pair<size_t, size_t>{n, n};
  }
  size_t b = static_cast<size_t>((top << skip_) >> (64 - bits_));
  return {start_[b], start_[b + 1]};
}

// Members in earlier buckets start below the probe's bucket and members in
// later ones above the probe, so the bound inside the bucket is the bound.
size_t Set::UpperBound4(uint32_t a) const {
  auto [lo, hi] = v4_index_.Range(uint64_t{a} << 32, v4_.size());
  return static_cast<size_t>(std::upper_bound(v4_.begin() + static_cast<ptrdiff_t>(lo),
                                              v4_.begin() + static_cast<ptrdiff_t>(hi), a) -
                             v4_.begin());
}

size_t Set::UpperBound6(const V6& a) const {
  auto [lo, hi] = v6_index_.Range(a.hi, v6_.size());
  auto less = [](const V6& x, const V6& y) { return Less6(x.hi, x.lo, y.hi, y.lo); };
  return static_cast<size_t>(std::upper_bound(v6_.begin() + static_cast<ptrdiff_t>(lo),
                                              v6_.begin() + static_cast<ptrdiff_t>(hi), a, less) -
                             v6_.begin());
}

Set::Set(const std::vector<Prefix>& list) {
  std::vector<Prefix> members = Compact(list);
  for (const Prefix& p : members) {
    if (p.is4()) {
      v4_.push_back(static_cast<uint32_t>(p.lo()));
      v4_bits_.push_back(static_cast<uint8_t>(p.bits()));
    } else {
      v6_.push_back({p.hi(), p.lo()});
      v6_bits_.push_back(static_cast<uint8_t>(p.bits()));
    }
  }
  v4_.shrink_to_fit();
  v4_bits_.shrink_to_fit();
  v6_.shrink_to_fit();
  v6_bits_.shrink_to_fit();
  std::vector<uint64_t> tops(v4_.begin(), v4_.end());
  for (uint64_t& t : tops) t <<= 32;
  v4_index_.Build(tops);
  tops.clear();
  for (const V6& m : v6_) tops.push_back(m.hi);
  v6_index_.Build(tops);
}

// Compacted members never overlap (two prefixes either nest or are
// disjoint, and nested ones were dropped), so only the last member that
// starts at or before an address can contain it.
bool Set::ContainsAddr(const Addr& a) const {
  if (!a.zone().empty()) return false;
  return ContainsPrefix(Prefix::Single(a));
}

bool Set::ContainsPrefix(const Prefix& p) const {
  if (!p.valid()) return false;
  Prefix m = p.Masked();
  if (m.is4()) {
    uint32_t first = static_cast<uint32_t>(m.lo());
    size_t up = UpperBound4(first);
    if (up == 0) return false;
    size_t i = up - 1;
    int bits = v4_bits_[i];
    return bits <= m.bits() && first <= LastV4(v4_[i], bits);
  }
  V6 key{m.hi(), m.lo()};
  size_t up = UpperBound6(key);
  if (up == 0) return false;
  size_t i = up - 1;
  int bits = v6_bits_[i];
  if (bits > m.bits()) return false;
  uint64_t last_hi, last_lo;
  LastV6(v6_[i].hi, v6_[i].lo, bits, &last_hi, &last_lo);
  return !Less6(last_hi, last_lo, key.hi, key.lo);
}

bool Set::Overlaps(const Prefix& p) const {
  if (!p.valid()) return false;
  Prefix m = p.Masked();
  // Either one member holds the prefix's first address, or the prefix holds
  // the first address of the first member at or after its own start.
  if (m.is4()) {
    uint32_t first = static_cast<uint32_t>(m.lo());
    uint32_t last = LastV4(first, m.bits());
    size_t up = UpperBound4(first);
    if (up > 0 && first <= LastV4(v4_[up - 1], v4_bits_[up - 1])) return true;
    return up < v4_.size() && v4_[up] <= last;
  }
  V6 first{m.hi(), m.lo()};
  V6 last;
  LastV6(first.hi, first.lo, m.bits(), &last.hi, &last.lo);
  size_t up = UpperBound6(first);
  if (up > 0) {
    V6 member_last;
    LastV6(v6_[up - 1].hi, v6_[up - 1].lo, v6_bits_[up - 1], &member_last.hi, &member_last.lo);
    if (!Less6(member_last.hi, member_last.lo, first.hi, first.lo)) return true;
  }
  return up < v6_.size() && !Less6(last.hi, last.lo, v6_[up].hi, v6_[up].lo);
}

std::vector<Prefix> Set::Prefixes() const {
  std::vector<Prefix> out;
  out.reserve(Len());
  for (size_t i = 0; i < v4_.size(); ++i) out.emplace_back(Addr::V4(v4_[i]), v4_bits_[i]);
  for (size_t i = 0; i < v6_.size(); ++i) out.emplace_back(Addr::V6(v6_[i].hi, v6_[i].lo), v6_bits_[i]);
  return out;
}

size_t Set::MemoryBytes() const {
  return v4_.capacity() * sizeof(uint32_t) + v4_bits_.capacity() + v6_.capacity() * sizeof(V6) +
         v6_bits_.capacity() + v4_index_.MemoryBytes() + v6_index_.MemoryBytes();
}

SetPtr NewSet(const std::vector<Prefix>& list) { return std::make_shared<const Set>(list); }

bool ContainsAddr(const SetPtr& s, const Addr& a) { return s && s->ContainsAddr(a); }
bool ContainsPrefix(const SetPtr& s, const Prefix& p) { return s && s->ContainsPrefix(p); }
bool Overlaps(const SetPtr& s, const Prefix& p) { return s && s->Overlaps(p); }
std::vector<Prefix> Prefixes(const SetPtr& s) { return s ? s->Prefixes() : std::vector<Prefix>{}; }
size_t Len(const SetPtr& s) { return s ? s->Len() : 0; }

}  // namespace kelbo::ipx
