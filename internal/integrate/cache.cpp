/*
 * Reads the process table on each call, but runs the slow probe only when its stored answer is
 * stale or belongs to another WAF server, all under one lock.
 */
#include "integrate/cache.h"

#include <chrono>
#include <utility>

namespace kelbo::integrate {

namespace {

constexpr std::chrono::seconds kProbeKept{600};

}  // namespace

EnvCache::EnvCache() : EnvCache(Options{}) {}

EnvCache::EnvCache(Options opts) : opts_(std::move(opts)) {}

Env EnvCache::Environment(bool force) {
  sync::MutexLock lock(mu_);
  Env env = Detect(opts_.proc_root);
  const timex::Time now = opts_.now ? opts_.now() : timex::Time::Now();
  const std::chrono::nanoseconds age = now.Sub(at_);
  const bool stale = force || at_.IsZero() || age > kProbeKept || age < std::chrono::nanoseconds::zero();
  if (stale || server_ != env.waf_server) {
    modsec_ = opts_.probe ? opts_.probe(env.waf_server) : "";
    server_ = env.waf_server;
    // Read before the probe ran, so the answer's age includes the time the probe took.
    at_ = now;
  }
  env.modsec = modsec_;
  return env;
}

void EnvCache::Forget() {
  sync::MutexLock lock(mu_);
  at_ = timex::Time();
}

Env Environment(EnvCache* cache, bool force) {
  if (cache != nullptr) return cache->Environment(force);
  // This temporary cache has no probe, so modsec comes back empty.
  return EnvCache().Environment(force);
}

}  // namespace kelbo::integrate
