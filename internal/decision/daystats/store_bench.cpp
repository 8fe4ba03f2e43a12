// The costs that bound the day statistics: one Event, which the engine
// calls with its lock held, and the refill rate over a large events file
// with a gzip copy.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daystats/store.h"

namespace kelbo::daystats {
namespace {

// A day's traffic of keys: the actions, sources and rules the engine uses.
void BM_Event(benchmark::State& state) {
  auto s = Store::Open("/nonexistent/stats.json");
  const char* actions[] = {"block", "grey", "log:block", "izuzeto"};
  const char* sources[] = {"http", "log", "net", "manual"};
  const char* rules[] = {"wp_login", "ssh", "http_flood", "net_syn", "scan_404", "smtp_auth", "xmlrpc", ""};
  size_t i = 0;
  for (auto _ : state) {
    s->Event(timex::Time::Now(), actions[i % 4], sources[(i / 4) % 4], rules[i % 8]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Event);

// The events file of 1,000,000 lines and the same lines in a gzip copy
// (events.log.1.gz): range(0) selects plain (0), gzip (1) or both (2).
class Files {
 public:
  static constexpr int kLines = 1000000;
  Files() {
    char tmpl[] = "/tmp/kelbo-daystats-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    events_ = dir_ + "/events.log";
    std::ofstream f(events_);
    const int64_t now = timex::Time::Now().Unix();
    const char* rules[] = {"wp_login", "ssh", "http_flood", "net_syn", "scan_404", "smtp_auth", "xmlrpc", "ftp"};
    for (int i = 0; i < kLines; ++i) {
      // Spread over the last 30 days, oldest first as a log grows.
      const int64_t t = now - 30 * 86400 + static_cast<int64_t>(i) * (30 * 86400 - 60) / kLines;
      const std::string time = timex::FormatRFC3339UTC(timex::Time::FromUnix(t));
      const std::string ip = "203.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
      f << "{\"action\":\"" << (i % 5 == 0 ? "grey" : "block") << "\",\"count\":5,\"enforced\":true,\"expires\":\""
        << time << "\",\"ip\":\"" << ip << "\",\"method\":\"POST\",\"offense\":1,\"reason\":\"previše zahteva\","
        << "\"rule\":\"" << rules[i % 8] << "\",\"source\":\"http\",\"status\":200,\"subject\":\"" << ip
        << "\",\"time\":\"" << time << "\",\"ua\":\"Mozilla/5.0 (X11; Linux x86_64)\",\"uri\":\"/wp-login.php\","
        << "\"vhost\":\"example.com\"}\n";
    }
    f.close();
    const std::string cmd = "gzip -c '" + events_ + "' > '" + events_ + ".1.gz'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::filesystem::create_directory(dir_ + "/plain");
    std::filesystem::create_directory(dir_ + "/gz");
    std::filesystem::create_hard_link(events_, dir_ + "/plain/events.log");
    std::filesystem::create_hard_link(events_ + ".1.gz", dir_ + "/gz/events.log.1.gz");
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  std::string Events(int which) const {
    return which == 0 ? dir_ + "/plain/events.log" : which == 1 ? dir_ + "/gz/events.log" : events_;
  }

 private:
  std::string dir_, events_;
};

void BM_Backfill(benchmark::State& state) {
  static Files files;
  const std::string events = files.Events(static_cast<int>(state.range(0)));
  uint64_t lines = 0;
  for (auto _ : state) {
    auto s = Store::Open("/nonexistent/stats.json");
    s->BeginBackfill();
    lines += s->Backfill(events, 31, timex::Time::Now());
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 0 ? "plain" : state.range(0) == 1 ? "gzip" : "plain+gzip");
}
BENCHMARK(BM_Backfill)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelbo::daystats
