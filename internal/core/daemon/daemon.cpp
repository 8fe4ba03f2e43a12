#include "daemon/daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "config/load.h"
#include "control/server.h"
#include "daemon/control_socket.h"
#include "daemon/core.h"
#include "daemon/dispatch.h"
#include "daemon/instance_lock.h"
#include "daemon/reloads.h"
#include "daemon/signals.h"
#include "daemon/status.h"
#include "feedsched/scheduler.h"
#include "fw/dry.h"
#include "guard/guard.h"
#include "integrate/env.h"
#include "integrate/feeds.h"
#include "master/link.h"
#include "modules/host.h"
#include "modules/modules.h"
#include "nft/nft.h"
#include "overview/overview.h"
#include "panel/panel.h"
#include "proc/run.h"
#include "files/files.h"
#include "statedir/statedir.h"
#include "sync/mutex.h"
#include "sys/systemd.h"
#include "update/updater.h"
#include "version/version.h"
#include "httpin/processor.h"
#include "wafmanager/manager.h"
#include "webin/inputs.h"
#include "webui/users.h"

namespace kelbo::daemon {
namespace {

constexpr std::chrono::seconds kTick{10};
// From the stop signal on, the runs of nft (a heal's table write, the
// batcher's last flush, a feed's static set) end within this, so that a
// stop stays bounded whatever nft does; what they did not write, the next
// start's whole-table write does.
constexpr std::chrono::seconds kStopNft{3};

// Runs `fn` when the scope ends: the teardown of a start-up step. Steps
// are declared in start order, so they are undone in reverse.
template <typename F>
class Undo {
 public:
  explicit Undo(F fn) : fn_(std::move(fn)) {}
  ~Undo() { fn_(); }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

 private:
  F fn_;
};

// Starts services in order and, on the way out (a failed start or the end
// of the main loop), stops the ones it started in reverse, the one that
// failed to start included.
class Started {
 public:
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) (*it)->Stop();
  }
  Result<void> Start(service::Service* s, const config::Config& cfg) {
    started_.push_back(s);
    return s->Start(cfg);
  }

 private:
  std::vector<service::Service*> started_;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    default: return std::to_string(sig);
  }
}

// Bounds the backend's runs of nft from the moment a stop arrives, so that
// a stop that comes during a reload, whose table write the main loop waits
// for, is bounded as well. The signal reader's hook calls Stop; the daemon
// sets the switch once it exists and clears it before the switch goes.
// Stop and Set may come in either order.
class StopBound {
 public:
  void Set(fw::Switch* fwsw) KELBO_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    fwsw_ = fwsw;
    if (fwsw_ != nullptr && by_) fwsw_->StopBy(*by_);
  }
  // The first call sets the deadline, kStopNft from now.
  void Stop() KELBO_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    if (!by_) by_ = std::chrono::steady_clock::now() + kStopNft;
    if (fwsw_ != nullptr) fwsw_->StopBy(*by_);
  }

 private:
  sync::Mutex mu_;  // held across StopBy, which takes no lock
  fw::Switch* fwsw_ KELBO_GUARDED_BY(mu_) = nullptr;
  std::optional<std::chrono::steady_clock::time_point> by_ KELBO_GUARDED_BY(mu_);
};

std::unique_ptr<fw::Backend> NewBackend(const config::Config& c, logx::Logger* log) {
  if (c.firewall.BackendKind == config::Backend::kDry) return std::make_unique<fw::Dry>();
  nft::Nft::Options o;
  o.log = log;
  o.binary = c.firewall.nft_binary;
  o.table = c.firewall.table;
  o.priority = static_cast<int>(c.firewall.priority);
  o.netlink_writes = true;
  return std::make_unique<nft::Nft>(o);
}

void LogRunning(logx::Logger& log, const config::Config& c, std::string_view msg) {
  log.Info(msg, {{"verzija", kVersion},
                 {"mode", c.mode},
                 {"http_pravila", c.http_rules.size()},
                 {"log_pravila", c.log_rules.size()},
                 {"nginx", !c.nginx_socket.empty()},
                 {"access_logs", c.access_logs.mode}});
}

