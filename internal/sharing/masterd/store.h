// The master's memory: the shared decisions of every node keyed by their
// canonical subject, a version counter that orders every change, the
// tombstones of subjects an unblock removed, and master.json that keeps
// them across restarts, with master.journal beside it.
//
// The journal holds one checked line (files/journal.h) per change since
// master.json was written: the state one subject has after the change (its
// entry and its tombstone, each or none), or the store's version and
// oldest kept tombstone after a prune or a load. A record sets what it
// names, so replaying it again, or over a master.json written after it,
// leaves the store as its last records say: a journal that outlived the
// switch to a newer master.json (a crash between the two renames) loads to
// the same store. Expiry is not recorded: an entry past its end counts as
// absent everywhere and the next Expire drops it again.
//
// Thread safety: every operation may be called from any thread; one lock
// covers the table for each whole operation, except Save and Compact,
// which hold it only while they copy (saves themselves run one at a time),
// and Load, which takes it only to install what it read. Sync writes the
// records after the lock, under a journal lock taken before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"
#include "master/wire.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::masterd {

// The kind of Load's error for a file that is there but is no store.
inline constexpr errs::Kind kDamaged{"master_state_damaged"};

// The journal's name, in the directory of master.json.
inline constexpr std::string_view kJournalName = "master.journal";
// The journal beside a master.json path.
std::string JournalPathOf(const std::string& path);

// The journal is compacted into master.json once it is larger than the
// file and this.
inline constexpr uint64_t kCompactAtLeast = 1 << 20;

// After a load the counter goes on this far beyond the saved version, so
// that no version handed out after the last save (and lost with an
// unclean stop) is ever handed out again.
inline constexpr uint64_t kVersionJump = uint64_t{1} << 32;

// Tombstones are pruned at their median version once there are more.
inline constexpr size_t kMaxRemovals = 100000;

// The most decisions one node may hold in the store (entries it is a
// reporter of): one node's key, leaked or run amok, cannot grow the table,
// its file and every node's answers without bound.
inline constexpr size_t kMaxPerNode = 100000;

// The most upserts in one changes answer (some 1.6 MB); a larger answer
// goes in pages, so a node always makes progress and the master's memory
// per answer stays bounded.
inline constexpr size_t kChangesPage = 10000;

// A prefix in standard notation (no blanks, brackets or zone; an
// IPv4-mapped IPv6 prefix of /96 or longer is its IPv4 prefix, as every
// node reads it: ::ffff:192.0.2.0/120 is 192.0.2.0/24), else a single
// address (IPv4-mapped as IPv4, zone dropped, /32 or /128); masked. None
// when the text is neither.
std::optional<ipx::Prefix> ParseSubject(std::string_view text);

// The subject as the store keys it, read as ParseSubject reads it (so a
// mapped prefix of /96 or longer is IPv4), masked; "192.0.2.0/24",
// "2001:db8::1/128". Wider than /16 (IPv4)
// or /32 (IPv6) is refused with "%s je preširok za deljenje".
[[nodiscard]] Result<std::string> Canonical(std::string_view text);
// The same as a prefix.
[[nodiscard]] Result<ipx::Prefix> CanonicalPrefix(std::string_view text);

// The tombstone of a subject an unblock removed.
struct Removal {
  uint64_t version = 0;  // the store version given to the removal
  std::string node;      // whose unblock removed it
};

// What Apply did: the decisions counted and, when any was refused, one
// error with a note a line ("odbačeno %q: %v").
struct ApplyResult {
  int64_t accepted = 0;
  std::optional<Error> refused;
  int64_t over_quota = 0;  // decisions refused because the node holds its most
};

// The JSON text of a changes answer, written into one buffer sized for it
// up front (a full answer of 100,000 entries is some 16 MB).
std::string EncodeChanges(const master::Changes& c);

// For the master's own process, before its threads start: large blocks
// (a full answer's buffer, a save's text) stay with the allocator instead
// of going back to the kernel at every free, so that the next answer does
// not fault in 16 MB of fresh pages again (a full answer of 100,000
// entries takes a fifth of the time so).
void KeepLargeBlocks();

class Store {
 public:
  using Clock = std::function<timex::Time()>;

