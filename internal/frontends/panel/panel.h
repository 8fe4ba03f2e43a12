// The control panel in the daemon: the holder of the running HTTPS panel
// (webui::Server). It builds the panel's options from the configuration,
// starts the panel at start-up, swaps its options after every accepted
// reload (a new web.listen closes the old server before the new one
// listens; an empty one stops it), re-reads the certificate from the
// daemon's 10 s tick (at most every 10 minutes), and bridges the panel's
// requests to the daemon through the one handler it is given (the
// dispatcher, which marks every request "web/" before the user's name; the
// panel never sees the daemon itself). The sessions, with the places each
// account signed in from, are one store held here and handed to every
// server in turn. Addresses that fail the login too
// often are reported to the engine as a one-hour block. Its failures are
// logged, never returned.
//
// Start, Reload, Stop and RefreshCert come from the daemon's main loop
// (a reload asked from the panel itself runs there too, never on the
// panel's threads) and take the holder's lock; Ask and LoginAbuse come from
// the panel's worker threads and take none. A server replaced by a reload
// stops accepting at once and is kept: its requests under way are answered
// (the one that asked for the reload too) until they end or its 3 s limit
// passes, when it is closed; it is destroyed once no call of it runs
// (checked on every call from the daemon's thread). Stop closes every
// server within that limit; the destructor waits for their calls up to
// kRetiredWait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "control/handler.h"
#include "control/message.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "report/report.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "webui/server.h"

namespace kelbo::panel {

struct Deps {
  logx::Logger* log = nullptr;  // not owned; null: the default logger
  std::shared_ptr<report::Reporter> reporter;  // may be null
  std::string version;
  webui::Tuning tuning;  // the server's; tests shorten it
};

class Panel : public service::Service {
 public:
  // `daemon` is called for every request the panel makes of the daemon,
  // from the panel's own threads.
  explicit Panel(control::Handler daemon, Deps deps = {}) : daemon_(std::move(daemon)), deps_(std::move(deps)) {}
  ~Panel() override;

  // How long the destructor waits for the calls of closed servers; a call
  // still running then is left to the process's end.
  static constexpr std::chrono::seconds kRetiredWait{2};
  // How long a replaced server's requests may run before it is closed (the
  // server's own close limit).
  static constexpr std::chrono::seconds kCloseLimit{3};

  std::string_view Name() const override { return "panel"; }
  Result<void> Start(const config::Config& cfg) override {
    Apply(cfg);
    return Ok();
  }
  void Reload(const config::Config& cfg) override { Apply(cfg); }
  void Stop() override KELBO_EXCLUDES(mu_);

  // From the daemon's tick: loads the certificate again when the last
  // check is 10 minutes old and hands a changed one to the server.
  void RefreshCert(const config::Config& cfg) KELBO_EXCLUDES(mu_);

  // One request of the panel's user `user` to the daemon, whatever origin
  // it claimed: its `by` is the user's name, which the daemon's handler
  // marks as the panel's; the reason of a decision names the user.
  Result<control::Value> Ask(const std::string& user, control::Request req) const;
  // Reports a locked-out address to the engine.
  void LoginAbuse(const ipx::Addr& a) const;

  // What the operator must know of the panel's certificate: a web.key that
  // did not load and was made anew (the fingerprint changed), for the
  // status's warnings until the daemon restarts. Any thread.
  std::vector<std::string> Alerts() const KELBO_EXCLUDES(alert_mu_);

  // The running server's port, 0 when none runs (for tests).
  int port() KELBO_EXCLUDES(mu_);
  // Closed servers whose calls still run (for tests).
  size_t retired() KELBO_EXCLUDES(mu_);

 private:
  void Apply(const config::Config& cfg) KELBO_EXCLUDES(mu_);
  // Stops the running server's listening and keeps it until its requests
  // have ended.
  void RetireLocked() KELBO_REQUIRES(mu_);
  // Closes the kept servers whose requests have ended or whose limit has
  // passed (all of them with `all`) and destroys the closed ones that have
  // no call left.
  void ReapLocked(bool all = false) KELBO_REQUIRES(mu_);
  Result<webui::Options> OptionsFor(const config::Config& cfg) KELBO_REQUIRES(mu_);
  logx::Logger& Log() const { return deps_.log != nullptr ? *deps_.log : logx::Default(); }
  // LoadCertificate for the panel: a replaced key logged as an error and
  // kept for Alerts.
  Result<webui::CertPtr> LoadCert(const config::Config& cfg) KELBO_EXCLUDES(alert_mu_);

  const control::Handler daemon_;
  const Deps deps_;
  sync::Mutex mu_;
  std::unique_ptr<webui::Server> srv_ KELBO_GUARDED_BY(mu_);
  struct Retired {
    std::unique_ptr<webui::Server> srv;
    std::chrono::steady_clock::time_point retired;
    bool closed = false;
  };
  std::vector<Retired> retired_ KELBO_GUARDED_BY(mu_);
  std::string listen_ KELBO_GUARDED_BY(mu_);
  std::shared_ptr<webui::Users> users_ KELBO_GUARDED_BY(mu_);
  // The sessions and the accounts' places, shared by the servers.
  std::shared_ptr<webui::Sessions> sessions_ KELBO_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point cert_check_ KELBO_GUARDED_BY(mu_);
  // Taken alone: the status reads it from any thread.
  mutable sync::Mutex alert_mu_;
  std::vector<std::string> alerts_ KELBO_GUARDED_BY(alert_mu_);
};

// The listen address for display: a port alone (":8540") gets the host
// name in front.
std::string DisplayAddr(std::string_view listen, std::string_view hostname);
// The machine's host name, empty when it cannot be read.
std::string Hostname();
// Whether the first-run setup was finished or skipped: setup.json in the
// state directory.
bool SetupDone(const std::string& state_dir);
// Writes that marker, {"done": now as local RFC 3339 text, "by": by}, with
// mode 0600, creating state_dir (0700) when it is missing. by is the actor:
// "web/" or "whm/" and a user name, "cli", or "nadogradnja".
[[nodiscard]] Result<void> WriteSetupMark(const std::string& state_dir, std::string_view by, timex::Time now);

}  // namespace kelbo::panel
