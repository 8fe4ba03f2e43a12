// The daemon's neighbours that this build holds only as their outer shape:
// the WAF manager, the control panel, the updater and the master link. Each
// takes the calls the daemon makes of it (start and reload, status) and
// answers with its status record; what the real part runs behind them (the
// WAF runtime, the panel's server, update checks, synchronisation with a
// master) is not part of this build, so its counters stay at zero.
//
// The services (WafManager, Panel) are driven by the daemon like every
// other service. Status of any of them may be called from any thread at any
// time: each reads only the configuration snapshot it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "jsonw/encode.h"
#include "service/service.h"
#include "timex/time.h"
#include "waf/waf.h"

namespace kelbo::daemon {

// The WAF manager's status record.
struct WafStatus {
  bool enabled = false;
  std::string engine;  // "block" or "detect"
  std::string crs;     // the rule set's version in waf.crs_dir, "" when unknown
  int64_t paranoia = 0;
  waf::Server server;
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
BOOST_DESCRIBE_STRUCT(WafStatus, (),
                      (enabled, engine, crs, paranoia, server, module, server_rule_engine, server_rule_file, conflicts,
                       applied, apply_error, note, counts, lines, exclusions, plugins, ban, blocked, unparsed))

// A release offered at update.url.
struct Release {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(Release, (), (version))

// One update run.
struct UpdateRun {
  std::string to;
  std::string state;  // "running", "failed", ...
  timex::Time started;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(UpdateRun, (), (to, state, started, error))

// The updater's status record.
struct UpdateStatus {
  std::string current;  // the program's version
  std::optional<Release> latest;
  bool available = false;
  timex::Time checked;  // zero: never checked
  timex::Time next;
  std::string error;
  bool auto_ = false;  // key "auto"
  std::string url;
  bool running = false;
  std::optional<UpdateRun> last;
};
BOOST_DESCRIBE_STRUCT(UpdateStatus, (), (current, latest, available, checked, next, error, auto_, url, running, last))

// The master link's status record.
struct MasterStatus {
  std::string url;
  std::string node;
  bool share = false;
  bool apply = false;
  timex::Time last_sync;  // zero: never synchronised
  std::string error;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t removed = 0;
  uint64_t pending = 0;
  uint64_t version = 0;
  uint64_t dropped = 0;
};
BOOST_DESCRIBE_STRUCT(MasterStatus, (),
                      (url, node, share, apply, last_sync, error, sent, received, removed, pending, version, dropped))

// The WAF manager: started at start-up and again after every accepted
// reload; runs nothing while waf.enabled is false.
class WafManager : public service::Service {
 public:
  std::string_view Name() const override { return "waf"; }
  Result<void> Start(const config::Config&) override { return Ok(); }
  void Reload(const config::Config&) override {}
  void Stop() override {}

  // The record for cfg; the daemon shows it only while waf.enabled holds.
  WafStatus Status(const config::Config& cfg) const;
};

// The control panel: applies web.listen and its users at start-up and
// after every accepted reload, closes at teardown. Its failures are logged,
// never returned.
class Panel : public service::Service {
 public:
  std::string_view Name() const override { return "panel"; }
  Result<void> Start(const config::Config&) override { return Ok(); }
  void Reload(const config::Config&) override {}
  void Stop() override {}
};

// The updater: its record is always part of the status.
class Updater {
 public:
  UpdateStatus Status(const config::Config& cfg) const;
};

// The link to the master: no record while master.url is empty.
class MasterLink {
 public:
  std::optional<MasterStatus> Status(const config::Config& cfg) const;
};

}  // namespace kelbo::daemon
