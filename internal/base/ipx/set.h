// Set: an immutable, compacted set of IPv4 and IPv6 prefixes.
//
// Built once by NewSet and then only read; a built Set may be shared between
// threads without a lock. Owners replace a set whole. A null SetPtr behaves
// as an empty set in every function below.
#pragma once

#include <memory>
#include <vector>

#include "ipx/addr.h"

namespace kelbo::ipx {

// Drops invalid prefixes, masks the rest, sorts (IPv4 first, then by address,
// shorter first) and removes every prefix that lies inside an earlier one.
// Adjacent prefixes are not merged.
std::vector<Prefix> Compact(std::vector<Prefix> list);

class Set {
 public:
  // Prefer NewSet, which returns a shareable pointer.
  explicit Set(const std::vector<Prefix>& list);

  // Some member of the address's own family list contains it. A mapped
  // IPv6 address is looked up among the IPv6 members only; a zoned address
  // is never contained.
  bool ContainsAddr(const Addr& a) const;
  // The prefix lies wholly inside one member of its family.
  bool ContainsPrefix(const Prefix& p) const;
  // Some member overlaps the prefix.
  bool Overlaps(const Prefix& p) const;
  // IPv4 members, then the others, each in compacted order.
  std::vector<Prefix> Prefixes() const;
  size_t Len() const { return v4_.size() + v6_.size(); }

  // Heap bytes held by the members (for the memory benchmark).
  size_t MemoryBytes() const;

 private:
  // Compacted members are masked and pairwise disjoint, sorted by address,
  // so a lookup is one binary search for the last member starting at or
  // before the address. Addresses and bit counts are kept in separate arrays
  // so the search walks dense memory (5 bytes an IPv4 member, 17 an IPv6 one).
  struct V6 {
    uint64_t hi, lo;
  };

  // Narrows that binary search to the members whose first 64 address bits
  // agree with the probe's in the top bits after the ones all members share,
  // so large sets cost a few cache misses, not one per level.
  class Index {
   public:
    // tops: the first 64 bits of each member's address, ascending.
    void Build(const std::vector<uint64_t>& tops);
    // The members [first, second) that can hold the upper bound of `top`.
    std::pair<size_t, size_t> Range(uint64_t top, size_t n) const;
    size_t MemoryBytes() const { return start_.capacity() * sizeof(uint32_t); }

   private:
    uint64_t base_ = 0;
    int skip_ = 0;
    int bits_ = 0;  // 0: no index, search everything
    std::vector<uint32_t> start_;
  };

  size_t UpperBound4(uint32_t a) const;
  size_t UpperBound6(const V6& a) const;

  std::vector<uint32_t> v4_;
  std::vector<uint8_t> v4_bits_;
  std::vector<V6> v6_;
  std::vector<uint8_t> v6_bits_;
  Index v4_index_;
  Index v6_index_;
};

using SetPtr = std::shared_ptr<const Set>;

SetPtr NewSet(const std::vector<Prefix>& list);

bool ContainsAddr(const SetPtr& s, const Addr& a);
bool ContainsPrefix(const SetPtr& s, const Prefix& p);
bool Overlaps(const SetPtr& s, const Prefix& p);
std::vector<Prefix> Prefixes(const SetPtr& s);
size_t Len(const SetPtr& s);

// The server's own addresses: every interface address with a netmask, mapped
// ones unmapped, link-local ones skipped, loopback kept, each as a single
// address prefix, in the system's order (not compacted). Empty on failure.
std::vector<Prefix> LocalPrefixes();

}  // namespace kelbo::ipx
