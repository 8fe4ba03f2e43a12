// Cost of Submit under contention, and how well a flood is coalesced.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fw/batcher.h"
#include "ipx/addr.h"

namespace kelbo::fw {
namespace {

using namespace std::chrono_literals;

// Set on the threads that submit, so calls made there (a full queue) can be
// told apart from the batch thread's.
thread_local bool submitter = false;

class Counting : public Backend {
 public:
  std::atomic<uint64_t> calls{0}, ops{0}, direct{0};

  Result<void> Apply(const std::vector<Op>& list) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    ops.fetch_add(list.size(), std::memory_order_relaxed);
    if (submitter) direct.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }
  Result<CounterMap> Counters() override { return CounterMap{}; }
  Result<bool> Exists() override { return true; }
  Result<std::vector<std::string>> Init(const Spec&) override {
    return std::vector<std::string>{};
  }
  Result<void> Offenders(OffenderMap* out) override {
    out->clear();
    return Ok();
  }
  Result<void> Remove() override { return Ok(); }
  Result<void> SetOpenPorts(const std::vector<int>&) override { return Ok(); }
  Result<void> SetStatic(const std::string&, const std::vector<ipx::Prefix>&) override {
    return Ok();
  }
};

Op Change(uint32_t id) { return {false, "block", ipx::Prefix::Single(ipx::Addr::V4(id)), 600s}; }

Counting* shared_backend;
Batcher* shared_batcher;

// Submit from several threads into one batcher; items_per_second is the
// total over all threads.
void BM_Submit(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_backend = new Counting;
    shared_batcher = new Batcher(*shared_backend, nullptr);
    if (!shared_batcher->Do({})) state.SkipWithError("barrier failed");  // thread is up
  }
  submitter = true;
  uint32_t id = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) shared_batcher->Submit({Change(id++)});
  submitter = false;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete shared_batcher;  // drains
    const double calls = static_cast<double>(shared_backend->calls);
    state.counters["apply_calls"] = calls;
    state.counters["ops_per_apply"] = static_cast<double>(shared_backend->ops) / calls;
    state.counters["direct_calls"] = static_cast<double>(shared_backend->direct);
    delete shared_backend;
  }
}
BENCHMARK(BM_Submit)->Threads(1)->Threads(4)->UseRealTime();

// 10,000 single-change submits inside one 200 ms window, then a barrier:
// how many Apply calls reach the backend. Arg 0 spreads them evenly over
// 150 ms, as a flood of decisions would arrive; arg 1 sends them as fast as
// the caller can, which on a busy machine can outrun the batch thread's
// wake-up and fill the queue, so that some Submits apply on their own
// (direct_calls).
void BM_Window(benchmark::State& state) {
  const bool burst = state.range(0) == 1;
  constexpr int kSubmits = 10000;
  constexpr auto kSpread = std::chrono::microseconds(150000);
  uint64_t calls = 0, direct = 0, rounds = 0;
  double worst_ms = 0;
  submitter = true;
  for (auto _ : state) {
    Counting backend;
    Batcher b(backend, nullptr);
    if (!b.Do({})) state.SkipWithError("barrier failed");  // thread is up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSubmits; ++i) {
      if (!burst) {
        const auto due = start + kSpread * i / kSubmits;
        while (std::chrono::steady_clock::now() < due) {
        }
      }
      b.Submit({Change(static_cast<uint32_t>(i))});
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    worst_ms = std::max(worst_ms, took.count());
    if (!b.Do({})) state.SkipWithError("barrier failed");
    calls += backend.calls;
    direct += backend.direct;
    ++rounds;
  }
  submitter = false;
  state.counters["apply_calls"] = static_cast<double>(calls) / static_cast<double>(rounds);
  state.counters["direct_calls"] = static_cast<double>(direct) / static_cast<double>(rounds);
  state.counters["submit_ms_max"] = worst_ms;
}
BENCHMARK(BM_Window)->ArgName("burst")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::fw
