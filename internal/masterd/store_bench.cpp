// The costs that bound the master with a store of 100,000 entries: a full
// changes answer (built and encoded, with its size), an incremental one of
// 100 changes, a report of 20,000 decisions, one of 1,000 unblocks, and a
// flushed save of master.json.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "jsonw/encode.h"
#include "masterd/store.h"

namespace kelbo::masterd {
namespace {

constexpr uint32_t kEntries = 100000;

std::string Addr(uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

master::Decision Decision(uint32_t a) {
  return master::Decision{Addr(a), (a & 3) == 0 ? "grey" : "block", "http:wp_login",
                          timex::Time::Now().Add(std::chrono::hours(12))};
}

// Subjects from 10.0.0.0 on, reported by two nodes so that every node is
// handed them.
void Fill(Store& s, uint32_t from, uint32_t n) {
  std::vector<master::Decision> batch;
  for (uint32_t i = 0; i < n; ++i) {
    batch.push_back(Decision(0x0a000000u + from + i));
    if (batch.size() == 20000 || i + 1 == n) {
      (void)s.Apply("a", batch, {});
      (void)s.Apply("b", batch, {});
      batch.clear();
    }
  }
}

void BM_FullChanges(benchmark::State& state) {
  Store s(1, std::chrono::hours(24));
  Fill(s, 0, kEntries);
  size_t bytes = 0;
  for (auto _ : state) {
    master::Changes c = s.Changes("c", 0);
    bytes = EncodeChanges(c).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullChanges)->Unit(benchmark::kMillisecond);

void BM_IncrementalChanges(benchmark::State& state) {
  Store s(1, std::chrono::hours(24));
  Fill(s, 0, kEntries);
  const uint64_t since = s.Version();
  Fill(s, kEntries, 50);  // 100 changes: 50 subjects, two reports each
  size_t bytes = 0;
  for (auto _ : state) {
    master::Changes c = s.Changes("c", since);
    bytes = EncodeChanges(c).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IncrementalChanges)->Unit(benchmark::kMillisecond);

// 20,000 new subjects into the full store per report.
void BM_Apply20000(benchmark::State& state) {
  Store s(1, std::chrono::hours(24));
  Fill(s, 0, kEntries);
  uint32_t next = kEntries;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<master::Decision> batch;
    for (uint32_t i = 0; i < 20000; ++i) batch.push_back(Decision(0x0a000000u + next + i));
    next += 20000;
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.Apply("c", batch, {}).accepted);
  }
}
BENCHMARK(BM_Apply20000)->Unit(benchmark::kMillisecond);

// 1,000 unblocks of entries there (each leaves a tombstone); the entries
// are put back outside the timing.
void BM_Unblock1000(benchmark::State& state) {
  Store s(1, std::chrono::hours(24));
  Fill(s, 0, kEntries);
  std::vector<std::string> unblocks;
  for (uint32_t i = 0; i < 1000; ++i) unblocks.push_back(Addr(0x0a000000u + i * 97));
  for (auto _ : state) {
    (void)s.Apply("c", {}, unblocks);
    state.PauseTiming();
    std::vector<master::Decision> back;
    for (uint32_t i = 0; i < 1000; ++i) back.push_back(Decision(0x0a000000u + i * 97));
    (void)s.Apply("a", back, {});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Unblock1000)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  Store s(1, std::chrono::hours(24));
  Fill(s, 0, kEntries);
  char tmpl[] = "/tmp/kelbo-master-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (auto _ : state) {
    if (!s.Save(dir + "/master.json")) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/master.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::masterd

// As the master's process runs.
int main(int argc, char** argv) {
  kelbo::masterd::KeepLargeBlocks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
