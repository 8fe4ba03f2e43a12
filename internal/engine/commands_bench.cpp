// Manual commands beside a large table: a block of a subject already
// blocked, a block of a new subject and a status, each beside 200,000
// automatic entries and beside an empty table, over Dry behind the batcher
// (the command waits for its firewall change, as the control socket does).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "fw/dry.h"
#include "logx/log.h"

namespace kelbo::engine {
namespace {

struct Table {
  explicit Table(uint32_t entries) {
    char tmpl[] = "/tmp/kelbo-commands-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    events = std::move(*OpenEventLog(dir + "/events.log"));
    config::Config cfg = config::Default();
    cfg.mode = "enforce";
    cfg.state_dir = "";
    cfg.bot_verify.enabled = false;
    cfg.safety.max_new_per_minute = 0;
    (void)cfg.Validate();
    engine = std::make_unique<Engine>(cfg, dry, events.get(), log);
    engine->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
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

}  // namespace
}  // namespace kelbo::engine
