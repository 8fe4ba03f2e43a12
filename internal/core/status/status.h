// The status reply read as one record: what the command line prints and
// what the module cards and the dashboard are built from. The daemon writes
// the reply member by member, each from the part that owns it (see
// service::Service::Status); this record names every member known today,
// in the reply's order, with its part's own type.
//
// Members the reply may leave out: `web` while the web inputs do not run,
// `challenge` while the challenge server does not run, `waf` while
// waf.enabled is false, `master` while master.url is empty; `log_rules` is
// null while no watcher runs; `update` is always there in a running daemon.
//
// Plain values; Decode is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/entry.h"
#include "errs/error.h"
#include "guard/guard.h"
#include "httpin/processor.h"
#include "jsonw/encode.h"
#include "logwatch/watchers.h"
#include "master/status.h"
#include "update/updater.h"
#include "wafmanager/manager.h"
#include "webin/inputs.h"

namespace kelbo::status {

// The order of the reply's members; members of parts that came later than
// this list are written after "master", in the order of the parts.
inline constexpr std::string_view kOrder[] = {"version",   "engine", "web",    "http_rules", "log_rules",
                                              "challenge", "waf",    "update", "master",     "config"};

struct Data {
  std::string version;
  engine::StatusInfo engine;
  std::optional<webin::WebStatus> web;
  // Hits carried over reloads; tracked and refused of the current processor.
  std::vector<httpin::RuleStat> http_rules;
  std::optional<std::vector<logwatch::RuleStat>> log_rules;
  std::optional<guard::ChallengeStatus> challenge;
  std::optional<wafmanager::WafStatus> waf;
  std::optional<update::Status> update;
  std::optional<master::Status> master;
  std::string config;  // the daemon's configuration file
};
BOOST_DESCRIBE_STRUCT(Data, (), (version, engine, web, http_rules, log_rules, challenge, waf, update, master, config))
KELBO_JSON_NULL_WHEN_ABSENT(Data, log_rules)

// The reply's bytes as the record; an error names what does not read.
Result<Data> Decode(std::string_view json);

}  // namespace kelbo::status
