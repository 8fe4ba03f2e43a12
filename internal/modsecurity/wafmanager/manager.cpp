/*
 * Runs the web application firewall's side of the daemon: it follows the web server's error logs,
 * ticks once a second, and generates and applies the rule configuration. Start and Reload share
 * one path that stops the old threads, starts a watcher per log plus the ticker, and hands the
 * apply to a task thread. start_mu_ serialises that path and apply_mu_ the applies, while mu_
 * guards the state that both publish. Control requests enter through Handle, which reads that
 * state or triggers an apply.
 */
#include "wafmanager/manager.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "control/words.h"
#include "logwatch/logwatch.h"
#include "proc/run.h"
#include "quote/quote.h"
#include "waf/generate.h"
#include "msg/msg.h"

namespace kelbo::wafmanager {

namespace {

constexpr std::chrono::seconds kCommandLimit{300};

// Compares only the three command fields; servers that differ elsewhere, such as in kind or
// error_logs, still count as the same.
bool SameCommands(const waf::Server& a, const waf::Server& b) {
  return a.test == b.test && a.reload == b.reload && a.include == b.include;
}

}  // namespace

Manager::Manager(Options opts)
    : opts_(std::move(opts)), coll_(kCollectorWait, [this](const waf::Tx& tx) { Emit(tx); }) {
  // Done before a thread exists, so the first apply already sees the stored exclusions.
  loadExclusions();
}

// The order matters: Stop joins the watchers and the ticker, then destroy_ cuts short a command
// that an apply task is running, and only then are the tasks joined. Without the stop request the
// join could wait out kCommandLimit.
Manager::~Manager() {
  Stop();
  destroy_.request_stop();
  reapTasks(true);
}

Result<void> Manager::Start(const config::Config&) {
  start();
  return Ok();
}

void Manager::Reload(const config::Config&) { start(); }

void Manager::Stop() {
  sync::MutexLock l(start_mu_);
  stopLocked();
}

// If the command yields no outcome, only error is set. If it ran but is not ok, output and exit
// status are kept beside the error.
waf::Ran Manager::run(const std::vector<std::string>& argv) const {
  if (opts_.run) return opts_.run(argv);
  waf::Ran r;
  Result<proc::Outcome> o =
      proc::Run(argv, {.timeout = kCommandLimit, .stop = destroy_.get_token(), .combined = true});
  if (!o) {
    r.error = o.error().message();
    return r;
  }
  r.out = std::move(o->out);
  r.status = o->exit_code;
  if (!o->ok()) r.error = o->Failure(kCommandLimit).message();
  return r;
}

// Joins finished tasks, or every task when all is set, and compacts the rest in place. With A
// done, B running and C done, A is joined, B moves into A's slot, C is joined, and the tail from
// slot 1 is erased.
void Manager::reapTasks(bool all) {
  sync::MutexLock l(tasks_mu_);
  auto keep = tasks_.begin();
  for (Task& t : tasks_) {
    if (all || t.done->load()) {
      t.thread.join();
    } else {
      // A running task kept in place: moving a joinable thread onto itself
      // (or onto one not yet joined) ends the process.
      if (&*keep != &t) *keep = std::move(t);
      ++keep;
    }
  }
  tasks_.erase(keep, tasks_.end());
}

void Manager::start() {
  sync::MutexLock start_lock(start_mu_);
  // The old threads must be joined before the watchers' stop positions are read below.
  stopLocked();
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  if (!cfg->waf.enabled) {
    // Switched on later, the watchers start at the files' ends again.
    watchers_.clear();
    return;
  }

  const waf::Server server = waf::WAFServer(*cfg, opts_.host);
  std::stop_source src;
  {
    sync::MutexLock l(mu_);
    server_ = server;
    const auto window = std::max<std::chrono::nanoseconds>(cfg->waf.ban.window.D(), std::chrono::milliseconds(1));
    // The limit is one less than the configured count, floored at zero: blocked 5 gives 4, while 1
    // and 0 both give 0.
    const BanShape shape{window, std::max<int64_t>(cfg->waf.ban.blocked - 1, 0), cfg->safety.max_tracked_keys};
    // The counts of the subjects tracked so far stay while the ban's own
    // settings do: a reload for anything else keeps an attacker's progress.
    if (ban_ == nullptr || shape != ban_shape_) {
      ban_ = std::make_unique<window::Table>(shape.window, static_cast<double>(shape.limit), shape.max_keys);
      ban_shape_ = shape;
      banned_.clear();
    }
    // The copy shares its stop state with src, so stopLocked can signal the threads started below.
    cancel_ = src;
  }
  std::map<std::string, logwatch::Watcher::Position> positions;
  for (const std::shared_ptr<logwatch::Watcher>& w : watchers_) {
    if (w->Stopped()) positions.emplace(w->Path, *w->Stopped());
  }
  watchers_.clear();
  for (const std::string& path : server.error_logs) {
    auto w = std::make_shared<logwatch::Watcher>();
    w->Path = path;
    w->Log = opts_.log;
    w->OnLine = [this](std::string_view line, int64_t now_ms) { Line(line, now_ms); };
    if (auto it = positions.find(path); it != positions.end()) {
      // A reload: where the old watcher of the file stopped, so no line
      // written meanwhile is missed or read twice.
      w->Resume = it->second;
    } else {
      // From the end as it is now, so a line written before the thread
      // first opens the file is read.
      w->Resume = logwatch::Watcher::EndOf(path);
    }
    watchers_.push_back(w);
    // The lambda holds its own reference to the watcher, so the object lives at least as long as
    // its thread.
    threads_.emplace_back([w, stop = src.get_token()] { w->Run(stop); });
  }
  threads_.emplace_back([this, stop = src.get_token()] { ticker(stop); });
  if (server.error_logs.empty()) opts_.log->Warn("WAF: nije pronađen error log web servera (waf.error_logs)");

  reapTasks(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The apply gets its own thread so that start does not wait for the server's commands. Stop
  // leaves this task running; only the destructor waits for it. done is set last, so
  // reapTasks(false) joins only threads that are about to end.
  sync::MutexLock l(tasks_mu_);
  tasks_.push_back({done, std::thread([this, done] {
                      (void)Apply(false);
                      done->store(true);
                    })});
}

// The caller holds start_mu_. A repeated call finds no stop source and no threads, and does
// nothing.
void Manager::stopLocked() {
  std::optional<std::stop_source> cancel;
  {
    sync::MutexLock l(mu_);
    cancel.swap(cancel_);
  }
  // Called with mu_ released, because request_stop runs the ticker's wake callback on this thread
  // and that takes tick_mu_.
  if (cancel) cancel->request_stop();
  for (std::thread& t : threads_) t.join();
  // Once every watcher has drained: a transaction whose last line came
  // after the ticker's end is counted too.
  if (!threads_.empty()) coll_.Flush(timex::Time::Now().Add(std::chrono::hours(1)));
  threads_.clear();
}

void Manager::ticker(std::stop_token stop) {
  std::stop_callback wake(stop, [this] {
    // Taking the mutex keeps the signal from falling between the ticker's stop check and its wait,
    // where it would be lost.
    sync::MutexLock l(tick_mu_);
    tick_cv_.SignalAll();
  });
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int64_t n = 1;; ++n) {
    {
      sync::MutexLock l(tick_mu_);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < next) tick_cv_.WaitUntil(tick_mu_, next);
    }
    if (stop.stop_requested()) break;
    // Counted from the last deadline, not from now, so ticks do not drift. After a tick that took
    // three seconds, the overdue ones run back to back.
    next += std::chrono::seconds(1);
    // The flag is true on every sixtieth tick, about once a minute.
    Tick(timex::Time::Now(), n % 60 == 0);
  }
}

