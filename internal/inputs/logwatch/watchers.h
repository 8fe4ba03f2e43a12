// Watchers: the daemon's service of system-log watchers. Start builds the
// rules of the configuration, groups them into one watcher per file and
// runs each on a thread of its own; Reload ends those threads and starts
// new watchers with fresh rate tables, each going on in its file where the
// old one stopped; Stop ends them.
//
// The rule totals live in Counters owned by the service for the daemon's
// whole run, keyed "log/" and "logm/" by rule name, so a reload carries
// them over without a carry step, and a rule keeps its totals only under
// its name (a renamed rule starts again from zero).
//
// Start, Reload and Stop come from the daemon's one thread; Status may be
// called from any thread at any time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "logwatch/logwatch.h"
#include "logx/log.h"
#include "report/report.h"
#include "service/service.h"
#include "sync/mutex.h"

namespace kelbo::logwatch {

// One log rule's counters in the status reply.
struct RuleStat {
  std::string name;
  std::string file;
  uint64_t matches = 0;
  uint64_t hits = 0;
  // Of the running rule's table: its keys, and those evicted when it was
  // full to make room for new ones (left out of the JSON when 0), as for
  // the HTTP rules.
  int64_t tracked = 0;
  uint64_t evicted_keys = 0;
  // "journal" when the rule reads the journal in place of file, else "file".
  std::string source;
  // Watcher::Warning of the rule's file: its lines can be forged, or why
  // it is not read; left out when empty.
  std::string warning;

  friend bool operator==(const RuleStat&, const RuleStat&) = default;
};
BOOST_DESCRIBE_STRUCT(RuleStat, (), (name, file, matches, hits, tracked, evicted_keys, source, warning))
KELBO_JSON_OMIT_EMPTY(RuleStat, evicted_keys, source, warning)

class Watchers : public service::Service {
 public:
  struct Options {
    // Firing rules go here (the engine in the daemon); it outlives the
    // service's threads.
    std::shared_ptr<report::Reporter> reporter;
    logx::Logger* log = nullptr;
    // Polling interval of every watcher; zero means one second.
    std::chrono::milliseconds poll{0};
  };

  explicit Watchers(Options options);
  ~Watchers() override;
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  std::string_view Name() const override { return "log"; }
  // Never fails: a missing log file is waited for by its watcher.
  Result<void> Start(const config::Config& cfg) override;
  void Reload(const config::Config& cfg) override;
  void Stop() override;

  // One entry per rule of each running watcher, in order, with totals since
  // the service was made; nullopt while no watcher runs.
  std::optional<std::vector<RuleStat>> Status() const;
  // `log_rules`: Status, null while no watcher runs.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

 private:
  // Watchers of files in `positions` (keyed by PositionKey) go on from there.
  void StartLocked(const config::Config& cfg, std::map<std::string, Watcher::Position> positions = {})
      KELBO_REQUIRES(mu_);
  void StopLocked() KELBO_REQUIRES(mu_);

  const Options opts_;
  Counters totals_;
  // Held while watchers are replaced (their threads are joined under it;
  // they never take it), so Status sees the old set or the new one.
  mutable sync::Mutex mu_;
  std::vector<std::unique_ptr<Watcher>> watchers_ KELBO_GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::logwatch
