// Decisions of other servers (entries of source "shared"): applying the
// master's items, listing and removing them. None of this calls the master
// link's hooks, so a shared decision never travels back to the master.
#include <algorithm>

#include "engine/engine.h"
#include "engine/internal.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

namespace {

// Zero counts as the earliest time point.
bool LaterEnd(timex::Time a, timex::Time b) {
  if (a.IsZero()) return false;
  if (b.IsZero()) return true;
  return a > b;
}

}  // namespace

bool Engine::OverlapsOtherLocked(const Prefix& p, timex::Time now) const {
  const ipx::Addr base = p.addr();
  for (int b = p.bits() - 1; b >= 0; --b) {
    if (!entries_.HasLength(p.family(), b)) continue;
    auto it = entries_.find(Prefix(base, b).Masked());
    if (it != entries_.end() && it->second.ActiveAt(now)) return true;
  }
  return entries_.AnyInside(p, [&](const Entry& e) { return e.subject.bits() > p.bits() && e.ActiveAt(now); });
}

int Engine::ApplyShared(std::vector<SharedItem> items, std::chrono::nanoseconds max_ttl) {
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  // Widest first, so an item inside one applied earlier in this call is
  // skipped as overlapping; equal lengths keep the master's order.
  std::stable_sort(items.begin(), items.end(),
                   [](const SharedItem& a, const SharedItem& b) { return a.subject.bits() < b.subject.bits(); });
  const bool enforce = cfg_.ModeKind == config::Mode::kEnforce;
  std::vector<fw::Op> ops;
  int applied = 0;
  for (const SharedItem& item : items) {
    if (!item.subject.valid() || (item.list != "block" && item.list != "grey")) continue;
    const Prefix p = item.subject.Masked();
    if (p.bits() < (p.is4() ? 16 : 32)) continue;
    const ipx::Addr base = p.addr();
    if (!ExemptLocked(base, p).empty() || ipx::Overlaps(local_, p) || ipx::Overlaps(proxies_, p) ||
        ipx::Overlaps(allow_, p)) {
      continue;
    }
    if (OverlapsOtherLocked(p, now)) continue;
    timex::Time expires = item.expires;
    if (max_ttl.count() > 0 && (expires.IsZero() || expires.Sub(now) > max_ttl)) expires = now.Add(max_ttl);
    if (!expires.IsZero() && expires <= now) continue;

    auto old = entries_.find(p);
    if (old != entries_.end() && old->second.ActiveAt(now)) {
      const Entry& o = old->second;
      // A local decision always wins; a shared one of the same list only
      // gives way to one that ends later.
      if (o.source != "shared") continue;
      if (report::Name(o.list) == item.list && !LaterEnd(expires, o.expires)) continue;
    }
    Entry e;
    e.subject = p;
    e.list = report::ListNamed(item.list);
    e.source = "shared";
    e.rule = item.node + "/" + item.rule;
    e.reason = msg::F(msg::kOdlukaSaServera, item.node);
    e.created = now;
    e.expires = expires;
    e.enforced = enforce;
    if (old != entries_.end()) {
      const Entry& o = old->second;
      if (o.enforced && o.list != e.list) {
        ops.push_back(fw::Op{.Del = true, .List = std::string(report::Name(o.list)), .Prefix = p});
      }
      if (o.proxied) l7dirty_ = true;
    }
    if (e.enforced) {
      ops.push_back(fw::Op{.Del = false, .List = item.list, .Prefix = p, .TTL = TTLUntil(expires, now)});
    }
    const Entry& stored = entries_.Put(std::move(e));
    JournalLocked(p);
    stats_.SharedApplied.fetch_add(1, std::memory_order_relaxed);
    report::Event ev;
    ev.source = "shared";
    ev.rule = stored.rule;
    ev.addr = base;
    ev.subject = p;
    WriteEventLocked(stored.enforced ? item.list : "log:" + item.list, ev, &stored, stored.reason);
    ++applied;
  }
  if (!ops.empty()) SubmitLocked(std::move(ops));
  return applied;
}

std::vector<Prefix> Engine::SharedSubjects() const {
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  std::vector<Prefix> out;
  for (const auto& [p, e] : entries_) {
    if (e.source == "shared" && e.ActiveAt(now)) out.push_back(p);
  }
  return out;
}

int Engine::RemoveShared(const std::vector<Prefix>& prefixes) {
  sync::MutexLock lock(mu_);
  std::vector<fw::Op> ops;
  int removed = 0;
  for (const Prefix& given : prefixes) {
    if (!given.valid()) continue;
    const Prefix p = given.Masked();
    auto it = entries_.find(p);
    if (it == entries_.end() || it->second.source == "manual") continue;
    if (it->second.enforced) {
      ops.push_back(fw::Op{.Del = true, .List = std::string(report::Name(it->second.list)), .Prefix = p});
    }
    if (it->second.proxied) l7dirty_ = true;
    entries_.erase(it);
    JournalLocked(p);
    ++removed;
  }
  if (!ops.empty()) SubmitLocked(std::move(ops));
  return removed;
}

}  // namespace kelbo::engine
