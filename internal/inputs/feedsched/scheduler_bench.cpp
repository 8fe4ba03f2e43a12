// From a finished download to the list in the kernel: Parse, Filter against
// the engine's protected set and Engine::SetFeeds over the real nft backend,
// for 100,000 prefixes. Runs in a private network namespace of its own
// (root only), so the machine's ruleset is never touched. And the
// scheduler's pass in which no list changed, at 1,000,000 feed prefixes
// beside a feed of 1,000.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "engine/engine.h"
#include "feedsched/clock.h"
#include "feedsched/scheduler.h"
#include "feeds/feeds.h"
#include "fw/dry.h"
#include "logx/log.h"
#include "nft/nft.h"

namespace kelbo::feedsched {
namespace {

// Before main, while the process has one thread.
const bool kPrivateNet = geteuid() == 0 && access("/usr/sbin/nft", X_OK) == 0 && unshare(CLONE_NEWNET) == 0;

std::string Body(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = rng();
    s += fmt::format("{}.{}.{}.{}\n", 1 + (a >> 24) % 222, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  }
  return s;
}

void BM_DownloadToKernel(benchmark::State& state) {
  if (!kPrivateNet) {
    state.SkipWithError("needs root and /usr/sbin/nft (private network namespace)");
    return;
  }
  logx::Logger log(2, logx::Level::kError);
  config::Config cfg = config::Default();
  cfg.mode = "enforce";
  cfg.bot_verify.enabled = false;
  cfg.state_dir = "";
  if (!cfg.Validate()) {
    state.SkipWithError("config");
    return;
  }
  nft::Nft fw(nft::Nft::Options{.binary = "/usr/sbin/nft", .table = "kelbobench", .priority = -10});
  engine::Engine eng(cfg, fw, nullptr, log);
  eng.SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
  if (!eng.Start()) {
    state.SkipWithError("engine start");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string bodies[2] = {Body(n, 1), Body(n, 2)};
  size_t i = 0, entries = 0;
  for (auto _ : state) {
    // Alternating lists: every pass changes the kernel's list.
    std::vector<ipx::Prefix> list = feeds::Filter(feeds::Parse(bodies[i++ % 2]), eng.Protected());
    entries = list.size();
    if (auto r = eng.SetFeeds(std::move(list), {}, {}); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["prefixes"] = static_cast<double>(entries);
  eng.Stop();
  (void)fw.Remove();
}
BENCHMARK(BM_DownloadToKernel)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(6);

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One pass of the scheduler in which nothing changed (the minute's tick),
// with one file:// feed of n prefixes over the dry backend: its wall time
// and the process's CPU time. The pass rebuilds only what changed, so a
// large feed costs about what a small one does.
void BM_IdlePass(benchmark::State& state) {
  logx::Logger log(2, logx::Level::kError);
  char tmpl[] = "/tmp/kelbo-feedsched-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string list = dir + "/feed.txt";
  std::ofstream(list) << Body(static_cast<size_t>(state.range(0)), 3);
  config::Config cfg = config::Default();
  cfg.mode = "enforce";
  cfg.bot_verify.enabled = false;
  cfg.state_dir = dir + "/state";
  config::Feed f;
  f.name = "big";
  f.url = "file://" + list;
  f.action = "block";
  f.refresh = *config::ParseDuration("12h");
  cfg.feeds = {f};
  if (!cfg.Validate()) {
    state.SkipWithError("config");
    return;
  }
  auto shared = std::make_shared<const config::Config>(cfg);
  fw::Dry dry;
  engine::Engine eng(cfg, dry, nullptr, log);
  eng.SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
  if (!eng.Start()) {
    state.SkipWithError("engine start");
    return;
  }
  FakeClock clock(timex::Time::Now());
  Manager mgr(Manager::Options{.eng = &eng, .config = [&] { return shared; }, .log = &log, .user_agent = "kelbo/bench",
                               .clock = &clock});
  if (!mgr.Start(cfg)) {
    state.SkipWithError("manager start");
    return;
  }
  auto wait_pass = [&](int64_t after) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (mgr.Passes() <= after && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return mgr.Passes() > after;
  };
  if (!wait_pass(0)) {
    state.SkipWithError("no first pass");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const int64_t before = mgr.Passes();
    const double c0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    clock.Advance(std::chrono::seconds(61));
    if (!wait_pass(before)) {
      state.SkipWithError("no pass");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu += CpuSeconds() - c0;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
  mgr.Stop();
  eng.Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdlePass)->Arg(1000)->Arg(1000000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::feedsched
