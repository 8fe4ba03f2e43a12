// Guard: the daemon's firewall-side housekeeping. It owns the challenge
// server's life (start, update in place, restart on new ports, stop), turns
// the kernel's offender meters into engine events, keeps the engine's list
// of open TCP ports (where probes are not scans) and the server's own
// addresses current, and has the engine heal its table.
//
// One Guard per daemon, owned by the daemon and started as its last
// service. Its loop is one thread: offenders every 3 s, open ports and own
// addresses every 20 s, a heal every firewall.check_interval (re-armed after
// each heal with the interval current then); nothing at the loop's start.
//
// Thread safety: Start, Reload and Stop come from the daemon's one thread
// (service::Service). ChallengeStats and OpenPorts may be called from any
// thread. mu_ serialises the challenge server's Start/Update/Close, the
// status read and the port memory; the loop's offender, port and heal work
// runs without it. Tick, ReadOffenders, RefreshPorts and ListeningPorts are
// public for tests and run on the loop's thread in the daemon.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "challenge/server.h"
#include "config/config.h"
#include "engine/engine.h"
#include "errs/error.h"
#include "fw/backend.h"
#include "logx/log.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::guard {

// The challenge server's counters in the status reply.
struct ChallengeStatus {
  uint64_t served = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t flooded = 0;
  int64_t cert_files = 0;
};
BOOST_DESCRIBE_STRUCT(ChallengeStatus, (), (served, passed, failed, flooded, cert_files))

// Service ports that are always open for the scan rules, in this order.
inline constexpr int kServicePorts[] = {21,   22,   25,   26,   53,   110,  143,  465,  587,  993,  995,  2077,
                                        2078, 2079, 2080, 2082, 2083, 2086, 2087, 2091, 2095, 2096, 1500, 8443};

// A listing line longer than this ends the reading of its file.
inline constexpr size_t kMaxLine = 64 * 1024;

// Ports of the TCP sockets in the listening state in the given /proc
// listings (a missing file is skipped), in no order.
std::vector<int> ListeningPorts(const std::vector<std::string>& paths);

// When the loop's three kinds of work are due. Times are the loop clock's.
class Schedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kOffenders{3};
  static constexpr std::chrono::seconds kPorts{20};

  struct Due {
    bool ports = false;
    bool offenders = false;
    bool heal = false;
  };

  Schedule() = default;
  // Arms both tickers and the heal timer from start.
  Schedule(TimePoint start, std::chrono::nanoseconds heal_every);

  // The earliest time something is due.
  TimePoint Next() const;
  // What is due at now. Each due ticker moves to its next tick after now
  // (missed ticks are dropped, as a ticker does); the heal timer is off
  // until Healed re-arms it.
  Due Take(TimePoint now);
  // Re-arms the heal timer: the next heal is heal_every after done.
  void Healed(TimePoint done, std::chrono::nanoseconds heal_every);

 private:
  TimePoint offenders_{};
  TimePoint ports_{};
  std::optional<TimePoint> heal_;
};

class Guard : public service::Service {
 public:
  using ServerFactory = std::function<Result<std::unique_ptr<challenge::Server>>(challenge::Options)>;

  struct Deps {
    // The current configuration (the daemon's atomically swapped pointer).
    std::function<std::shared_ptr<const config::Config>()> config;
    logx::Logger* log = nullptr;
    // The daemon's firewall backend (the Switch): offender lists.
    fw::Backend* backend = nullptr;
    engine::Engine* eng = nullptr;
    // challenge::Server::Start unless set.
    ServerFactory start_server;
    // The loop's clock (steady) and the wall clock of the port memory;
    // the system's unless set. A test that drives Tick may set its own
    // steady clock; the loop that Start runs waits on the real one.
    std::function<Schedule::TimePoint()> steady_now;
    std::function<timex::Time()> wall_now;
    // The listings of TCP sockets.
    std::vector<std::string> tcp_listings = {"/proc/net/tcp", "/proc/net/tcp6"};
  };

  // config, log, backend and eng must be set and outlive the guard.
  explicit Guard(Deps deps);
  ~Guard() override;

  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  std::string_view Name() const override { return "guard"; }
  // ApplyChallenge, then the loop. Never fails: a challenge server that
  // cannot start is logged and the daemon runs without the page.
  Result<void> Start(const config::Config& cfg) override;
  // ApplyChallenge with the new configuration.
  void Reload(const config::Config& cfg) override;
  // Ends the loop (waits for it) and closes the challenge server.
  void Stop() override;

  // Brings the challenge server in line with cfg: Update in place on the
  // same ports, Close and Start on other ports, Close when disabled.
  void ApplyChallenge(const config::Config& cfg) KELBO_EXCLUDES(mu_);
  challenge::Options ChallengeOptions(const config::Config& cfg) const;
  // The running server's counters; none when no server runs.
  std::optional<challenge::Stats> ChallengeStats() const KELBO_EXCLUDES(mu_);
  // `challenge` (ChallengeStatus) while the challenge server runs.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override KELBO_EXCLUDES(mu_);
  // Closes the running server, if any.
  void Close() KELBO_EXCLUDES(mu_);

  // One pass over the kernel's offender lists into engine events.
  void ReadOffenders();
  // OpenPortsAt(now, the listening ports).
  std::vector<int> OpenPorts() KELBO_EXCLUDES(mu_);
  // 80, 443, the service ports, firewall.grey_ports and every port seen
  // listening within 24 hours of now (nothing is forgotten when listening
  // is empty), sorted and distinct. Remembers listening as seen at now.
  std::vector<int> OpenPortsAt(timex::Time now, const std::vector<int>& listening) KELBO_EXCLUDES(mu_);
  // OpenPorts into the engine.
  void RefreshPorts();
  std::vector<int> ListeningPorts() const { return guard::ListeningPorts(deps_.tcp_listings); }

  // One turn of the loop at now: what is due runs and is re-armed. The
  // loop's own; tests drive it after ResetSchedule.
  void Tick(Schedule::TimePoint now);
  void ResetSchedule(Schedule::TimePoint start);
  Schedule::TimePoint NextDue() const { return schedule_.Next(); }

 private:
  std::chrono::nanoseconds HealEvery() const;
  void Loop(std::stop_token stop);

  Deps deps_;

  mutable sync::Mutex mu_;
  std::unique_ptr<challenge::Server> ch_ KELBO_GUARDED_BY(mu_);
  std::map<int, timex::Time> ports_ KELBO_GUARDED_BY(mu_);

  // The loop's thread only (or a test driving Tick without the loop).
  Schedule schedule_;
  bool net_missing_warned_ = false;

  sync::Mutex wake_mu_;
  sync::CondVar wake_;  // the loop's wait; signalled on stop
  std::jthread loop_;
};

}  // namespace kelbo::guard