// Once, 5 s after start unless the daemon stops first: an Apache include of
// the earlier eight-field form becomes the current one. Under the module
// lock, so it never meets a module change of the web input.
std::jthread RefreshApacheLater(modules::Host& host, logx::Logger& log) {
  return std::jthread([&host, &log](std::stop_token stop) {
    sync::Mutex mu;
    sync::CondVar cv;
    bool stopped = false;
    std::stop_callback wake(stop, [&] {
      sync::MutexLock lock(mu);
      stopped = true;
      cv.SignalAll();
    });
    {
      sync::MutexLock lock(mu);
      const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!stopped && cv.WaitUntil(mu, at)) {
      }
      if (stopped) return;
    }
    sync::MutexLock lock(host.mod_mu);
    const std::shared_ptr<const config::Config> cfg = host.Config();
    const integrate::System sys = cfg ? integrate::SystemFor(*cfg) : integrate::System{};
    const integrate::Connected done = sys.RefreshApache(integrate::ExeFile(), host.cfg_path);
    if (!done.paths.empty()) log.Info("Apache include osvežen na novi format", {{"fajl", done.paths[0]}});
    if (done.error) log.Warn("Apache include nije osvežen (ostaje stari format)", {{"err", *done.error}});
  });
}

// Removes the temporary files that saves of a killed earlier run left
// beside the daemon's own files (each save makes a fresh name, so nothing
// else ever removes them): only the names its saves make, and only those
// older than this start. Runs under the instance lock, before any save.
void RemoveStaleTemps(const config::Config& cfg, timex::Time started, logx::Logger& log) {
  std::vector<std::string> stems;
  if (!cfg.state_dir.empty()) {
    // state.json, l7.txt, stats.json, setup.json and the update records.
    stems.push_back(cfg.state_dir + "/.tmp");
    for (const char* name : {"web-sessions.json", "setup-token", "waf-exclusions.json", "web.key", "web.crt"}) {
      stems.push_back(cfg.state_dir + "/" + name + ".tmp");
    }
    for (const config::Feed& f : cfg.feeds) stems.push_back(feedsched::CacheFile(cfg.state_dir, f.name) + ".tmp");
  }
  size_t removed = 0;
  for (const std::string& stem : stems) {
    Result<std::vector<std::string>> r = files::RemoveStaleTemps(stem, started.ToTimePoint());
    if (!r) {
      log.Warn("zaostali privremeni fajlovi nisu uklonjeni", {{"err", r.error()}});
      continue;
    }
    removed += r->size();
  }
  // The users file, the panel's, is also changed by `kelbo web-user`: under
  // its own lock (which every change of it cleans under too).
  if (!cfg.web.listen.empty() && !cfg.web.users_file.empty()) {
    if (Result<void> r = webui::RemoveStaleUserTemps(cfg.web.users_file); !r) {
      log.Warn("zaostali privremeni fajlovi nisu uklonjeni", {{"err", r.error()}});
    }
  }
  if (removed > 0) log.Info("uklonjeni zaostali privremeni fajlovi", {{"fajlova", static_cast<int64_t>(removed)}});
}

}  // namespace

integrate::Env Environment(Daemon& d, bool force) {
  sync::MutexLock lock(d.env_mu);
  std::shared_ptr<const config::Config> cfg = d.Config();
  const integrate::System sys = cfg ? integrate::SystemFor(*cfg) : integrate::System{};
  return integrate::Environment(sys, force, timex::Time::Now(), &d.env, &d.env_at);
}

void ForgetEnvironment(Daemon& d) {
  sync::MutexLock lock(d.env_mu);
  d.env_at = timex::Time();
}

Result<void> AskReload(Daemon& d) {
  // A record without a main loop (a dispatcher's test) has no other thread
  // to ask: the caller's is the one.
  if (d.reloads == nullptr) return Reload(d);
  return d.reloads->Ask();
}