  // min_reports below 1 counts as 1; max_ttl 0 or less: no cap. An empty
  // clock is the system clock.
  explicit Store(int min_reports = 1, std::chrono::nanoseconds max_ttl = {}, Clock now = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // For a configuration reload.
  void SetLimits(int min_reports, std::chrono::nanoseconds max_ttl) KELBO_EXCLUDES(mu_);
  // The per-node bound and the page size (both at least 1); kMaxPerNode
  // and kChangesPage unless set.
  void SetBounds(size_t per_node, size_t page) KELBO_EXCLUDES(mu_);

  // One node's report: its decisions in order (a cap of max_ttl from now,
  // an entry that has expired counts as absent, a grey never turns a block
  // back, an end never moves earlier, no end is the earliest; a decision
  // that would make the node a reporter of more entries than its bound is
  // refused, counted in over_quota), then its unblocks (each removes its
  // prefix and every narrower entry inside it, leaving one tombstone
  // each).
  ApplyResult Apply(std::string_view node, const std::vector<master::Decision>& decisions,
                    const std::vector<std::string>& unblocks) KELBO_EXCLUDES(mu_);

  // Drops expired entries (no tombstone, no version) and prunes the
  // tombstones beyond kMaxRemovals at their median.
  void Expire() KELBO_EXCLUDES(mu_);

  // What the node has not seen since `since`: the whole table when since
  // is 0, below the oldest kept tombstone or above the version; never an
  // entry that the asker alone reported, nor its own unblocks, nor an
  // entry with fewer than min_reports reporters. At most one page of
  // upserts, the oldest versions first; when more are left, `more` is set
  // and the version is the last upsert's, and the removals are those up
  // to it.
  //
  // A paged full answer is one walk, whatever is pruned meanwhile: its
  // pages carry `walk` (the version at its first page), and a `since`
  // asked with a walk (both no later than the version), or the cursor this
  // node's walk last reached (for nodes that send no walk), goes on from
  // there instead of starting the table again.
  master::Changes Changes(std::string_view node, uint64_t since, uint64_t walk = 0) KELBO_EXCLUDES(mu_);

  // Writes master.json (mode 0600, directory 0700 made when missing)
  // through files::WriteAtomic, flushed before the rename and the
  // directory after it. The table is copied under the lock, written after
  // it; saves run one at a time.
  [[nodiscard]] Result<void> Save(const std::string& path) KELBO_EXCLUDES(save_mu_, mu_);

  // Reads master.json, then the journal beside it over it: a missing file
  // leaves the store as it is (a journal alone loads over the empty store);
  // a master.json that is not a store fails with kind kDamaged, any other
  // read error as the system gives it, the store unchanged. The journal's
  // torn or damaged lines are skipped and counted in *dropped (may be
  // null). After a load the version is the highest saved or recorded one
  // plus kVersionJump.
  [[nodiscard]] Result<void> Load(const std::string& path, size_t* dropped = nullptr) KELBO_EXCLUDES(jmu_, mu_);

  // Starts the journal beside path (after Load from the same path): what
  // follows its last whole record is cut off, the version after the load's
  // jump is recorded, and from here on every change Apply makes, and every
  // prune of Expire, is recorded as it is made. Sync puts the records on disk. Fails with
  // the system's error, the journal then off (Save keeps the store).
  [[nodiscard]] Result<void> StartJournal(const std::string& path) KELBO_EXCLUDES(jmu_, mu_);
  // Appends the records made so far to the journal and flushes them
  // (fdatasync); callers that queue behind a flush share the next one. A
  // failed flush keeps its records for the next call. Without the journal
  // on: nothing.
  [[nodiscard]] Result<void> Sync() KELBO_EXCLUDES(jmu_, mu_);
  // Whether the journal is on and has grown past master.json (and
  // kCompactAtLeast), or master.json is to move to path.
  bool CompactDue(const std::string& path) KELBO_EXCLUDES(jmu_);
  // Writes master.json at path from the table, copied in slices while
  // reports go on, then starts the journal over (beside path) with the
  // records made since the copy began. Without the journal on: Save.
  [[nodiscard]] Result<void> Compact(const std::string& path) KELBO_EXCLUDES(save_mu_, jmu_, mu_);
  // Closes the journal's file (the records not synced stay unwritten).
  ~Store();

  uint64_t Version() const KELBO_EXCLUDES(mu_);
  size_t Size() const KELBO_EXCLUDES(mu_);
  size_t Removals() const KELBO_EXCLUDES(mu_);

 private:
  // Orders prefixes by family, address, then length, so that the entries
  // inside a prefix are one range.
  using Key = std::tuple<bool, uint64_t, uint64_t, int>;
  static Key KeyOf(const ipx::Prefix& p) { return {!p.is4(), p.hi(), p.lo(), p.bits()}; }

  timex::Time Now() const { return now_ ? now_() : timex::Time::Now(); }
  // Records the state the subject has now (with the journal on).
  void JournalLocked(const std::string& subject) KELBO_REQUIRES(mu_);
  // Records the version and the oldest kept tombstone (with the journal on).
  void JournalStoreLocked() KELBO_REQUIRES(mu_);
  // master.json's text from the table: whole under the lock, or (sliced)
  // a slice at a time.
  Result<std::string> EncodeLocked() KELBO_REQUIRES(mu_);
  Result<std::string> EncodeSliced() KELBO_EXCLUDES(mu_);
  void RemoveLocked(std::map<Key, master::Shared>::iterator it, std::string_view node) KELBO_REQUIRES(mu_);
  // The entry leaves the table: its reporters each hold one less.
  void ForgetLocked(const master::Shared& e) KELBO_REQUIRES(mu_);
  void PruneLocked() KELBO_REQUIRES(mu_);

  Clock now_;
  sync::Mutex save_mu_ KELBO_ACQUIRED_BEFORE(jmu_, mu_);  // one writer of the file at a time
  // The journal's file, its writes one at a time.
  sync::Mutex jmu_ KELBO_ACQUIRED_BEFORE(mu_);
  int jfd_ KELBO_GUARDED_BY(jmu_) = -1;
  std::string jpath_ KELBO_GUARDED_BY(jmu_);
  std::string snap_path_ KELBO_GUARDED_BY(jmu_);  // the master.json the journal is beside
  uint64_t jsize_ KELBO_GUARDED_BY(jmu_) = 0;      // bytes of whole records in the file
  uint64_t snap_size_ KELBO_GUARDED_BY(jmu_) = 0;  // master.json's size at the last write
  uint64_t jsynced_ KELBO_GUARDED_BY(jmu_) = 0;    // records on disk
  bool jdir_synced_ KELBO_GUARDED_BY(jmu_) = false;
  // The journal the last Load read, and the length of its whole records.
  std::string loaded_journal_ KELBO_GUARDED_BY(jmu_);
  uint64_t loaded_whole_ KELBO_GUARDED_BY(jmu_) = 0;
  mutable sync::Mutex mu_;
  bool journal_on_ KELBO_GUARDED_BY(mu_) = false;
  std::string jbuf_ KELBO_GUARDED_BY(mu_);  // records made, not yet written
  uint64_t jseq_ KELBO_GUARDED_BY(mu_) = 0;  // records made
  uint64_t version_ KELBO_GUARDED_BY(mu_) = 0;
  std::map<Key, master::Shared> entries_ KELBO_GUARDED_BY(mu_);
  std::map<std::string, Removal> removed_ KELBO_GUARDED_BY(mu_);
  uint64_t oldest_rem_ KELBO_GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t, std::less<>> held_ KELBO_GUARDED_BY(mu_);  // entries per reporter
  size_t per_node_ KELBO_GUARDED_BY(mu_) = kMaxPerNode;
  size_t page_ KELBO_GUARDED_BY(mu_) = kChangesPage;
  // Per node, the full walk under way: the cursor its last page gave and
  // the walk's own version. One per authenticated name, dropped at a
  // walk's last page.
  struct Walk {
    uint64_t cursor = 0;
    uint64_t walk = 0;
  };
  std::map<std::string, Walk, std::less<>> walks_ KELBO_GUARDED_BY(mu_);
  int min_reports_ KELBO_GUARDED_BY(mu_) = 1;
  std::chrono::nanoseconds max_ttl_ KELBO_GUARDED_BY(mu_){0};
};

}  // namespace kelbo::masterd
