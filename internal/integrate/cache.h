// EnvCache: the daemon's view of the host environment. Each call detects
// the quick part afresh (the process table) and reuses the slow probe's
// answer (whether the WAF server has ModSecurity, which runs the server's
// own command) for up to 600 s, so that views of the cards and the
// dashboard do not run it every time.
//
// One per daemon, made by RunDaemon before the services and shared by
// every control and panel task. Safe from any thread: the environment lock
// serialises the calls, so two views never probe at once and the second
// waits for the first.
#pragma once

#include <functional>
#include <string>

#include "integrate/env.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::integrate {

class EnvCache {
 public:
  struct Options {
    // Where the process table is read.
    std::string proc_root = "/proc";
    // The slow probe: whether the given WAF server has ModSecurity ("da",
    // "ne", or "" when it cannot be told). Runs under the environment lock,
    // so it must take no other lock. Empty: always "".
    std::function<std::string(const std::string& waf_server)> probe;
    // The clock of the probe's age. Empty: timex::Time::Now.
    std::function<timex::Time()> now;
  };

  EnvCache();
  explicit EnvCache(Options opts);

  EnvCache(const EnvCache&) = delete;
  EnvCache& operator=(const EnvCache&) = delete;

  // The environment with the probe's answer in `modsec`. The probe runs
  // again when force is true, when it never ran or was forgotten, when
  // more than 600 s have passed since it ran (or the clock went back
  // before it), or when the detected WAF server is not the one it was run
  // for. Holds the environment lock through the whole detection.
  Env Environment(bool force) KELBO_EXCLUDES(mu_);

  // Drops the probe's answer: the next Environment probes again. For
  // callers that have just changed the web servers.
  void Forget() KELBO_EXCLUDES(mu_);

 private:
  const Options opts_;
  // The environment lock; no other lock is taken while it is held.
  sync::Mutex mu_;
  std::string modsec_ KELBO_GUARDED_BY(mu_);  // the last probe's answer
  std::string server_ KELBO_GUARDED_BY(mu_);  // the WAF server it was run for
  timex::Time at_ KELBO_GUARDED_BY(mu_);      // when it ran; zero: never
};

// The environment through `cache`, or a fresh detection with no probe
// when there is none (a bare daemon record, as tests build it).
Env Environment(EnvCache* cache, bool force);

}  // namespace kelbo::integrate
