// The state file at 100,000 entries: the snapshot copied under the engine
// lock, encoding and the atomic write, loading at start, how long a
// decision waits while the sweep saves, a flood with and without the
// saver, and shared decisions applied into a full table.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/state.h"
#include "engine/state_probe.h"
#include "files/files.h"
#include "fw/dry.h"
#include "logx/log.h"

namespace kelbo::engine {
namespace {

constexpr uint32_t kEntries = 100000;

config::Config BenchConfig(const std::string& state_dir) {
  config::Config cfg = config::Default();
  cfg.mode = "enforce";
  cfg.state_dir = state_dir;
  cfg.bot_verify.enabled = false;
  cfg.safety.max_new_per_minute = 0;  // no limit: every decision is enforced
  (void)cfg.Validate();
  return cfg;
}

report::Event Web(uint32_t host) {
  report::Event ev;
  ev.source = "http";
  ev.rule = "wp_login";
  ev.addr = ipx::Addr::V4(0x0A000000u + host);
  ev.action = report::List::block;
  ev.duration = std::chrono::hours(1);
  ev.count = 31.5;
  ev.vhost = "example.com";
  ev.method = "POST";
  ev.uri = "/wp-login.php";
  ev.ua = "Mozilla/5.0 (X11; Linux x86_64)";
  ev.status = 200;
  return ev;
}

// An engine over Dry holding kEntries automatic block entries (each with
// its offence history), its state directory and events file on the disk.
struct Full {
  // events_file false: no events file, to show the engine's own share.
  // saver: state.json written within a second of a change, as in the daemon.
  explicit Full(bool events_file = true, bool saver = false) {
    char tmpl[] = "/var/tmp/kelbo-state-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (events_file) events = std::move(*OpenEventLog(dir + "/events.log"));
    engine = std::make_unique<Engine>(BenchConfig(dir + "/state"), dry, events.get(), log);
    engine->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    if (saver) engine->SaveChangesWithin(Engine::kSaveWithin);
    (void)engine->Start();
    for (uint32_t i = 0; i < kEntries; ++i) engine->Report(Web(i));
  }
  ~Full() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<EventLog> events;
  fw::Dry dry;
  logx::Logger log{[](std::string_view) {}, logx::Level::kInfo};
  std::unique_ptr<Engine> engine;
};

// The part of a save that holds the engine lock.
void BM_StateSnapshot(benchmark::State& state) {
  Full f;
  for (auto _ : state) {
    auto s = StateProbe::Snapshot(*f.engine);
    if (!s || s->entries.size() != kEntries) state.SkipWithError("incomplete snapshot");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StateSnapshot)->Unit(benchmark::kMillisecond);

// Encoding and the atomic write (temporary file, fsync, rename, directory
// fsync), without the engine lock.
void BM_StateEncodeAndWrite(benchmark::State& state) {
  Full f;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = StateProbe::Snapshot(*f.engine);
    state.ResumeTiming();
    if (auto r = StateProbe::Write(*f.engine, s); !r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    bytes = std::filesystem::file_size(f.dir + "/state/state.json");
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateEncodeAndWrite)->Unit(benchmark::kMillisecond);

// The atomic write alone, of a file the size of the state of 100,000
// entries; state.range(0) says whether it is flushed to the disk.
void BM_StateWriteOnly(benchmark::State& state) {
  char tmpl[] = "/var/tmp/kelbo-state-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string text(22 << 20, 'x');
  for (auto _ : state) {
    if (auto r = files::WriteAtomic(dir + "/state.json", text, {.mode = 0600, .sync = state.range(0) != 0}); !r) {
      state.SkipWithError(r.error().message().c_str());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateWriteOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The encoding alone.
void BM_StateEncode(benchmark::State& state) {
  Full f;
  auto s = StateProbe::Snapshot(*f.engine);
  for (auto _ : state) {
    auto text = EncodeState(*s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StateEncode)->Unit(benchmark::kMillisecond);

// A start with the saved file: reading, decoding, filling the tables and
// the first whole-table write (to Dry).
void BM_StateLoadAtStart(benchmark::State& state) {
  std::string dir;
  {
    Full f;
    f.engine->Stop();
    dir = f.dir + "-copy";
    std::filesystem::create_directories(dir + "/state");
    std::filesystem::copy_file(f.dir + "/state/state.json", dir + "/saved.json");
    std::filesystem::copy_file(f.dir + "/state/state.json", dir + "/state/state.json");
  }
  logx::Logger log{[](std::string_view) {}, logx::Level::kInfo};
  const config::Config cfg = BenchConfig(dir + "/state");
  for (auto _ : state) {
    fw::Dry dry;
    auto e = std::make_unique<Engine>(cfg, dry, nullptr, log);
    e->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    if (auto r = e->Start(); !r) state.SkipWithError(r.error().message().c_str());
    if (e->List("block").size() != kEntries) state.SkipWithError("not every entry loaded");
    state.PauseTiming();
    e.reset();  // its save on stop is not part of the start
    std::filesystem::copy_file(dir + "/saved.json", dir + "/state/state.json",
                               std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateLoadAtStart)->Unit(benchmark::kMillisecond);

// The decoding alone.
void BM_StateDecode(benchmark::State& state) {
  std::string text;
  {
    Full f;
    text = *EncodeState(*StateProbe::Snapshot(*f.engine));
  }
  for (auto _ : state) {
    auto s = DecodeState(text);
    if (!s || s->entries.size() != kEntries) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StateDecode)->Unit(benchmark::kMillisecond);

// How long one decision (a repeat of a blocked subject) takes while
// another thread saves the table again and again through the sweep: the
// worst wait is the snapshot copy. Arg 0: the whole copy under one hold of
// the engine lock (as every save was made before); 1: the sweep's save,
// copied in slices.
void BM_ReportDuringSave(benchmark::State& state) {
  Full f;
  const bool sliced = state.range(0) == 1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> saves{0};
  std::thread saver([&] {
    uint32_t host = kEntries;
    while (!stop.load()) {
      f.engine->Report(Web(host++));  // a change, so the sweep saves
      if (sliced) {
        f.engine->Sweep();
      } else {
        (void)StateProbe::Write(*f.engine, StateProbe::Snapshot(*f.engine));
      }
      saves.fetch_add(1);
    }
  });
  std::vector<double> waits;
  uint32_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f.engine->Report(Web(i));
    const auto t1 = std::chrono::steady_clock::now();
    waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    i = (i + 7919) % kEntries;
  }
  stop = true;
  saver.join();
  std::sort(waits.begin(), waits.end());
  state.counters["saves"] = static_cast<double>(saves.load());
  state.counters["p50_us"] = waits[waits.size() / 2];
  state.counters["p99_us"] = waits[waits.size() * 99 / 100];
  state.counters["max_us"] = waits.back();
}
BENCHMARK(BM_ReportDuringSave)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(3);

// One sweep tick in which nothing has ended, with the lock held throughout:
// an empty engine (Arg 0) beside one of 100,000 entries (1). The expiry
// indexes make it cost what ended, not what is held.
void BM_SweepNothingEnded(benchmark::State& state) {
  std::unique_ptr<Full> full;
  fw::Dry dry;
  logx::Logger log{[](std::string_view) {}, logx::Level::kInfo};
  std::unique_ptr<Engine> empty;
  Engine* e;
  if (state.range(0) == 1) {
    full = std::make_unique<Full>(false);
    e = full->engine.get();
  } else {
    empty = std::make_unique<Engine>(BenchConfig(""), dry, nullptr, log);
    empty->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    (void)empty->Start();
    e = empty.get();
  }
  e->Sweep();  // the first one saves what Start changed
  for (auto _ : state) e->Sweep();
}
BENCHMARK(BM_SweepNothingEnded)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A flood of 300,000 new decisions into a table of 100,000 entries, with
// the saver writing state.json once a second (Arg 1, as in the daemon) or
// without it (Arg 0, the sweep's save only): what the saver costs a flood,
// in decisions per second and in the longest wait of one decision (behind
// a snapshot copied under the engine lock).
void BM_FloodWhileSaving(benchmark::State& state) {
  Full f(true, state.range(0) != 0);
  std::vector<double> waits;
  waits.reserve(300000);
  uint32_t host = kEntries;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f.engine->Report(Web(host++));
    const auto t1 = std::chrono::steady_clock::now();
    waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::sort(waits.begin(), waits.end());
  state.counters["p99_us"] = waits[waits.size() * 99 / 100];
  state.counters["max_us"] = waits.back();
}
BENCHMARK(BM_FloodWhileSaving)->Arg(0)->Arg(1)->Iterations(300000)->Unit(benchmark::kMicrosecond);

// 20,000 shared decisions (/32s outside the table's range) into an engine
// holding 100,000 entries, event lines and firewall queueing included;
// removed again between rounds.
void BM_ApplyShared(benchmark::State& state) {
  Full f(state.range(0) != 0);
  std::vector<SharedItem> items;
  std::vector<ipx::Prefix> subjects;
  for (uint32_t i = 0; i < 20000; ++i) {
    const ipx::Prefix p = ipx::Prefix::Single(ipx::Addr::V4(0xAC100000u + i * 3));  // 172.16.0.0/12
    items.push_back(SharedItem{.subject = p, .list = "block", .expires = {}, .node = "web2", .rule = "wp_login"});
    subjects.push_back(p);
  }
  for (auto _ : state) {
    const int n = f.engine->ApplyShared(items, std::chrono::hours(24));
    state.PauseTiming();
    if (n != 20000) state.SkipWithError("not every item applied");
    if (f.engine->RemoveShared(subjects) != 20000) state.SkipWithError("not every item removed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
// Arg 1: with the events file, as in the daemon; 0: without it.
BENCHMARK(BM_ApplyShared)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::engine
