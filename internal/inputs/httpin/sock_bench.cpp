// The two request streams into the daemon, side by side at one rate: the
// processor time this process spends a record (the receiving thread, the
// processing thread and the shipped HTTP rules behind them) and the share
// of records lost on the way.
//
//   nginx:   kelbo_nginx_sender (built beside this binary) plays nginx: two
//            worker processes, one syslog datagram per record, a record
//            lost when the socket's queue is full. As root its workers run
//            as www-data under a root master, so each datagram passes the
//            executable check as real nginx's do; otherwise the check is
//            off (the counter "exe_check" says which).
//   logpipe: `kelbo logpipe`'s sender (Pipe) fed by a process that writes
//            the same records, native framing, at the same pace.
//
// Both senders are processes of their own, so their time is not counted.
// The socket is made in the namespace this runs in: run it in one whose
// net.unix.max_dgram_qlen is a systemd host's (`make bench` as root sets
// nothing; `unshare -n sh -c 'sysctl -w net.unix.max_dgram_qlen=512; ...'`).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/decode.h"
#include "httpin/logpipe.h"
#include "httpin/processor.h"
#include "httpin/sock.h"

namespace kelbo::httpin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 3;

fs::path Root() { return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path(); }

std::optional<config::Config> ShippedConfig() {
  std::ifstream in(Root() / "internal/settings/defconf/kelbo.conf", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  config::Config c = config::Default();
  if (!config::DecodeStrict(text.str(), c)) return std::nullopt;
  c.proxy_files = {(Root() / "packaging/proxies/cloudflare.txt").string()};
  c.bot_verify.enabled = false;
  c.state_dir = "";
  if (!c.Validate()) return std::nullopt;
  return c;
}

class NullReporter : public report::Reporter {
 public:
  void Report(report::Event) override {}
};

double ProcessSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Record n as the nginx sender makes it, without the syslog frame.
std::string NativeRecord(uint64_t n, int64_t ms) {
  constexpr uint32_t kClients = (100u << 24) | (64u << 16);
  constexpr uint32_t kAttackers = (100u << 24) | (128u << 16);
  auto dotted = [](uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
  };
  std::string who, method = "GET", path;
  if (n % 100 == 99) {
    who = dotted(kAttackers + static_cast<uint32_t>((n / 100 / 12) % (1u << 22)));
    method = "POST";
    path = "/wp-login.php";
  } else {
    who = dotted(kClients + static_cast<uint32_t>(n % 50000));
    path = "/shop/page-" + std::to_string(n / 50000 % 8) + ".php?ref=" + std::to_string(n % 97);
  }
  return std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) + "\t" + who + "\t" + who +
         "\tshop.test\t" + method + "\t" + path + "\t200\tMozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko Firefox/120.0\n";
}

