// Parse + Filter (compaction included) of a 1,000,000-line list against a
// 10,000-prefix protected set, with the heap's peak beside the body size;
// Parse alone of 1,000,000 JSON lines.
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "feeds/feeds.h"

namespace {

// Heap bytes in use and their peak, counted by the global allocator.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t d) {
  int64_t now = g_live.fetch_add(d) + d;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  Count(static_cast<int64_t>(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  Count(-static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kelbo::feeds {
namespace {

// A FireHOL-like list: comments, then /32s and /24s and some wider
// networks across the public space, a few of them reserved.
std::string Body(size_t lines) {
  std::mt19937 rng(7);
  std::string s = "#\n# fixture list\n#\n";
  s.reserve(lines * 16);
  for (size_t i = 0; i < lines; ++i) {
    uint32_t a = rng();
    int kind = static_cast<int>(i % 20);
    if (kind < 14) {
      s += fmt::format("{}.{}.{}.{}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    } else if (kind < 19) {
      s += fmt::format("{}.{}.{}.0/24\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255);
    } else {
      s += fmt::format("{}.{}.0.0/{}\n", a >> 24, (a >> 16) & 255, 12 + (a & 7));
    }
  }
  return s;
}

ipx::SetPtr Protect(size_t n) {
  std::mt19937 rng(11);
  std::vector<ipx::Prefix> list;
  for (size_t i = 0; i < n; ++i) list.push_back(ipx::Prefix::Single(*ipx::ParseAddr(fmt::format(
                                     "{}.{}.{}.{}", 1 + rng() % 222, rng() % 256, rng() % 256, rng() % 256))));
  return ipx::NewSet(list);
}

void BM_ParseFilter(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)));
  const ipx::SetPtr protect = Protect(10000);
  size_t kept = 0;
  int64_t peak_over = 0;
  for (auto _ : state) {
    const int64_t base = g_live.load();
    g_peak.store(base);
    std::vector<ipx::Prefix> list = Parse(body);
    std::vector<ipx::Prefix> out = Filter(std::move(list), protect);
    kept = out.size();
    benchmark::DoNotOptimize(out.data());
    peak_over = std::max(peak_over, g_peak.load() - base);
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak_over) / 1e6;
  state.counters["peak_per_body"] = static_cast<double>(peak_over) / static_cast<double>(body.size());
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_ParseFilter)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Parse alone of a list of JSON lines, as AbuseIPDB-style exports write
// them: every line read by the JSON reader.
void BM_ParseJSONLines(benchmark::State& state) {
  std::mt19937 rng(7);
  std::string body;
  const size_t lines = static_cast<size_t>(state.range(0));
  body.reserve(lines * 96);
  for (size_t i = 0; i < lines; ++i) {
    const uint32_t a = rng();
    body += fmt::format(R"({{"ipAddress":"{}.{}.{}.{}","abuseConfidenceScore":{},)"
                        R"("lastReportedAt":"2026-03-01T10:00:00+00:00"}})",
                        a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, a % 101);
    body += '\n';
  }
  size_t parsed = 0;
  for (auto _ : state) {
    std::vector<ipx::Prefix> list = Parse(body);
    parsed = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["parsed"] = static_cast<double>(parsed);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines));
}
BENCHMARK(BM_ParseJSONLines)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::feeds
