// The daemon's status report: the one record that answers the control
// command "status", gathered from the engine and the daemon record.
//
// Parts of the system that this build does not run (WAF, updater, master
// link), and the challenge server while it does not run, are left out of
// the record; the command line prints
// what it finds. Status may be called from many threads at once; it reads
// the engine through its own lock and the rule counters from their owners'
// atomic totals, which a reload neither resets nor counts twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "daemon/daemon.h"
#include "engine/entry.h"
#include "httpin/processor.h"
#include "jsonw/encode.h"
#include "logwatch/watchers.h"
#include "webin/inputs.h"

namespace kelbo::daemon {

// One system-log rule's counters, totals carried over reloads.
using LogRuleStat = logwatch::RuleStat;

// The challenge server's counters, while it runs.
struct ChallengeStatus {
  uint64_t served = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t flooded = 0;
  int64_t cert_files = 0;
};
BOOST_DESCRIBE_STRUCT(ChallengeStatus, (), (served, passed, failed, flooded, cert_files))

struct StatusData {
  std::string version;
  engine::StatusInfo engine;
  // Absent only while the web inputs do not run.
  std::optional<webin::WebStatus> web;
  // Hits carried over reloads; tracked and refused of the current processor.
  std::vector<httpin::RuleStat> http_rules;
  // Absent while no log watcher runs.
  std::optional<std::vector<LogRuleStat>> log_rules;
  // Left out while no challenge server runs.
  std::optional<ChallengeStatus> challenge;
  std::string config;  // the daemon's configuration file
};
BOOST_DESCRIBE_STRUCT(StatusData, (), (version, engine, web, http_rules, log_rules, challenge, config))
// "http_rules" is an empty array when there are no rules.
KELBO_JSON_NULL_WHEN_ABSENT(StatusData, log_rules)

// The report now. Never fails; an absent engine leaves its part at zero.
StatusData Status(Daemon& d);

}  // namespace kelbo::daemon
