// Manual commands and queries: block, grey, unblock, allow, unallow, list,
// allowlist, check and the engine part of status.
#include <algorithm>

#include "config/duration.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

namespace {

// Applies an operator's changes to the engine's tables and answers lookups over them, with mu_
// guarding both. A change edits entries_ or runtime_allow_ under the lock, marks the touched
// prefixes for the journal and gathers the firewall deletions. Firewall work and SyncJournal then
// follow with the lock let go, and the firewall's error takes precedence over the journal's.
// Queries copy their answers out under the same lock.
const Error kStopping{std::string(msg::kFirewallSeGasi)};

// Values outside 1 to 128 give 64: 0 and 129 both become 64, while 48 stays 48.
int V6Bits(int64_t v6) { return v6 < 1 || v6 > 128 ? 64 : static_cast<int>(v6); }

// An IPv6 prefix longer than the subject length becomes the subject network
// that holds it.
Prefix Widen(const Prefix& p, int v6) {
  // With v6 at 64, a /128 becomes the /64 around it, while a /48 and every IPv4 prefix come back
  // unchanged.
  if (p.family() != ipx::Family::kV6 || p.bits() <= v6) return p;
  return Prefix(p.addr(), v6).Masked();
}

}  // namespace

// Finds the narrowest entry strictly wider than p, by trying lengths from one bit shorter down to
// 0; for a /24 that is 23 first. An entry at p itself is not found, and expiry is not looked at.
// HasLength spares the masking and lookup for lengths the table does not hold. The caller holds
// mu_.
EntryTable::const_iterator Engine::WiderLocked(const ipx::Prefix& p) const {
  const ipx::Addr base = p.addr();
  for (int b = p.bits() - 1; b >= 0; --b) {
    if (!entries_.HasLength(p.family(), b)) continue;
    if (auto it = entries_.find(Prefix(base, b).Masked()); it != entries_.end()) return it;
  }
  return entries_.end();
}

int Engine::CfgV6() const {
  sync::MutexLock lock(mu_);
  return V6Bits(cfg_.ipv6_prefix);
}

// Returns true when the firewall was rewritten from the tables, false when the deletes were sent
// singly or there were none. Callers must change the tables first, since a rewrite takes its
// content from them, and must not hold mu_, which is taken here.
Result<bool> Engine::RemoveFromFirewall(std::vector<fw::Op> deletes) {
  if (deletes.empty()) return false;
  fw::Batcher* batcher;
  {
    sync::MutexLock lock(mu_);
    batcher = fw_.get();
  }
  if (batcher == nullptr) return Fail(kStopping);
  if (deletes.size() <= kMaxDeletes) {
    if (auto r = batcher->Do(std::move(deletes)); !r) return Fail(r.error());
    return false;
  }
  // Everything queued before must land first, or it would undo the rewrite.
  if (auto r = batcher->Do({}); !r) return Fail(r.error());
  // allow_mu_ is taken before mu_; code that needs both must keep this order, or two threads could
  // wait on each other.
  sync::MutexLock allow_lock(allow_mu_);
  sync::MutexLock lock(mu_);
  if (auto r = InitFirewallLocked(Now()); !r) return Fail(r.error());
  return true;
}

