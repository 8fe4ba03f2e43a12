// The WAF manager: the daemon's one owner of the web application firewall.
// It turns the configuration's `waf` section and the runtime exclusions
// into the ModSecurity configuration (generator and staged Applier),
// follows the web servers' error logs while waf.enabled holds, counts the
// finished ModSecurity transactions, turns repeated blocked requests of one
// subject into "waf" events for the engine, and serves the "waf_" control
// words and the `waf` member of the status.
//
// Tasks: one watcher thread per error log and one ticker thread while
// running (joined by Stop); one short apply thread per Start, which the
// manager joins before it is destroyed (its commands are killed then).
// Start, Reload and Stop come from the daemon's one thread; Apply, Locked,
// the word handlers and the status from any thread.
//
// Lock order: apply_mu_ before mu_; start_mu_ before mu_; the two are never
// held together. The collector's lock comes before mu_ (the collector calls
// Emit under it) and before the engine's lock (Emit reports under it, after
// releasing mu_). mu_ is never held while generating, testing, reloading,
// probing or waiting for the tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
#include "daystats/store.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "report/report.h"
#include "service/service.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "waf/apply.h"
#include "waf/collector.h"
#include "waf/exclusion.h"
#include "waf/waf.h"
#include "window/table.h"

namespace kelbo::logwatch {
class Watcher;
}