waf::Applied Manager::Apply(bool force) {
  sync::MutexLock l(apply_mu_);
  return applyLocked(force);
}

// fn must use ApplyHeld; Apply would lock a mutex this thread already holds.
Result<void> Manager::Locked(const std::function<Result<void>()>& fn) {
  sync::MutexLock l(apply_mu_);
  return fn();
}

waf::Applied Manager::ApplyHeld(bool force) {
  // Locked holds it on this thread: a function passed through
  // std::function cannot say so to the analysis.
  apply_mu_.AssertHeld();
  return applyLocked(force);
}

// The caller holds apply_mu_. mu_ is taken only to copy the exclusions and to publish the outcome,
// so readers of the state do not wait while commands run.
waf::Applied Manager::applyLocked(bool force) {
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  std::vector<waf::Exclusion> runtime;
  {
    sync::MutexLock l(mu_);
    runtime = exclusions_;
  }
  const waf::Server server = waf::WAFServer(*cfg, opts_.host);
  // Read once: the text follows it, and the status shows what this apply
  // read rather than an older probe's answer.
  waf::RuleEngine engine = waf::ServerRuleEngine(opts_.host, server.kind, cfg->waf.config_file);
  Result<waf::Generated> gen = waf::Generate(waf::wafSettings(*cfg, std::move(runtime), server.kind, engine));
  waf::Applied out;
  if (!gen) {
    out.error = gen.error();
  } else {
    // The applier is kept between calls and replaced only when the target path changes.
    if (!applier_ || applier_->Path() != cfg->waf.config_file) {
      applier_ = std::make_unique<waf::Applier>(waf::Applier::Options{
          .path = cfg->waf.config_file,
          .run = [this](const std::vector<std::string>& argv) { return run(argv); },
          .host = opts_.host,
          .log = opts_.log});
    }
    applier_->SetServer(server);
    out = applier_->Apply(gen->text, force);
  }
  {
    sync::MutexLock l(mu_);
    // An apply that changed nothing keeps the previous result, unless the server's commands
    // differ.
    if (out.error || out.result.changed || !SameCommands(server, apply_srv_)) {
      last_apply_ = out.result;
      apply_srv_ = server;
    }
    server_ = server;
    engine_set_ = std::move(engine.value);
    engine_file_ = std::move(engine.file);
    version_ = gen ? gen->version : "";
    if (out.error) {
      apply_err_ = out.error->message();
    } else {
      apply_err_.clear();
      if (out.result.changed) applied_at_ = timex::Time::Now();
    }
  }
  if (out.error) {
    opts_.log->Error("WAF konfiguracija", {{"err", *out.error}});
  } else if (out.result.reloaded) {
    // gen holds a value here, since a failed Generate sets out.error and takes the branch above.
    opts_.log->Info("WAF konfiguracija primenjena",
                    {{"crs", gen->version}, {"engine", cfg->waf.engine}, {"server", server.kind}});
  }
  return out;
}

