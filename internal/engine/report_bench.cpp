// Report on the hot path: repeats of subjects already blocked, and events
// that make new block entries, over Dry behind the batcher with the events
// file on a real file.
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

struct Bench {
  Bench() {
    char tmpl[] = "/tmp/kelbo-engine-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    events = std::move(*OpenEventLog(dir + "/events.log"));
    config::Config cfg = config::Default();
    cfg.mode = "enforce";
    cfg.state_dir = "";
    cfg.bot_verify.enabled = false;
    cfg.safety.max_new_per_minute = 0;  // no limit: every decision is enforced
    (void)cfg.Validate();
    engine = std::make_unique<Engine>(cfg, dry, events.get(), log);
    engine->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    (void)engine->Start();
  }
  ~Bench() {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  static report::Event Web(uint32_t host) {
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

  std::string dir;
  std::unique_ptr<EventLog> events;
  fw::Dry dry;
  // The daemon's logger writes every decision to standard error; here the
  // line is built the same way and dropped.
  logx::Logger log{[](std::string_view) {}, logx::Level::kInfo};
  std::unique_ptr<Engine> engine;
};

void BM_ReportRepeat(benchmark::State& state) {
  Bench b;
  constexpr uint32_t kSubjects = 10000;
  for (uint32_t i = 0; i < kSubjects; ++i) b.engine->Report(Bench::Web(i));
  std::vector<report::Event> events;
  for (uint32_t i = 0; i < kSubjects; ++i) events.push_back(Bench::Web(i));
  size_t i = 0;
  for (auto _ : state) {
    b.engine->Report(events[i]);
    if (++i == kSubjects) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (b.engine->stats().Deduped.load() != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every event was a repeat");
  }
}
BENCHMARK(BM_ReportRepeat);

// Every event is for a new subject: a new enforced block entry, its
// firewall addition queued, a line in the events file and a log line. The
// building of the event is timed too (a detector pays for it as well), and
// the batcher thread applies the additions to Dry on the same machine.
void BM_ReportNew(benchmark::State& state) {
  Bench b;
  const uint64_t before = b.engine->stats().Decisions.load();
  uint32_t host = 0;
  for (auto _ : state) b.engine->Report(Bench::Web(host++));
  state.SetItemsProcessed(state.iterations());
  if (b.engine->stats().Decisions.load() - before != static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("not every event made a new entry");
  }
}
BENCHMARK(BM_ReportNew);

}  // namespace
}  // namespace kelbo::engine