namespace kelbo::wafmanager {

inline constexpr size_t kRingSize = 1000;
inline constexpr size_t kMaxRules = 5000;
inline constexpr size_t kMaxRuleHosts = 50;
inline constexpr std::chrono::seconds kCollectorWait{3};
inline constexpr std::chrono::seconds kProbeEvery{300};
// How long a denial waits for the request stream's record of it (a piped
// access log may trail the error log), and how far before the denial's
// line that record may be.
inline constexpr std::chrono::seconds kEvidenceWait{10};
inline constexpr std::chrono::seconds kEvidenceBefore{60};
// The denials waiting for their record, kept per client: at most this many
// in all and per client. A full table takes no new client, so a flood of
// forged lines naming many clients cannot push out another client's
// waiting denial; a client's own excess pushes out its own oldest.
inline constexpr size_t kMaxPendingBans = 10000;
inline constexpr size_t kMaxPendingPerClient = 32;
// A subject whose ban fired is reported again by a later denial, at most
// this often, until the ban table may fire for it again: the engine's
// safety limit may have held the first report. At most kMaxBanned such
// subjects are remembered.
inline constexpr int64_t kAskAgainMS = 10'000;
inline constexpr size_t kMaxBanned = 100000;

// Per-rule statistics.
struct RuleStat {
  int64_t id = 0;
  std::string msg;  // of the most recent hit
  uint64_t blocked = 0;
  uint64_t detected = 0;
  uint64_t warning = 0;  // hits in transactions of any other outcome
  std::map<std::string, int64_t> hosts;  // at most kMaxRuleHosts
  timex::Time last;
};

struct HostCount {
  std::string host;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(HostCount, (), (host, count))

// One row of the "waf_rules" reply; `hosts` is always null there.
struct RuleOut {
  int64_t id = 0;
  std::string msg;
  uint64_t blocked = 0;
  uint64_t detected = 0;
  uint64_t warning = 0;
  std::optional<std::map<std::string, int64_t>> hosts;
  timex::Time last;
  uint64_t total = 0;
  std::vector<HostCount> top_hosts;  // at most 5, largest first
};
BOOST_DESCRIBE_STRUCT(RuleOut, (), (id, msg, blocked, detected, warning, hosts, last, total, top_hosts))
KELBO_JSON_NULL_WHEN_ABSENT(RuleOut, hosts)

// An exclusion as the status shows it (the same keys as waf::Exclusion's
// JSON), readable back by the command line.
struct ExclusionRow {
  std::string id;
  std::string host;
  std::string path;
  std::vector<int64_t> rules;
  std::string target;
  bool off = false;
  bool detect = false;
  std::string comment;
  std::string by;
  timex::Time created;
};
BOOST_DESCRIBE_STRUCT(ExclusionRow, (), (id, host, path, rules, target, off, detect, comment, by, created))
KELBO_JSON_OMIT_EMPTY(ExclusionRow, id, path, rules, target, off, detect, comment, by)

// The reply of "waf_status" and the `waf` member of the daemon's status.
struct WafStatus {
  bool enabled = false;
  std::string engine;
  std::string crs;  // of the last generation; empty after a failed one
  int64_t paranoia = 0;
  waf::Server server;  // as last detected
  std::string module;  // "da", "ne", or empty when the probe cannot tell
  std::string server_rule_engine;
  std::string server_rule_file;
  std::vector<std::string> conflicts;
  timex::Time applied;  // the last apply that changed the file; zero before one
  std::string apply_error;
  std::string note;
  std::map<std::string, uint64_t> counts;  // by outcome
  uint64_t lines = 0;
  // kelbo.conf's, then the runtime ones; null when none.
  std::optional<std::vector<ExclusionRow>> exclusions;
  std::vector<std::string> plugins;
  config::WAFBan ban;
  std::string blocked;  // why the WAF cannot run; only while it is off
  uint64_t unparsed = 0;
  // Denials that the request stream did not confirm in time: counted, never
  // banned.
  uint64_t unverified = 0;
};
BOOST_DESCRIBE_STRUCT(WafStatus, (),
                      (enabled, engine, crs, paranoia, server, module, server_rule_engine, server_rule_file,
                       conflicts, applied, apply_error, note, counts, lines, exclusions, plugins, ban, blocked,
                       unparsed, unverified))
KELBO_JSON_OMIT_EMPTY(WafStatus, module, server_rule_engine, server_rule_file, conflicts, apply_error, note, blocked,
                      unparsed, unverified)
KELBO_JSON_NULL_WHEN_ABSENT(WafStatus, exclusions)

// Finished transactions shared with the readers, newest first; written as
// a JSON array of waf::Tx.
struct TxList {
  std::vector<std::shared_ptr<const waf::Tx>> txs;
};
void ToJson(jsonw::Writer& w, const TxList& l);

// Whether tx matches a filter text: its address, host or URI contains the
// lower-cased text, or one of its hit ids equals it.
bool TxMatches(const waf::Tx& tx, std::string_view text);

// Four random bytes as eight lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> NewID();

// The runtime exclusions as waf-exclusions.json holds them: a two-space
// indented array, "[]" when empty, no final line feed.
std::string EncodeExclusions(const std::vector<waf::Exclusion>& list);

class Manager : public service::Service {
 public:
  struct Options {
    std::function<std::shared_ptr<const config::Config>()> config;  // never null
    logx::Logger* log = nullptr;                                     // never null
    report::Reporter* rep = nullptr;  // the engine; null reports nothing
    daystats::Store* sts = nullptr;   // may be null
    // Whether the web inputs saw the address behind a listed proxy lately;
    // empty: never.
    std::function<bool(const ipx::Addr&, int64_t now_ms)> seen_via_proxy;
    // Spends one refused response that the web inputs of the denial's
    // server reported at or after since_ms for the denial's client, site
    // and path with the denial's status, true when there was one: the
    // evidence a ban needs, one response for each denial, since a site's
    // scripts can write whole lines into the error log. It puts that
    // response's request method in *method. Empty: every denial counts.
    std::function<bool(const waf::Tx& denial, int64_t since_ms, std::string* method)> seen_denied;
    // The environment's reasons why the WAF cannot run; empty: none.
    std::function<std::vector<std::string>()> blockers;
    // The server the environment says the WAF goes into ("" when none
    // runs), named by the status while the WAF is off and waf.server is
    // "auto"; empty: detection's.
    std::function<std::string()> server_kind;
    // The web servers' commands; empty: run with a 300 s limit, killed
    // when the manager is destroyed.
    waf::Runner run;
    waf::Host host;  // where detection and probes look
    // The time a finished transaction is counted and banned at; empty:
    // timex::Time::Now.
    std::function<timex::Time()> now;
  };

  // Loads the runtime exclusions; starts nothing.
  explicit Manager(Options opts);
  // Stops the runtime and ends the apply tasks (killing their commands).
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::string_view Name() const override { return "waf"; }
  // Both (re)start the runtime for the current configuration snapshot.
  Result<void> Start(const config::Config&) override KELBO_EXCLUDES(start_mu_, mu_);
  void Reload(const config::Config&) override KELBO_EXCLUDES(start_mu_, mu_);
  // Stops the watchers and the ticker, flushing every open transaction.
  void Stop() override KELBO_EXCLUDES(start_mu_, mu_);

  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;
  // `waf` while waf.enabled holds.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override KELBO_EXCLUDES(mu_);

