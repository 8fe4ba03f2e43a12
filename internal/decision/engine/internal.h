// Small helpers shared by the engine's source files; not for other packages.
#pragma once

#include <chrono>
#include <cstddef>

#include "ipx/addr.h"
#include "timex/time.h"

namespace kelbo::engine {

// The time-out of a firewall element for an expiry: none (0) for a
// permanent one, else the time left but at least one second, so an element
// about to expire is still written with a time-out the kernel accepts.
inline std::chrono::nanoseconds TTLUntil(timex::Time expires, timex::Time now) {
  if (expires.IsZero()) return std::chrono::nanoseconds(0);
  return std::max<std::chrono::nanoseconds>(expires.Sub(now), std::chrono::seconds(1));
}

// 0.0.0.0 or ::.
inline bool IsUnspecified(const ipx::Addr& a) {
  if (a.is4()) return a.v4() == 0;
  return a.is6() && a.hi() == 0 && a.lo() == 0;
}

// Whether prefix outer contains prefix inner wholly (same family, inner at
// least as long).
inline bool PrefixContains(const ipx::Prefix& outer, const ipx::Prefix& inner) {
  return outer.valid() && inner.valid() && outer.family() == inner.family() && inner.bits() >= outer.bits() &&
         outer.Contains(inner.addr());
}

// Copies the members of buckets [from, to) of a hash table into out with
// copy, stopping early once the clock passes until (after the first
// buckets, so every call makes progress): the first bucket not copied.
// A snapshot copies a large table in such slices under the engine lock.
template <typename Table, typename Out, typename Copy>
size_t CopyBuckets(const Table& t, size_t from, size_t to, std::chrono::steady_clock::time_point until, Out& out,
                   Copy copy) {
  // The clock is read every few buckets: most hold one member or none.
  constexpr size_t kClockEvery = 16;
  size_t b = from;
  while (b < to) {
    for (auto it = t.begin(b); it != t.end(b); ++it) copy(out, *it);
    ++b;
    if ((b - from) % kClockEvery == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  return b;
}

}  // namespace kelbo::engine
