// The costs that bound the master with a store of 100,000 entries: a full
// changes answer (built and encoded, with its size), an incremental one of
// 100 changes, a report of 20,000 decisions, one of 1,000 unblocks, and a
// flushed save of master.json. At 330,000 entries: a report of 100
// decisions until it may be answered (on disk), with the bytes it wrote,
// and a restart's load.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
// handed them (each node holds at most its bound of them).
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

constexpr uint32_t kLarge = 330000;

// What the process has handed to write() so far (/proc/self/io's wchar).
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "wchar:") return v;
  }
  return 0;
}

std::string TempDir() {
  char tmpl[] = "/tmp/kelbo-master-bench-XXXXXX";
  return mkdtemp(tmpl);
}

// A report of 100 new decisions beside 330,000 entries, until the master
// may answer it: applied and on disk. Arg 1: appended to the journal;
// arg 0: master.json written whole, as without the journal.
void BM_Report330k(benchmark::State& state) {
  const bool journal = state.range(0) != 0;
  const std::string dir = TempDir();
  const std::string path = dir + "/master.json";
  uint64_t bytes = 0;
  {
    Store s(1, std::chrono::hours(24));
    s.SetBounds(kLarge, kChangesPage);
    Fill(s, 0, kLarge);
    if (!s.Save(path)) state.SkipWithError("save failed");
    if (journal && !s.StartJournal(path)) state.SkipWithError("journal failed");
    uint32_t next = kLarge;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<master::Decision> batch;
      for (uint32_t i = 0; i < 100; ++i) batch.push_back(Decision(0x0a000000u + next + i));
      next += 100;
      const uint64_t before = BytesWritten();
      state.ResumeTiming();
      benchmark::DoNotOptimize(s.Apply("c", batch, {}).accepted);
      if (!(journal ? s.Sync() : s.Save(path))) state.SkipWithError("save failed");
      state.PauseTiming();
      bytes += BytesWritten() - before;
      state.ResumeTiming();
    }
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Report330k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// A compaction beside 330,000 entries: master.json written from slices
// and the journal started over (in the background, while reports go on).
void BM_Compact330k(benchmark::State& state) {
  const std::string dir = TempDir();
  const std::string path = dir + "/master.json";
  {
    Store s(1, std::chrono::hours(24));
    if (!s.StartJournal(path)) state.SkipWithError("journal failed");
    s.SetBounds(kLarge, kChangesPage);
    Fill(s, 0, kLarge);
    for (auto _ : state) {
      if (!s.Compact(path)) state.SkipWithError("compaction failed");
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Compact330k)->Unit(benchmark::kMillisecond)->Iterations(3);

// A restart beside 330,000 entries as the server makes it: the load and
// the version's jump on disk. Arg 1: master.json with a journal of 20,000
// changes over it, the jump one record; arg 0: master.json alone, the jump
// a whole save, as without the journal.
void BM_Restart330k(benchmark::State& state) {
  const bool journal = state.range(0) != 0;
  const std::string dir = TempDir();
  const std::string path = dir + "/master.json";
  {
    Store s(1, std::chrono::hours(24));
    s.SetBounds(kLarge, kChangesPage);
    Fill(s, 0, kLarge);
    if (!s.Save(path)) state.SkipWithError("save failed");
    if (journal) {
      if (!s.StartJournal(path)) state.SkipWithError("journal failed");
      Fill(s, kLarge - 10000, 10000);  // 20,000 changes
      if (!s.Sync()) state.SkipWithError("sync failed");
    }
  }
  for (auto _ : state) {
    auto s = std::make_unique<Store>(1, std::chrono::hours(24));
    if (!s->Load(path)) state.SkipWithError("load failed");
    if (!(journal ? s->StartJournal(path) : s->Save(path))) state.SkipWithError("save failed");
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Restart330k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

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
