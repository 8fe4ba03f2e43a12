// The WAF manager under load: mod_security2 lines appended to a watched
// error log through the watcher, parser, collector, emit and ban; the same
// without the file; the "waf_events" and "waf_rules" readers at the caps;
// and the heap the manager holds with every cap full.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daystats/store.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "report/report.h"
#include "timex/time.h"
#include "waf/collector.h"
#include "wafmanager/manager.h"

namespace kelbo::wafmanager {
namespace {

class Counting : public report::Reporter {
 public:
  void Report(report::Event) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t> n{0};
};

// A manager on a temporary directory, with web-server commands that always
// succeed and no CRS (the generation fails; the watchers still run).
struct Rig {
  std::string dir;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logx::Logger log{null_fd};
  Counting rep;
  std::unique_ptr<daystats::Store> sts = daystats::Store::Open("");
  std::shared_ptr<const config::Config> cfg;
  std::unique_ptr<Manager> mgr;

  explicit Rig(const std::function<void(config::Config&)>& edit = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelbo-wafbench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "/nonexistent";
    auto c = std::make_shared<config::Config>();
    c->state_dir = dir + "/state";
    c->waf.enabled = true;
    c->waf.engine = "block";
    c->waf.server = "apache";
    c->waf.config_file = dir + "/waf/kelbo-modsec.conf";
    c->waf.crs_dir = dir + "/none/crs";
    if (edit) edit(*c);
    cfg = c;
    mgr = std::make_unique<Manager>(Manager::Options{
        .config = [this] { return cfg; },
        .log = &log,
        .rep = &rep,
        .sts = sts.get(),
        .run = [](const std::vector<std::string>&) { return waf::Ran{.status = 0}; },
        .host = {.root = dir + "/root", .proc = dir + "/proc"}});
    (void)mgr->Start(*cfg);
  }
  ~Rig() {
    mgr.reset();
    ::close(null_fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string Client(uint32_t i) {
  return "198.51." + std::to_string(100 + (i >> 8) % 28) + "." + std::to_string(i & 255);
}

// One request as mod_security2 2.9.7 writes it: the 942100 warning, the
// 949110 denial and the 980170 report, each about 700 bytes.
std::string ApacheTransaction(uint32_t n) {
  const std::string head = "[Wed Dec 16 13:22:02.782751 2026] [security2:error] [pid 26278:tid 26282] [client " +
                           Client(n) + ":56444] [client " + Client(n) + "] ModSecurity: ";
  const std::string tail = " [hostname \"shop" + std::to_string(n % 50) + ".test\"] [uri \"/index.php\"] [unique_id \"ayKQerdIo78GeHUJ" +
                           std::to_string(1000000 + n) + "\"]\n";
  return head +
         "Warning. Pattern match \"(?i)union\\\\\\\\s+select\" at ARGS:id. [file \"/usr/local/kelbo/waf/crs/rules/"
         "REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"13\"] [id \"942100\"] [msg \"SQL Injection Attack "
         "Detected\"] [data \"Matched Data: union select found within ARGS:id: 1 union select password\"] [severity "
         "\"CRITICAL\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"attack-sqli\"] [tag \"OWASP_CRS\"]" +
         tail + head +
         "Access denied with code 403 (phase 2). Operator GE matched 5 at TX:blocking_inbound_anomaly_score. [file "
         "\"/usr/local/kelbo/waf/crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"1\"] [id \"949110\"] [msg "
         "\"Inbound Anomaly Score Exceeded (Total Score: 5)\"] [severity \"CRITICAL\"] [ver \"OWASP_CRS/4.7.0\"] [tag "
         "\"anomaly-evaluation\"] [tag \"OWASP_CRS\"]" +
         tail + head +
         "Warning. Operator GT matched 0 at TX:blocking_inbound_anomaly_score. [file \"/usr/local/kelbo/waf/crs/rules/"
         "RESPONSE-980-CORRELATION.conf\"] [line \"1\"] [id \"980170\"] [msg \"Anomaly Scores: (Inbound Scores: "
         "blocking=5) (Outbound Scores: blocking=0)\"] [ver \"OWASP_CRS/4.7.0\"] [tag \"reporting\"] [tag \"OWASP_CRS\"]" +
         tail;
}

uint64_t Lines(Manager& m) { return m.StatusNow().lines; }

bool WaitLines(Manager& m, uint64_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Lines(m) < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Lines appended to the watched error log until the manager counted them
// all; 2,000 clients, every fifth request of one bans it. The time runs
// from the first line the watcher hands on to the last: the pipeline's
// rate, without the watcher's poll interval (up to a second) before it.
void BM_WatchedLogToBan(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  std::string log_path;
  Rig rig([&](config::Config& c) {
    log_path = std::filesystem::path(c.state_dir).parent_path() / "error.log";
    std::ofstream(log_path).flush();
    c.waf.error_logs = {log_path};
    c.waf.ban.blocked = 5;
  });
  std::ofstream out(log_path, std::ios::app);
  out << ApacheTransaction(0) << std::flush;
  if (!WaitLines(*rig.mgr, 3)) {
    state.SkipWithError("the watcher never read the log");
    return;
  }
  std::vector<std::string> chunks;
  for (int c = 0; c < 4; ++c) {
    std::string text;
    for (int i = 0; i < requests; ++i) text += ApacheTransaction(static_cast<uint32_t>((c * requests + i) % 2000));
    chunks.push_back(std::move(text));
  }
  uint64_t want = Lines(*rig.mgr);
  size_t k = 0;
  for (auto _ : state) {
    const uint64_t before = want;
    out << chunks[k++ % chunks.size()] << std::flush;
    want += static_cast<uint64_t>(requests) * 3;
    if (!WaitLines(*rig.mgr, before + 1)) {
      state.SkipWithError("the watcher never read the chunk");
      break;
    }
    const auto first = std::chrono::steady_clock::now();
    if (!WaitLines(*rig.mgr, want)) {
      state.SkipWithError("lines lost");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count());
  }
  state.SetItemsProcessed(state.iterations() * requests * 3);
  state.counters["bans"] = static_cast<double>(rig.rep.n.load());
}
BENCHMARK(BM_WatchedLogToBan)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same path from the line callback on: parse, collector, emit, ban.
void BM_LineToBan(benchmark::State& state) {
  Rig rig([](config::Config& c) { c.waf.ban.blocked = 5; });
  std::vector<std::string> lines;
  for (uint32_t n = 0; n < 4096; ++n) {
    const std::string t = ApacheTransaction(n);
    for (size_t at = 0; at < t.size();) {
      const size_t nl = t.find('\n', at);
      lines.push_back(t.substr(at, nl - at));
      at = nl + 1;
    }
  }
  size_t i = 0;
  const int64_t now = timex::Time::Now().UnixMillis();
  for (auto _ : state) rig.mgr->Line(lines[i++ % lines.size()], now);
  state.SetItemsProcessed(state.iterations());
  state.counters["bans"] = static_cast<double>(rig.rep.n.load());
}
BENCHMARK(BM_LineToBan);

waf::Tx Blocked(uint32_t n, int hits, int64_t first_rule, const std::string& host) {
  waf::Tx tx;
  tx.Engine = "apache";
  tx.Client = *ipx::ParseAddr(Client(n));
  tx.Host = host;
  tx.URI = "/index.php?page=" + std::to_string(n);
  tx.Outcome = "blocked";
  tx.Phase = 2;
  tx.Rule = 949110;
  tx.Status = 403;
  tx.ID = "ayKQerdIo78GeHUJ" + std::to_string(n);
  for (int h = 0; h < hits; ++h) {
    tx.Hits.push_back({.ID = first_rule + h,
                       .Msg = "SQL Injection Attack Detected",
                       .Data = "Matched Data: union select found within ARGS:id: 1 union select password " +
                               std::string(100, 'x'),
                       .Tags = {"attack-sqli", "OWASP_CRS"}});
  }
  return tx;
}

// Every cap full: the ring's 1,000 requests, 5,000 rules of 50 hosts each.
void Fill(Manager& m) {
  for (uint32_t n = 0; n < 2 * kRingSize; ++n) m.Emit(Blocked(n, 4, 942100, "shop.test"));
  uint32_t n = 0;
  for (int64_t r = 0; r < static_cast<int64_t>(kMaxRules); r += 16) {
    for (size_t h = 0; h < kMaxRuleHosts; ++h) {
      m.Emit(Blocked(n++, 16, 100000 + r, "site" + std::to_string(h) + ".test"));
    }
  }
}

// Shared by the readers; ends, with its directory, at exit.
Rig* FullRig() {
  static Rig rig([](config::Config& c) { c.waf.ban.blocked = 0; });
  static const bool filled = (Fill(*rig.mgr), true);
  (void)filled;
  return &rig;
}

void BM_EventsFiltered(benchmark::State& state) {
  Manager& m = *FullRig()->mgr;
  for (auto _ : state) benchmark::DoNotOptimize(m.Events("198.51.100.7", "blocked", 200));
}
BENCHMARK(BM_EventsFiltered)->Unit(benchmark::kMicrosecond);

void BM_RuleStatsFull(benchmark::State& state) {
  Manager& m = *FullRig()->mgr;
  size_t rows = 0;
  for (auto _ : state) {
    std::vector<RuleOut> r = m.RuleStats(0);
    rows = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rules"] = static_cast<double>(rows);
}
BENCHMARK(BM_RuleStatsFull)->Unit(benchmark::kMillisecond);

// The heap a manager holds with the ring, the rule table and the ban
// table (one subject per address, up to the tracked-keys cap) full.
void BM_MemoryAtCaps(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    {
      Rig rig([](config::Config& c) { c.waf.ban.blocked = 1000000; });
      Fill(*rig.mgr);
      const size_t keys = static_cast<size_t>(rig.cfg->safety.max_tracked_keys);
      for (uint32_t n = 0; n < keys; ++n) {
        waf::Tx tx = Blocked(n, 1, 942100, "shop.test");
        tx.Client = *ipx::ParseAddr("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
                                    std::to_string(n & 255));
        rig.mgr->Emit(tx);
      }
      const size_t after = mallinfo2().uordblks;
      state.counters["heap_MB"] = static_cast<double>(after - before) / 1e6;
      state.counters["tracked_keys"] = static_cast<double>(keys);
    }
  }
}
BENCHMARK(BM_MemoryAtCaps)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::wafmanager
