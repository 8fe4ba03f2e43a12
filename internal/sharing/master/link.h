// The node's link to a master: it shares this server's decisions with the
// master and applies what the other servers decided.
//
// The engine hands the link every decision it enforces and every unblock
// through its two hooks; the link queues them in memory (at most 20,000
// items, decisions dropped before unblocks), posts them in reports of at
// most 5,000 decisions and 10,000 items, then pulls the master's changes
// and gives them to the engine as shared entries (ApplyShared,
// RemoveShared). It acts only while master.url is set; every hook call,
// round and status call reads the configuration afresh, so a reload takes
// effect at once. A change of url, node, key or fingerprint makes a new
// client that asks for the whole table again. The queue, the counters and
// the cursor live in memory only.
//
// Rounds: 2 s after Start; 1 s after the first of a burst of hook calls;
// at the end of every master.interval; after a failure after twice the
// interval, at most 60 s. Without master.url the loop looks again every
// 60 s.
//
// Threads: Start, Reload and Stop come from the daemon's one thread. The
// hooks run on the engine's callers with the engine lock held: they take
// only the link's own lock (the engine's lock comes first), append and
// signal the loop, never wait and never call the engine. Status may be
// called from any thread. Round and Sync belong to the loop (tests call
// them with the loop not started).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "master/client.h"
#include "master/status.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::master {

class Link : public service::Service {
 public:
  static constexpr size_t kMaxQueue = 20000;
  static constexpr size_t kMaxReportDecisions = 5000;
  static constexpr size_t kMaxReportItems = 10000;
  static constexpr int kMaxReports = 100;  // per round
  static constexpr int kMaxPages = 1000;   // changes pages per round
  static constexpr std::chrono::seconds kIdleWait{60};

  struct Options {
    std::function<std::shared_ptr<const config::Config>()> config;
    engine::Engine* eng = nullptr;
    logx::Logger* log = nullptr;
    // Tests only: the first round's delay, the wait after a hook's signal
    // and the client's time-out per request.
    std::chrono::milliseconds first_wait{2000};
    std::chrono::milliseconds burst_wait{1000};
    std::chrono::milliseconds request_timeout{Client::kTimeout};
  };

  // Without options the link only reports its status (tools, tests).
  Link() = default;
  explicit Link(Options options) : opt_(std::move(options)) {}
  ~Link() override;

  std::string_view Name() const override { return "master"; }

  // Installs the engine's hooks and starts the loop.
  Result<void> Start(const config::Config& cfg) override;
  // Removes the hooks, ends the loop and waits for it (a request under way
  // ends within about a second).
  void Stop() override;
  // `master` while master.url is set.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

  // The status record, or none while master.url is empty.
  std::optional<master::Status> StatusOf(const config::Config& cfg) const KELBO_EXCLUDES(mu_);

  // The engine's hooks. An unblock goes as the fewest prefixes the master
  // takes (FewestUnblocks): it removes every entry under each.
  void OnDecision(const engine::Entry& e) KELBO_EXCLUDES(mu_);
  void OnUnblock(const std::vector<ipx::Prefix>& prefixes) KELBO_EXCLUDES(mu_);

  // The unblocked prefixes (the engine's entries and the prefix the
  // command named) as the fewest prefixes of /16 (IPv4) or /32 (IPv6) or
  // longer that the master removes the same entries under: a prefix
  // inside another goes with it, an entry inside a prefix wider than the
  // master takes goes as its /16 or /32, that wider prefix itself not at
  // all. Masked, by family and address.
  static std::vector<ipx::Prefix> FewestUnblocks(const std::vector<ipx::Prefix>& prefixes);

  // One timed round as the loop runs it: Sync when master.url is set, the
  // status's error and the one warning while failing; returns the wait
  // until the next timed round.
  std::chrono::nanoseconds Round(std::stop_token stop) KELBO_EXCLUDES(mu_);
  // One round of posting and pulling against the master of m.
  Result<void> Sync(std::stop_token stop, const config::Master& m) KELBO_EXCLUDES(mu_);

 private:
  struct Item {
    bool decision = false;
    api::Decision dec;    // when decision
    std::string unblock;  // otherwise
  };

  void EnqueueLocked(Item item) KELBO_REQUIRES(mu_);
  void PokeLocked() KELBO_REQUIRES(mu_);
  void Loop(std::stop_token stop) KELBO_EXCLUDES(mu_);
  std::shared_ptr<const config::Config> Config() const;

  const Options opt_{};
  mutable sync::Mutex mu_;
  sync::CondVar wake_;
  bool kicked_ KELBO_GUARDED_BY(mu_) = false;  // one pending signal at most
  bool stop_ KELBO_GUARDED_BY(mu_) = false;
  // Items waiting, in arrival order; those of the report being posted are
  // out of it (inflight_ of them) and go back to its head if the post
  // fails. The cap counts both.
  std::deque<Item> queue_ KELBO_GUARDED_BY(mu_);
  size_t inflight_ KELBO_GUARDED_BY(mu_) = 0;
  size_t queued_decisions_ KELBO_GUARDED_BY(mu_) = 0;  // in queue_
  uint64_t since_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t dropped_logged_ KELBO_GUARDED_BY(mu_) = 0;  // st_.dropped at the last log line
  std::string identity_ KELBO_GUARDED_BY(mu_);  // url|node|key|fingerprint of client_
  master::Status st_ KELBO_GUARDED_BY(mu_);
  // The loop's alone (Sync), made and replaced under mu_.
  std::unique_ptr<Client> client_;
  std::jthread loop_;
};

}  // namespace kelbo::master
