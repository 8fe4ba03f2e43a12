/*
 * Runs a background loop that asks the release source for its latest release, keeps the answer in
 * memory and on disk, and may start the installation unit through systemctl. Control words enter
 * by Handle and share CheckNow, StartInstall and StatusOf with the loop. StatusOf merges the last
 * check, the run record on disk and a pending run held in memory until the installation writes its
 * own record. mu_ guards the shared state and is released for fetches, file access and systemctl;
 * wake_ serves both the loop's sleep and callers waiting for another's check.
 */
#include "update/updater.h"

#include <unistd.h>

#include <array>
#include <random>

#include "control/words.h"
#include "proc/run.h"
#include "update/install.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "timex/span.h"
#include "msg/msg.h"

namespace kelbo::update {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kUnit = "kelbo-update.service";
// The time between starting the unit and the installation's first record.
constexpr nanoseconds kPendingBridge = seconds(120);
// The unit's own limit: systemd has ended any run older than it.
constexpr nanoseconds kRunMax = kUnitLimit;
constexpr nanoseconds kCheckLimit = seconds(60);

std::string StatePath(const config::Config& cfg, std::string_view name) {
  return cfg.state_dir + "/" + std::string(name);
}

// One byte less than the zeroed buffer is offered, so the text stays terminated even if a long
// name is cut.
std::string Hostname() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Both ends are included and lo must not exceed hi. Each thread has its own generator, so no lock
// is needed.
nanoseconds Uniform(nanoseconds lo, nanoseconds hi) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(lo.count(), hi.count());
  return nanoseconds(d(rng));
}

}  // namespace

// The product wraps modulo 2^32, as the hash requires, and unsigned char keeps bytes above 127
// from being sign-extended. The result is 0 to 179 minutes and stays the same for a name; a name
// without characters leaves the start value, 2166136261 % 180 = 61 minutes.
std::chrono::minutes AutoDelay(std::string_view hostname) {
  uint32_t h = 2166136261u;
  for (unsigned char c : hostname) {
    h ^= c;
    h *= 16777619u;
  }
  return minutes(h % 180);
}

// With first_seen 12:00 and now 13:00, a date of 10:00 gives 10:00, while a date of 14:00 is
// ignored and gives 12:00. A date in the future would otherwise lengthen the delay.
timex::Time Published(const Release& r, timex::Time first_seen, timex::Time now) {
  timex::Time t = first_seen;
  if (!r.date.IsZero() && r.date < now && (t.IsZero() || r.date < t)) t = r.date;
  return t.IsZero() ? now : t;
}

// A release of the same version with a later date than the recorded one may be tried again. If
// either date is missing they cannot be compared, and the version alone decides.
bool FailedInstall(const config::Config& cfg, const Release* r) {
  if (r == nullptr) return false;
  auto failed = ReadState<FailedRelease>(StatePath(cfg, kFailedFile));
  if (!failed || failed->version != r->version) return false;
  if (failed->date.IsZero() || r->date.IsZero()) return true;
  return !(r->date > failed->date);
}

std::optional<Run> LastRun(const config::Config& cfg, timex::Time now) {
  auto run = ReadState<Run>(StatePath(cfg, kRunFile));
  if (!run) return std::nullopt;
  // Only the returned copy is changed; the file keeps "running". When the lock file cannot be
  // opened the lock counts as held, and then only the age ends the run.
  if (run->state == "running" && (LockFree(cfg.state_dir) || now.Sub(run->started) > kRunMax)) {
    run->state = "failed";
    run->error =
        std::string(msg::kPrekinutoKelboUpdateJe);
  }
  return run;
}

Updater::Updater(Options options) : opt_(std::move(options)) {}

Updater::~Updater() { Stop(); }

std::shared_ptr<const config::Config> Updater::Config() const { return opt_.config(); }

Result<void> Updater::Start(const config::Config& cfg) {
  // A key problem does not fail the start: the loop runs but skips its checks while the problem
  // lasts.
  if (!cfg.update.KeyProblem.empty()) opt_.log->Error("ažuriranja su isključena", {{"err", cfg.update.KeyProblem}});
  auto check = ReadState<Check>(StatePath(cfg, kCheckFile));
  {
    sync::MutexLock lock(mu_);
    // The loaded record brings first_seen back, so a restart does not begin the wait for an
    // automatic installation anew.
    if (check) check_ = std::move(*check);
    stop_ = false;
  }
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return Ok();
}