// The entry goes into the table first and to the firewall second, and is taken out again if the
// firewall refuses it. Only then come the event, the callback and the journal sync.
Result<Entry> Engine::Block(ipx::Prefix p, std::string_view list, std::chrono::nanoseconds d,
                            std::string_view reason) {
  if (list != "block" && list != "grey") return Fail(Error(std::string(msg::kListaMoraBitiBlock)));
  if (!p.valid()) return Fail(Error("neispravan prefiks"));
  // Normalised before the checks below, so that they judge the whole network to be blocked: a
  // single IPv6 address is tested as its subject network.
  p = Widen(p.Masked(), CfgV6());
  // A negative duration counts as zero, and zero leaves the entry without an expiry time.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);

  std::vector<fw::Op> deletes;
  Entry e;
  {
    sync::MutexLock lock(mu_);
    const std::string text = ipx::String(p);
    if (ipx::Overlaps(local_, p)) return Fail(errs::Error(msg::F(msg::kObuhvataAdresuOvogServera, text)));
    if (ipx::Overlaps(proxies_, p)) {
      return Fail(errs::Error(msg::F(msg::kSePreklapaSaProxy, text)));
    }
    if (ipx::ContainsPrefix(allow_, p)) return Fail(errs::Error(msg::F(msg::kJeNaAllowListi, text)));
    const timex::Time now = Now();
    if (const Entry* wider = CoveringLocked(p, list, now)) {
      return Fail(errs::Error(msg::F(msg::kVecPokrivenoSirimUnosom, ipx::String(wider->subject))));
    }
    bool proxied_gone = false;
    std::vector<Prefix> gone;
    // Removes the live narrower entries that the new one makes redundant. A block takes in
    // narrower entries of both lists; a grey entry takes in only grey ones, so a blocked /32
    // inside a grey /24 stays blocked. An entry at p itself is left for the steps below.
    entries_.EraseInside(p, [&](const Entry& o) {
      if (!o.ActiveAt(now) || o.subject.bits() <= p.bits() || (report::Name(o.list) != list && list != "block")) {
        return false;
      }
      if (o.enforced) deletes.push_back(fw::Op{.Del = true, .List = std::string(report::Name(o.list)), .Prefix = o.subject});
      proxied_gone = proxied_gone || o.proxied;
      gone.push_back(o.subject);
      return true;
    });
    if (proxied_gone) l7dirty_ = true;
    for (const Prefix& q : gone) JournalLocked(q);
    auto at = entries_.find(p);
    // An entry that changes list, say from grey to block, must leave its old firewall list, or p
    // would stand in both. On the same list no delete is needed.
    if (at != entries_.end() && at->second.enforced && report::Name(at->second.list) != list) {
      deletes.push_back(fw::Op{.Del = true, .List = std::string(report::Name(at->second.list)), .Prefix = p});
    }
    // Read before Put, which stores the new entry under the same prefix.
    if (at != entries_.end() && at->second.proxied) l7dirty_ = true;
    e.subject = p;
    e.list = report::ListNamed(list);
    e.source = "manual";
    e.rule = "ručno";
    e.reason = std::string(reason);
    e.created = now;
    e.enforced = true;
    if (d.count() > 0) e.expires = now.Add(d);
    entries_.Put(e);
    JournalLocked(p);
  }

  Result<void> done = Ok();
  // Deletes go out before the add. After a full rewrite the add is skipped, because the tables
  // already held the new entry.
  if (auto rewritten = RemoveFromFirewall(std::move(deletes)); !rewritten) {
    done = Fail(rewritten.error());
  } else if (!*rewritten) {
    fw::Batcher* batcher;
    {
      sync::MutexLock lock(mu_);
      batcher = fw_.get();
    }
    done = batcher == nullptr ? Fail(kStopping)
                              : batcher->Do({fw::Op{.Del = false, .List = std::string(report::Name(e.list)), .Prefix = p, .TTL = d}});
  }
  if (!done) {
    sync::MutexLock lock(mu_);
    // Only our own entry: a decision may have replaced it meanwhile.
    auto at = entries_.find(p);
    // The creation time tells this entry from one that a later manual command put at the same
    // prefix.
    if (at != entries_.end() && at->second.source == "manual" && at->second.created == e.created) {
      entries_.erase(at);
      JournalLocked(p);
    }
    // Unlocked early because the lock's scope runs to the return, and SyncJournal is called
    // without mu_ throughout.
    lock.Unlock();
    (void)SyncJournal();  // the firewall's error is the answer
    return Fail(done.error());
  }

  {
    sync::MutexLock lock(mu_);
    report::Event ev;
    ev.source = "manual";
    ev.rule = "ručno";
    ev.addr = p.addr();
    ev.subject = p;
    // Written only once the firewall has accepted the entry, so a refused block leaves no event.
    // The callback runs with mu_ held.
    WriteEventLocked(report::Name(e.list), ev, &e, reason);
    if (on_decision_) on_decision_(e);
  }
  // The answer promises the entry survives a crash.
  if (auto r = SyncJournal(); !r) return Fail(r.error());
  log_.Info("ručni unos",
            {{"subject", ipx::String(p)}, {"lista", report::Name(e.list)}, {"trajanje", config::FormatDuration(d)}});
  return e;
}

