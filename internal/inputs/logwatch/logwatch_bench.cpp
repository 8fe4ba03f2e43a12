// Throughput of the log rules over an auth-log-like mix, and the memory a
// tracked address costs.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "logwatch/logwatch.h"

namespace kelbo::logwatch {
namespace {

using namespace std::chrono_literals;

// Feeds made-up auth-log lines to a single ssh rule through Compile, Group and Watcher, and
// measures the cost. Most cases hand lines straight to Line on the benchmark's thread under a
// simulated clock. The file case writes the lines to a temporary file and lets a second thread
// follow it until OnLine has counted them all. The memory case compares the heap before and after
// one watcher has taken 100,000 distinct addresses. Events end in a reporter that only counts
// them, so it must outlive the watcher that points at it.
constexpr const char* kSSHPattern =
    R"(sshd(?:-session)?\[\d+\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \d+(?: ssh2(?:: \S+ \S+)?| \[preauth\])?$)";

// The count needs no lock, since the one thread that runs or feeds the watcher makes every call.
class Null : public report::Reporter {
 public:
  void Report(report::Event) override { ++n; }
  int64_t n = 0;
};

// Built by hand rather than parsed, so Re has to be compiled here: a Rule expects a ready
// expression with an "ip" group.
config::Config SSHConfig() {
  config::Config c;
  config::LogRule r;
  r.name = "ssh";
  r.file = "/var/log/secure";
  r.contains = "sshd";
  r.pattern = kSSHPattern;
  r.Re = std::make_shared<const RE2>(r.pattern);
  r.limit = 6;
  r.window = 10min;
  r.action = "block";
  r.duration = 1h;
  c.log_rules = {r};
  return c;
}

std::string Addr(int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250); }

// None of these may contain "sshd", or the rule would go on to its expression and BM_ContainsMiss
// would measure something else.
std::vector<std::string> Unrelated() {
  return {
      "Dec 15 10:00:01 host systemd[1]: Started Session 4711 of user root.",
      "Dec 15 10:00:01 host CRON[2231]: pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)",
      "Dec 15 10:00:02 host su: pam_unix(su-l:session): session closed for user cpanel",
      "Dec 15 10:00:03 host systemd-logind[812]: New session 4712 of user admin.",
      "Dec 15 10:00:04 host polkitd[901]: Registered Authentication Agent for unix-process:1234:5678",
  };
}

std::vector<std::string> Failures() {
  std::vector<std::string> out;
  for (int i = 0; i < 300; ++i) {
    out.push_back("Dec 15 10:00:05 host sshd[" + std::to_string(3000 + i) + "]: Failed password for invalid user admin" +
                  std::to_string(i) + " from " + Addr(i) + " port " + std::to_string(40000 + i) + " ssh2");
  }
  return out;
}

// Heap in use: small blocks of the arenas and large mapped ones.
size_t HeapBytes() {
  const struct mallinfo2 mi = mallinfo2();
  // Large blocks that malloc maps on their own are not part of uordblks, so a big table would be
  // missed without hblkhd.
  return mi.uordblks + mi.hblkhd;
}

// The clock belongs to the calling thread, so two readings can be subtracted only when the same
// thread took both.
double ThreadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Run(benchmark::State& state, const std::vector<std::string>& lines) {
  config::Config c = SSHConfig();
  Null rep;
  auto ws = Group(Compile(c), c, &rep, nullptr);
  Watcher& w = *ws[0];
  int64_t now = 1765785600000;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i];
    w.Line(l, now);
    // Line gets no line feed; the one added here keeps the byte rate comparable with
    // BM_WatcherFile.
    bytes += l.size() + 1;
    if (++i == lines.size()) {
      i = 0;
      // Each pass over the lines is one simulated second, so repeated addresses gather failures
      // well inside the 10-minute window.
      now += 1000;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Lines that fail the ssh rule's contains text.
void BM_ContainsMiss(benchmark::State& state) { Run(state, Unrelated()); }
BENCHMARK(BM_ContainsMiss);

// Lines that reach the ssh rule's expression and match.
void BM_SSHFailure(benchmark::State& state) { Run(state, Failures()); }
BENCHMARK(BM_SSHFailure);

// 70% unrelated lines, 30% failures from 300 addresses.
void BM_AuthMix(benchmark::State& state) {
  std::vector<std::string> un = Unrelated(), fail = Failures(), mix;
  // For example, 13 ends in 3 and takes un[13 % 5], while 17 ends in 7 and takes fail[17].
  for (int i = 0; i < 1000; ++i) mix.push_back(i % 10 < 7 ? un[static_cast<size_t>(i) % un.size()] : fail[static_cast<size_t>(i) % fail.size()]);
  Run(state, mix);
}
BENCHMARK(BM_AuthMix);

// The whole road through a real file: reads, line splitting, the clock per
// chunk and the rules, over 200,000 lines of the mix.
void BM_WatcherFile(benchmark::State& state) {
  std::vector<std::string> un = Unrelated(), fail = Failures();
  char tmpl[] = "/tmp/kelbo-logwatch-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  close(fd);
  const std::string path = tmpl;
  constexpr int kLines = 200000;
  int64_t bytes = 0;
  {
    // The inner scope closes the stream, which flushes the last lines before any watcher reads the
    // file.
    std::ofstream f(path);
    for (int i = 0; i < kLines; ++i) {
      const std::string& l = i % 10 < 7 ? un[static_cast<size_t>(i) % un.size()] : fail[static_cast<size_t>(i) % fail.size()];
      f << l << '\n';
      bytes += static_cast<int64_t>(l.size() + 1);
    }
  }
  for (auto _ : state) {
    config::Config c = SSHConfig();
    c.log_rules[0].file = path;
    Null rep;
    auto ws = Group(Compile(c), c, &rep, nullptr);
    Watcher& w = *ws[0];
    // Without this the first open would start at the file's end and the wait for kLines would
    // never finish.
    w.FromStart = true;
    w.Poll = std::chrono::milliseconds(1);
    // The watcher thread's own processor time up to its last line: the
    // figure of one core, whatever else the machine runs.
    std::atomic<int> seen{0};
    std::atomic<double> cpu{0};
    double started = 0;
    w.OnLine = [&](std::string_view, int64_t) {
      // Runs on the watcher's thread, as the reading of started does. OnLine comes before the
      // rules, so the last line's rule work is left out of the figure.
      if (seen.fetch_add(1, std::memory_order_relaxed) + 1 == kLines) cpu.store(ThreadCPUSeconds() - started);
    };
    std::jthread t([&](std::stop_token st) {
      started = ThreadCPUSeconds();
      w.Run(st);
    });
    while (seen.load() < kLines) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t.request_stop();
    // The count reaches kLines just before cpu is stored, so only after the join is cpu sure to
    // hold the result.
    t.join();
    state.SetIterationTime(cpu.load());
  }
  unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_WatcherFile)->Unit(benchmark::kMillisecond)->UseManualTime();

// Heap bytes per tracked address of one rule's table, over 100,000 keys.
void BM_BytesPerAddress(benchmark::State& state) {
  constexpr int kAddrs = 100000;
  // Made before the first heap reading, so the text of the lines is not charged to the table.
  std::vector<std::string> lines;
  for (int i = 0; i < kAddrs; ++i) {
    lines.push_back("sshd[1]: Failed password for x from 10." + std::to_string(i >> 16) + "." +
                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + " port 22 ssh2");
  }
  double per = 0;
  for (auto _ : state) {
    config::Config c = SSHConfig();
    Null rep;
    const size_t before = HeapBytes();
    auto ws = Group(Compile(c), c, &rep, nullptr);
    for (const std::string& l : lines) ws[0]->Line(l, 1765785600000);
    const size_t after = HeapBytes();
    // Includes the fixed cost of the rule and its watcher, spread over 100,000 addresses. Both are
    // still alive at the second reading.
    per = static_cast<double>(after - before) / kAddrs;
  }
  state.counters["bytes_per_addr"] = per;
}
BENCHMARK(BM_BytesPerAddress)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::logwatch
