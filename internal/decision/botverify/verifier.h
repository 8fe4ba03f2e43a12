// Verifier: checks that a client claiming to be a search-engine crawler
// really belongs to that search engine (reverse DNS to a host under an
// allowed domain, forward DNS of that host back to the client's address).
//
// Results are cached per address. All methods are safe to call from many
// threads at once. Lookups run without the verifier's lock; each lookup of
// the system resolver runs on a thread of its own that holds only its own
// state, so a stalled resolver can outlive a verification (and the verifier)
// without touching either. The engine builds a new Verifier on every
// configuration change, so each reload starts with an empty cache.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "errs/error.h"
#include "ipx/addr.h"
#include "sync/mutex.h"

namespace kelbo::botverify {

enum class LookupStatus { kOk, kNotFound, kTemporary };

struct ReverseAnswer {
  LookupStatus status = LookupStatus::kOk;
  std::vector<std::string> names;
};

struct ForwardAnswer {
  LookupStatus status = LookupStatus::kOk;
  std::vector<ipx::Addr> addrs;
};

using Deadline = std::chrono::steady_clock::time_point;

// Replaceable lookups: reverse (address text to host names) and forward
// (host name to addresses of both families). An answer not ready by the
// deadline is reported as kTemporary.
using ReverseLookup = std::function<ReverseAnswer(const std::string& addr, Deadline)>;
using ForwardLookup = std::function<ForwardAnswer(const std::string& host, Deadline)>;

// The system resolver's lookups (gethostbyaddr_r / getaddrinfo on a
// helper thread each).
ReverseAnswer SystemReverse(const std::string& addr, Deadline deadline);
ForwardAnswer SystemForward(const std::string& host, Deadline deadline);

struct Verdict {
  bool ok = false;
  std::string host;  // empty unless ok
};

struct CachedVerdict {
  bool ok = false;
  std::string host;
  bool found = false;
};

class Verifier {
 public:
  // Time limit for all lookups of one verification.
  static constexpr std::chrono::seconds kLookupLimit{4};
  // Cache time of a temporary DNS failure.
  static constexpr std::chrono::hours kFailureTTL{1};
  // Above this many results the cache is emptied whole on the next store.
  static constexpr size_t kMaxCached = 50000;

  // ua may be null (claims nothing). Domains are trimmed of blanks and of
  // leading and trailing dots and lower-cased; empty ones are dropped.
  Verifier(std::shared_ptr<const RE2> ua, const std::vector<std::string>& domains,
           std::chrono::nanoseconds ttl);

  // For tests and tools.
  void SetLookups(ReverseLookup reverse, ForwardLookup forward);
  void SetClock(std::function<std::chrono::system_clock::time_point()> now);

  // True when the User-Agent claims a crawler. An empty User-Agent never
  // does; an empty expression matches every other one.
  bool ClaimsBot(std::string_view user_agent) const;

  // The unexpired cached result for addr, if any.
  CachedVerdict Cached(const ipx::Addr& addr) const;

  // A cached result, or a fresh verification (at most kLookupLimit) that is
  // then cached. Fails only after a temporary DNS failure without
  // verification, with "DNS ne odgovara".
  Result<Verdict> Verify(const ipx::Addr& addr);

  const std::vector<std::string>& domains() const { return domains_; }

 private:
  struct Entry {
    bool ok;
    std::string host;
    std::chrono::system_clock::time_point expires;
  };

  bool AllowedHost(std::string_view host) const;
  // Returns the verdict; *temporary is set after a temporary failure.
  Verdict VerifyUncached(const ipx::Addr& addr, bool* temporary) const;

  std::shared_ptr<const RE2> ua_;
  std::vector<std::string> domains_;
  std::chrono::nanoseconds ttl_;
  ReverseLookup reverse_ = SystemReverse;
  ForwardLookup forward_ = SystemForward;
  std::function<std::chrono::system_clock::time_point()> now_ = std::chrono::system_clock::now;

  mutable sync::Mutex mu_;
  std::unordered_map<std::string, Entry> cache_ KELBO_GUARDED_BY(mu_);  // key: address text
};

// A missing verifier claims nothing.
inline bool ClaimsBot(const Verifier* v, std::string_view user_agent) {
  return v != nullptr && v->ClaimsBot(user_agent);
}

}  // namespace kelbo::botverify