Result<void> Reload(Daemon& d) {
  sync::MutexLock lock(d.reload_mu);
  Result<config::Config> next = config::Load(d.cfg_path);
  if (!next) return Fail(next.error());
  std::shared_ptr<const config::Config> cur = d.Config();
  // The sockets, the table and the backend stay as they were opened.
  if (next->http_socket != cur->http_socket || next->nginx_socket != cur->nginx_socket ||
      next->control_socket != cur->control_socket || next->firewall.table != cur->firewall.table ||
      next->firewall.BackendKind != cur->firewall.BackendKind) {
    d.log->Warn("promena socket-a ili firewall tabele/backend-a važi tek posle restarta");
  }
  const bool was_off = d.fwsw->Off();
  // The engine sets the switch from the new configuration before it writes
  // the table (a switch turned off removes it) and, when it rejects the
  // configuration, writes the old table through the old setting: a failed
  // switch-on leaves no table behind firewall.enabled false.
  if (Result<void> r = d.eng->Reload(*next); !r) return r;
  const bool off = d.fwsw->Off();
  if (off && !was_off) d.log->Warn("firewall isključen (tabela uklonjena)");
  if (!off && was_off) d.log->Warn("firewall uključen (tabela vraćena)");
  // From here on nothing can fail: every reader sees the new configuration,
  // and each service logs its own problems.
  auto stored = std::make_shared<const config::Config>(std::move(*next));
  d.cfg.store(stored);
  // Every part in reload order: a new HTTP processor and new log watchers
  // (their rule totals outlast them, so no hit is lost or counted twice),
  // the guard's challenge server, the feed scheduler's one pending check,
  // the WAF manager started again, the panel's new settings.
  for (service::Service* s : d.parts.ReloadOrder()) {
    d.log->Debug("nova konfiguracija", {{"deo", s->Name()}});
    s->Reload(*stored);
  }
  d.last_reload_ok_ns.store(timex::Time::Now().UnixNanos());
  d.log->Info("konfiguracija ponovo učitana", {{"mode", stored->mode},
                                               {"http_pravila", stored->http_rules.size()},
                                               {"log_pravila", stored->log_rules.size()}});
  return Ok();
}