// Removes the entry at p and all those inside it, on either list, expired ones included. A wider
// entry is never split: if only such a one holds p, the command fails and names it.
Result<void> Engine::Unblock(ipx::Prefix p, std::vector<ipx::Prefix>* removed) {
  if (removed != nullptr) removed->clear();
  std::vector<Prefix> gone;
  std::vector<fw::Op> deletes;
  {
    sync::MutexLock lock(mu_);
    // Widened as in Block, so that a single IPv6 address finds the entry stored for its network.
    // V6Bits is called directly because CfgV6 would lock mu_ again.
    p = Widen(p.Masked(), V6Bits(cfg_.ipv6_prefix));
    entries_.EraseInside(p, [&](const Entry& o) {
      if (o.enforced) deletes.push_back(fw::Op{.Del = true, .List = std::string(report::Name(o.list)), .Prefix = o.subject});
      gone.push_back(o.subject);
      return true;
    });
    // Past offenses go with the entry; otherwise Check would still count them for a subject just
    // released.
    for (const Prefix& q : gone) offenses_.erase(q);
    Prefix wider;
    if (gone.empty()) {
      if (auto it = WiderLocked(p); it != entries_.end()) wider = it->first;
    }
    MarkDirtyLocked();
    for (const Prefix& q : gone) JournalLocked(q);
    l7dirty_ = true;
    if (gone.empty()) {
      if (wider.valid()) {
        return Fail(errs::Error(msg::F(msg::kJeUnutarSiregUnosa, ipx::String(p), ipx::String(wider))));
      }
      return Fail(Error(std::string(msg::kNijePronadjeno)));
    }
    if (on_unblock_) {
      // The unblocked prefix itself too (when it is no entry of its own):
      // the master link may send it alone for every entry under it.
      std::vector<Prefix> told = gone;
      if (std::find(told.begin(), told.end(), p) == told.end()) told.push_back(p);
      on_unblock_(told);
    }
  }
  // Filled before the firewall step, so the caller learns what left the table even if that step
  // fails.
  if (removed != nullptr) *removed = gone;
  Result<bool> applied = RemoveFromFirewall(std::move(deletes));
  // Synced even after a firewall error, since the table has already changed.
  if (auto r = SyncJournal(); !r && applied) return r;
  if (!applied) return Fail(applied.error());
  log_.Info("odblokirano", {{"subject", ipx::String(p)}, {"unosa", static_cast<int64_t>(gone.size())}});
  return Ok();
}

// Stores p without widening it, so one IPv6 address can be allowed alone, and replaces an earlier
// runtime record for p. Every overlapping entry is then dropped, wider ones whole: allowing a /32
// lifts a /24 block around it.
Result<void> Engine::Allow(ipx::Prefix p, std::chrono::nanoseconds d, std::string_view comment) {
  if (!p.valid()) return Fail(Error("neispravan prefiks"));
  p = p.Masked();
  std::vector<fw::Op> deletes;
  fw::Batcher* batcher;
  {
    sync::MutexLock lock(mu_);
    const timex::Time now = Now();
    AllowEntry a{.prefix = p, .comment = std::string(comment), .created = now, .expires = {}};
    if (d.count() > 0) a.expires = now.Add(d);
    runtime_allow_[p] = a;
    RebuildAllowLocked();
    std::vector<Prefix> gone;
    auto take = [&](const Entry& o) {
      if (o.enforced) deletes.push_back(fw::Op{.Del = true, .List = std::string(report::Name(o.list)), .Prefix = o.subject});
      gone.push_back(o.subject);
      return true;
    };
    // Overlapping: the wider entries that contain p, then those inside it.
    for (auto it = WiderLocked(p); it != entries_.end(); it = WiderLocked(p)) {
      // Each erase is followed by a fresh search, so no erased iterator is used. With a /24 and a
      // /16 around p, the /24 goes first, then the /16.
      take(it->second);
      entries_.erase(it);
    }
    entries_.EraseInside(p, take);
    if (on_unblock_) {
      gone.push_back(p);
      on_unblock_(gone);
    }
    for (const Prefix& q : gone) JournalLocked(q);
    // Journaled separately because gone need not hold p, yet its allow record is new.
    JournalLocked(p);
    l7dirty_ = true;
    batcher = fw_.get();
  }
  // The allow set is written before the deletes are sent, and they are sent only if that
  // succeeded.
  Result<void> applied = WriteAllow();
  if (applied && !deletes.empty()) applied = batcher == nullptr ? Fail(kStopping) : batcher->Do(std::move(deletes));
  if (auto r = SyncJournal(); !r && applied) return r;
  return applied;
}

// Takes back runtime permissions only; a prefix from the configuration is refused with a message
// of its own. Entries that Allow removed are not restored.
Result<void> Engine::Unallow(ipx::Prefix p) {
  p = p.Masked();
  {
    sync::MutexLock lock(mu_);
    auto it = runtime_allow_.find(p);
    if (it == runtime_allow_.end()) {
      for (const Prefix& c : cfg_.AllowPrefixes) {
        // Compared after masking, so a configured prefix written with host bits still matches.
        if (c.Masked() == p) {
          return Fail(errs::Error(msg::F(msg::kJeDefinisanUKonfiguraciji, ipx::String(p))));
        }
      }
      return Fail(Error(std::string(msg::kNijePronadjeno)));
    }
    runtime_allow_.erase(it);
    RebuildAllowLocked();
    JournalLocked(p);
  }
  Result<void> applied = WriteAllow();
  if (auto r = SyncJournal(); !r && applied) return r;
  return applied;
}

// An empty list name selects both lists. Live entries are copied under the lock and sorted after
// it, newest first.
std::vector<Entry> Engine::List(std::string_view list) const {
  std::vector<Entry> out;
  {
    sync::MutexLock lock(mu_);
    const timex::Time now = Now();
    for (const auto& [p, e] : entries_) {
      if (e.ActiveAt(now) && (list.empty() || report::Name(e.list) == list)) out.push_back(e);
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.created > b.created; });
  return out;
}