  // Generates and applies the configuration under the apply lock; force
  // applies an unchanged text again.
  waf::Applied Apply(bool force) KELBO_EXCLUDES(apply_mu_, mu_);
  // Runs fn under the apply lock, so that no apply overlaps it.
  Result<void> Locked(const std::function<Result<void>()>& fn) KELBO_EXCLUDES(apply_mu_);
  // Apply from inside the function that Locked runs, on its thread, with
  // the lock that Locked took.
  waf::Applied ApplyHeld(bool force) KELBO_EXCLUDES(mu_);

  // The watchers' line callback.
  void Line(std::string_view line, int64_t read_ms) KELBO_EXCLUDES(mu_);
  // The collector's callback: counts, keeps and bans. Called under the
  // collector's lock.
  void Emit(const waf::Tx& tx) KELBO_EXCLUDES(mu_);
  // Finishes transactions idle for the collector's wait before now; with
  // prune, also forgets idle subjects of the ban table. The ticker's work.
  void Tick(timex::Time now, bool prune) KELBO_EXCLUDES(mu_);

  // Newest first; limit outside 1..1000 means 200. A blocked transaction
  // that the request stream has not confirmed (yet) comes as a copy marked
  // Unconfirmed.
  TxList Events(std::string_view filter, std::string_view outcome, int64_t limit) const KELBO_EXCLUDES(mu_);
  // Rows by blocked + detected, then total; limit above 0 cuts.
  std::vector<RuleOut> RuleStats(int64_t limit) const KELBO_EXCLUDES(mu_);

  Result<waf::Exclusion> Exclude(const std::string& by, const control::Request& req) KELBO_EXCLUDES(apply_mu_, mu_);
  Result<void> Unexclude(const std::string& id) KELBO_EXCLUDES(apply_mu_, mu_);
  // The status record now; probes the server at most every 300 s while on,
  // and every apply shows the server's rule engine setting it read. Off,
  // the server as the host has it now.
  WafStatus StatusNow() const KELBO_EXCLUDES(mu_);

  // The one entry point of the "waf_" words.
  Result<control::Value> Handle(const control::Request& req) KELBO_EXCLUDES(apply_mu_, start_mu_, mu_);

  // The runtime exclusions in order (for tests and the status).
  std::vector<waf::Exclusion> RuntimeExclusions() const KELBO_EXCLUDES(mu_);

 private:
  // A finished transaction as the ring and the pending denials share it:
  // whether the request stream has not confirmed it (yet) changes after.
  struct Kept {
    explicit Kept(std::shared_ptr<const waf::Tx> t, bool waits) : tx(std::move(t)), unconfirmed(waits) {}
    const std::shared_ptr<const waf::Tx> tx;
    std::atomic<bool> unconfirmed;
  };

  void start() KELBO_EXCLUDES(start_mu_, mu_);
  // The server detected afresh while the WAF is off.
  waf::Server offServer(const config::Config& cfg) const KELBO_EXCLUDES(mu_);
  void stopLocked() KELBO_REQUIRES(start_mu_) KELBO_EXCLUDES(mu_);
  waf::Applied applyLocked(bool force) KELBO_REQUIRES(apply_mu_) KELBO_EXCLUDES(mu_);
  void ticker(std::stop_token stop) KELBO_EXCLUDES(mu_, tick_mu_);
  void loadExclusions() KELBO_EXCLUDES(mu_);
  Result<void> saveExclusionsLocked() KELBO_REQUIRES(mu_);
  waf::Ran run(const std::vector<std::string>& argv) const;
  void reapTasks(bool all) KELBO_EXCLUDES(tasks_mu_);
  // Whether the request stream confirms tx's denial; the confirming
  // request's method in *method.
  bool confirmed(const waf::Tx& tx, std::string* method) const;
  // Counts a confirmed inbound denial in the ban table and reports the ban
  // when it fires; method: the confirming request's, for a line without.
  void ban(const std::shared_ptr<const waf::Tx>& tx, const config::Config& cfg, int64_t now_ms,
           const std::string& method) KELBO_EXCLUDES(mu_);
  // Keeps an unconfirmed denial to wait for its record, within the bounds.
  void waitLocked(std::shared_ptr<Kept> kept) KELBO_REQUIRES(mu_);
  // Bans the pending denials confirmed meanwhile; counts those past
  // kEvidenceWait as unverified.
  void settlePending(int64_t now_ms) KELBO_EXCLUDES(mu_);

