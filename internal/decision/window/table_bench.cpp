// Hits on tracked keys, the per-request cost of every rate rule; the heap
// a tracked key costs; and the key bound holding memory flat under a flood
// of new addresses, each evicting the least recently hit key.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window/table.h"

namespace kelbo::window {
namespace {

void BM_HitTracked(benchmark::State& state) {
  Table t(std::chrono::seconds(60), 1e12, 0);
  std::vector<Key> keys;
  for (uint32_t i = 0; i < 10000; ++i) keys.push_back({ipx::Prefix::Single(ipx::Addr::V4(0xc6336400U + i)), ""});
  int64_t now = 1'800'000'000'000;
  for (const Key& k : keys) t.Hit(k, now, 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Hit(keys[i++ % keys.size()], ++now, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitTracked);

// Bytes the allocator has handed out, small blocks and mapped ones.
int64_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// The i-th subject as the HTTP rules make them: IPv4 addresses, every tenth
// an IPv6 /64.
ipx::Prefix Subject(uint32_t i) {
  if (i % 10 == 9) {
    return ipx::Prefix(ipx::Addr::V6(0x20010db800000000ULL | i, 0), 64);
  }
  return ipx::Prefix::Single(ipx::Addr::V4(0x0a000000U + i));
}

// The 8 hash bytes of a per-URL key.
std::string Extra(uint32_t i) {
  uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
  std::string out(8, '\0');
  for (int b = 0; b < 8; ++b) out[b] = static_cast<char>((h >> (8 * b)) & 0xff);
  return out;
}

// Heap per tracked key at one million keys; range(0) 1 adds the per-URL
// key's 8 bytes. The keys are made before the first measurement, so only
// the table's own memory counts.
void BM_BytesPerKey(benchmark::State& state) {
  constexpr uint32_t kKeys = 1'000'000;
  std::vector<Key> keys;
  keys.reserve(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) keys.push_back({Subject(i), state.range(0) != 0 ? Extra(i) : ""});
  const int64_t now = 1'800'000'000'000;
  for (auto _ : state) {
    const int64_t before = HeapInUse();
    Table t(std::chrono::seconds(60), 300, 0);
    for (const Key& k : keys) benchmark::DoNotOptimize(t.Hit(k, now, 1));
    const int64_t after = HeapInUse();
    state.counters["bytes_per_key"] = static_cast<double>(after - before) / static_cast<double>(t.Len());
    state.counters["keys"] = static_cast<double>(t.Len());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_BytesPerKey)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A table full at the shipped safety.max_tracked_keys, then hit by a flood
// whose every request comes from a new address: each evicts the least
// recently hit key, is counted, and the heap stays near where it was when
// the bound was reached (the eviction order adds up to 24 bytes a key).
void BM_FloodAtLimit(benchmark::State& state) {
  constexpr int64_t kMaxKeys = 200000;
  Table t(std::chrono::seconds(60), 300, kMaxKeys);
  int64_t now = 1'800'000'000'000;
  for (uint32_t i = 0; i < kMaxKeys; ++i) t.Hit({Subject(i), ""}, now, 1);
  Key k{Subject(0), ""};
  uint32_t next = kMaxKeys;
  // Taken inside the loop, after the harness has made its own allocations.
  int64_t at_limit = -1;
  for (auto _ : state) {
    if (at_limit < 0) at_limit = HeapInUse();
    k.Subject = ipx::Prefix::Single(ipx::Addr::V4(0x64400000U + next++));
    benchmark::DoNotOptimize(t.Hit(k, ++now, 1));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["mem_growth_bytes"] = static_cast<double>(HeapInUse() - at_limit);
  state.counters["evicted"] = static_cast<double>(t.Evicted());
  state.counters["tracked"] = static_cast<double>(t.Len());
}
BENCHMARK(BM_FloodAtLimit);

}  // namespace
}  // namespace kelbo::window