Engine::AllowListing Engine::AllowList() const {
  AllowListing out;
  sync::MutexLock lock(mu_);
  out.config = cfg_.AllowPrefixes;
  for (const auto& [p, a] : runtime_allow_) out.runtime.push_back(a);
  std::stable_sort(out.runtime.begin(), out.runtime.end(),
                   [](const AllowEntry& a, const AllowEntry& b) { return a.created < b.created; });
  out.local = ipx::Prefixes(local_);
  return out;
}

CheckResult Engine::Check(ipx::Addr a) const {
  a = a.Unmap();
  CheckResult c;
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  const Prefix subject = SubjectLocked(a);
  c.addr = a.String();
  c.subject = ipx::String(subject);
  const ipx::Addr bare = a.WithoutZone();
  // Goes from the full address length down to 0, so the narrowest live entry answers; an expired
  // one is passed over and the search continues wider.
  for (int b = bare.BitLen(); b >= 0 && bare.valid(); --b) {
    auto it = entries_.find(Prefix(bare, b).Masked());
    if (it != entries_.end() && it->second.ActiveAt(now)) {
      c.entry = it->second;
      break;
    }
  }
  c.allowed = ipx::ContainsAddr(allow_, a);
  c.local = ipx::ContainsAddr(local_, a);
  c.proxy = ipx::ContainsAddr(proxies_, a);
  if (auto it = offenses_.find(subject); it != offenses_.end()) {
    // Only offenses inside the escalation window count; with a window of one hour, the cutoff is
    // an hour before now.
    const int64_t cutoff = now.Add(-cfg_.escalation.window.D()).Unix();
    c.offenses = it->second.CountSince(cutoff);
  }
  if (verifier_) {
    botverify::CachedVerdict v = verifier_->Cached(a);
    // With no cached verdict the field stays unset, which keeps unknown apart from not verified.
    if (v.found) c.bot = v.ok ? msg::F(msg::kVerifikovan, v.host) : std::string(msg::kNijeVerifikovan);
  }
  c.exemption = ExemptLocked(a, subject);
  // The first feed in order that holds the address answers, even if later ones hold it too.
  for (const FeedInfo& f : feeds_) {
    if (ipx::ContainsAddr(f.set, a)) {
      c.feed = f.name;
      c.feed_list = f.action;
      break;
    }
  }
  if (auto it = passed_.find(subject); it != passed_.end() && it->second > now) c.passed = UTCSeconds(it->second);
  // Starts below 0 so that even a /0 can match. The longest containing prefix wins: of a /8 and a
  // /24, the /24.
  int best = -1;
  for (const auto& [p, entry] : runtime_allow_) {
    if (p.bits() > best && p.Contains(bare)) {
      best = p.bits();
      c.allow_entry = ipx::String(p);
    }
  }
  return c;
}

StatusInfo Engine::Status() const {
  StatusInfo s;
  {
    sync::MutexLock lock(mu_);
    const timex::Time now = Now();
    s.mode = cfg_.mode;
    s.uptime = FormatUptime(now.Sub(started_));
    const EntryCounts c = entries_.CountsAt(now);
    s.block = c.block;
    s.grey = c.grey;
    s.enforced = c.enforced;
    s.log_only = c.log_only;
    s.proxied = c.proxied;
    s.shared = c.shared;
    s.allow = static_cast<int64_t>(ipx::Len(allow_));
    s.proxies = static_cast<int64_t>(ipx::Len(proxies_));
    for (const auto& [p, end] : passed_) {
      // Ended passes may still be in the map, so only those still running are counted.
      if (end > now) ++s.passed;
    }
    s.feeds = feeds_;
    s.challenge = cfg_.challenge.enabled;
    s.network = cfg_.network.enabled;
    s.firewall = cfg_.firewall.enabled;
    s.warnings = fw_warnings_;
  }
  // These counters are loaded one by one outside the lock, so they need not match the table
  // figures above to the last event.
  s.reports = stats_.Reports.load();
  s.decisions = stats_.Decisions.load();
  s.exempt = stats_.Exempt.load();
  s.verified_bots = stats_.VerifiedBots.load();
  s.safety_held = stats_.SafetyHeld.load();
  s.heals = stats_.Heals.load();
  s.challenges_passed = stats_.ChallengePassed.load();
  s.net_reports = stats_.NetReports.load();
  // If the backend cannot give its counters, the rest of the status is still returned.
  if (auto counters = backend_.Counters(); counters) s.dropped_packets = std::move(*counters);
  return s;
}

}  // namespace kelbo::engine
