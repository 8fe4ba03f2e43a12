// Outside knowledge that changes the firewall: feed lists, captcha passes,
// open ports and the server's own addresses.
#include <algorithm>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/internal.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

ipx::SetPtr Engine::Protected() const {
  std::vector<Prefix> list;
  {
    sync::MutexLock lock(mu_);
    list = ipx::Prefixes(allow_);
    for (const Prefix& p : ipx::Prefixes(proxies_)) list.push_back(p);
  }
  return ipx::NewSet(list);
}

Result<void> Engine::SetFeeds(std::vector<ipx::Prefix> block, std::vector<ipx::Prefix> grey,
                              std::vector<FeedInfo> feeds) {
  block = ipx::Compact(std::move(block));
  grey = ipx::Compact(std::move(grey));
  for (FeedInfo& f : feeds) {
    if (!f.set) f.set = ipx::NewSet({});
  }
  // Held across the writes, as every static-list and whole-table write
  // holds it: a reload between a list's write and its record would put the
  // older list back in the kernel while the engine counted the new one as
  // written, and it would stay there until a feed changed.
  sync::MutexLock writer(allow_mu_);
  bool block_changed, grey_changed;
  {
    sync::MutexLock lock(mu_);
    block_changed = block != feed_block_;
    grey_changed = grey != feed_grey_;
    feeds_ = std::move(feeds);
  }
  // The lists change only after a successful write, so a failed one is
  // written again at the next call even when the feeds stay the same.
  if (block_changed) {
    if (auto r = backend_.SetStatic("feedblock", block); !r) return r;
    sync::MutexLock lock(mu_);
    feed_block_ = std::move(block);
  }
  if (grey_changed) {
    if (auto r = backend_.SetStatic("feedgrey", grey); !r) return r;
    sync::MutexLock lock(mu_);
    feed_grey_ = std::move(grey);
  }
  return Ok();
}

Result<bool> Engine::ChallengePassed(ipx::Addr a) {
  a = a.Unmap();
  std::vector<fw::Op> ops;
  Prefix subject;
  fw::Batcher* batcher;
  {
    sync::MutexLock lock(mu_);
    subject = SubjectLocked(a);
    const timex::Time now = Now();
    auto it = entries_.find(subject);
    if (it != entries_.end() && it->second.ActiveAt(now) && it->second.list == report::List::block && it->second.enforced) {
      return Fail(Error(std::string(msg::kAdresaJeBlokiranaNe)));
    }
    // Only a client the table can have sent to the page earns a pass: where
    // the diversion is missing (a reduced table, the firewall off) anyone
    // could otherwise buy a grey exemption with one proof of work.
    const bool grey_entry = it != entries_.end() && it->second.ActiveAt(now) && it->second.list == report::List::grey;
    if (!grey_entry && !InGreyFeedLocked(a)) return false;
    std::chrono::nanoseconds length = cfg_.challenge.pass_ttl.D();
    if (length.count() <= 0) length = std::chrono::hours(6);
    const timex::Time end = now.Add(length);
    passed_[subject] = end;
    passed_index_.Push(end.UnixNanos(), subject);
    ops.push_back(fw::Op{.Del = false, .List = "passed", .Prefix = subject, .TTL = length});
    if (it != entries_.end() && it->second.list == report::List::grey) {
      if (it->second.enforced) ops.push_back(fw::Op{.Del = true, .List = "grey", .Prefix = subject});
      if (it->second.proxied) l7dirty_ = true;
      entries_.erase(it);
    }
    JournalLocked(subject);
    stats_.ChallengePassed.fetch_add(1, std::memory_order_relaxed);
    report::Event ev;
    ev.source = "challenge";
    ev.rule = "captcha";
    ev.addr = a;
    ev.subject = subject;
    const timex::Civil local = timex::CivilLocal(end);
    WriteEventLocked(report::kPassed, ev, nullptr,
                     fmt::format("greylist ne važi do {:02}:{:02}", local.hour, local.minute));
    batcher = fw_.get();
  }
  log_.Info("prošao proveru", {{"subject", ipx::String(subject)}});
  if (batcher == nullptr) return Fail(Error(std::string(msg::kFirewallSeGasi)));
  if (auto r = batcher->Do(std::move(ops)); !r) return Fail(r.error());
  return true;
}

bool Engine::InGreyFeedLocked(const ipx::Addr& a) const {
  for (const FeedInfo& f : feeds_) {
    if (f.action == "grey" && ipx::ContainsAddr(f.set, a)) return true;
  }
  return false;
}

Result<void> Engine::SetOpenPorts(std::vector<int> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  // As the static lists: a whole-table write under way (the start's, written
  // behind) carries the older ports, and must not follow this one.
  sync::MutexLock writer(allow_mu_);
  {
    sync::MutexLock lock(mu_);
    if (ports == open_ports_) return Ok();
    if (!fw_ || !cfg_.network.enabled || !net_in_table_) {
      // The next whole-table write carries them (a table written without
      // the network part has no set to take them).
      open_ports_ = std::move(ports);
      return Ok();
    }
  }
  if (auto r = backend_.SetOpenPorts(ports); !r) return r;
  sync::MutexLock lock(mu_);
  open_ports_ = std::move(ports);
  return Ok();
}

Result<void> Engine::RefreshLocal(bool* changed) {
  if (changed != nullptr) *changed = false;
  ipx::SetPtr fresh;
  {
    sync::MutexLock lock(mu_);
    fresh = ipx::NewSet(local_source_());
  }
  if (ipx::Len(fresh) == 0) return Ok();
  {
    sync::MutexLock lock(mu_);
    if (ipx::Prefixes(fresh) == ipx::Prefixes(local_)) return Ok();
    local_ = fresh;
    RebuildAllowLocked();
    MarkDirtyLocked();
  }
  log_.Info("adrese servera su se promenile; allow lista osvežena",
            {{"adresa", static_cast<int64_t>(ipx::Len(fresh))}});
  if (changed != nullptr) *changed = true;
  return WriteAllow();
}

}  // namespace kelbo::engine
