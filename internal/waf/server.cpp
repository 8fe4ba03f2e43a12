/*
 * Fills the web server record from the configuration and one stat call.
 */
#include <sys/stat.h>

#include "waf/waf.h"

namespace kelbo::waf {

Server DetectServer(const config::Config& cfg) {
  Server s;
  // With "auto" the kind stays empty.
  if (cfg.waf.server != "auto") s.kind = cfg.waf.server;
  struct stat st;
  if (!cfg.waf.include_file.empty() && ::stat(cfg.waf.include_file.c_str(), &st) == 0) s.include = cfg.waf.include_file;
  return s;
}

}  // namespace kelbo::waf
