#include <benchmark/benchmark.h>

#include "challenge/page.h"
#include "challenge/pow.h"

namespace kelbo::challenge {
namespace {

// One page answer's rendering, as every diverted page view pays it.
void BM_RenderPage(benchmark::State& state) {
  PageData d;
  d.host = "www.primer.rs";
  d.ip = "203.0.113.7";
  d.token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  d.ref = "Ab3dE6";
  d.nonce = "n0nceN0nce12";
  d.ret = "/wp-login.php?redirect_to=%2Fwp-admin%2F";
  d.contact = "podrska@primer.rs";
  d.difficulty = 17;
  d.time = "15.12.2026 21:00:00";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = RenderPage(d);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderPage);

// The server's check of one posted answer.
void BM_LeadingZeroBits(benchmark::State& state) {
  const std::string token = "AAAAAGXYZab12cd34ef56gh78ij.Kl9_mn-opQRstuVWxyz0123";
  for (auto _ : state) benchmark::DoNotOptimize(LeadingZeroBits(token, "131072"));
}
BENCHMARK(BM_LeadingZeroBits);

}  // namespace
}  // namespace kelbo::challenge