  const Options opts_;
  sync::Mutex apply_mu_ KELBO_ACQUIRED_BEFORE(mu_);
  sync::Mutex start_mu_ KELBO_ACQUIRED_BEFORE(mu_);
  mutable sync::Mutex mu_;

  // Before the fields Emit touches, after them in destruction.
  waf::Collector coll_;

  std::optional<std::stop_source> cancel_ KELBO_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ KELBO_GUARDED_BY(start_mu_);  // the watchers and the ticker
  // The watchers of the last start, kept after they end for where each
  // stopped: the next start of a reload goes on from there.
  std::vector<std::shared_ptr<logwatch::Watcher>> watchers_ KELBO_GUARDED_BY(start_mu_);

  waf::Server server_ KELBO_GUARDED_BY(mu_);
  std::unique_ptr<waf::Applier> applier_ KELBO_GUARDED_BY(apply_mu_);
  std::string version_ KELBO_GUARDED_BY(mu_);
  waf::ApplyResult last_apply_ KELBO_GUARDED_BY(mu_);
  waf::Server apply_srv_ KELBO_GUARDED_BY(mu_);
  std::string apply_err_ KELBO_GUARDED_BY(mu_);
  timex::Time applied_at_ KELBO_GUARDED_BY(mu_);
  std::vector<waf::Exclusion> exclusions_ KELBO_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Kept>> ring_ KELBO_GUARDED_BY(mu_);  // oldest first
  std::map<int64_t, RuleStat> rules_ KELBO_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> counts_ KELBO_GUARDED_BY(mu_);
  std::unique_ptr<window::Table> ban_ KELBO_GUARDED_BY(mu_);
  // The settings ban_ was made with; a start keeps it while they hold.
  struct BanShape {
    std::chrono::nanoseconds window{0};
    int64_t limit = 0;
    int64_t max_keys = 0;
    bool operator==(const BanShape&) const = default;
  };
  BanShape ban_shape_ KELBO_GUARDED_BY(mu_);
  // The subjects whose ban fired (by their text): until when the table stays silent for
  // them and when they were last reported.
  struct Banned {
    int64_t until_ms = 0;
    int64_t asked_ms = 0;
  };
  std::map<std::string, Banned> banned_ KELBO_GUARDED_BY(mu_);
  mutable std::string module_ KELBO_GUARDED_BY(mu_);
  mutable std::vector<std::string> conflicts_ KELBO_GUARDED_BY(mu_);
  mutable std::string engine_set_ KELBO_GUARDED_BY(mu_);
  mutable std::string engine_file_ KELBO_GUARDED_BY(mu_);
  mutable timex::Time checked_ KELBO_GUARDED_BY(mu_);
  uint64_t lines_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t unparsed_ KELBO_GUARDED_BY(mu_) = 0;
  // Denials waiting for the request stream's record, by client (oldest
  // first), their number (with those a settle has taken out), those that
  // never got it, and whether that was warned about.
  std::map<ipx::Addr, std::deque<std::shared_ptr<Kept>>> pending_ KELBO_GUARDED_BY(mu_);
  size_t pending_n_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t unverified_ KELBO_GUARDED_BY(mu_) = 0;
  bool unverified_warned_ KELBO_GUARDED_BY(mu_) = false;

  // The ticker's sleep, woken by the stop signal.
  sync::Mutex tick_mu_;
  sync::CondVar tick_cv_;

  // Ends the commands of the applies when the manager goes.
  std::stop_source destroy_;
  // The apply tasks of the starts, with whether each has ended.
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  sync::Mutex tasks_mu_;
  std::vector<Task> tasks_ KELBO_GUARDED_BY(tasks_mu_);
};

}  // namespace kelbo::wafmanager
