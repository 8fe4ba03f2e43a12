// The daemon's updater: it checks the release directory shortly after
// start and then every update.interval, remembers the result in
// "update-check.json", and, with update.auto on, starts the installation of
// a newer release once this server's turn has come (servers of a fleet are
// spread over three hours). It never installs anything itself: it starts
// the unit kelbo-update.service, whose `update install` runs in a process
// of its own. Updater and installation meet only through the state files.
//
// Start, Reload and Stop come from the daemon's one thread. Status,
// StatusOf, CheckNow, StartInstall, the word handlers and FailedInstall may
// be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "control/route.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "update/source.h"
#include "update/state.h"

namespace kelbo::update {

// The update status: the reply of the "update_" words and the member
// `update` of the daemon's status.
struct Status {
  std::string current;  // the program's version
  std::optional<Release> latest;
  bool available = false;  // latest is newer than current
  timex::Time checked;     // zero: never checked
  timex::Time next;        // the next timed check
  std::string error;       // why the last check failed
  bool auto_ = false;      // key "auto"
  std::string url;         // update.url, its password shown as "xxxxx"
  bool running = false;
  std::optional<Run> last;
};
BOOST_DESCRIBE_STRUCT(Status, (), (current, latest, available, checked, next, error, auto_, url, running, last))
KELBO_JSON_OMIT_EMPTY(Status, latest, error, last)

// This server's delay for automatic installs: FNV-1a 32 of the host name
// modulo 180, in minutes.
std::chrono::minutes AutoDelay(std::string_view hostname);

// The time from which a release counts as published: its date when that
// lies in the past and before first_seen (or there is no first_seen),
// else first_seen, else now.
timex::Time Published(const Release& r, timex::Time first_seen, timex::Time now);

// Whether this very release already failed to install and was rolled back.
bool FailedInstall(const config::Config& cfg, const Release* r);

// The last installation run, a run left "running" by an installation that
// died (its lock free, or started over 45 minutes ago) shown as failed.
std::optional<Run> LastRun(const config::Config& cfg, timex::Time now);

class Updater : public service::Service {
 public:
  struct Options {
    std::string version;  // the running program's
    std::function<std::shared_ptr<const config::Config>()> config;
    logx::Logger* log = nullptr;
    // The host name for the stagger; empty: gethostname (unreadable: "").
    std::function<std::string()> hostname;
    // Run to start the installation unit; found through PATH.
    std::string systemctl = "systemctl";
    Client client;  // how https checks are made
    // The first wait of the loop; zero: 60 s plus up to 120 s at random.
    std::chrono::nanoseconds first_wait{0};
    // Cuts short the checks the words ask for (the daemon's stop), so that
    // none holds the close of the control socket or the panel.
    std::stop_token stop;
  };

  explicit Updater(Options options);
  ~Updater() override;

  std::string_view Name() const override { return "update"; }

  // Loads "update-check.json" and starts the loop.
  Result<void> Start(const config::Config& cfg) override;
  // Ends the loop and waits for it (a check under way ends within 60 s).
  void Stop() override;

  // Every word beginning with "update_" ("update_install" changes state).
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;
  // `update`, always.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

  update::Status StatusOf(const config::Config& cfg) const KELBO_EXCLUDES(mu_);
  // Checks now; only the loop passes timed, and only a timed check starts
  // an automatic installation. A call while a check runs waits for that
  // check and answers with its result.
  update::Status CheckNow(std::stop_token stop, bool timed) KELBO_EXCLUDES(mu_);
  // Calls waiting for another's check (for tests).
  size_t checks_waiting() const KELBO_EXCLUDES(mu_);
  // Starts an installation run through the unit.
  Result<void> StartInstall(const std::string& by) KELBO_EXCLUDES(mu_);

 private:
  Result<control::Value> Handle(const control::Request& req);
  void Loop(std::stop_token stop);
  std::shared_ptr<const config::Config> Config() const;

  const Options opt_;
  mutable sync::Mutex mu_;
  sync::CondVar wake_;
  Check check_ KELBO_GUARDED_BY(mu_);
  timex::Time next_ KELBO_GUARDED_BY(mu_);
  std::optional<Run> pending_ KELBO_GUARDED_BY(mu_);
  std::chrono::nanoseconds retry_ KELBO_GUARDED_BY(mu_){0};
  bool stop_ KELBO_GUARDED_BY(mu_) = false;
  bool checking_ KELBO_GUARDED_BY(mu_) = false;
  uint64_t checks_done_ KELBO_GUARDED_BY(mu_) = 0;
  size_t waiting_ KELBO_GUARDED_BY(mu_) = 0;
  std::jthread loop_;
};

}  // namespace kelbo::update
