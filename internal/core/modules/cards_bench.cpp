// The twelve module cards as the dashboard asks for them on every refresh:
// a configuration of 30 KB (the shipped text with extra rules switched off
// in it), read again for the items; the environment through a warm cache
// (the host's quick detection each time, no probe); a status report with
// counters in every part. Once the cards alone, once the reply's bytes.
//
// The host seen by the detection is a directory of fixtures (an Apache with
// the request feed installed) with the real process table. The status
// report is built once and, as the daemon hands it over, copied per set;
// what the daemon's parts spend gathering their members is not part of the
// figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/load.h"
#include "control/handler.h"
#include "control/message.h"
#include "defconf/defconf.h"
#include "integrate/env.h"
#include "modules/cards.h"
#include "modules/host.h"
#include "sync/mutex.h"
#include "version/version.h"

namespace kelbo::modules {
namespace {

namespace fs = std::filesystem;

constexpr size_t kConfigBytes = 30 * 1024;

struct Daemon {
  std::string dir, path;
  std::shared_ptr<const config::Config> cfg;
  status::Data status;
  sync::Mutex env_mu;
  integrate::Env env KELBO_GUARDED_BY(env_mu);
  timex::Time env_at KELBO_GUARDED_BY(env_mu);
  integrate::System sys;
  std::unique_ptr<Host> host;
  std::string error;

  Daemon() {
    char tmpl[] = "/tmp/kelbo-cards-bench-XXXXXX";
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
    std::string extra;
    for (int i = 0; text.size() + extra.size() < kConfigBytes; ++i) {
      extra += "    {\"name\": \"sajt_" + std::to_string(i) + "\", \"enabled\": false, \"key\": \"ip\", \"path\": \"^/api/" +
               std::to_string(i) +
               "/\", \"limit\": 100, \"window\": \"60s\", \"action\": \"grey\", \"duration\": \"15m\"},\n";
    }
    put("\"http_rules\": [\n", "\"http_rules\": [\n" + extra);
    std::ofstream(path) << text;
    Result<config::Config> c = config::Load(path);
    if (!c) {
      error = c.error().message();
      return;
    }
    cfg = std::make_shared<const config::Config>(std::move(*c));

    fs::create_directories(dir + "/host/etc/apache2/conf.d");
    std::ofstream(dir + "/host/etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    std::ofstream(dir + "/host/etc/apache2/conf.d/kelbo.conf") << "# kelbo\n";
    sys.root = dir + "/host";

    const timex::Time now = timex::Time::Now();
    status.version = std::string(kVersion);
    status.engine.block = 120;
    status.engine.grey = 340;
    status.engine.enforced = 460;
    status.engine.verified_bots = 17;
    status.engine.net_reports = 9;
    for (const config::Feed& f : cfg->feeds) status.engine.feeds.push_back({.name = f.name, .entries = 1200});
    status.web = webin::WebStatus{.sources = {{.name = "apache", .lines = 987654, .last_seen = now},
                                              {.name = "nginx"},
                                              {.name = "fajlovi"}}};
    for (const config::HTTPRule& r : cfg->http_rules) status.http_rules.push_back({.name = r.name, .hits = 3});
    status.log_rules.emplace();
    for (const config::LogRule& r : cfg->log_rules) status.log_rules->push_back({.name = r.name, .hits = 2});
    status.challenge = guard::ChallengeStatus{.served = 50, .passed = 40};
    status.update = update::Status{.current = std::string(kVersion), .url = cfg->update.url};

    host.reset(new Host{
        .cfg_path = path,
        .config = [this] { return cfg; },
        // As the daemon gives it: its parts' values copied into the record.
        .status = [this]() -> Result<status::Data> { return status; },
        .environment = [this](bool force) { return Environment(force); },
    });
    (void)Environment(false);  // the probe once: the cache is warm from here on
  }
  ~Daemon() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  integrate::Env Environment(bool force) KELBO_EXCLUDES(env_mu) {
    sync::MutexLock lock(env_mu);
    return integrate::Environment(sys, force, timex::Time::Now(), &env, &env_at);
  }
};

void BM_Modules(benchmark::State& state) {
  Daemon d;
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  state.counters["config_bytes"] = static_cast<double>(fs::file_size(d.path));
  for (auto _ : state) {
    std::vector<ModuleInfo> cards = CardsFor(*d.host, "192.0.2.7");
    if (cards.size() != 12) {
      state.SkipWithError("not twelve cards");
      return;
    }
    benchmark::DoNotOptimize(cards);
  }
}
BENCHMARK(BM_Modules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModulesReply(benchmark::State& state) {
  Daemon d;
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const control::Request req{.cmd = "modules", .client = "192.0.2.7"};
  size_t bytes = 0;
  for (auto _ : state) {
    Result<control::Value> v = ModulesCmd(*d.host, req);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    Result<std::string> text = v->Encode();
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ModulesReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelbo::modules
