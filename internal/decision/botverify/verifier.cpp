/*
 * Confirms a crawler's address by looking up its names, keeping those under the allowed domains
 * and checking that one of them leads back to the same address. Verify answers from the cache when
 * it can; otherwise it runs VerifyUncached and stores the outcome, good or bad. The lock covers
 * only the cache steps, so two threads may look up the same new address at once, and the later
 * store wins.
 */
#include "botverify/verifier.h"

#include <algorithm>

#include "strs/strs.h"

namespace kelbo::botverify {

Verifier::Verifier(std::shared_ptr<const RE2> ua, const std::vector<std::string>& domains,
                   std::chrono::nanoseconds ttl)
    : ua_(std::move(ua)), ttl_(ttl) {
  for (const std::string& d : domains) {
    std::string_view t = strs::Trim(d);
    t = strs::TrimChars(t, ".");
    if (!t.empty()) domains_.push_back(strs::Lower(t));
  }
}

void Verifier::SetLookups(ReverseLookup reverse, ForwardLookup forward) {
  reverse_ = std::move(reverse);
  forward_ = std::move(forward);
}

void Verifier::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  now_ = std::move(now);
}

bool Verifier::ClaimsBot(std::string_view user_agent) const {
  if (!ua_ || user_agent.empty()) return false;
  return RE2::PartialMatch(user_agent, *ua_);
}

// A longer name must have a dot right before the domain: "notgooglebot.com" ends with
// "googlebot.com" but has "t" there, so it is refused.
bool Verifier::AllowedHost(std::string_view host) const {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name = strs::Lower(host);
  for (const std::string& d : domains_) {
    if (name == d) return true;
    if (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

CachedVerdict Verifier::Cached(const ipx::Addr& addr) const {
  sync::MutexLock lock(mu_);
  auto it = cache_.find(addr.Unmap().WithoutZone().String());
  if (it == cache_.end() || now_() > it->second.expires) return {};
  return {it->second.ok, it->second.host, true};
}

Verdict Verifier::VerifyUncached(const ipx::Addr& addr, bool* temporary) const {
  *temporary = false;
  const ipx::Addr client = addr.Unmap().WithoutZone();
  // One deadline covers the reverse lookup and all forward ones, so an address with many names
  // gets no extra time.
  const Deadline deadline = std::chrono::steady_clock::now() + kLookupLimit;
  ReverseAnswer rev = reverse_(client.String(), deadline);
  if (rev.status != LookupStatus::kOk) {
    *temporary = rev.status == LookupStatus::kTemporary;
    return {};
  }
  for (const std::string& name : rev.names) {
    if (!AllowedHost(name)) continue;
    std::string host = name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    ForwardAnswer fwd = forward_(host, deadline);
    if (fwd.status != LookupStatus::kOk) {
      // The remaining names are still tried, and a later match wins over this failure.
      if (fwd.status == LookupStatus::kTemporary) *temporary = true;
      continue;
    }
    for (const ipx::Addr& a : fwd.addrs) {
      if (a.Unmap().WithoutZone() == client) return {true, host};
    }
  }
  return {};
}

Result<Verdict> Verifier::Verify(const ipx::Addr& addr) {
  if (CachedVerdict c = Cached(addr); c.found) return Verdict{c.ok, c.host};
  bool temporary = false;
  Verdict v = VerifyUncached(addr, &temporary);
  // A failure is kept for kFailureTTL instead of the normal time. Only the call that met it
  // returns the error; until expiry, later calls get the cached unverified verdict.
  const bool failed = temporary && !v.ok;
  const auto keep = failed ? std::chrono::duration_cast<std::chrono::nanoseconds>(kFailureTTL) : ttl_;
  {
    sync::MutexLock lock(mu_);
    if (cache_.size() > kMaxCached) cache_ = {};
    cache_[addr.Unmap().WithoutZone().String()] =
        Entry{v.ok, v.host, now_() + std::chrono::duration_cast<std::chrono::system_clock::duration>(keep)};
  }
  if (failed) return Error("DNS ne odgovara");
  return v;
}

}  // namespace kelbo::botverify