// The array is static, so the span outlives the call. Handle compares whole names and answers a
// bare "waf_" as unknown.
std::span<const control::Word> Manager::Words() {
  static constexpr std::array kWords = {
      control::W("waf_"),
      control::W("waf_status"),
      control::W("waf_events"),
      control::W("waf_rules"),
      control::W("waf_exclude"),
      control::W("waf_unexclude"),
  };
  return kWords;
}

std::vector<control::Route> Manager::Routes() {
  std::vector<control::Route> routes;
  for (const control::Word& w : Words()) {
    // The handler captures this, so the manager must outlive its routes.
    routes.push_back({w, [this](const control::Request& req) { return Handle(req); }});
  }
  return routes;
}

void Manager::Status(const config::Config& cfg, service::StatusMembers& out) const {
  if (cfg.waf.enabled) out.push_back({"waf", control::Value(StatusNow())});
}

Result<control::Value> Manager::Handle(const control::Request& req) {
  static const std::array<std::string_view, 6> known = {"waf_status",  "waf_events",    "waf_rules",
                                                        "waf_exclude", "waf_unexclude", "waf_apply"};
  if (std::find(known.begin(), known.end(), req.cmd) == known.end()) {
    return Error(msg::F(msg::kNepoznataKomanda, req.cmd));
  }
  if (req.cmd == "waf_rules") return control::Value(RuleStats(req.limit));
  if (req.cmd == "waf_events") return control::Value(Events(req.subject, req.mode, req.limit));
  if (req.cmd == "waf_status") {
    WafStatus s = StatusNow();
    if (!s.enabled && opts_.blockers) {
      for (const std::string& reason : opts_.blockers()) {
        if (!s.blocked.empty()) s.blocked += "; ";
        s.blocked += reason;
      }
    }
    return control::Value(std::move(s));
  }
  // Rules, events and status are answered above even while the firewall is off; the commands below
  // need it on.
  if (!opts_.config()->waf.enabled) {
    return Error(std::string(msg::kWAFNijeUkljucenPodesavanja));
  }
  if (req.cmd == "waf_exclude") {
    Result<waf::Exclusion> e = Exclude(req.by.empty() ? "cli" : req.by, req);
    if (!e) return Fail(e.error());
    return control::Value(std::move(*e));
  }
  if (req.cmd == "waf_unexclude") {
    if (Result<void> r = Unexclude(req.id); !r) return Fail(r.error());
    return control::Value();
  }
  // Only waf_apply gets this far. A name added to known without a branch of its own would run an
  // apply.
  waf::Applied a = Apply(req.force);
  if (a.error) return Fail(*a.error);
  {
    sync::MutexLock l(mu_);
    a.result.crs = version_;
  }
  return control::Value(a.result);
}

}  // namespace kelbo::wafmanager
