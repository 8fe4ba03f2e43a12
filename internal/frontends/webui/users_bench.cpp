// The cost of one password check at the stored 600,000 rounds: what every
// login and every wrong guess costs a check thread.
#include <benchmark/benchmark.h>

#include <string>

#include "webui/users.h"

namespace kelbo::webui {
namespace {

void BM_CheckPassword(benchmark::State& state) {
  Result<std::string> hash = HashPassword("anina-lozinka-1");
  if (!hash) {
    state.SkipWithError(hash.error().message().c_str());
    return;
  }
  const bool wrong = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckPassword(*hash, wrong ? "pogresna-lozinka" : "anina-lozinka-1"));
  }
}
BENCHMARK(BM_CheckPassword)->Arg(0)->Arg(1)->ArgName("wrong")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::webui
