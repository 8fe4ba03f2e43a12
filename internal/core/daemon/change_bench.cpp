// One configuration change on the shipped default file, fsyncs included:
// edit, validate the temporary copy, back up, rename, reload. Once with a
// reload that accepts at once (the file transaction alone), once with the
// daemon's real reload over an engine on the in-memory firewall.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/load.h"
#include "daemon/daemon.h"
#include "defconf/defconf.h"
#include "engine/engine.h"
#include "fw/dry.h"
#include "fw/switch.h"
#include "modules/change.h"
#include "modules/host.h"

namespace kelbo::daemon {
namespace {

namespace fs = std::filesystem;

// The shipped text in a directory of its own, loadable here: its proxy list,
// state and logs inside that directory, the in-memory firewall.
struct ShippedFile {
  std::string dir, path;
  ShippedFile() {
    char tmpl[] = "/tmp/kelbo-change-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/kelbo.conf";
    std::string text(defconf::Text());
    auto put = [&](const std::string& from, const std::string& to) {
      if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    };
    std::ofstream(dir + "/cloudflare.txt") << "173.245.48.0/20\n";
    put("\"/etc/kelbo/proxies/cloudflare.txt\"", "\"" + dir + "/cloudflare.txt\"");
    put("\"state_dir\": \"/var/lib/kelbo\"", "\"state_dir\": \"\"");
    put("\"event_log\": \"/var/log/kelbo/events.log\"", "\"event_log\": \"\"");
    put("\"backend\": \"nft\"", "\"backend\": \"dry\"");
    std::ofstream(path) << text;
  }
  ~ShippedFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void Change(benchmark::State& state, modules::Host& host) {
  bool on = false;
  for (auto _ : state) {
    on = !on;
    Result<bool> r = modules::ChangeConfig(host, "bench", {{confedit::P("mode"), on ? "enforce" : "log"}});
    if (!r || !*r) {
      state.SkipWithError(r ? "nije promenjeno" : r.error().message().c_str());
      return;
    }
  }
}

void BM_ChangeConfigStandInReload(benchmark::State& state) {
  ShippedFile f;
  modules::Host host{.cfg_path = f.path, .reload = [] { return Ok(); }};
  Change(state, host);
}
BENCHMARK(BM_ChangeConfigStandInReload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChangeConfigDaemonReload(benchmark::State& state) {
  ShippedFile f;
  Result<config::Config> c = config::Load(f.path);
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  logx::Logger log([](std::string_view) {}, logx::Level::kError);
  fw::Switch sw(std::make_unique<fw::Dry>());
  engine::Engine eng(*c, sw, nullptr, log);
  if (!eng.Start()) {
    state.SkipWithError("engine");
    return;
  }
  Daemon d;
  d.cfg_path = f.path;
  d.log = &log;
  d.fwsw = &sw;
  d.eng = &eng;
  d.cfg.store(std::make_shared<const config::Config>(std::move(*c)));
  modules::Host host{.cfg_path = f.path, .config = [&d] { return d.Config(); }, .reload = [&d] { return Reload(d); }};
  Change(state, host);
  eng.Stop();
}
BENCHMARK(BM_ChangeConfigDaemonReload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelbo::daemon