Result<void> RunDaemon(const std::string& cfg_path, bool debug) {
  // Before any thread exists: the three signals reach only the signal
  // reader, and a peer that goes away never kills the process.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGHUP);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // One heap for every thread, also before any exists. With an arena per
  // busy thread, what a flood's records, saves and firewall runs took and
  // gave back stays resident in each arena beside the entries that outlive
  // it: 200,000 blocked subjects kept 560-600 bytes each rather than 460.
  // Small blocks come from each thread's own cache without the arena's
  // lock, and the record path measured no slower. An operator's own
  // MALLOC_ARENA_MAX is kept.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);

  logx::Logger log(2, debug ? logx::Level::kDebug : logx::Level::kInfo);

  // The signal reader from the first moment. A stop during start-up kills
  // the program start-up waits for (an nft that hangs) and makes the later
  // ones fail at once, and start-up ends at its next step as a stop
  // (teardown as usual, success); a SIGHUP waits in the queue for the main
  // loop. Start-up's hold on programs ends before the main loop, so a stop
  // from there lets the last firewall changes run, within kStopNft of its
  // arrival, even while the main loop is still in a reload.
  Result<std::unique_ptr<proc::RunStop>> start_runs = proc::RunStop::Begin();
  if (!start_runs) return Fail(start_runs.error());
  std::atomic<int> stop_sig{0};
  StopBound bound;
  SignalQueue signals;
  Result<std::unique_ptr<SignalReader>> reader =
      SignalReader::Start(sigs, signals, [&stop_sig, &bound, runs = start_runs->get()](int sig) {
        if (sig == SIGHUP) return;
        int none = 0;
        if (!stop_sig.compare_exchange_strong(none, sig)) return;
        runs->Stop();
        bound.Stop();
      });
  if (!reader) return Fail(reader.error());
  auto stopping = [&stop_sig] { return stop_sig.load() != 0; };
  auto stopped = [&log, &stop_sig]() -> Result<void> {
    log.Info("gašenje", {{"signal", SignalName(stop_sig.load())}});
    sys::Notify("STOPPING=1");
    return Ok();
  };

  Result<config::Config> loaded = config::Load(cfg_path);
  if (!loaded) return Fail(loaded.error());
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));
  if (cfg->firewall.BackendKind == config::Backend::kNft && geteuid() != 0) {
    return Error("daemon mora da radi kao root (nftables)");
  }
  if (stopping()) return stopped();
  // Before any socket, file or the firewall is touched: a second daemon on
  // the same control socket would take the first one's place.
  Result<sys::Fd> instance = LockInstance(cfg->control_socket);
  if (!instance) return Fail(instance.error());

  Daemon d;
  // Asked by the control socket, the panel and the module changes; served
  // by the main loop only.
  ReloadQueue reloads([&signals] { signals.Wake(); });
  d.reloads = &reloads;
  d.cfg_path = cfg_path;
  d.log = &log;
  d.started = timex::Time::Now();
  d.cfg.store(cfg);
  // What the daemon keeps in state_dir it trusts when it reads it back: a
  // directory others own or may write stops the start, its fix named.
  if (!cfg->state_dir.empty()) {
    if (Result<void> r = files::EnsureOwnDir(cfg->state_dir, statedir::kDirMode); !r) return Fail(r.error());
  }
  // The panel's accounts decide who may change the firewall: a users file
  // others could write or plant stops the start the same way.
  if (!cfg->web.listen.empty() && !cfg->web.users_file.empty()) {
    if (Result<void> r = webui::CheckUsersFile(cfg->web.users_file); !r) return Fail(r.error());
  }
  RemoveStaleTemps(*cfg, d.started, log);

  engine::EventLog events(cfg->event_log, &log);
  if (!cfg->event_log.empty()) {
    if (Result<void> r = events.Reopen(); !r) return Fail(errs::Wrap("event log", r.error()));
  }
  Undo close_events([&] { events.Close(); });
  d.events = &events;

  fw::Switch fwsw(NewBackend(*cfg, &log));
  fwsw.SetOff(!cfg->firewall.enabled);
  d.fwsw = &fwsw;
  bound.Set(&fwsw);
  Undo unbind([&bound] { bound.Set(nullptr); });

  // Day statistics, opened before the engine whose event hook counts into
  // them and saved after it stops. A missing or damaged file or a refill cut short is
  // refilled from the events file up to now; later events come through
  // the hook, so none counts twice.
  // An empty state_dir keeps them in memory only, as an empty event_log
  // keeps no events file.
  std::unique_ptr<daystats::Store> stats =
      daystats::Store::Open(cfg->state_dir.empty() ? std::string() : statedir::Path(cfg->state_dir, "stats.json"));
  d.sts = stats.get();
  if (const auto& failed = stats->load_failure()) {
    log.Warn("statistika nije učitana, krećem od nule",
             {{"err", failed->err}, {"kopija", failed->moved ? *failed->moved : failed->moved.error().message()}});
  }
  auto save_stats = [&log, &stats] {
    if (Result<void> r = stats->Save(); !r) log.Error("statistika", {{"err", r.error()}});
  };
  Undo save_stats_at_end(save_stats);

  engine::Engine eng(*cfg, fwsw, &events, log);
  d.eng = &eng;
  eng.SetOnEvent([s = stats.get()](timex::Time t, std::string_view action, std::string_view source,
                                   std::string_view rule) { s->Event(t, action, source, rule); });
  // Joined before the last save: a refill stopped early stays marked as
  // begun, so the next start refills again.
  std::jthread backfill;
  if (stats->NeedsBackfill()) {
    const timex::Time start = timex::Time::Now();
    stats->BeginBackfill();
    backfill = std::jthread([&log, &save_stats, s = stats.get(), path = cfg->event_log, start](std::stop_token stop) {
      const uint64_t n = s->Backfill(path, 31, start, stop);
      if (stop.stop_requested()) return;
      save_stats();
      log.Info("statistika popunjena iz events.log", {{"događaja", n}});
    });
  }

  // Before the engine starts, so that its first table carries the open
  // ports. Started last of the services (challenge server, then its loop)
  // and so stopped first.
  guard::Guard grd({.config = [&d] { return d.Config(); }, .log = &log, .backend = &fwsw, .eng = &eng});
  d.grd = &grd;
  (void)eng.SetOpenPorts(grd.OpenPorts());  // before Start only stored

  // A change reaches state.json within a second, so a SIGKILL loses at
  // most that second of decisions.
  eng.SaveChangesWithin(engine::Engine::kSaveWithin);
  // A restart answers without waiting for nft: the kernel keeps the last
  // run's table (the daemon never removes it on its way out) until the new
  // one replaces it.
  eng.WriteTableBehind(true);
  if (stopping()) return stopped();
  // A failure that a stop caused is the stop.
  if (Result<void> r = eng.Start(); !r) return stopping() ? stopped() : r;
  Undo stop_engine([&] { eng.Stop(); });

  // Background tasks end with this, once the services have stopped.
  Undo cancel_tasks([&] { d.tasks.request_stop(); });

  // What the module cards and changes and the dashboard read of the daemon.
  modules::Host host{.cfg_path = cfg_path,
                     .log = &log,
                     .config = [&d] { return d.Config(); },
                     .reload = [&d] { return AskReload(d); },
                     .status = [&d] { return Status(d); },
                     .environment = [&d](bool force) { return Environment(d, force); },
                     .forget_environment = [&d] { ForgetEnvironment(d); }};

  // The parts, each made here and registered below with one line, in start
  // order. The registry is complete before the first starts, so a reload
  // (which the control socket can ask for) never sees it change. The
  // reporter does not own the engine, which outlives the web inputs.
  auto reporter = std::shared_ptr<report::Reporter>(std::shared_ptr<void>(), &eng);
  auto config = [&d] { return d.Config(); };
  Core core(d);
  modules::Modules mods(host);
  update::Updater updater(
      {.version = std::string(kVersion), .config = config, .log = &log, .stop = d.tasks.get_token()});
  overview::Part overview({.host = &host,
                           .started = d.started,
                           .sts = d.sts,
                           .last_reload_ok_ns = &d.last_reload_ok_ns,
                           .updater = &updater});
  webin::WebInputs web({.reporter = reporter, .config = config, .log = &log});
  logwatch::Watchers logs({.reporter = reporter, .log = &log});
  feedsched::Manager feeds({.eng = &eng, .config = config, .log = &log, .user_agent = "kelbo/" + std::string(kVersion)});
  // Its apply tasks run the web server's commands; it is destroyed before
  // the inputs and the engine it reports to.
  wafmanager::Manager waf({.config = config,
                           .log = &log,
                           .rep = &eng,
                           .sts = d.sts,
                           .seen_via_proxy =
                               [&web](const ipx::Addr& addr, int64_t now_ms) {
                                 std::shared_ptr<httpin::Processor> p = web.Processor();
                                 return p != nullptr && p->SeenViaProxy(addr, now_ms);
                               },
                           .seen_denied =
                               [&web](const waf::Tx& tx, int64_t since_ms, std::string* method) {
                                 return web.stats()->TakeDenied({.server = tx.Engine,
                                                                 .client = tx.Client,
                                                                 .site = tx.Host,
                                                                 .path = tx.URI,
                                                                 .status = tx.Status},
                                                                since_ms, method);
                               },
                           .blockers = [&d] { return Environment(d, false).waf_blockers; },
                           .server_kind = [&d] { return Environment(d, false).waf_server; }});
  // What module changes and the setup wizard do through the other parts.
  host.check_update = [&updater, &d] {
    const update::Status s = updater.CheckNow(d.tasks.get_token(), false);
    modules::UpdateCheck c{.error = s.error, .available = s.available, .running = s.running};
    if (s.latest) c.version = s.latest->version;
    c.failed_install = s.available && update::FailedInstall(*d.Config(), s.latest ? &*s.latest : nullptr);
    return c;
  };
  host.start_update = [&updater](const std::string& actor) { return updater.StartInstall(actor); };
  host.allow = [&eng](const ipx::Prefix& p, const std::string& comment) {
    return eng.Allow(p, std::chrono::nanoseconds(0), comment);
  };
  host.exemption = [&eng](const ipx::Addr& a) { return eng.Check(a).exemption; };
  // The WAF switch reaches the manager through the module host; the
  // control socket and the panel, whose changes call them, stop before it.
  host.waf_apply = [&waf](bool force) { return waf.Apply(force); };
  host.waf_locked = [&waf](const std::function<Result<void>()>& fn) { return waf.Locked(fn); };
  host.waf_apply_held = [&waf](bool force) { return waf.ApplyHeld(force); };
  ControlSocket control(d);
  panel::Panel panel(OriginHandler(d, "web/"), {.log = &log, .reporter = reporter, .version = std::string(kVersion)});
  // Installs the engine's hooks at its start, removes them at its stop.
  master::Link master({.config = config, .eng = &eng, .log = &log});
  const std::pair<service::Service*, PartOptions> parts[] = {
      {&core, {}},
      {&mods, {}},
      {&overview, {}},
      {&web, {}},
      {&logs, {}},
      {&feeds, {}},
      {&waf, {}},
      {&updater, {}},
      {&control, {}},
      {&panel, {}},
      {&master, {}},
      // Made before the engine started; started last and so stopped first;
      // its challenge settings are reloaded right after the inputs.
      {&grd, {.reload_after = &logs}},
  };
  for (const auto& [part, options] : parts) {
    if (Result<void> r = d.parts.Add(part, options); !r) return r;
  }
  d.web = &web;
  d.logs = &logs;
  d.waf = &waf;
  d.updater = &updater;
  d.panel = &panel;
  d.master = &master;

  Started started;
  // Before the parts stop: a caller that waits for a reload (a module change
  // on the panel or the control socket) is told at once that none comes, so
  // that nothing holds their close.
  Undo close_reloads([&reloads] { reloads.Close(); });
  for (service::Service* s : d.parts.Parts()) {
    if (stopping()) return stopped();
    if (Result<void> r = started.Start(s, *cfg); !r) return stopping() ? stopped() : r;
  }
  // A stop from here on comes to the main loop through the queue.
  (*start_runs)->End();

  // Dropped before the parts stop, when the daemon stops first.
  std::jthread refresh_apache = RefreshApacheLater(host, log);

  LogRunning(log, *cfg, "kelbo radi");
  sys::Notify("READY=1");

  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    const std::optional<int> sig = signals.Pop(next_tick);
    if (!sig) {
      // A reload another thread asked for, run here like SIGHUP's; the
      // asker reports its failure.
      reloads.Serve([&d] { return Reload(d); });
      if (std::chrono::steady_clock::now() < next_tick) continue;
      // The housekeeping tick.
      eng.Sweep();
      save_stats();
      panel.RefreshCert(*d.Config());
      next_tick = std::chrono::steady_clock::now() + kTick;
      continue;
    }
    if (*sig == SIGHUP) {
      if (Result<void> r = Reload(d); !r) {
        log.Error("reload nije uspeo, ostaje stara konfiguracija", {{"err", r.error()}});
      }
      // An outside rotation moved the file away: lines go to the new one.
      if (Result<void> r = events.Reopen(); !r) {
        log.Error("event log nije ponovo otvoren", {{"err", r.error()}});
      }
      continue;
    }
    log.Info("gašenje", {{"signal", SignalName(*sig)}});
    sys::Notify("STOPPING=1");
    // Nothing a front-end asked for may hold the parts' stop: a module
    // change waiting for a reload hears that none comes, a check of the
    // update address ends.
    reloads.Close();
    d.tasks.request_stop();
    // The backend's runs are bounded already: the reader's hook did it as
    // the signal came.
    break;
  }
  return Ok();
}

}  // namespace kelbo::daemon
