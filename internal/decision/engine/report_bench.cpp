// Report on the hot path: repeats of subjects already blocked, and events
// that make new block entries, over Dry behind the batcher with the events
// file on a real file; and the memory a blocked subject costs.
#include <fcntl.h>
#include <malloc.h>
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

// Discards every change: the kernel's set holds the elements, not the
// daemon, so its memory is not the engine's.
class NullBackend : public fw::Backend {
 public:
  Result<void> Apply(const std::vector<fw::Op>&) override { return Ok(); }
  Result<fw::CounterMap> Counters() override { return fw::CounterMap{}; }
  Result<bool> Exists() override { return true; }
  Result<std::vector<std::string>> Init(const fw::Spec&) override { return std::vector<std::string>{}; }
  Result<void> Offenders(fw::OffenderMap*) override { return Ok(); }
  Result<void> Remove() override { return Ok(); }
  Result<void> SetOpenPorts(const std::vector<int>&) override { return Ok(); }
  Result<void> SetStatic(const std::string&, const std::vector<ipx::Prefix>&) override { return Ok(); }
};

struct Bench {
  explicit Bench(fw::Backend* backend = nullptr) {
    char tmpl[] = "/tmp/kelbo-engine-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    events = std::move(*OpenEventLog(dir + "/events.log"));
    config::Config cfg = config::Default();
    cfg.mode = "enforce";
    cfg.state_dir = "";
    cfg.bot_verify.enabled = false;
    cfg.safety.max_new_per_minute = 0;  // no limit: every decision is enforced
    (void)cfg.Validate();
    engine = std::make_unique<Engine>(cfg, backend ? *backend : dry, events.get(), log);
    engine->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    (void)engine->Start();
  }
  ~Bench() {
    engine.reset();
    events.reset();
    ::close(null_fd);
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
  // same lines go to /dev/null.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logx::Logger log{null_fd, logx::Level::kInfo};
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

size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap a blocked subject costs at 200,000 of them: the entry, its
// offence history, the queued firewall change and its share of the events
// and log buffers, measured after the last decision and before anything is
// drained (the worst moment). The firewall's own set is the kernel's.
void BM_BytesPerSubject(benchmark::State& state) {
  constexpr uint32_t kSubjects = 200000;
  double per_subject = 0;
  for (auto _ : state) {
    NullBackend null;
    Bench b(&null);
    std::vector<report::Event> evs;
    evs.reserve(kSubjects);
    for (uint32_t i = 0; i < kSubjects; ++i) evs.push_back(Bench::Web(i));
    const size_t before = HeapInUse();
    for (report::Event& ev : evs) b.engine->Report(std::move(ev));
    const size_t after = HeapInUse();
    per_subject = static_cast<double>(after - before) / kSubjects;
    if (b.engine->stats().Decisions.load() != kSubjects) state.SkipWithError("not every event made a new entry");
  }
  state.counters["bytes_per_subject"] = per_subject;
  state.counters["sizeof_entry"] = sizeof(Entry);
}
BENCHMARK(BM_BytesPerSubject)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::engine
