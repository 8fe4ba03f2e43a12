// Manager: the daemon's feed scheduler. It keeps every enabled block-list
// feed of the configuration current and enforced: at start it loads each
// feed's cache so the lists hold at once, even without a network; it checks
// 20 s after start and every 60 s which feeds are due, downloads them,
// refuses a suspiciously smaller version twice (the third is accepted),
// backs off after errors, and after every pass hands the filtered block and
// grey lists with per-feed records to the engine.
//
// A service of the daemon: Start, Reload and Stop come from the daemon's one
// thread, never at the same time. All work runs on the manager's own thread;
// Reload only leaves a signal for it and never waits. Passes may be read
// from any thread.
//
// Lock order: mu_ is never held while the engine is called or a download
// runs; it is held while a commit writes the cache files.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "feeds/feeds.h"
#include "feedsched/clock.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "msg/msg.h"

namespace kelbo::feedsched {

// The first check after start, the interval of the later ones, and the
// limit of one feed's download.
inline constexpr std::chrono::seconds kFirstCheck{20};
inline constexpr std::chrono::seconds kInterval{60};
inline constexpr std::chrono::seconds kFetchLimit{120};
// A failed feed is tried again after this at the latest.
inline constexpr std::chrono::hours kRetry{1};

// The status text of a refused list.
inline constexpr std::string_view kShrunkText = msg::kNovaVerzijaImaSumnjivo;

// The cache file of a feed under state_dir: "feeds/<name>.txt", every byte
// of the name outside A-Z a-z 0-9 . _ - replaced by "_".
std::string CacheFile(const std::string& state_dir, const std::string& name);

class Manager : public service::Service {
 public:
  struct Options {
    engine::Engine* eng = nullptr;
    // The current configuration; read afresh at each step.
    std::function<std::shared_ptr<const config::Config>()> config;
    logx::Logger* log = nullptr;
    // "kelbo/" and the version.
    std::string user_agent;
    feeds::Client client = feeds::NewClient();
    // Null: the wall clock.
    Clock* clock = nullptr;
  };

  explicit Manager(Options options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string_view Name() const override { return "feeds"; }
  // Starts the thread, which loads the caches and pushes them first.
  Result<void> Start(const config::Config& cfg) override;
  // Feeds never loaded or whose URL changed become due at once; a check
  // follows right away.
  void Reload(const config::Config& cfg) override;
  void Stop() override;

  // Pushes to the engine so far (the start-up one included).
  int64_t Passes() const { return passes_.load(); }

 private:
  struct State {
    std::vector<ipx::Prefix> prefixes;  // as parsed, unfiltered
    // Set from next_gen_ whenever prefixes changes (0: empty from the
    // start), so no two lists ever share one; the filtered list and its set
    // are those of built_gen (none built yet while it differs from gen).
    uint64_t gen = 0;
    uint64_t built_gen = UINT64_MAX;
    std::vector<ipx::Prefix> kept;
    ipx::SetPtr set;
    timex::Time updated;
    timex::Time next;  // zero: due at once
    std::string err;
    bool loaded = false;
    int shrunk = 0;
    std::string url;
  };

  void Run(std::stop_token stop);
  void LoadCaches(const config::Config& cfg) KELBO_EXCLUDES(mu_);
  void ResetChanged(const config::Config& cfg) KELBO_EXCLUDES(mu_);
  void FetchDue(const config::Config& cfg, std::stop_token stop) KELBO_EXCLUDES(mu_);
  void Push(const config::Config& cfg) KELBO_EXCLUDES(mu_);

  Options opt_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  sync::Mutex mu_;
  std::map<std::string, State> state_ KELBO_GUARDED_BY(mu_);
  // What the filtered lists were built against: the protected prefixes, and
  // per action the feeds (name and gen) joined into the last compacted list
  // handed to the engine, with that list. A pass in which none of them
  // changed sorts and builds nothing.
  std::vector<ipx::Prefix> built_protect_ KELBO_GUARDED_BY(mu_);
  uint64_t next_gen_ KELBO_GUARDED_BY(mu_) = 0;
  struct Joined {
    std::vector<std::pair<std::string, uint64_t>> from;
    std::vector<ipx::Prefix> list;
  };
  Joined joined_block_ KELBO_GUARDED_BY(mu_);
  Joined joined_grey_ KELBO_GUARDED_BY(mu_);
  bool trigger_ KELBO_GUARDED_BY(mu_) = false;
  std::atomic<int64_t> passes_{0};
  std::jthread thread_;
};

}  // namespace kelbo::feedsched
