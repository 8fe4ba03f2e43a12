/*
 * Copies four master settings from the configuration into the status record; its times, counters
 * and error keep their defaults.
 */
#include "master/link.h"

namespace kelbo::master {

void Link::Status(const config::Config& cfg, service::StatusMembers& out) const {
  if (cfg.master.url.empty()) return;
  master::Status s;
  s.url = cfg.master.url;
  s.node = cfg.master.node;
  s.share = cfg.master.share;
  s.apply = cfg.master.apply;
  out.push_back({"master", control::Value(s)});
}

}  // namespace kelbo::master
