// The daemon's status report: the one record that answers the control
// command "status", gathered from the engine and the daemon record.
//
// Parts of the system that this build does not run (web inputs, challenge
// server, WAF, updater, master link) are left out of the record; the
// command line prints what it finds. Status may be called from many threads
// at once; it reads the engine through its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "engine/entry.h"
#include "jsonw/writer.h"

namespace kelbo::daemon {

// One HTTP rule's counters.
struct RuleStat {
  std::string name;
  uint64_t hits = 0;          // times the rule fired since the daemon started
  int64_t tracked = 0;        // keys its rate counter holds now
  uint64_t refused_keys = 0;  // new keys refused at the counter's limit
};

// One system-log rule's counters.
struct LogRuleStat {
  std::string name;
  std::string file;
  uint64_t matches = 0;
  uint64_t hits = 0;
};

struct StatusData {
  std::string version;
  engine::StatusInfo engine;
  std::vector<RuleStat> http_rules;
  // Absent while no log watcher runs.
  std::optional<std::vector<LogRuleStat>> log_rules;
  std::string config;  // the daemon's configuration file
};

// Keys "version", "engine", "http_rules" (an empty array when there are no
// rules), "log_rules" (null when absent), "config"; a rule's
// "refused_keys" is left out when zero.
void ToJson(jsonw::Writer& w, const RuleStat& r);
void ToJson(jsonw::Writer& w, const LogRuleStat& r);
void ToJson(jsonw::Writer& w, const StatusData& s);

// The report now. Never fails; an absent engine leaves its part at zero.
StatusData Status(const Daemon& d);

}  // namespace kelbo::daemon
