// Look-ups in a large mixed allow/proxy-style set, as every request does.
#include <random>

#include <benchmark/benchmark.h>

#include "ipx/set.h"

namespace kelbo::ipx {
namespace {

// Counted before compaction; the set can end up smaller, so the per-member figure divides by
// set.Len().
constexpr size_t kMembers = 100000;

// Half IPv4 prefixes of /16../32, half IPv6 of /32../128, random.
std::vector<Prefix> RandomPrefixes(std::mt19937_64& rng, size_t n) {
  std::vector<Prefix> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Host bits stay set here. Compact masks them inside Set's constructor, so BM_SetBuild pays
    // for that too.
    if (i % 2 == 0)
      out.emplace_back(Addr::V4(static_cast<uint32_t>(rng())), 16 + static_cast<int>(rng() % 17));
    else
      out.emplace_back(Addr::V6(rng(), rng()), 32 + static_cast<int>(rng() % 97));
  }
  return out;
}

void BM_SetContainsAddr(benchmark::State& state) {
  // A fixed seed gives the same members and probes on every run, which keeps timings comparable.
  std::mt19937_64 rng(1);
  std::vector<Prefix> members = RandomPrefixes(rng, kMembers);
  Set set(members);
  // Probes: half hits (inside members), half random addresses.
  std::vector<Addr> probes;
  // An even i takes a member's first address, which hits even if compaction dropped that member,
  // since a wider one then holds it. The odd ones alternate between random IPv4 and random IPv6.
  for (size_t i = 0; i < 4096; ++i) {
    if (i % 2 == 0)
      probes.push_back(members[rng() % members.size()].Masked().addr());
    else if (i % 4 == 1)
      probes.push_back(Addr::V4(static_cast<uint32_t>(rng())));
    else
      probes.push_back(Addr::V6(rng(), rng()));
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    // 4096 is a power of two, so the mask wraps the index without a division.
    hits += set.ContainsAddr(probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  state.counters["members"] = static_cast<double>(set.Len());
  state.counters["bytes_per_member"] =
      static_cast<double>(set.MemoryBytes()) / static_cast<double>(set.Len());
  state.counters["lookups_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetContainsAddr);

void BM_SetBuild(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<Prefix> members = RandomPrefixes(rng, kMembers);
  for (auto _ : state) {
    // Compact gets a fresh copy of the unsorted list each time, so the sort is measured and not
    // the early return for compacted lists.
    Set set(members);
    benchmark::DoNotOptimize(set.Len());
  }
}
BENCHMARK(BM_SetBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::ipx
