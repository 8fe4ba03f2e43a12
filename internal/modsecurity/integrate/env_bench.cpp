// The environment as the panel's views read it: the quick detection over a
// busy host's process table (2,000 processes) and a whole environment with
// the probe's answer cached, as every card view and dashboard asks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integrate/env.h"

namespace kelbo::integrate {
namespace {

namespace fs = std::filesystem;

// A cPanel host with Apache, nginx in front and 2,000 processes, the web
// servers' last.
struct Host {
  std::string dir;
  Host() {
    char tmpl[] = "/tmp/kelbo-env-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string root = dir + "/root";
    auto file = [&](const std::string& p, const std::string& text) {
      fs::create_directories(fs::path(root + p).parent_path());
      std::ofstream(root + p) << text;
    };
    file("/etc/os-release", "NAME=\"AlmaLinux\"\nPRETTY_NAME=\"AlmaLinux 9.3\"\n");
    file("/usr/local/cpanel/version", "11.118.0.5\n");
    file("/etc/apache2/conf.d/kelbo.conf", "x\n");
    file("/etc/apache2/conf.d/modsec_kelbo.conf", "x\n");
    file("/usr/sbin/httpd", "");
    file("/etc/csf/csf.conf", "");
    file("/usr/sbin/nginx", "");
    file("/usr/sbin/php-fpm", "");
    // Each process as the kernel shows it: its program's path.
    for (int pid = 1; pid <= 2000; ++pid) {
      const std::string program = pid == 1999 ? "httpd" : pid == 2000 ? "nginx" : "php-fpm";
      fs::create_directories(dir + "/proc/" + std::to_string(pid));
      fs::create_symlink(dir + "/root/usr/sbin/" + program, dir + "/proc/" + std::to_string(pid) + "/exe");
    }
  }
  ~Host() { fs::remove_all(dir); }
  System sys() const {
    return {.root = dir + "/root",
            .run = [](const std::vector<std::string>&) { return waf::Ran{.out = "security2_module", .status = 0}; },
            .proc_root = dir + "/proc"};
  }
};

void BM_DetectQuick2000Processes(benchmark::State& state) {
  const Host h;
  const System sys = h.sys();
  for (auto _ : state) benchmark::DoNotOptimize(sys.DetectQuick());
}
BENCHMARK(BM_DetectQuick2000Processes)->Unit(benchmark::kMillisecond);

void BM_EnvironmentWarmCache(benchmark::State& state) {
  const Host h;
  const System sys = h.sys();
  Env cached;
  timex::Time at;
  (void)Environment(sys, true, timex::Time::Now(), &cached, &at);
  for (auto _ : state) benchmark::DoNotOptimize(Environment(sys, false, timex::Time::Now(), &cached, &at));
}
BENCHMARK(BM_EnvironmentWarmCache)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelbo::integrate
