// The translation's costs: one message cached and uncached, and an English
// "list" answer of 5,000 entries (the largest reply the panel translates).
#include <benchmark/benchmark.h>

#include <string>

#include "i18n/i18n.h"

namespace kelbo::i18n {
namespace {

void BM_TextCached(benchmark::State& state) {
  const std::string text = "izmena konfiguracije: nova konfiguracija nije ispravna, ništa nije promenjeno: linija 4: "
                           "neočekivan kraj";
  Text("en", text);
  for (auto _ : state) benchmark::DoNotOptimize(Text("en", text));
}
BENCHMARK(BM_TextCached);

// Every call a text not seen before: the patterns, the separators, the store.
void BM_TextUncached(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Text("en", "izmena konfiguracije: nova konfiguracija nije ispravna, ništa nije "
                                        "promenjeno: linija " +
                                            std::to_string(++n) + ": neočekivan kraj"));
  }
}
BENCHMARK(BM_TextUncached);

// The list answer as the engine writes it; reasons of a few kinds, with the
// address or a count that makes most of them differ.
std::string ListAnswer(int entries, uint64_t salt) {
  std::string doc = "[";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) doc += ',';
    const std::string ip = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    std::string reason;
    switch (i % 4) {
      case 0: reason = "web/admin: ručna blokada " + std::to_string(salt); break;
      case 1: reason = std::to_string(i + salt) + " u 1m → block 1h"; break;
      case 2: reason = "prekršaji i posle prolaska provere; prolaz ukinut"; break;
      default: reason = "odluka sa servera node-" + std::to_string(i + salt); break;
    }
    doc += R"({"subject":")" + ip + R"(/32","list":"block","source":"http","rule":"wp-login","reason":")" + reason +
           R"(","created":"2026-12-16T10:00:00Z","expires":"2026-12-16T11:00:00Z","enforced":true,"offense":)" +
           std::to_string(i % 7 + 1) + "}";
  }
  return doc + "]";
}

void BM_JSONList5000Warm(benchmark::State& state) {
  const std::string doc = ListAnswer(5000, 0);
  JSON("en", doc);
  for (auto _ : state) benchmark::DoNotOptimize(JSON("en", doc));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_JSONList5000Warm)->Unit(benchmark::kMillisecond);

void BM_JSONList5000Cold(benchmark::State& state) {
  uint64_t salt = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string doc = ListAnswer(5000, salt += 100000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(JSON("en", doc));
  }
}
BENCHMARK(BM_JSONList5000Cold)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::i18n