void Updater::Stop() {
  // Not joinable means not started or already stopped, so the destructor may call this again.
  if (!loop_.joinable()) return;
  {
    // Set under the mutex, so the loop either sees the flag before it sleeps or is woken by the
    // signal. The stop token in turn reaches a fetch under way.
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  loop_.request_stop();
  wake_.SignalAll();
  loop_.join();
}

void Updater::Loop(std::stop_token stop) {
  // The default first wait lies from 60 s to just under 180 s.
  nanoseconds wait = opt_.first_wait > nanoseconds(0) ? opt_.first_wait : seconds(60) + Uniform(nanoseconds(0), seconds(120) - nanoseconds(1));
  while (true) {
    {
      sync::MutexLock lock(mu_);
      next_ = timex::Time::Now().Add(wait);
      // next_ is wall time for display, while the sleep follows the steady clock, so setting the
      // system clock does not move it. The wait sits in a loop because the end of any check also
      // signals wake_.
      const auto until = std::chrono::steady_clock::now() + wait;
      while (!stop_ && std::chrono::steady_clock::now() < until) wake_.WaitUntil(mu_, until);
      if (stop_) return;
    }
    auto cfg = Config();
    if (!cfg->update.url.empty() && cfg->update.KeyProblem.empty()) CheckNow(stop, true);
    // Read again, since the configuration may have been replaced during the check.
    cfg = Config();
    // At least 10 minutes, plus up to a tenth: an interval of 6 h gives 6 h to 6 h 36 min.
    const nanoseconds base = std::max<nanoseconds>(cfg->update.interval.D(), minutes(10));
    const nanoseconds jittered = base + Uniform(nanoseconds(0), base / 10);
    sync::MutexLock lock(mu_);
    // A shorter wait asked for by the check wins once and is then cleared: 31 min against 6 h
    // gives 31 min.
    wait = retry_ > nanoseconds(0) && retry_ < jittered ? retry_ : jittered;
    retry_ = nanoseconds(0);
  }
}

update::Status Updater::CheckNow(std::stop_token stop, bool timed) {
  // One fetch at a time: a caller that comes while one runs takes its
  // result, so a crowd of panel clicks is one request to the release host.
  {
    sync::MutexLock lock(mu_);
    if (checking_) {
      // The counter lets a waiter leave even if a further check has set checking_ again before it
      // woke.
      const uint64_t gen = checks_done_;
      ++waiting_;
      while (checking_ && checks_done_ == gen) wake_.Wait(mu_);
      --waiting_;
      // StatusOf takes mu_ itself, so the lock must be given up first.
      lock.Unlock();
      return StatusOf(*Config());
    }
    checking_ = true;
  }
  // Its destructor runs on every way out, after the returned status has been built. If checking_
  // stayed true, later callers would wait for a check that no longer runs.
  struct Done {
    Updater* self;
    ~Done() {
      {
        sync::MutexLock lock(self->mu_);
        self->checking_ = false;
        ++self->checks_done_;
      }
      self->wake_.SignalAll();
    }
  } done{this};
  auto cfg = Config();
  Check next;
  next.checked = timex::Time::Now();
  if (!cfg->update.KeyProblem.empty()) {
    next.error = cfg->update.KeyProblem;
  } else if (!cfg->update.url.empty()) {
    Source src(cfg->update.url, opt_.client);
    Context ctx{.stop = stop, .deadline = std::chrono::steady_clock::now() + kCheckLimit};
    auto r = src.Latest(ctx);
    if (r) {
      next.latest = std::move(*r);
    } else {
      next.error = r.error().message();
    }
  } else {
    next.error = std::string(msg::kUpdateUrlNijePodesen);
  }
  {
    sync::MutexLock lock(mu_);
    // The same version keeps its first sighting, also across failed checks. If 1.2.3 was found at
    // 10:00, a check at 16:00 keeps 10:00; if that check finds 1.2.4 instead, first_seen becomes
    // 16:00.
    next.seen_version = check_.seen_version;
    next.first_seen = check_.first_seen;
    if (next.latest && (next.latest->version != next.seen_version || next.first_seen.IsZero())) {
      next.seen_version = next.latest->version;
      next.first_seen = next.checked;
    }
    check_ = next;
  }
  (void)WriteState(StatePath(*cfg, kCheckFile), next);

  update::Status st = StatusOf(*cfg);
  logx::Logger& log = *opt_.log;
  if (!next.error.empty()) {
    log.Warn("provera nove verzije nije uspela", {{"err", next.error}});
  } else if (st.available && st.latest) {
    const Release& rel = *st.latest;
    log.Info("dostupna je nova verzija", {{"verzija", rel.version}, {"auto", cfg->update.auto_}});
    if (timed && cfg->update.auto_ && !st.running) {
      const timex::Time now = timex::Time::Now();
      const std::string host = opt_.hostname ? opt_.hostname() : Hostname();
      // With a delay of 120 min and a release published 90 min ago, 30 min are left. Only https
      // sources wait for their turn; with others the installation starts at once.
      const nanoseconds left = AutoDelay(host) - now.Sub(Published(rel, next.first_seen, now));
      if (FailedInstall(*cfg, &rel)) {
        log.Warn("automatsko ažuriranje preskočeno: ova verzija je već instalirana i vraćena", {{"verzija", rel.version}});
      } else if (cfg->update.url.starts_with("https://") && left > nanoseconds(0)) {
        const auto rounded = std::chrono::round<minutes>(left);
        log.Info("automatsko ažuriranje sačekaće svoj red (serveri se ne ažuriraju svi odjednom)",
                 {{"verzija", rel.version}, {"još", timex::FormatSpan(rounded)}});
        sync::MutexLock lock(mu_);
        // The extra minute puts the next check behind the turn, not right on its edge: 30 min left
        // gives 31 min.
        retry_ = left + seconds(60);
      } else if (auto r = StartInstall("auto"); !r) {
        log.Error("automatsko ažuriranje", {{"err", r.error()}});
      }
    }
  }
  // Built anew, so that an installation started just above shows as running.
  return StatusOf(*cfg);
}

size_t Updater::checks_waiting() const {
  sync::MutexLock lock(mu_);
  return waiting_;
}

update::Status Updater::StatusOf(const config::Config& cfg) const {
  update::Status s;
  Check check;
  {
    sync::MutexLock lock(mu_);
    check = check_;
    s.next = next_;
  }
  const timex::Time now = timex::Time::Now();
  s.last = LastRun(cfg, now);
  s.current = opt_.version;
  s.latest = check.latest;
  s.available = check.latest && Newer(check.latest->version, opt_.version);
  s.checked = check.checked;
  s.error = cfg.update.KeyProblem.empty() ? check.error : cfg.update.KeyProblem;
  s.auto_ = cfg.update.auto_;
  s.url = MaskURL(cfg.update.url);
  s.running = s.last && s.last->state == "running";
  // With a pending run of 12:00:00, a record begun at 11:59:57 is taken as its own, but one of
  // 11:00:00 is older and the pending run is shown in its place. From 12:02:00 on it no longer
  // counts, so a unit that wrote no record does not stay "running".
  sync::MutexLock lock(mu_);
  // The unit was started but the installation has not written its own
  // record yet: a last run that began no earlier than 5 s before the
  // pending one is taken as that record.
  if (pending_ && !s.running && now.Sub(pending_->started) < kPendingBridge &&
      (!s.last || pending_->started.Sub(s.last->started) > seconds(5))) {
    s.last = pending_;
    s.running = true;
  }
  return s;
}

Result<void> Updater::StartInstall(const std::string& by) {
  auto cfg = Config();
  if (!cfg->update.KeyProblem.empty()) return Error(cfg->update.KeyProblem);
  update::Status st = StatusOf(*cfg);
  if (st.running) return Error(std::string(msg::kAzuriranjeJeVecU));
  // The request is written before the unit starts, so the installation can find it there.
  const std::string to = st.latest ? st.latest->version : "?";
  (void)WriteState(StatePath(*cfg, kRequestFile), InstallRequest{.by = by, .to = to});
  auto out = proc::Run({opt_.systemctl, "start", "--no-block", std::string(kUnit)},
                       {.timeout = seconds(60), .combined = true});
  if (!out) return Errorf("systemctl start {}: {} {}", kUnit, out.error().message(), "");
  if (!out->ok()) {
    return Errorf("systemctl start {}: {} {}", kUnit, out->Failure(seconds(60)).message(), strs::Trim(out->out));
  }
  {
    // --no-block returns before the installation has done its work, so this entry stands in for
    // its record. It is set only after systemctl succeeded.
    sync::MutexLock lock(mu_);
    pending_ = Run{.state = "running", .from = opt_.version, .to = to, .by = by, .started = timex::Time::Now()};
  }
  opt_.log->Info("ažuriranje pokrenuto", {{"ko", by}, {"verzija", to}});
  return Ok();
}

std::span<const control::Word> Updater::Words() {
  // Static, so the returned span stays valid after the call.
  static constexpr std::array kWords = {
      control::W("update_"),
      control::W("update_status"),
      control::W("update_check"),
      control::W("update_install"),
  };
  return kWords;
}

std::vector<control::Route> Updater::Routes() {
  std::vector<control::Route> routes;
  for (const control::Word& w : Words()) {
    // The handlers hold this, so the Updater must outlive the routes.
    routes.push_back({w, [this](const control::Request& req) { return Handle(req); }});
  }
  return routes;
}

Result<control::Value> Updater::Handle(const control::Request& req) {
  auto cfg = Config();
  if (req.cmd == "update_status") return control::Value(StatusOf(*cfg));
  if (req.cmd == "update_check") return control::Value(CheckNow(opt_.stop, false));
  if (req.cmd == "update_install") {
    update::Status st = StatusOf(*cfg);
    // Without force a newer release must be known; if the last check failed, its error is the more
    // useful answer.
    if (!st.available && !req.force) {
      if (!st.error.empty()) return errs::Error(msg::F(msg::kProveraNijeUspela, st.error));
      return Error(std::string(msg::kNemaNovijeVerzijeProveri));
    }
    if (auto r = StartInstall(req.by.empty() ? "cli" : req.by); !r) return Fail(r.error());
    return control::Value(StatusOf(*Config()));
  }
  return errs::Error(msg::F(msg::kNepoznataKomanda, req.cmd));
}

void Updater::Status(const config::Config& cfg, service::StatusMembers& out) const {
  out.push_back({"update", control::Value(StatusOf(cfg))});
}

}  // namespace kelbo::update