// Writes `rate` records a second for kSeconds to fd in steps of 1 ms, as
// Apache writes its piped log; returns the number written.
uint64_t PaceInto(int fd, int64_t rate) {
  const Clock::time_point start = Clock::now();
  uint64_t n = 0;
  const uint64_t total = static_cast<uint64_t>(rate) * kSeconds;
  std::string chunk;
  while (n < total) {
    const double due = std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(rate);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    chunk.clear();
    for (; n < total && static_cast<double>(n) < due; ++n) chunk += NativeRecord(n, ms);
    for (size_t off = 0; off < chunk.size();) {
      const ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w <= 0) return n;
      off += static_cast<size_t>(w);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return n;
}

struct Run {
  std::string error;
  uint64_t records = 0;  // sent or lost by the sender
  uint64_t counted = 0;  // taken by the processor
  double cpu_s = 0;
  bool exe_check = false;
};

// One stream through a fresh socket and processor; nginx or logpipe.
Run Stream(bool nginx, int64_t rate) {
  Run run;
  const std::optional<config::Config> cfg = ShippedConfig();
  if (!cfg) {
    run.error = "the shipped configuration does not load";
    return run;
  }
  char tmpl[] = "/tmp/kelbo-sock-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string path = dir + "/in.sock";
  Result<Fd> sock = Listen(path, nginx ? 0666 : 0600);
  if (!sock) {
    run.error = sock.error().message();
    fs::remove_all(dir);
    return run;
  }

  std::shared_ptr<Stats> stats = NewStats();
  std::shared_ptr<Processor> proc = NewProcessor(*cfg, std::make_shared<NullReporter>(), stats);
  Source& src = nginx ? stats->Nginx : stats->Apache;
  ServeOptions opts;
  opts.processor = [proc] { return proc; };
  opts.source = &src;
  const bool root = ::geteuid() == 0 && ::getpwnam("www-data") != nullptr;
  if (nginx) {
    opts.framing = Framing::kSyslog;
    auto uids = std::make_shared<const std::set<uint32_t>>(
        root ? std::set<uint32_t>{0, ::getpwnam("www-data")->pw_uid} : std::set<uint32_t>{::geteuid()});
    opts.allowed_uids = [uids] { return uids; };
    if (root) opts.exe_check = NginxExe;
    run.exe_check = root;
  } else {
    opts.gc = true;
  }

  // The senders, forked while this process has one thread.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = "pipe";
    return run;
  }
  std::vector<pid_t> children;
  if (nginx) {
    const std::string sender = fs::read_symlink("/proc/self/exe").parent_path() / "kelbo_nginx_sender";
    const std::string installed = dir + "/nginx-sender";
    std::error_code ec;
    fs::copy_file(sender, installed, ec);
    ::chmod(installed.c_str(), 0755);
    const std::string rate_text = std::to_string(rate), secs = std::to_string(kSeconds);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      if (root) {
        ::execl(installed.c_str(), installed.c_str(), path.c_str(), rate_text.c_str(), secs.c_str(), "--workers=2",
                "--user=www-data", static_cast<char*>(nullptr));
      } else {
        ::execl(installed.c_str(), installed.c_str(), path.c_str(), rate_text.c_str(), secs.c_str(), "--workers=2",
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    children.push_back(pid);
  } else {
    int lines[2];
    if (::pipe2(lines, O_CLOEXEC) != 0) {
      run.error = "pipe";
      return run;
    }
    const pid_t piper = ::fork();
    if (piper == 0) {
      ::close(lines[1]);
      ::_exit(Pipe(lines[0], path) ? 0 : 1);
    }
    const pid_t pacer = ::fork();
    if (pacer == 0) {
      ::close(lines[0]);
      const uint64_t n = PaceInto(lines[1], rate);
      const std::string line = "sent=" + std::to_string(n) + " dropped=0\n";
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(lines[0]);
    ::close(lines[1]);
    children = {pacer, piper};
  }
  ::close(out[1]);

  const double cpu0 = ProcessSeconds();
  std::jthread serve([&](std::stop_token st) { (void)Serve(st, sock->get(), opts); });

  // The first child reports what it sent once it is done.
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  unsigned long long sent = 0, dropped = 0;
  if (std::sscanf(report.c_str(), "sent=%llu dropped=%llu", &sent, &dropped) != 2) {
    run.error = "no report from the sender: " + report;
  }
  run.records = sent + dropped;
  // What the queue took is counted within moments: until all of it is, or
  // the count stands still for half a second.
  uint64_t last = 0;
  Clock::time_point still = Clock::now();
  while (src.Lines < run.records && Clock::now() - still < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (src.Lines != last) {
      last = src.Lines;
      still = Clock::now();
    }
  }
  run.counted = src.Lines;
  serve.request_stop();
  serve.join();
  run.cpu_s = ProcessSeconds() - cpu0;
  fs::remove_all(dir);
  return run;
}

void Report(benchmark::State& state, const Run& r) {
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const double counted = static_cast<double>(r.counted);
  state.counters["records"] = static_cast<double>(r.records);
  state.counters["cpu_us_per_record"] = counted > 0 ? r.cpu_s * 1e6 / counted : 0;
  state.counters["cores"] = r.cpu_s / kSeconds;
  state.counters["lost_pct"] =
      r.records > 0 ? 100.0 * static_cast<double>(r.records - std::min(r.records, r.counted)) / r.records : 0;
  state.counters["exe_check"] = r.exe_check ? 1 : 0;
}

void BM_NginxStream(benchmark::State& state) {
  for (auto _ : state) Report(state, Stream(true, state.range(0)));
}
BENCHMARK(BM_NginxStream)->Arg(50000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LogpipeStream(benchmark::State& state) {
  for (auto _ : state) Report(state, Stream(false, state.range(0)));
}
BENCHMARK(BM_LogpipeStream)->Arg(50000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelbo::httpin
