// Costs of the challenge server's per-client state: memory of a full flood
// table and of the used-token set, and the price of issuing and checking a
// token (one HMAC each).
#include <malloc.h>

#include <string>

#include <benchmark/benchmark.h>

#include "challenge/token.h"
#include "ipx/addr.h"

namespace kelbo::challenge {
namespace {

// Heap bytes in use across the whole process, so callers subtract two readings and must allocate
// nothing else in between.
size_t Allocated() { return mallinfo2().uordblks; }

// kMaxTracked clients of the table's key kinds: IPv4 text and IPv6 /64.
void BM_FloodTableMemory(benchmark::State& state) {
  const bool v6 = state.range(0) == 6;
  // Built before the first reading, so the key strings themselves stay out of the measured
  // difference.
  std::vector<std::string> keys;
  keys.reserve(kMaxTracked);
  for (size_t i = 0; i < kMaxTracked; ++i) {
    // The shift changes the upper 64 bits, giving each client a /64 of its own: i = 1 yields
    // 2001:db8:0:100::1, while IPv4 simply counts up from 10.0.0.0.
    const ipx::Addr a = v6 ? ipx::Addr::V6(0x20010db800000000ull | (i << 8), 1) : ipx::Addr::V4(0x0a000000u + static_cast<uint32_t>(i));
    keys.push_back(BindKey(a));
  }
  double per_client = 0;
  for (auto _ : state) {
    const size_t before = Allocated();
    auto table = std::make_unique<FloodTable>();
    for (const std::string& k : keys) table->Add(k, 10, 300, 1);
    benchmark::DoNotOptimize(table->size());
    per_client = static_cast<double>(Allocated() - before) / static_cast<double>(kMaxTracked);
    // Freeing is left out of the time but must happen here, after the reading above and before the
    // next round takes its baseline.
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_client"] = per_client;
  state.counters["MiB_total"] = per_client * static_cast<double>(kMaxTracked) / (1 << 20);
}
BENCHMARK(BM_FloodTableMemory)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UsedTokensMemory(benchmark::State& state) {
  Tokens tokens;
  std::vector<std::string> issued;
  issued.reserve(kMaxTracked);
  // Issued ahead of the loop, so neither the HMAC work nor these strings count towards the set's
  // cost.
  for (size_t i = 0; i < kMaxTracked; ++i) issued.push_back(tokens.Issue("192.0.2.7", 1000));
  double per_token = 0;
  for (auto _ : state) {
    const size_t before = Allocated();
    auto used = std::make_unique<UsedTokens>();
    for (const std::string& t : issued) used->Use(t, 1000);
    per_token = static_cast<double>(Allocated() - before) / static_cast<double>(kMaxTracked);
    state.PauseTiming();
    used.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_token"] = per_token;
}
BENCHMARK(BM_UsedTokensMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TokenIssue(benchmark::State& state) {
  Tokens tokens;
  for (auto _ : state) benchmark::DoNotOptimize(tokens.Issue("2001:db8:1:2::/64", 1'800'000'000));
}
BENCHMARK(BM_TokenIssue);

void BM_TokenCheck(benchmark::State& state) {
  Tokens tokens;
  // Issued and checked for the same key and second, so the loop times a check that succeeds.
  const std::string t = tokens.Issue("2001:db8:1:2::/64", 1'800'000'000);
  for (auto _ : state) benchmark::DoNotOptimize(tokens.Check("2001:db8:1:2::/64", t, 1'800'000'000).has_value());
}
BENCHMARK(BM_TokenCheck);

// A page view's flood count for a key already in a full table.
void BM_FloodAdd(benchmark::State& state) {
  FloodTable table;
  std::vector<std::string> keys;
  for (size_t i = 0; i < kMaxTracked; ++i) keys.push_back(BindKey(ipx::Addr::V4(0x0a000000u + static_cast<uint32_t>(i))));
  // Fills the table first, so the timed calls update entries instead of inserting them.
  for (const std::string& k : keys) table.Add(k, 1, 300, 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Add(keys[i], 10, 300, 1));
    // The prime stride scatters the lookups yet reaches every key before repeating, unless the key
    // count is a multiple of 7919; with 10000 keys it would go 0, 7919, 5838.
    i = (i + 7919) % keys.size();
  }
}
BENCHMARK(BM_FloodAdd);

}  // namespace
}  // namespace kelbo::challenge
