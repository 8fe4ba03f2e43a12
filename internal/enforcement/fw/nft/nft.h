// Nft: the firewall backend that enforces through the kernel's nftables.
//
// It runs the nft program for every change: a script on standard input
// ("-f" "-", one transaction). The readings (Counters, Exists, Offenders)
// ask the kernel over netlink (kread.h), since any listing of nft loads
// every element of every set; where netlink cannot be used they read nft's
// listings, JSON where it is parsed. The table layout is that of render.h.
// One mutex serialises every run of nft by this backend, so the batcher
// (Apply), the engine (Init, SetStatic, SetOpenPorts, Exists), the guard
// (Offenders) and the status (Counters) may call it from their own threads
// at once; Init holds the mutex across all its attempts. The netlink
// readings take no lock and never wait for a run of nft.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fw/backend.h"
#include "nft/netlink.h"
#include "logx/log.h"
#include "nft/kread.h"
#include "sync/mutex.h"

namespace kelbo::nft {

// Element changes in nftables interval sets are cheap to add and costly to
// delete (nft 1.0.6: about 20 ms a deletion in a set of 20,000 elements, and
// any "add element" or "delete element" command first reads every element of
// every interval set of the table). The backend therefore remembers which
// timed-set elements it may have left in the kernel, and until when:
//  - an addition of an element that cannot be there is written as a
//    declaration of the set with the new elements ("add set inet kelbo block4
//    { type ipv4_addr; flags interval,timeout; elements = { ... } }"), which
//    nft sends without reading the table first;
//  - a deletion of such an element needs nothing at all;
//  - an addition of an element that is surely there with the same time-out,
//    committed within the last second or without a time-out, changes nothing
//    and is not written (a burst of the same manual block);
//  - only an element that may be there takes the full form: add, delete and
//    add with the time-out for an addition (so it is replaced and its
//    time-out starts afresh), add and delete for a deletion; with
//    netlink_writes these go to the kernel directly (netlink.h), since nft
//    has no command for them that does not read the set.
// Until the backend has written the table itself, anything may be there. A
// run that was killed may have committed: its additions may be there.
class Presence {
 public:
  using Clock = std::chrono::steady_clock;

  // One element: the set with its family suffix ("block4") and the masked
  // prefix. The set is kept as a small code (a name outside the timed sets
  // is one more code): the backend remembers every blocked subject.
  struct Key {
    Key(std::string_view set_name, const ipx::Prefix& p);
    uint8_t set;
    ipx::Prefix prefix;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Whether the key's set may hold its prefix at now.
  bool MayHold(const Key& key, Clock::time_point now) const;
  // Whether an addition of key with this element time-out (zero: none) at
  // now would leave the kernel as it is: the element was surely committed
  // with the same time-out, and either has none or was committed at most a
  // second before now, so its end stays within that second.
  bool Unchanged(const Key& key, std::chrono::seconds timeout, Clock::time_point now) const;
  // The table was just written with empty timed sets.
  void Reset();
  // The kernel's content is unknown again.
  void Forget();
  // An addition with the given element time-out (zero: none) was committed
  // at or before now.
  void Added(const Key& key, std::chrono::seconds timeout, Clock::time_point now);
  // An addition may or may not have been committed.
  void MaybeAdded(const Key& key, std::chrono::seconds timeout, Clock::time_point now);
  void Deleted(const Key& key);
  // Drops elements that have expired (at most once a minute).
  void Prune(Clock::time_point now);

  bool known() const { return known_; }
  size_t size() const { return until_.size(); }


 private:
  // One remembered element, key and state in 32 bytes (a node of 40, one
  // allocation size class below a map of Key to state): the prefix's
  // words, length and family and the set's code, then until when the set
  // may hold it (steady clock nanoseconds: the end of the time-out plus the
  // slack, or the largest value), the time-out in seconds as written and
  // whether the addition was surely committed. The state is mutable: the
  // set compares and hashes the key alone.
  struct Held {
    explicit Held(const Key& k);
    uint64_t hi, lo;
    mutable int64_t until = 0;
    int16_t bits;
    uint8_t family, set;
    mutable uint32_t state = 0;  // the time-out shifted left by one, and `sure` in bit 0
    Clock::time_point Until() const { return Clock::time_point(Clock::duration(until)); }
    int64_t Timeout() const { return state >> 1; }
    bool Sure() const { return (state & 1) != 0; }
    void Set(Clock::time_point u, std::chrono::seconds t, bool s) const;
    friend bool operator==(const Held& a, const Held& b) {
      return a.hi == b.hi && a.lo == b.lo && a.bits == b.bits && a.family == b.family && a.set == b.set;
    }
  };
  struct HeldHash {
    size_t operator()(const Held& h) const noexcept;
  };
  bool known_ = false;
  std::unordered_set<Held, HeldHash> until_;
  Clock::time_point last_prune_{};
};

class Nft : public fw::Backend {
 public:
  struct Options {
    std::string binary = "/usr/sbin/nft";  // firewall.nft_binary
    std::string table = "kelbo";           // firewall.table
    int priority = -10;                    // firewall.priority
    // A run of nft that takes longer is killed.
    std::chrono::nanoseconds run_limit = std::chrono::seconds(30);
    // Replacements and deletions of elements that may be in a timed set go
    // to the kernel over netlink (netlink.h) instead of through nft, which
    // would read the whole set first. Additions of elements that cannot be
    // there stay nft scripts either way. Off: everything is an nft script,
    // so a stand-in program sees every change.
    bool netlink_writes = false;
    // Counters, Exists and Offenders read the kernel over netlink; false:
    // through nft's listings (a stand-in nft in tests, the old path in the
    // benchmark). They also fall back to the listings, for good, when
    // netlink cannot be used here.
    bool netlink_reads = true;
    // Where the one warning of a run cut at the stop deadline goes; none
    // when null.
    logx::Logger* log = nullptr;
  };

