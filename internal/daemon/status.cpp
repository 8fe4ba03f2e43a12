#include "daemon/status.h"

#include "jsonw/encode.h"
#include "daemon/version.h"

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
  return s;
}

}  // namespace kelbo::daemon
