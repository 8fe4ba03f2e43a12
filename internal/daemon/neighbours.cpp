/*
 * Builds the status records of the WAF manager, the updater and the master link from the
 * configuration snapshot passed in; fields not set here keep the defaults of their structs.
 */
#include "daemon/neighbours.h"

#include "daemon/version.h"

namespace kelbo::daemon {

WafStatus WafManager::Status(const config::Config& cfg) const {
  WafStatus s;
  s.enabled = cfg.waf.enabled;
  s.engine = cfg.waf.engine;
  s.paranoia = cfg.waf.paranoia;
  // When the version cannot be read, crs stays empty and the rest of the record is still filled.
  if (Result<std::string> crs = waf::CRSVersion(cfg.waf.crs_dir)) s.crs = *crs;
  s.server = waf::DetectServer(cfg);
  s.plugins = cfg.waf.plugins;
  s.exclusions = cfg.waf.exclusions.size();
  s.counts = {{"blocked", 0}, {"detected", 0}};
  return s;
}

UpdateStatus Updater::Status(const config::Config& cfg) const {
  UpdateStatus s;
  s.current = std::string(kVersion);
  s.auto_ = cfg.update.auto_;
  s.url = cfg.update.url;
  return s;
}

std::optional<MasterStatus> MasterLink::Status(const config::Config& cfg) const {
  if (cfg.master.url.empty()) return std::nullopt;
  MasterStatus s;
  s.url = cfg.master.url;
  s.node = cfg.master.node;
  s.share = cfg.master.share;
  s.apply = cfg.master.apply;
  return s;
}

}  // namespace kelbo::daemon