  explicit Nft(Options opt);
  ~Nft() override;

  // Element changes of the timed sets, the last change per set and prefix
  // counting. A batch that nft refuses is split in halves until the refused
  // changes stand alone; each gives "<list> <prefix>: <error>" (joined, one
  // a line) and all the others are applied. A list name other than "block",
  // "grey", "passed" fails with "nepoznata lista %q" and changes nothing.
  Result<void> Apply(const std::vector<fw::Op>& ops) override;

  // Packet counts of the table's rules, summed by comment, from the chains
  // input, prerouting, scan4 and scan6 (all but input may be missing).
  Result<fw::CounterMap> Counters() override;

  // Whether the input chain is there with its "block4" rule; a missing table
  // or chain is false without error.
  Result<bool> Exists() override;

  // Writes the whole table. When the kernel refuses it, tries reduced tables
  // (without the IPv6 diversion, without diversion, without scan
  // de-duplication, without network protection) and then writes the entries
  // as element changes; the warnings name what was left out.
  Result<std::vector<std::string>> Init(const fw::Spec& spec) override;

  // Reads and empties net_syn, net_conn and net_scan of both families:
  // exactly the elements read are deleted, in one transaction.
  Result<void> Offenders(fw::OffenderMap* out) override;

  // Deletes the table; a missing table is no error.
  Result<void> Remove() override;

  // Replaces tcp_open (which exists only with network protection).
  Result<void> SetOpenPorts(const std::vector<int>& ports) override;

  // Replaces one static set pair; "nepoznata statička lista %q" for a name
  // other than "allow", "proxy", "feedblock", "feedgrey".
  Result<void> SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) override;

  // From now on every run of nft ends by deadline: one still going then is
  // killed, later ones fail at once; the first run cut logs one warning.
  // Any thread, once (a later call is ignored).
  void StopBy(std::chrono::steady_clock::time_point deadline) override;

  // Whether the readings go over netlink (they may fall back for good).
  bool ReadsOverNetlink() const { return netlink_.load(); }

  // The script that Apply would run now for ops (empty: nothing to run);
  // with netlink_writes, only the part that goes through nft. For tests and
  // the benchmark.
  std::string ScriptFor(const std::vector<fw::Op>& ops);

 private:
  // One run of nft; stdout, or "nft: <failure>: <detail>". *uncertain is set
  // when the run was killed, so a script may or may not have been committed.
  Result<std::string> Exec(const std::string& script, const std::vector<std::string>& args,
                           bool* uncertain = nullptr) KELBO_REQUIRES(mu_);
  Result<void> ApplyLocked(const std::vector<fw::Op>& ops) KELBO_REQUIRES(mu_);
  // The script of ops; with nl given, the changes of elements that may be
  // there go to *nl instead, and with all also the additions of those that
  // cannot be.
  std::string OpsScript(const std::vector<fw::Op>& ops, Presence::Clock::time_point now,
                        std::vector<ElemChange>* nl, bool all) const KELBO_REQUIRES(mu_);
  Result<std::vector<std::string>> InitLocked(const fw::Spec& spec) KELBO_REQUIRES(mu_);
  // The readings through nft's listings.
  Result<fw::CounterMap> ListedCounters() KELBO_EXCLUDES(mu_);
  Result<bool> ListedExists() KELBO_EXCLUDES(mu_);
  Result<void> ListedOffenders(fw::OffenderMap* out) KELBO_EXCLUDES(mu_);
  // Whether a netlink reading's failure means: use the listings.
  bool FallBack(const Error& err);
  // The limit of a run starting now; zero once the stop deadline passed.
  std::chrono::nanoseconds RunLimit() const;
  void WarnCut();

  const Options opt_;
  const KernelReader kernel_;
  std::atomic<bool> netlink_;
  sync::Mutex mu_;  // held for every run of nft
  Presence presence_ KELBO_GUARDED_BY(mu_);
  // The stop: the deadline (steady clock, nanoseconds since its epoch; max
  // until StopBy), the source whose stop kills a run under way, and the
  // thread that requests it at the deadline.
  std::atomic<int64_t> stop_at_{INT64_MAX};
  std::atomic<bool> cut_warned_{false};
  std::stop_source stop_;
  sync::Mutex timer_mu_;
  sync::CondVar timer_cv_;  // wakes the timer thread when the backend goes
  std::jthread stop_timer_;
};

// Readers of nft's JSON listings ("nft -j list ..."); pure functions.
//
// The element texts of a set listing ("192.0.2.1", or the "val" of an
// element with a time-out), in listing order; nothing when the text is no
// JSON.
std::vector<std::string> ListedElements(const std::string& listing);
// Adds the packet counts of a chain listing's rules to *counts by rule
// comment; rules without a comment are skipped. Fails with "nft: neispravan
// JSON: ..." when the text is no JSON.
Result<void> AddRuleCounters(const std::string& listing, fw::CounterMap* counts);

// The text of err before its first line feed (one at the very start does not
// count), cut to at most 200 bytes at a UTF-8 boundary.
std::string ShortErr(const Error& err);

}  // namespace kelbo::nft
