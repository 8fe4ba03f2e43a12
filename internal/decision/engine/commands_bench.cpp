// Manual commands beside a large table: a block of a subject already
// blocked, a block of a new subject and a status, each beside 200,000
// automatic entries and beside an empty table, over Dry behind the batcher
// (the command waits for its firewall change, as the control socket does);
// 100 such blocks at once, as 100 control connections send them, with the
// state journal on, as the daemon runs, over Dry and (as root, in a private
// network namespace) over the real nft beside a smaller table; and the
// bytes the engine writes for 100 blocks beside a large table.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "fw/dry.h"
#include "nft/nft.h"
#include "logx/log.h"

namespace kelbo::engine {
namespace {

struct Table {
  // journal: the state directory on the disk and the journal on, as the
  // daemon runs (each command returns once its change is flushed); no
  // events file then, so that what is written is the state's alone.
  explicit Table(uint32_t entries, bool journal = false) {
    char tmpl[] = "/var/tmp/kelbo-commands-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!journal) events = std::move(*OpenEventLog(dir + "/events.log"));
    config::Config cfg = config::Default();
    cfg.mode = "enforce";
    cfg.state_dir = journal ? dir + "/state" : "";
    cfg.bot_verify.enabled = false;
    cfg.safety.max_new_per_minute = 0;
    (void)cfg.Validate();
    engine = std::make_unique<Engine>(cfg, dry, events.get(), log);
    engine->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    if (journal) engine->SaveChangesWithin(Engine::kSaveWithin);
    (void)engine->Start();
    // What a flood leaves: automatic /32 blocks in 10.0.0.0/8.
    for (uint32_t i = 0; i < entries; ++i) {
      report::Event ev;
      ev.source = "log";
      ev.rule = "sshd";
      ev.addr = ipx::Addr::V4(0x0A000000u + i);
      ev.action = report::List::block;
      ev.duration = std::chrono::hours(1);
      ev.count = 1;
      engine->Report(std::move(ev));
    }
  }
  ~Table() {
    engine.reset();
    events.reset();
    ::close(null_fd);
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<EventLog> events;
  fw::Dry dry;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logx::Logger log{null_fd, logx::Level::kInfo};
  std::unique_ptr<Engine> engine;
};

ipx::Prefix V4(uint32_t a) { return ipx::Prefix::Single(ipx::Addr::V4(a)); }

// The same subject again and again: the first makes the entry, every later
// one replaces it.
void BM_BlockAgain(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)));
  const ipx::Prefix p = V4(0xC6336401u);  // 198.51.100.1
  for (auto _ : state) {
    if (auto r = t.engine->Block(p, "block", std::chrono::hours(1), "bench"); !r) state.SkipWithError("block failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockAgain)->Arg(0)->Arg(200000)->Unit(benchmark::kMicrosecond);

// A new subject each time, outside the flood's range.
void BM_BlockNew(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)));
  uint32_t host = 0xC6000000u;  // 198.0.0.0
  for (auto _ : state) {
    if (auto r = t.engine->Block(V4(host++), "block", std::chrono::hours(1), "bench"); !r) {
      state.SkipWithError("block failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockNew)->Arg(0)->Arg(200000)->Unit(benchmark::kMicrosecond);

void BM_Status(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    StatusInfo s = t.engine->Status();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Status)->Arg(0)->Arg(200000)->Unit(benchmark::kMicrosecond);

// Bytes this process has handed to write calls so far (/proc/self/io).
int64_t WrittenBytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// Waits until the engine has written nothing for two save periods: the
// saver's flushes and any compaction after the table was filled are over.
void Settle() {
  int64_t last = WrittenBytes();
  for (;;) {
    std::this_thread::sleep_for(2 * Engine::kSaveWithin);
    const int64_t now = WrittenBytes();
    if (now == last) return;
    last = now;
  }
}

constexpr int kCrowd = 100;

// kCrowd blocks at once, one thread each (as many control connections),
// subjects[i] by thread i; the time from their start until the last
// answered.
double CrowdSeconds(Engine& engine, const std::vector<ipx::Prefix>& subjects, bool* failed) {
  std::latch go(1);
  std::atomic<int64_t> last_ns{0};
  std::atomic<bool> fail{false};
  std::vector<std::jthread> threads;
  threads.reserve(kCrowd);
  for (int i = 0; i < kCrowd; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      if (!engine.Block(subjects[i], "block", std::chrono::hours(1), "bench")) fail = true;
      const int64_t t = std::chrono::steady_clock::now().time_since_epoch().count();
      int64_t seen = last_ns.load();
      while (t > seen && !last_ns.compare_exchange_weak(seen, t)) {
      }
    });
  }
  const int64_t start = std::chrono::steady_clock::now().time_since_epoch().count();
  go.count_down();
  threads.clear();
  *failed = fail;
  return static_cast<double>(last_ns.load() - start) / 1e9;
}

// kCrowd subjects already blocked, blocked again all at once: the crowd's
// time, beside an empty table and beside 200,000 automatic blocks.
void BM_CrowdBlockAgain(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)), /*journal=*/true);
  std::vector<ipx::Prefix> subjects;
  for (int i = 0; i < kCrowd; ++i) {
    subjects.push_back(V4(0xC6336400u + static_cast<uint32_t>(i)));  // 198.51.100.0 on
    (void)t.engine->Block(subjects.back(), "block", std::chrono::hours(1), "bench");
  }
  Settle();
  for (auto _ : state) {
    bool failed = false;
    state.SetIterationTime(CrowdSeconds(*t.engine, subjects, &failed));
    if (failed) state.SkipWithError("block failed");
  }
  state.SetItemsProcessed(state.iterations() * kCrowd);
}
BENCHMARK(BM_CrowdBlockAgain)->Arg(0)->Arg(200000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// kCrowd new subjects at once, new ones each round.
void BM_CrowdBlockNew(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)), /*journal=*/true);
  Settle();
  uint32_t host = 0xC6000000u;  // 198.0.0.0
  for (auto _ : state) {
    std::vector<ipx::Prefix> subjects;
    for (int i = 0; i < kCrowd; ++i) subjects.push_back(V4(host++));
    bool failed = false;
    state.SetIterationTime(CrowdSeconds(*t.engine, subjects, &failed));
    if (failed) state.SkipWithError("block failed");
  }
  state.SetItemsProcessed(state.iterations() * kCrowd);
}
BENCHMARK(BM_CrowdBlockNew)->Arg(0)->Arg(200000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The crowd of re-adds over the real nft, in a network namespace of this
// process's own (root), beside an empty table and beside 20,000 blocks.
void BM_CrowdBlockAgainNft(benchmark::State& state) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) {
    state.SkipWithError("needs root and /usr/sbin/nft");
    return;
  }
  // The threads the engine starts from here on are in it too.
  if (::unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("unshare");
    return;
  }
  char tmpl[] = "/var/tmp/kelbo-commands-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logx::Logger log{null_fd, logx::Level::kInfo};
  nft::Nft::Options o;
  o.netlink_writes = true;
  nft::Nft backend(o);
  config::Config cfg = config::Default();
  cfg.mode = "enforce";
  cfg.state_dir = dir + "/state";
  cfg.bot_verify.enabled = false;
  cfg.safety.max_new_per_minute = 0;
  (void)cfg.Validate();
  {
    Engine engine(cfg, backend, nullptr, log);
    engine.SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    engine.SaveChangesWithin(Engine::kSaveWithin);
    if (auto r = engine.Start(); !r) {
      state.SkipWithError(r.error().message().c_str());
    } else {
      for (uint32_t i = 0; i < static_cast<uint32_t>(state.range(0)); ++i) {
        report::Event ev;
        ev.source = "log";
        ev.rule = "sshd";
        ev.addr = ipx::Addr::V4(0x0A000000u + i);
        ev.action = report::List::block;
        ev.duration = std::chrono::hours(1);
        ev.count = 1;
        engine.Report(std::move(ev));
      }
      std::vector<ipx::Prefix> subjects;
      for (int i = 0; i < kCrowd; ++i) {
        subjects.push_back(V4(0xC6336400u + static_cast<uint32_t>(i)));
        // Each waits for its change in the kernel, after the flood's.
        (void)engine.Block(subjects.back(), "block", std::chrono::hours(1), "bench");
      }
      Settle();
      for (auto _ : state) {
        bool failed = false;
        state.SetIterationTime(CrowdSeconds(engine, subjects, &failed));
        if (failed) state.SkipWithError("block failed");
      }
      state.SetItemsProcessed(state.iterations() * kCrowd);
    }
    engine.Stop();
  }
  (void)backend.Remove();
  ::close(null_fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CrowdBlockAgainNft)->Arg(0)->Arg(20000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bytes written for 100 new blocks beside a table of state.range(0)
// automatic blocks: as manual commands (each flushed before its answer),
// or as automatic decisions (state.range(1) 1) reported one every 10 ms,
// which the saver flushes within a second. Once, the table settled first;
// a compaction the 100 make due is counted.
void BM_BytesFor100Blocks(benchmark::State& state) {
  Table t(static_cast<uint32_t>(state.range(0)), /*journal=*/true);
  const bool automatic = state.range(1) != 0;
  // The saver looks at the journal's size when it next flushes: one change
  // more, so that a compaction the flood made due comes before the count.
  (void)t.engine->Block(V4(0xC0000201u), "block", std::chrono::hours(1), "bench");  // 192.0.2.1
  Settle();
  int64_t bytes = 0;
  for (auto _ : state) {
    const int64_t before = WrittenBytes();
    for (uint32_t i = 0; i < 100; ++i) {
      const ipx::Prefix p = V4(0xC6000000u + i);
      if (automatic) {
        report::Event ev;
        ev.source = "http";
        ev.rule = "wp_login";
        ev.addr = p.addr();
        ev.action = report::List::block;
        ev.duration = std::chrono::hours(1);
        ev.count = 11;
        t.engine->Report(std::move(ev));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (!t.engine->Block(p, "block", std::chrono::hours(1), "bench")) {
        state.SkipWithError("block failed");
      }
    }
    state.PauseTiming();
    Settle();
    bytes = WrittenBytes() - before;
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BytesFor100Blocks)
    ->ArgsProduct({{0, 59000, 200000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::engine
