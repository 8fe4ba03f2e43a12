// Hits on tracked keys, the per-request cost of every rate rule.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace kelbo::window
