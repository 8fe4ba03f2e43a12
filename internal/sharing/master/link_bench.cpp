// The link against a stand-in master on loopback over pinned TLS, with the
// real engine over a dry firewall: the hooks' cost of queueing 10,000
// blocks, a whole round that posts them (two reports) and pulls an empty
// answer, and a round whose pull brings 10,000 decisions into the engine.
// Counters: bytes of the requests (to_master_B) and of the answers
// (from_master_B) per round.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "config/config.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "logx/log.h"
#include "master/fakemaster.h"
#include "master/link.h"
#include "tlscert/tlscert.h"

namespace kelbo::master {
namespace {

std::string Subject(int i) { return fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 255, i & 255); }

// The parse result is dereferenced unchecked, which holds as long as Subject yields a valid
// prefix.
engine::Entry Block(int i) {
  engine::Entry e;
  e.subject = *ipx::ParsePrefix(Subject(i));
  e.source = "http";
  e.rule = "flood";
  e.list = report::List::block;
  e.expires = timex::Time::Now().Add(std::chrono::hours(1));
  return e;
}

// The engine, the stand-in master and the configuration that joins them.
struct Rig {
  logx::Logger log{[](std::string_view) {}, logx::Level::kError, [] { return timex::Time(); }};
  fw::Dry dry;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<fake::Server> srv;
  std::atomic<std::shared_ptr<const config::Config>> cfg;
  // The body for each GET. The handler reads it without a lock, so assign it before a round
  // starts.
  std::string changes = R"({"version":1,"full":false,"upserts":[],"removals":[]})";

  Rig() {
    auto pair = tlscert::MakeSelfSigned({.common_name = "master.example"});
    if (!pair) std::abort();
    // A POST is answered without parsing its body, which keeps the server's share of a round
    // small. The link counts the decisions as refused, but they still leave its queue.
    srv = std::make_unique<fake::Server>(tlscert::CertPem(**pair), tlscert::KeyPem(**pair),
                                         [this](const fake::Request& r, const std::atomic<bool>&) {
                                           if (r.method == "POST") return fake::Response{200, R"({"accepted":0})"};
                                           return fake::Response{200, changes};
                                         });
    config::Config c = config::Default();
    c.mode = "enforce";
    c.bot_verify.enabled = false;
    c.state_dir = "";
    c.master.url = srv->base();
    c.master.node = "srv-a";
    c.master.key = "k";
    // Pins the self-signed certificate generated above, so the link can accept this server.
    c.master.fingerprint = tlscert::Fingerprint(pair->get());
    if (!c.Validate()) std::abort();
    // Must come before NewEngine, which loads the configuration from here.
    cfg.store(std::make_shared<const config::Config>(c));
    NewEngine();
  }
  void NewEngine() {
    // Destroys the old engine first; assignment alone would build the new one while the old still
    // existed over the same firewall. A Link keeps a raw pointer to the engine, so it must be gone
    // before this runs.
    eng.reset();
    eng = std::make_unique<engine::Engine>(*cfg.load(), dry, nullptr, log);
    eng->SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
    if (!eng->Start()) std::abort();
  }
  std::unique_ptr<Link> NewLink() {
    return std::make_unique<Link>(Link::Options{.config = [this] { return cfg.load(); }, .eng = eng.get(), .log = &log});
  }
};

constexpr int kBlocks = 10000;

void BM_Queue10kBlocks(benchmark::State& state) {
  Rig rig;
  std::vector<engine::Entry> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(Block(i));
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh link starts each iteration with an empty queue. The 10,000 blocks stay under the
    // 20,000 cap, so no drop is timed.
    std::unique_ptr<Link> link = rig.NewLink();
    state.ResumeTiming();
    for (const engine::Entry& e : blocks) link->OnDecision(e);
    state.PauseTiming();
    link.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Queue10kBlocks)->Unit(benchmark::kMillisecond);

void BM_Round10kQueuedBlocks(benchmark::State& state) {
  Rig rig;
  std::vector<engine::Entry> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(Block(i));
  std::unique_ptr<Link> link = rig.NewLink();
  uint64_t in = 0, out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Refills the queue that the previous round emptied, outside the timing. At 5,000 decisions a
    // report, it goes out as two full reports.
    for (const engine::Entry& e : blocks) link->OnDecision(e);
    // The server's counters run on across iterations, so each round is measured as a difference.
    const uint64_t in0 = rig.srv->bytes_in(), out0 = rig.srv->bytes_out();
    state.ResumeTiming();
    // Start is never called, so no background loop adds rounds of its own.
    if (!link->Sync({}, rig.cfg.load()->master)) state.SkipWithError("round failed");
    state.PauseTiming();
    in += rig.srv->bytes_in() - in0;
    out += rig.srv->bytes_out() - out0;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["to_master_B"] = static_cast<double>(in) / n;
  state.counters["from_master_B"] = static_cast<double>(out) / n;
}
BENCHMARK(BM_Round10kQueuedBlocks)->Unit(benchmark::kMillisecond);

void BM_Round10kPulledBlocks(benchmark::State& state) {
  Rig rig;
  // Computed once for the whole run, which must therefore end within the hour for the entries to
  // be unexpired.
  const std::string until = timex::FormatRFC3339UTC(timex::Time::Now().Add(std::chrono::hours(1)));
  std::string ups;
  for (int i = 0; i < kBlocks; ++i) {
    if (i > 0) ups += ",";
    ups += fmt::format(R"({{"subject":"{}","list":"block","rule":"http:flood","node":"srv-b","reporters":["srv-b"],)"
                       R"("expires":"{}","version":{}}})",
                       Subject(i), until, i + 1);
  }
  // The last upsert has version kBlocks, matching the answer's own. Without a "more" member the
  // answer is a single page, so one pull brings everything.
  rig.changes = fmt::format(R"({{"version":{},"full":true,"upserts":[{}],"removals":[]}})", kBlocks, ups);
  uint64_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // With a new engine and link, each iteration pulls from version 0 and inserts all the entries
    // anew, instead of meeting those of the round before.
    rig.NewEngine();
    std::unique_ptr<Link> link = rig.NewLink();
    const uint64_t out0 = rig.srv->bytes_out();
    state.ResumeTiming();
    if (!link->Sync({}, rig.cfg.load()->master)) state.SkipWithError("round failed");
    state.PauseTiming();
    out += rig.srv->bytes_out() - out0;
    // The link is new, so its count starts at zero and must equal kBlocks; a partly applied answer
    // would otherwise pass as a fast round.
    if (link->StatusOf(*rig.cfg.load())->received != kBlocks) state.SkipWithError("not all applied");
    // Released here because the next iteration's NewEngine destroys the engine it points to.
    link.reset();
    state.ResumeTiming();
  }
  state.counters["from_master_B"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Round10kPulledBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::master
