// One guard pass: the offender read with its engine reports, on a quiet
// table and with a full meter set. The backend is Dry, which hands back the
// offenders it was given as the kernel's sets would: the figures are the
// guard's and the engine's cost, not nft's.
#include <benchmark/benchmark.h>

#include <memory>

#include "config/config.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "guard/guard.h"
#include "logx/log.h"

namespace kelbo::guard {
namespace {

struct Bench {
  // unlimited: every offender becomes a decision (the safety limit off);
  // otherwise the default limit holds all but 300 a minute.
  explicit Bench(bool unlimited = true) {
    config::Config c = config::Default();
    c.mode = "enforce";
    c.bot_verify.enabled = false;
    c.state_dir = "";
    if (unlimited) c.safety.max_new_per_minute = 0;
    (void)c.Validate();
    cfg = std::make_shared<const config::Config>(c);
    eng = std::make_unique<engine::Engine>(c, dry, nullptr, log);
    eng->SetLocalSource([] { return std::vector<ipx::Prefix>{*ipx::ParsePrefix("192.0.2.1")}; });
    (void)eng->Start();
    grd = std::make_unique<Guard>(Guard::Deps{.config = [this] { return cfg; }, .log = &log, .backend = &dry, .eng = eng.get()});
  }
  ~Bench() { eng->Stop(); }
  logx::Logger log{[](std::string_view) {}, logx::Level::kError, [] { return timex::Time(); }};
  fw::Dry dry;
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<Guard> grd;
};

void BM_QuietPass(benchmark::State& state) {
  Bench b;
  for (auto _ : state) b.grd->ReadOffenders();
}
BENCHMARK(BM_QuietPass);

// 65,535 new offenders in net_syn (a full meter set); argument 1: each a
// new decision, 0: the default safety limit.
void BM_FullSynSet(benchmark::State& state) {
  Bench b(state.range(0) == 1);
  uint32_t base = 0x0a000000;  // 10.0.0.0
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t i = 0; i < 65535; ++i) {
      const uint32_t v = base + i;
      b.dry.AddOffender("net_syn", ipx::Addr::V4(v));
    }
    base += 65536;
    state.ResumeTiming();
    b.grd->ReadOffenders();
  }
  state.SetItemsProcessed(state.iterations() * 65535);
}
BENCHMARK(BM_FullSynSet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelbo::guard
