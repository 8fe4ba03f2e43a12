// WebInputs: everything that brings web traffic into the daemon. It owns
// the shared input counters, the current HTTP rule processor, the HTTP
// socket and the optional nginx socket with their receive threads, the user
// ids allowed on the nginx socket, the per-site access-log follower with its
// automatic pause, and the ticker that cleans the processor's rate tables.
//
// A service of the daemon: Start once, then Reload any number of times,
// then Stop once, never at the same time. Status, the getters and FilesActive may be called from
// any thread at any time: the receive threads and the follower read the
// processor and the allowed users through atomic loads on every datagram
// or line, and Reload publishes new ones without waiting for them.
//
// Lock order: mu_ (the follower) before the follower's own lock before the
// processor's lock, and the follower's lock before the engine's; the
// processor releases its lock before the engine decides. FilesActive, called by the follower
// on its thread, never takes mu_, so an old follower can be waited for
// under mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "errs/error.h"
#include "filein/follower.h"
#include "httpin/processor.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "report/report.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "sys/ticker.h"
#include "msg/msg.h"

namespace kelbo::webin {

// One input in the status reply.
struct SourceStatus {
  std::string name;
  std::string state;
  std::string note;  // a copy of state unless state begins with "socket "
  uint64_t lines = 0;
  uint64_t bad_lines = 0;
  uint64_t dropped = 0;
  uint64_t rejected = 0;
  timex::Time last_seen;  // zero when nothing was seen
};
BOOST_DESCRIBE_STRUCT(SourceStatus, (), (name, state, note, lines, bad_lines, dropped, rejected, last_seen))
KELBO_JSON_OMIT_EMPTY(SourceStatus, note)

// The "web" part of the status reply.
struct WebStatus {
  std::vector<SourceStatus> sources;  // apache, nginx, fajlovi
  uint64_t proxy_without_real_ip = 0;
  uint64_t loopback_peer = 0;
  uint64_t unlisted_proxy = 0;
  std::optional<filein::Info> files;  // while a follower runs
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(WebStatus, (),
                      (sources, proxy_without_real_ip, loopback_peer, unlisted_proxy, files, warnings))
KELBO_JSON_OMIT_EMPTY(WebStatus, unlisted_proxy, warnings)

// Status texts of the follower's pause.
inline constexpr std::string_view kPauseLiteSpeed = msg::kLiteSpeedNeRadiRezim;
inline constexpr std::string_view kPauseApache = msg::kApacheGlobalLogVecSalje;
inline constexpr std::string_view kPauseNginx = msg::kNginxVecSaljeZahteve;

// The processor's rate tables are cleaned this often, on a thread of the
// manager's own, so that a stalled receive loop cannot let them fill up.
inline constexpr std::chrono::seconds kGCInterval{10};

class WebInputs : public service::Service {
 public:
  struct Options {
    // Firing rules go here (the engine in the daemon).
    std::shared_ptr<report::Reporter> reporter;
    // The current configuration; read whenever a decision needs it.
    std::function<std::shared_ptr<const config::Config>()> config;
    logx::Logger* log = nullptr;
    // Where LiteSpeed is looked for (the process table, and a layout in
    // front of its program's path); tests point them elsewhere.
    std::string proc_dir = "/proc";
    std::string root;
    // How often the rate tables are cleaned; tests shorten it.
    std::chrono::milliseconds gc_interval = kGCInterval;
  };

  explicit WebInputs(Options options);
  // Stops what still runs.
  ~WebInputs() override;

  WebInputs(const WebInputs&) = delete;
  WebInputs& operator=(const WebInputs&) = delete;

  // Builds the processor, opens (or takes over from systemd) the HTTP
  // socket and, when configured, the nginx socket, starts their receive
  // threads, the cleaning ticker and the follower. An error ("http socket:
  // ...", "nginx socket: ...") leaves whatever already started running
  // until Stop.
  std::string_view Name() const override { return "web"; }

  Result<void> Start(const config::Config& cfg) override;

  // Ends the follower, the receive threads and the ticker and waits for
  // them; the sockets are closed. Safe to repeat.
  void Stop() override;

  // A new processor over cfg with fresh rate tables (the input counters
  // and the rule hit totals stay), the nginx users read again, LiteSpeed looked for again, and the
  // follower restarted only when its settings changed. Sockets are never
  // reopened.
  void Reload(const config::Config& cfg) override;

  WebStatus Status() const;
  // `web` (Status) and `http_rules`: the hit totals, which run from start in
  // the input counters, with tracked and refused of the current processor.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

  // The current processor; null before Start.
  std::shared_ptr<httpin::Processor> Processor() const { return proc_.load(); }
  // User ids allowed to send to the nginx socket; root is always in it.
  std::shared_ptr<const std::set<uint32_t>> AllowedUIDs() const { return nginx_uids_.load(); }
  // Whether the follower may count lines now; logs each change of reason.
  bool FilesActive();

  const std::shared_ptr<httpin::Stats>& stats() const { return stats_; }

 private:
  void SetNginxUsers(const config::Config& cfg);
  // Restarts the follower from cfg (none with mode "off").
  void StartFollower(const config::Config& cfg) KELBO_EXCLUDES(mu_);
  void StopFollowerLocked() KELBO_REQUIRES(mu_);
  static std::string Fingerprint(const config::AccessLogs& a);

  const Options opts_;
  logx::Logger& log_;
  const std::shared_ptr<httpin::Stats> stats_;
  std::atomic<std::shared_ptr<httpin::Processor>> proc_;
  std::atomic<std::shared_ptr<const std::set<uint32_t>>> nginx_uids_;
  std::atomic<bool> http_on_{false};
  std::atomic<bool> nginx_on_{false};

  mutable sync::Mutex mu_;
  std::unique_ptr<filein::Follower> follower_ KELBO_GUARDED_BY(mu_);
  std::string follower_cfg_ KELBO_GUARDED_BY(mu_);

  std::atomic<int64_t> ls_checked_at_{0};  // Unix seconds; 0 forces a check
  std::atomic<bool> ls_running_{false};
  // The current pause reason, "" when counting; null before the first check.
  std::atomic<std::shared_ptr<const std::string>> pause_;

  // Receive threads and the cleaning ticker; stopped by Stop.
  std::vector<std::jthread> tasks_;
  std::unique_ptr<sys::Ticker> gc_;
};

}  // namespace kelbo::webin
