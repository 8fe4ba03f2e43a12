#include "daemon/status.h"

#include "jsonw/encode.h"
#include "daemon/version.h"
#include "guard/guard.h"

namespace kelbo::daemon {

StatusData Status(Daemon& d) {
  StatusData s;
  s.version = std::string(kVersion);
  if (d.eng != nullptr) s.engine = d.eng->Status();
  s.config = d.cfg_path;
  if (d.web != nullptr) {
    s.web = d.web->Status();
    // Hit totals run from start in the input counters; tracked and refused
    // are the current processor's.
    if (std::shared_ptr<httpin::Processor> proc = d.web->Processor()) s.http_rules = proc->RuleStats();
  }
  // Null while no watcher runs.
  if (d.logs != nullptr) s.log_rules = d.logs->Status();
  if (d.grd != nullptr) {
    if (std::optional<challenge::Stats> ch = d.grd->ChallengeStats()) {
      s.challenge = ChallengeStatus{.served = ch->served,
                                    .passed = ch->passed,
                                    .failed = ch->failed,
                                    .flooded = ch->flooded,
                                    .cert_files = ch->cert_files};
    }
  }
  return s;
}

}  // namespace kelbo::daemon
