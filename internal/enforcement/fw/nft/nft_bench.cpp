// Cost of the nftables backend's large operations against the real kernel:
// element changes into a big block set, whole-table writes (the full table
// and the fallback path that writes the entries as element changes), a
// large static set, and the readings (status counters, heal check, offender
// pass) at 200,000 blocked and beside 1,000,000 feed prefixes, through nft's
// listings and over netlink side by side. Needs root: the program runs itself again inside a
// private network namespace (unshare -n) before main, so the machine's own
// ruleset is never touched; without root every benchmark is skipped.
//
// The sets hold addresses of 10.0.0.0/8 and 2001:db8::/32; no packet is sent.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fw/batcher.h"
#include "nft/netlink.h"
#include "nft/nft.h"
#include "nft/render.h"
#include "proc/run.h"

namespace kelbo::nft {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMark = "KELBO_NFT_BENCH_NS";

// Before main: as root, run again inside a private network namespace.
bool Reexec() {
  if (geteuid() != 0 || std::getenv(kMark) != nullptr) return std::getenv(kMark) != nullptr;
  std::ifstream in("/proc/self/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  std::vector<char*> argv = {const_cast<char*>("unshare"), const_cast<char*>("-n"), self};
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  setenv(kMark, "1", 1);
  execv("/usr/bin/unshare", argv.data());
  return false;  // unshare missing: skip
}

const bool kInNamespace = Reexec();

bool Skip(benchmark::State& state) {
  if (kInNamespace) return false;
  state.SkipWithError("needs root and unshare: runs inside a private network namespace");
  return true;
}

ipx::Prefix V4(uint32_t bits, int len = 32) { return ipx::Prefix(ipx::Addr::V4(bits), len); }

// The i-th /32 of 10.0.0.0/8, spaced by step.
ipx::Prefix Host(uint32_t i, uint32_t step) { return V4((10u << 24) + i * step); }

std::vector<fw::Op> BlockEntries(size_t n) {
  std::vector<fw::Op> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back({.List = "block", .Prefix = Host(i, 4), .TTL = 1h});
  return out;
}

// n feed prefixes: 70% /32s of 10.128.0.0/9, 10% /24s of 10.64.0.0/10 and
// 20% /48s of 2001:db8::/32; salt shifts them.
std::vector<ipx::Prefix> FeedPrefixes(size_t n, uint32_t salt = 0) {
  std::vector<ipx::Prefix> out;
  for (uint32_t i = 0; i < n * 7 / 10; ++i) out.push_back(V4((10u << 24) + (1u << 23) + i * 64 + salt % 64));
  for (uint32_t i = 0; i < n / 10; ++i) out.push_back(V4((10u << 24) + (64u << 16) + i * 256, 24));
  for (uint64_t i = 0; out.size() < n; ++i) {
    out.push_back(ipx::Prefix(ipx::Addr::V6(0x20010db800000000ull | ((i + salt) << 16), 0), 48));
  }
  return out;
}

fw::Spec BigSpec() {
  fw::Spec s;
  s.Enforce = true;
  s.Static["feedblock"] = FeedPrefixes(100000);
  s.Entries = BlockEntries(20000);
  s.GreyPorts = {80, 443};
  s.Challenge = fw::ChallengeSpec{.HTTPPort = 8480, .HTTPSPort = 8443};
  s.Net = fw::NetSpec{.Enforce = true,
                      .SynRate = "150/second",
                      .SynBurst = 300,
                      .ConnLimit = 1000,
                      .ScanRate = "20/minute",
                      .ScanBurst = 20,
                      .ScanPorts = {"1-1023", "3306"},
                      .OpenPorts = {22, 80, 443},
                      .V6Prefix = 64};
  return s;
}

Nft Make(std::string binary = "/usr/sbin/nft") {
  return Nft(Nft::Options{.binary = std::move(binary), .table = "kelbo", .priority = -10});
}

// CPU seconds of the finished children (the nft runs), which the load of
// other work on the machine inflates less than the wall time.
double ChildCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times one iteration: wall time as the iteration time; nft's CPU time is
// added to *cpu (reported per iteration by Report).
class Timed {
 public:
  Timed(benchmark::State& state, double* cpu) : state_(state), cpu_(cpu), start_(Clock::now()), cpu0_(ChildCpu()) {}
  ~Timed() {
    state_.SetIterationTime(std::chrono::duration<double>(Clock::now() - start_).count());
    *cpu_ += ChildCpu() - cpu0_;
  }

 private:
  benchmark::State& state_;
  double* cpu_;
  Clock::time_point start_;
  double cpu0_;
};

void Report(benchmark::State& state, double cpu) {
  state.counters["nft_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void Must(benchmark::State& state, const Result<void>& r) {
  if (!r) state.SkipWithError(r.error().message().substr(0, 300).c_str());
}

// Times Apply of ops on a table freshly written from s, once per iteration.
void ApplyAfterInit(benchmark::State& state, const fw::Spec& s, const std::vector<fw::Op>& ops) {
  Nft n = Make();
  double cpu = 0;
  for (auto _ : state) {
    auto w = n.Init(s);
    if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
    Timed t(state, &cpu);
    Must(state, n.Apply(ops));
  }
  Report(state, cpu);
}

// 1,000 additions of elements that are not in the set yet.
std::vector<fw::Op> NewBlocks() {
  std::vector<fw::Op> ops;
  for (uint32_t i = 0; i < 1000; ++i) ops.push_back({.List = "block", .Prefix = V4((10u << 24) + i * 80 + 1), .TTL = 1h});
  return ops;
}

// 1,000 new elements into a block set that holds 20,000.
void BM_Apply1000NewInto20000(benchmark::State& state) {
  if (Skip(state)) return;
  fw::Spec s;
  s.Entries = BlockEntries(20000);
  ApplyAfterInit(state, s, NewBlocks());
}
BENCHMARK(BM_Apply1000NewInto20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same beside 100,000 feed prefixes and the rest of the full table.
void BM_Apply1000NewBesideFullTable(benchmark::State& state) {
  if (Skip(state)) return;
  ApplyAfterInit(state, BigSpec(), NewBlocks());
}
BENCHMARK(BM_Apply1000NewBesideFullTable)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Re-adding elements that are there (escalated blocks) needs the deletion,
// whose cost grows with the set: the price of the full form, for scale.
void BM_Apply100ReaddsInto20000(benchmark::State& state) {
  if (Skip(state)) return;
  fw::Spec s;
  s.Entries = BlockEntries(20000);
  std::vector<fw::Op> ops;
  for (uint32_t i = 0; i < 100; ++i) ops.push_back({.List = "block", .Prefix = Host(i * 7, 4), .TTL = 2h});
  ApplyAfterInit(state, s, ops);
}
BENCHMARK(BM_Apply100ReaddsInto20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Replacements and deletions of elements that are in a block set of
// 200,000, through nft (argument 0: "add element", "delete element", which
// read the set) and over netlink (1). Iterations of the nft form take tens
// of seconds each.
constexpr size_t kBig = 200000;

Nft MakeWriter(bool netlink) {
  return Nft(Nft::Options{.binary = "/usr/sbin/nft", .table = "kelbo", .priority = -10, .netlink_writes = netlink});
}

void BM_Readd100Into200000(benchmark::State& state) {
  if (Skip(state)) return;
  Nft n = MakeWriter(state.range(0) == 1);
  fw::Spec s;
  s.Entries = BlockEntries(kBig);
  auto w = n.Init(s);
  if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
  std::vector<fw::Op> ops;
  for (uint32_t i = 0; i < 100; ++i) ops.push_back({.List = "block", .Prefix = Host(i * 1999, 4), .TTL = 2h});
  double cpu = 0;
  for (auto _ : state) {
    Timed t(state, &cpu);
    Must(state, n.Apply(ops));
  }
  Report(state, cpu);
}
BENCHMARK(BM_Readd100Into200000)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Readd100Into200000)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// 100 manual re-adds of blocked subjects at once (the panel, the master
// link, a script of `kelbo block`), as the daemon writes them (netlink), into
// an empty block set beside the 100 (argument 0) and into one of 200,000;
// second argument 0: one commit per request, as each Do was applied alone;
// 1: 100 concurrent Do calls through the batcher, which share commits. Each
// iteration gives the subjects a new time-out, so that every one is a real
// replacement.
void BM_Manual100ReaddsConcurrent(benchmark::State& state) {
  if (Skip(state)) return;
  const size_t blocked = static_cast<size_t>(state.range(0));
  const bool batched = state.range(1) == 1;
  Nft n = MakeWriter(true);
  std::vector<fw::Op> subjects;
  for (uint32_t i = 0; i < 100; ++i) subjects.push_back({.List = "block", .Prefix = V4((11u << 24) + i * 4), .TTL = 1h});
  fw::Spec s;
  s.Entries = BlockEntries(blocked);
  s.Entries.insert(s.Entries.end(), subjects.begin(), subjects.end());
  auto w = n.Init(s);
  if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
  fw::Batcher b(n, nullptr);
  double cpu = 0;
  static int round = 0;  // across the repetitions, which run anew
  for (auto _ : state) {
    ++round;
    for (fw::Op& op : subjects) op.TTL = 2h + std::chrono::seconds(round);
    Timed t(state, &cpu);
    if (!batched) {
      for (const fw::Op& op : subjects) Must(state, n.Apply({op}));
      continue;
    }
    std::vector<std::future<Result<void>>> replies;
    for (const fw::Op& op : subjects) replies.push_back(std::async(std::launch::async, [&b, op] { return b.Do({op}); }));
    for (auto& r : replies) Must(state, r.get());
  }
  Report(state, cpu);
}
BENCHMARK(BM_Manual100ReaddsConcurrent)
    ->Args({0, 0})->Args({0, 1})->Args({200000, 0})->Args({200000, 1})
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// A flood's write: 50,000 new elements into an empty block set, in one
// call. Argument 0: the backend's path, an nft script in the
// set-declaration form; 1: the same additions as one netlink transaction
// (what the kernel itself costs). cpu_s is nft's CPU time for 0, this
// thread's for 1.
void BM_Write50000New(benchmark::State& state) {
  if (Skip(state)) return;
  Nft n = Make();
  std::vector<fw::Op> ops;
  std::vector<ElemChange> changes;
  for (uint32_t i = 0; i < 50000; ++i) {
    ops.push_back({.List = "block", .Prefix = Host(i, 4), .TTL = 1h});
    changes.push_back({.set = "block4", .prefix = Host(i, 4), .timeout = 3600s, .fresh = true});
  }
  auto thread_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpu = 0;
  for (auto _ : state) {
    auto w = n.Init(fw::Spec{});
    if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
    if (state.range(0) == 0) {
      Timed t(state, &cpu);
      Must(state, n.Apply(ops));
    } else {
      const double c0 = thread_cpu();
      const auto start = Clock::now();
      Must(state, WriteElements("kelbo", changes));
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      cpu += thread_cpu() - c0;
    }
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Write50000New)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Delete1000From200000(benchmark::State& state) {
  if (Skip(state)) return;
  Nft n = MakeWriter(state.range(0) == 1);
  fw::Spec s;
  s.Entries = BlockEntries(kBig);
  auto w = n.Init(s);
  if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
  std::vector<fw::Op> dels, back;
  for (uint32_t i = 0; i < 1000; ++i) {
    dels.push_back({.Del = true, .List = "block", .Prefix = Host(i * 197, 4)});
    back.push_back({.List = "block", .Prefix = Host(i * 197, 4), .TTL = 1h});
  }
  Nft refill = MakeWriter(true);  // puts them back between iterations, untimed
  double cpu = 0;
  for (auto _ : state) {
    {
      Timed t(state, &cpu);
      Must(state, n.Apply(dels));
    }
    Must(state, refill.Apply(back));
  }
  Report(state, cpu);
}
BENCHMARK(BM_Delete1000From200000)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete1000From200000)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Init with 20,000 block entries and 100,000 feed prefixes, the full table.
void BM_InitFull(benchmark::State& state) {
  if (Skip(state)) return;
  Nft n = Make();
  fw::Spec s = BigSpec();
  double cpu = 0;
  for (auto _ : state) {
    Result<std::vector<std::string>> w = std::vector<std::string>{};
    {
      Timed t(state, &cpu);
      w = n.Init(s);
    }
    if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
    if (!w->empty()) return state.SkipWithError(("warning: " + w->front()).c_str());
  }
  Report(state, cpu);
}
BENCHMARK(BM_InitFull)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same through the fallback path: a wrapper refuses every script that
// uses TPROXY, so Init goes down to the table without diversion and then
// writes the 20,000 entries as element changes.
void BM_InitFallback(benchmark::State& state) {
  if (Skip(state)) return;
  char dir[] = "/tmp/kelbo-nft-bench-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("mkdtemp");
  std::string wrapper = std::string(dir) + "/nft";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "in=$(mktemp)\n"
                            "cat > \"$in\"\n"
                            "if grep -q -m1 tproxy \"$in\"; then rm -f \"$in\"; echo 'Error: no TPROXY' >&2; exit 1; fi\n"
                            "/usr/sbin/nft \"$@\" < \"$in\"; rc=$?\n"
                            "rm -f \"$in\"\n"
                            "exit $rc\n";
  chmod(wrapper.c_str(), 0755);
  Nft n = Make(wrapper);
  fw::Spec s = BigSpec();
  double cpu = 0;
  for (auto _ : state) {
    Result<std::vector<std::string>> w = std::vector<std::string>{};
    {
      Timed t(state, &cpu);
      w = n.Init(s);
    }
    if (!w) {
      state.SkipWithError(w.error().message().substr(0, 300).c_str());
      break;
    }
    if (w->size() != 1) {
      state.SkipWithError("expected only the TPROXY warning");
      break;
    }
  }
  Report(state, cpu);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InitFallback)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// SetStatic of 100,000 prefixes over a set that holds another 100,000.
void BM_SetStatic100000(benchmark::State& state) {
  if (Skip(state)) return;
  Nft n = Make();
  fw::Spec s;
  s.Static["feedblock"] = FeedPrefixes(100000, 1);
  auto w = n.Init(s);
  if (!w) return state.SkipWithError(w.error().message().c_str());
  std::vector<ipx::Prefix> next = FeedPrefixes(100000, 2);
  double cpu = 0;
  for (auto _ : state) {
    Timed t(state, &cpu);
    Must(state, n.SetStatic("feedblock", next));
  }
  Report(state, cpu);
}
BENCHMARK(BM_SetStatic100000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// --- The readings: nft's listings (the old path) against netlink -----------

// The table of a host under attack: n blocked /32s (block4) and the full
// rules, or the same beside feed prefixes; written once per benchmark.
fw::Spec BlockedSpec(size_t blocked, size_t feed) {
  fw::Spec s = BigSpec();
  s.Entries = BlockEntries(blocked);
  s.Static["feedblock"] = FeedPrefixes(feed);
  return s;
}

// The listing path gets ten minutes a run, so that its cost shows instead
// of the 30 s limit.
Nft MakeReader(bool netlink) {
  return Nft(Nft::Options{
      .binary = "/usr/sbin/nft", .table = "kelbo", .priority = -10, .run_limit = 600s, .netlink_reads = netlink});
}

// One reading timed per iteration over the table of BlockedSpec(blocked,
// feed); range(0) 1: netlink, 0: nft's listings. prepare runs before each
// iteration, untimed.
template <typename Read>
void Reading(benchmark::State& state, size_t blocked, size_t feed, Read read,
             const std::function<std::string()>& prepare = [] { return std::string(); }) {
  if (Skip(state)) return;
  static std::pair<size_t, size_t> written{0, 0};
  Nft writer = MakeReader(true);
  if (written != std::pair{blocked, feed}) {
    auto w = writer.Init(BlockedSpec(blocked, feed));
    if (!w) return state.SkipWithError(w.error().message().substr(0, 300).c_str());
    written = {blocked, feed};
  }
  Nft n = MakeReader(state.range(0) == 1);
  double cpu = 0;
  for (auto _ : state) {
    if (auto p = prepare(); !p.empty()) {
      state.SkipWithError(p.substr(0, 300).c_str());
      break;
    }
    Timed t(state, &cpu);
    if (auto r = read(n); !r.empty()) {
      state.SkipWithError(r.substr(0, 300).c_str());
      break;
    }
  }
  state.SetLabel(state.range(0) == 1 ? "netlink" : "nft listing");
  Report(state, cpu);
}

std::string StatusRead(Nft& n) {
  auto c = n.Counters();
  if (!c) return c.error().message();
  return c->contains("block4") ? "" : "no block4 counter";
}

std::string HealRead(Nft& n) {
  auto e = n.Exists();
  if (!e) return e.error().message();
  return *e ? "" : "the table counts as missing";
}

// A few offenders, planted in the set-declaration form, which nft sends
// without reading the table first.
std::string PlantOffenders() {
  auto l = proc::Output(
      "nft", {"/usr/sbin/nft", "-f", "-"},
      {.input = "add set inet kelbo net_syn4 { type ipv4_addr; size 65535; flags dynamic,timeout; timeout 10m; "
                "elements = { 192.0.2.5, 192.0.2.6 } }\n"
                "add set inet kelbo net_conn6 { type ipv6_addr; size 65535; flags dynamic,timeout; timeout 10m; "
                "elements = { 2001:db8:1:: } }\n",
       .timeout = 60s});
  return l ? "" : l.error().message();
}

// The guard's pass: six offender sets read and emptied.
std::string OffenderRead(Nft& n) {
  fw::OffenderMap got;
  if (auto r = n.Offenders(&got); !r) return r.error().message();
  return got["net_syn"].size() == 2 && got["net_conn"].size() == 1 ? "" : "offenders not read";
}

// At 200,000 blocked subjects: the status counters (target < 50 ms), the
// heal check (< 20 ms) and the guard's offender pass; the listing path
// once, it takes seconds a run.
void BM_Status200000Blocked(benchmark::State& state) { Reading(state, 200000, 0, StatusRead); }
BENCHMARK(BM_Status200000Blocked)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status200000Blocked)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
void BM_HealCheck200000Blocked(benchmark::State& state) { Reading(state, 200000, 0, HealRead); }
BENCHMARK(BM_HealCheck200000Blocked)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealCheck200000Blocked)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
void BM_Offenders200000Blocked(benchmark::State& state) { Reading(state, 200000, 0, OffenderRead, PlantOffenders); }
BENCHMARK(BM_Offenders200000Blocked)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Offenders200000Blocked)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Beside 1,000,000 feed prefixes: the status counters (target < 100 ms) and
// the heal check; the listing path only for the heal check (one listing,
// where the status makes four).
void BM_Status1MFeed(benchmark::State& state) { Reading(state, 0, 1000000, StatusRead); }
BENCHMARK(BM_Status1MFeed)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
void BM_HealCheck1MFeed(benchmark::State& state) { Reading(state, 0, 1000000, HealRead); }
BENCHMARK(BM_HealCheck1MFeed)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealCheck1MFeed)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Rendering the whole table of BM_InitFull, without running it.
void BM_RenderBig(benchmark::State& state) {
  fw::Spec s = BigSpec();
  for (auto _ : state) benchmark::DoNotOptimize(Render(s, {.challenge = true, .challenge6 = true}));
}
BENCHMARK(BM_RenderBig)->Unit(benchmark::kMillisecond);

// Writing the script of 20,000 new elements, without running it.
void BM_OpsScript20000(benchmark::State& state) {
  Nft n = Make("/bin/true");
  if (!n.Init(fw::Spec{})) return state.SkipWithError("init with /bin/true");
  std::vector<fw::Op> ops = BlockEntries(20000);
  for (auto _ : state) benchmark::DoNotOptimize(n.ScriptFor(ops));
}
BENCHMARK(BM_OpsScript20000)->Unit(benchmark::kMillisecond);

const bool kContext = [] {
  auto v = proc::Output("nft", {"/usr/sbin/nft", "--version"}, {.timeout = 10s});
  benchmark::AddCustomContext("nft", v ? v->substr(0, v->find('\n')) : "unknown");
  return true;
}();

}  // namespace
}  // namespace kelbo::nft
