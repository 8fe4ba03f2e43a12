// The WAF manager as this build holds it: its outer shape only. It is
// started at start-up and again after every accepted reload, answers the
// "waf_" control words and contributes the `waf` member of the status while
// waf.enabled holds. What the real manager runs behind this (the error-log
// watchers, the ModSecurity configuration, bans) is not part of this build,
// so its counters stay at zero and its words say so.
//
// Start, Reload and Stop come from the daemon's one thread; Status and the
// word handlers may be called from any thread at any time: they read only
// the configuration snapshot they are given or take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "control/route.h"
#include "jsonw/encode.h"
#include "service/service.h"
#include "waf/waf.h"

namespace kelbo::waf {

// The WAF manager's status record.
struct Status {
  bool enabled = false;
  std::string engine;  // "block" or "detect"
  std::string crs;     // the rule set's version in waf.crs_dir, "" when unknown
  int64_t paranoia = 0;
  Server server;
  std::string module;
  std::string server_rule_engine;
  std::string server_rule_file;
  std::vector<std::string> conflicts;
  bool applied = false;
  std::string apply_error;
  std::string note;
  std::map<std::string, uint64_t> counts;  // by outcome: "blocked", "detected"
  uint64_t lines = 0;
  uint64_t exclusions = 0;
  std::vector<std::string> plugins;
  uint64_t ban = 0;
  uint64_t blocked = 0;
  uint64_t unparsed = 0;
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (enabled, engine, crs, paranoia, server, module, server_rule_engine, server_rule_file, conflicts,
                       applied, apply_error, note, counts, lines, exclusions, plugins, ban, blocked, unparsed))

class Manager : public service::Service {
 public:
  // `config` gives the running configuration's snapshot.
  explicit Manager(std::function<std::shared_ptr<const config::Config>()> config) : config_(std::move(config)) {}

  std::string_view Name() const override { return "waf"; }
  Result<void> Start(const config::Config&) override { return Ok(); }
  void Reload(const config::Config&) override {}
  void Stop() override {}

  // Every word beginning with "waf_" (exclusions and the apply change state).
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;
  // `waf` while waf.enabled holds.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

  // The record for cfg.
  waf::Status StatusOf(const config::Config& cfg) const;

 private:
  Result<control::Value> Handle(const control::Request& req) const;

  std::function<std::shared_ptr<const config::Config>()> config_;
};

}  // namespace kelbo::waf
