// Engine: the one place where the system decides about subjects (addresses
// and networks) and the one owner of what the firewall table should hold.
//
// Detectors hand it events (Report), commands change it (Block, Allow, ...),
// feeds, open ports, the server's own addresses and captcha passes reach it,
// and it turns its tables into the whole-table firewall Spec written at
// start, after a reload, after a lost table and after a large removal.
//
// Thread safety: every public method may be called from any thread once
// Start has succeeded (the setters before it). One engine lock guards all
// tables. Automatic decisions queue their firewall changes with Submit and
// call the hooks and the events writer with that lock held, so a hook must
// return quickly and never call back into the engine. Operations that wait
// for the firewall (Block, Unblock, Allow, Unallow, ChallengePassed) release
// the lock around the wait. Events lines and the log lines of decisions
// only join the events writer's buffer under the lock (EventLog). Writes of the firewall's allow set take a lock
// of their own, always before the engine lock.
//
// Methods named ...Locked expect the engine lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "botverify/verifier.h"
#include "config/config.h"
#include "engine/entry.h"
#include "engine/events.h"
#include "engine/state.h"
#include "engine/table.h"
#include "errs/error.h"
#include "fw/backend.h"
#include "fw/batcher.h"
#include "fw/gate.h"
#include "fw/switch.h"
#include "ipx/addr.h"
#include "ipx/set.h"
#include "logx/log.h"
#include "report/report.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::engine {

// Counters changed by atomic increments and read without the engine lock.
struct Stats {
  std::atomic<uint64_t> Reports{0};
  std::atomic<uint64_t> Decisions{0};
  std::atomic<uint64_t> Exempt{0};
  std::atomic<uint64_t> VerifiedBots{0};
  std::atomic<uint64_t> SafetyHeld{0};
  std::atomic<uint64_t> Deduped{0};
  std::atomic<uint64_t> Heals{0};
  std::atomic<uint64_t> ChallengePassed{0};
  std::atomic<uint64_t> NetReports{0};
  std::atomic<uint64_t> SharedApplied{0};
};

// Orders prefixes as given: family, address, then length.
struct PrefixOrder {
  bool operator()(const ipx::Prefix& a, const ipx::Prefix& b) const {
    if (a.family() != b.family()) return a.family() < b.family();
    if (a.hi() != b.hi()) return a.hi() < b.hi();
    if (a.lo() != b.lo()) return a.lo() < b.lo();
    return a.bits() < b.bits();
  }
};

class Engine : public report::Reporter {
 public:
  using Clock = std::function<timex::Time()>;
  using DecisionHook = std::function<void(const Entry&)>;
  using UnblockHook = std::function<void(const std::vector<ipx::Prefix>&)>;
  using EventHook = std::function<void(timex::Time, std::string_view action, std::string_view source,
                                       std::string_view rule)>;

  // At most this many deletions go to the firewall element by element; more
  // rewrite the whole table.
  static constexpr size_t kMaxDeletes = 64;
  // Crawler lookups running at once.
  static constexpr std::ptrdiff_t kMaxLookups = 32;

