#include "daemon/status.h"

#include "jsonw/encode.h"
#include "daemon/version.h"

namespace kelbo::daemon {

StatusData Status(Daemon& d) {
  StatusData s;
  s.version = std::string(kVersion);
  if (d.eng != nullptr) s.engine = d.eng->Status();
  s.config = d.cfg_path;
  if (d.web != nullptr) s.web = d.web->Status();
  std::lock_guard rules(d.rule_mu);
  if (d.web != nullptr) {
    if (std::shared_ptr<httpin::Processor> proc = d.web->Processor()) s.http_rules = proc->RuleStats();
  }
  std::lock_guard lock(d.mu);
  for (httpin::RuleStat& r : s.http_rules) {
    if (auto it = d.rule_carry.find("http/" + r.name); it != d.rule_carry.end()) r.hits += it->second;
  }
  // No log watcher runs in this build: log_rules stays null.
  return s;
}

}  // namespace kelbo::daemon
