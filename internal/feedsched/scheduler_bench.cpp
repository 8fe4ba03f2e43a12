// From a finished download to the list in the kernel: Parse, Filter against
// the engine's protected set and Engine::SetFeeds over the real nft backend,
// for 100,000 prefixes. Runs in a private network namespace of its own
// (root only), so the machine's ruleset is never touched.
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "engine/engine.h"
#include "feeds/feeds.h"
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

}  // namespace
}  // namespace kelbo::feedsched