  // cfg must be validated. backend and log must outlive the engine; events
  // may be null (lines are then not written, the event hook is still called).
  // When backend is an fw::Switch, Reload sets its flag from the new
  // firewall.enabled before the table write, and a failed Reload sets it
  // back from the previous one before the rollback write. Touches neither
  // the firewall nor the disk.
  Engine(config::Config cfg, fw::Backend& backend, EventLog* events, logx::Logger& log);
  // Stops, then waits for running crawler lookups (each at most 4 s).
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every time point the engine uses comes from the clock (for tools and
  // tests); the system clock by default. Call before Start.
  void SetClock(Clock now);
  // Set before Start: called for every event line (day statistics).
  void SetOnEvent(EventHook hook);
  // The master link's hooks, either may be empty. Each hook runs under the
  // engine lock: it must return at once and never call the engine.
  void SetHooks(DecisionHook on_decision, UnblockHook on_unblock);
  // Where the server's own addresses come from (ipx::LocalPrefixes by
  // default), for tools and tests; takes effect at once, without a firewall
  // write. Call before Start.
  void SetLocalSource(std::function<std::vector<ipx::Prefix>()> source);

  // The current crawler verifier, or null when bot verification is off.
  std::shared_ptr<botverify::Verifier> Verifier() const;

  // Writes the whole table and starts the batcher. Fails with
  // "firewall init: CAUSE"; the engine must then not be used further.
  Result<void> Start();
  // Closes the batcher (what is queued is applied first), then saves the
  // state file when Start had succeeded. Runs once.
  void Stop();
  // Rewrites the table when somebody removed it, or when an element change
  // failed to reach it since the last whole-table write: true when it did.
  Result<bool> Heal();
  // Whether the last whole-table write carried the network part (meters,
  // offender sets, open ports); false before Start, with network.enabled
  // false, and after a reduced table that left it out.
  bool NetInTable() const { return net_in_table_.load(std::memory_order_relaxed); }
  // Takes a new validated configuration and rewrites the table (through a
  // Switch backend set for the new firewall.enabled). On failure the
  // previous configuration, the previous enforcement and the previous
  // switch setting are put back and the table is written from them; the
  // first error is returned.
  Result<void> Reload(config::Config cfg);
  // Every 10 s: drops what has ended; writes the state file when the tables
  // changed and the proxied list when it changed (after the engine lock).
  void Sweep();

  // How soon an automatic decision is on disk.
  static constexpr std::chrono::seconds kSaveWithin{1};
  // A failed save by the saver is tried again after this.
  static constexpr std::chrono::seconds kSaveRetry{10};
  // The journal is compacted into the snapshot once it is larger than the
  // snapshot and than this.
  static constexpr uint64_t kCompactAtLeast = 1 << 20;
  // Call before Start. With a positive `within` (and a state_dir), Start
  // opens the journal beside state.json and starts the saver: every change
  // of the tables is appended to the journal as it is made; a manual
  // command (Block, Unblock, Allow, Unallow) returns only once its change
  // is flushed to disk, and the saver flushes the other changes at most
  // `within` after them and at most once per `within` however many come.
  // The saver rewrites state.json (in the background) only when the
  // journal has grown past it, and the journal then starts over; Sweep and
  // Stop write no snapshot. Without it only Sweep and Stop save, as a
  // whole snapshot, and a journal left by an earlier run is loaded and
  // then removed by the first save.
  void SaveChangesWithin(std::chrono::milliseconds within);

  // Call before Start. When the backend already holds a table at Start (a
  // restart: the previous run's table stays in force until replaced), Start
  // returns once the state is loaded and a thread of the engine's own
  // writes the whole table. Element changes decided meanwhile wait for that
  // write and then go to the new table, as do static-list and whole-table
  // writes; a failed write is logged and left to the heal check. Without
  // it, or with no table in place, Start writes the table itself and fails
  // with it.
  void WriteTableBehind(bool on) { table_behind_ = on; }

  // The decision on one detector event. Any thread; takes the engine lock.
  void Report(report::Event ev) override;

  // Manual block or grey of p for d (0 or less: permanent); enforced in
  // every mode, synchronously in the firewall.
  Result<Entry> Block(ipx::Prefix p, std::string_view list, std::chrono::nanoseconds d, std::string_view reason);
  // Removes every entry inside p (an IPv6 p longer than ipv6_prefix is
  // widened first) with its offence history. *removed (may be null)
  // receives the removed subjects, also when the firewall call fails.
  Result<void> Unblock(ipx::Prefix p, std::vector<ipx::Prefix>* removed = nullptr);
  // A runtime allow entry for d (0 or less: no expiry); every entry that
  // overlaps p is removed. Rewrites the firewall's allow set.
  Result<void> Allow(ipx::Prefix p, std::chrono::nanoseconds d, std::string_view comment);
  // Removes the runtime allow entry at exactly p.
  Result<void> Unallow(ipx::Prefix p);
  // Active entries of the list ("" for both), newest first.
  std::vector<Entry> List(std::string_view list) const;

  struct AllowListing {
    std::vector<ipx::Prefix> config;    // in configuration order
    std::vector<AllowEntry> runtime;    // oldest first, expired ones included
    std::vector<ipx::Prefix> local;     // IPv4 first
  };
  AllowListing AllowList() const;
  CheckResult Check(ipx::Addr a) const;
  StatusInfo Status() const;

  // Every allowed prefix, then every proxy prefix: what feeds must never hold.
  ipx::SetPtr Protected() const;
  // Replaces the feed lists; writes only the lists that changed.
  Result<void> SetFeeds(std::vector<ipx::Prefix> block, std::vector<ipx::Prefix> grey, std::vector<FeedInfo> feeds)
      KELBO_EXCLUDES(allow_mu_, mu_);
  // A solved captcha: a pass for the address's subject when the table can
  // have diverted it (an active grey entry, or the address inside a grey
  // feed): true. Any other client: false, and nothing is recorded.
  Result<bool> ChallengePassed(ipx::Addr a);
  Result<void> SetOpenPorts(std::vector<int> ports) KELBO_EXCLUDES(allow_mu_, mu_);

  // Decisions of other servers from the master link, kept as entries of
  // source "shared" that last at most max_ttl (0 or less: no limit). Items
  // that touch the allow list, the server's addresses or a proxy, that
  // overlap another active entry at a wider or narrower prefix, or that
  // would replace a local entry are skipped. Returns how many were applied.
  // Calls no hook.
  int ApplyShared(std::vector<SharedItem> items, std::chrono::nanoseconds max_ttl);
  // Subjects of the active shared entries, in no defined order.
  std::vector<ipx::Prefix> SharedSubjects() const;
  // Removes the entries at exactly these prefixes unless they are manual;
  // returns how many. Writes no event line and calls no hook.
  int RemoveShared(const std::vector<ipx::Prefix>& prefixes);
  // Re-reads the server's addresses; *changed (may be null) tells whether
  // they changed, also when the allow-set write fails.
  Result<void> RefreshLocal(bool* changed = nullptr);

  const Stats& stats() const { return stats_; }

 private:
  // The former enforcement of an entry that Reload demoted.
  struct Was {
    bool enforced;
    std::string reason;
  };

  timex::Time Now() const { return now_(); }

  // The state file and the proxied list (state.cpp). A snapshot and the
  // list's text are made under the engine lock and written after it; the
  // sequence numbers keep an older one from replacing a newer file.
  struct L7Write {
    std::string path;
    std::string text;
    uint64_t seq;
  };
  friend struct StateProbe;  // tests and benchmarks
  // Reads state.json into the (empty) tables: all of it or, on an error,
  // nothing. A missing file is no error.
  Result<void> LoadStateLocked() KELBO_REQUIRES(mu_);
  // A copy of every table, or none when state_dir is empty.
  std::optional<StateFile> SnapshotLocked() KELBO_REQUIRES(mu_);
  // When a change is waiting to be saved (dirty_): the snapshot, copied in
  // slices of at most kSliceBuckets buckets and kSliceHold per hold of mu_,
  // so a decision never waits for a copy of every entry, nor for long
  // behind one slice; else none. Clears dirty_ at its
  // start: what changes during the copy may be in the snapshot in its old or
  // new form and is saved again by the next save. A table that rehashes
  // meanwhile restarts the copy; the third attempt copies under one hold.
  std::optional<StateFile> SnapshotChanges() KELBO_EXCLUDES(mu_);
  static constexpr size_t kSliceBuckets = 4096;
  // A slice ends once it has held mu_ this long (after at least one
  // bucket): the request stream's decisions come some hundred a second
  // from one thread, and the socket's backlog holds a few hundred
  // milliseconds of records, so a wait behind every slice of a copy of
  // 200,000 entries must stay far below that.
  static constexpr std::chrono::microseconds kSliceHold{200};
  // Free room kept in the snapshot's vectors before each slice (more than
  // one slice adds, as a table holds about one member per bucket).
  static constexpr size_t kSliceRoom = 2 * kSliceBuckets;
  // The state file is read in pieces of this many bytes.
  static constexpr size_t kLoadPiece = 64 * 1024;
  // The sweep's expiry of offence histories older than cutoff (Unix
  // seconds) and of passes ended at now, through their indexes.
  void SweepOffensesLocked(int64_t cutoff) KELBO_REQUIRES(mu_);
  void SweepPassedLocked(timex::Time now) KELBO_REQUIRES(mu_);
  // Gives the heap's free pages back to the system when kTrimAfter bytes
  // more are free than at the lowest point since the last time.
  void GiveBackFreed();
  static constexpr size_t kTrimAfter = 16 << 20;
  Result<void> WriteState(const std::optional<StateFile>& s) KELBO_EXCLUDES(save_mu_);
  Result<void> SaveLocked() KELBO_REQUIRES(mu_) KELBO_EXCLUDES(save_mu_);
  std::optional<L7Write> L7Locked(timex::Time now) KELBO_REQUIRES(mu_);
  Result<void> WriteL7(const L7Write& l7) KELBO_EXCLUDES(save_mu_);
  // Marks the tables changed and wakes the saver when it waits for a change.
  void MarkDirtyLocked() KELBO_REQUIRES(mu_);
  // The saver's thread: until Stop, one save per change or flood of changes.
  void SaveLoop() KELBO_EXCLUDES(jmu_, mu_, save_mu_);

  // The journal (journal.h). JournalLocked records the state key has now
  // in every table (MarkDirtyLocked included): called after each change of
  // a key that a restart must see. The record joins jbuf_ under the engine
  // lock; SyncJournal writes and flushes it after that lock is let go.
  void JournalLocked(const ipx::Prefix& key) KELBO_REQUIRES(mu_);
  // Every record made so far is on disk when it returns (nothing to do
  // without the journal). Concurrent callers share one flush.
  Result<void> SyncJournal() KELBO_EXCLUDES(jmu_, mu_);
  // Applies state.journal to the tables loaded from state.json; with the
  // journal on, opens it for appending, cut back to its last whole record.
  void LoadJournalLocked() KELBO_REQUIRES(jmu_, mu_) KELBO_EXCLUDES(save_mu_);
  // A new state.json of the tables, then the journal started over with
  // only what came after the snapshot began.
  Result<void> CompactJournal() KELBO_EXCLUDES(jmu_, mu_, save_mu_);
  bool JournalOversized() KELBO_EXCLUDES(jmu_);
  // The saver with the journal on.
  void JournalLoop() KELBO_EXCLUDES(jmu_, mu_, save_mu_);

  // Shared entries (shared.cpp).
  // Whether an entry active at now is strictly wider than p and contains
  // it, or strictly narrower and inside it.
  bool OverlapsOtherLocked(const ipx::Prefix& p, timex::Time now) const KELBO_REQUIRES(mu_);
  void ApplyConfigLocked(config::Config cfg) KELBO_REQUIRES(mu_);
  void RebuildAllowLocked() KELBO_REQUIRES(mu_);
  fw::Spec SpecLocked(timex::Time now) const KELBO_REQUIRES(mu_);
  // A whole-table write: it carries the allow set, so allow_mu_ too.
  Result<void> InitFirewallLocked(timex::Time now) KELBO_REQUIRES(allow_mu_, mu_);
  // Records a whole-table write of spec that began when the batcher had
  // failed `failures` times and the allow set had generation `gen`.
  Result<void> RecordInitLocked(Result<std::vector<std::string>> written, const fw::Spec& spec, uint64_t gen,
                                uint64_t failures) KELBO_REQUIRES(mu_);
  // The thread of WriteTableBehind: holds allow_mu_ from before `taken` is
  // set until the write is recorded, then opens the gate.
  void WriteTableAtStart(std::promise<void>* taken) KELBO_EXCLUDES(allow_mu_, mu_);
  ipx::Prefix SubjectLocked(const ipx::Addr& a) const KELBO_REQUIRES(mu_);
  bool InGreyFeedLocked(const ipx::Addr& a) const KELBO_REQUIRES(mu_);
  std::string ExemptLocked(const ipx::Addr& a, const ipx::Prefix& subject) const KELBO_REQUIRES(mu_);
  bool RepeatMatches(const Entry& e, const report::Event& ev) const;
  void RepeatLocked(EntryTable::const_iterator it, const report::Event& ev, timex::Time now) KELBO_REQUIRES(mu_);
  void DecideLocked(const report::Event& ev, const ipx::Prefix& subject, timex::Time now, std::string reason) KELBO_REQUIRES(mu_);
  const Entry* CoveringLocked(const ipx::Prefix& subject, std::string_view list, timex::Time now) const KELBO_REQUIRES(mu_);
  // The narrowest entry, active or not, strictly wider than p that contains
  // it; end() when none.
  EntryTable::const_iterator WiderLocked(const ipx::Prefix& p) const KELBO_REQUIRES(mu_);
  // The safety limit (safety.max_new_per_minute) for one more automatic
  // enforcement by ev's budget in now's minute: each source has a budget of
  // its own, the request and system-log rules one each, so that a source
  // that spends its share (a wrong rule, or forged input) holds back only
  // itself. The first refusal of a budget in a minute logs one warning
  // naming it.
  bool AllowNewLocked(const report::Event& ev, timex::Time now) KELBO_REQUIRES(mu_);
  static std::string BudgetKey(const report::Event& ev);
  void SubmitLocked(std::vector<fw::Op> ops) KELBO_REQUIRES(mu_);
  void WriteEventLocked(std::string_view action, const report::Event& ev, const Entry* entry, std::string_view reason) KELBO_REQUIRES(mu_);
  // A log line of the decision path: it leaves the engine lock with the
  // events lines, in order with the other lines logged this way.
  void LogLocked(logx::Level level, std::string_view msg, std::initializer_list<logx::Attr> attrs) KELBO_REQUIRES(mu_);
  void StartVerifyLocked(const report::Event& ev, const ipx::Prefix& subject) KELBO_REQUIRES(mu_);
  void VerifyTask(report::Event ev, ipx::Prefix subject, std::shared_ptr<botverify::Verifier> verifier);
  int CfgV6() const;
  Result<bool> RemoveFromFirewall(std::vector<fw::Op> deletes);
  // Writes the current allow set to the firewall unless a write already
  // carried it; serialised by allow_mu_, so the last write is always the
  // newest copy. Takes the engine lock itself (after allow_mu_).
  Result<void> WriteAllow() KELBO_EXCLUDES(allow_mu_, mu_);

  logx::Logger& log_;
  fw::Backend& backend_;
  fw::Switch* const switch_;  // backend_ when it is a Switch, else null
  EventLog* const events_;
  Clock now_;
  std::function<std::vector<ipx::Prefix>()> local_source_;

  // Serialises writes of the firewall's static lists (the allow set, the
  // feed lists) with whole-table writes; taken before mu_.
  sync::Mutex allow_mu_ KELBO_ACQUIRED_BEFORE(mu_);

  // WriteTableBehind's setting; the gate through which the batcher writes
  // while the start's table is written behind (null when Start wrote it
  // itself), set by Start before the batcher exists and outliving it; the
  // thread that writes it, joined by Stop.
  bool table_behind_ = false;
  std::unique_ptr<fw::Gate> gate_;
  std::thread table_writer_;

  mutable sync::Mutex mu_;
  std::unique_ptr<fw::Batcher> fw_ KELBO_GUARDED_BY(mu_);  // null until Start wrote the table
  config::Config cfg_ KELBO_GUARDED_BY(mu_);
  EntryTable entries_ KELBO_GUARDED_BY(mu_);
  std::unordered_map<ipx::Prefix, OffenseTimes, PrefixHash> offenses_ KELBO_GUARDED_BY(mu_);
  // offenses_ by their last time (Unix seconds), passed_ by their end
  // (Unix nanoseconds): a subject is pushed when it joins the table (a pass
  // at every new end); the sweep pops only what is due.
  ExpiryIndex offense_index_ KELBO_GUARDED_BY(mu_);
  ExpiryIndex passed_index_ KELBO_GUARDED_BY(mu_);
  std::map<ipx::Prefix, AllowEntry, PrefixOrder> runtime_allow_ KELBO_GUARDED_BY(mu_);
  ipx::SetPtr allow_ KELBO_GUARDED_BY(mu_);
  ipx::SetPtr proxies_ KELBO_GUARDED_BY(mu_);
  ipx::SetPtr local_ KELBO_GUARDED_BY(mu_);
  // Generation of allow_ (bumped by every rebuild) and the generation the
  // firewall was last written with.
  uint64_t allow_gen_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t allow_written_gen_ KELBO_GUARDED_BY(mu_) = 0;
  std::shared_ptr<botverify::Verifier> verifier_ KELBO_GUARDED_BY(mu_);
  std::unordered_map<ipx::Prefix, bool, PrefixHash> verifying_ KELBO_GUARDED_BY(mu_);
  std::counting_semaphore<kMaxLookups> verify_sem_{kMaxLookups};
  // Lookup threads; finished ones are joined at the next start of one.
  std::map<uint64_t, std::thread> verify_threads_ KELBO_GUARDED_BY(mu_);
  std::vector<uint64_t> verify_done_ KELBO_GUARDED_BY(mu_);
  uint64_t verify_next_ KELBO_GUARDED_BY(mu_) = 0;
  // The safety limit's minute and, per budget (BudgetKey), the new
  // enforcements counted in it and whether its warning was logged.
  struct Budget {
    int64_t count = 0;
    bool warned = false;
  };
  int64_t minute_ KELBO_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, Budget> minute_counts_ KELBO_GUARDED_BY(mu_);
  bool dirty_ KELBO_GUARDED_BY(mu_) = false;
  bool l7dirty_ KELBO_GUARDED_BY(mu_) = false;
  // The saver (SaveChangesWithin): its period, set before Start; its thread,
  // started by Start and joined by Stop; whether it waits for a change
  // (only then do changes signal it); the earliest start of its next save.
  std::chrono::milliseconds save_within_{0};
  std::thread saver_;
  sync::CondVar save_cv_;
  bool saver_idle_ KELBO_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point next_save_ KELBO_GUARDED_BY(mu_);
  // The journal: on from Start (SaveChangesWithin and a state_dir) and set
  // only there; the records not yet written and the number of the last
  // record made (under the engine lock); the file, its length, the number
  // of the last record flushed and the snapshot's length (under jmu_,
  // which serialises the journal's writes and is taken before mu_).
  bool journal_on_ = false;
  std::string journal_path_;  // set by Start
  std::string jbuf_ KELBO_GUARDED_BY(mu_);
  uint64_t jseq_ KELBO_GUARDED_BY(mu_) = 0;
  sync::Mutex jmu_ KELBO_ACQUIRED_BEFORE(mu_);
  int jfd_ KELBO_GUARDED_BY(jmu_) = -1;
  bool jdir_synced_ KELBO_GUARDED_BY(jmu_) = false;
  uint64_t jsize_ KELBO_GUARDED_BY(jmu_) = 0;
  uint64_t jsynced_ KELBO_GUARDED_BY(jmu_) = 0;
  uint64_t snap_size_ KELBO_GUARDED_BY(jmu_) = 0;
  // Without the journal on: a journal of an earlier run was loaded, and
  // goes once a snapshot holds it.
  bool journal_left_ KELBO_GUARDED_BY(save_mu_) = false;
  // Serialises writes of the state file and the proxied list; taken after
  // mu_ (by Stop) or without it (by the sweep and the saver).
  sync::Mutex save_mu_ KELBO_ACQUIRED_AFTER(mu_);
  uint64_t snap_seq_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t saved_seq_ KELBO_GUARDED_BY(save_mu_) = 0;
  uint64_t l7_seq_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t l7_saved_seq_ KELBO_GUARDED_BY(save_mu_) = 0;
  std::unordered_map<ipx::Prefix, timex::Time, PrefixHash> passed_ KELBO_GUARDED_BY(mu_);
  std::vector<FeedInfo> feeds_ KELBO_GUARDED_BY(mu_);
  std::vector<ipx::Prefix> feed_block_ KELBO_GUARDED_BY(mu_);
  std::vector<ipx::Prefix> feed_grey_ KELBO_GUARDED_BY(mu_);
  std::vector<int> open_ports_ KELBO_GUARDED_BY(mu_);
  std::vector<std::string> fw_warnings_ KELBO_GUARDED_BY(mu_);
  // The batcher's failure count at the last successful whole-table write:
  // a higher count means the kernel lacks changes the tables hold.
  uint64_t fail_mark_ KELBO_GUARDED_BY(mu_) = 0;
  // The start's table written behind did not go in: the kernel may still
  // hold the previous run's, so the heal check writes it again.
  bool table_stale_ KELBO_GUARDED_BY(mu_) = false;
  // Written with mu_ held, read without it.
  std::atomic<bool> net_in_table_{false};
  // The heap's free bytes at the last give-back, or lower since (GiveBackFreed).
  std::atomic<size_t> trim_mark_{0};
  DecisionHook on_decision_ KELBO_GUARDED_BY(mu_);
  UnblockHook on_unblock_ KELBO_GUARDED_BY(mu_);
  EventHook on_event_ KELBO_GUARDED_BY(mu_);
  timex::Time started_ KELBO_GUARDED_BY(mu_);
  bool stopped_ KELBO_GUARDED_BY(mu_) = false;

  Stats stats_;
};

}  // namespace kelbo::engine
