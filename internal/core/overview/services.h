// The state of the system services around the daemon: the daemon's own
// row, the web servers' systemd units (or their running processes where
// systemd knows no unit) and the update unit, as the dashboard shows them.
//
// systemd is asked through `systemctl show` (one run, at most 5 s); a
// ServiceCache keeps the rows for 8 s and is safe from many threads: its
// lock is held across the query, so requests that overlap one query wait
// for it and use its result.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "jsonw/encode.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::overview {

struct ServiceInfo {
  std::string name;
  std::string unit;
  std::string state;  // systemd's active state, or "not-found"
  std::string sub;
  timex::Time since;  // entered its active state; zero when unknown
  std::string note;
};
BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, unit, state, sub, since, note))
KELBO_JSON_OMIT_EMPTY(ServiceInfo, unit, sub, note)

// Unit name to its properties.
using UnitProps = std::map<std::string, std::map<std::string, std::string>>;

// The output of `systemctl show -p ...`: blocks of NAME=VALUE lines
// separated by empty lines, each stored under its Id (blocks without one
// are dropped; lines without "=" are ignored).
UnitProps ParseSystemdShow(std::string_view out);

// A monotonic timestamp in microseconds since boot as a point in time,
// rounded to whole seconds; the zero time unless the text is a positive
// integer and /proc/uptime reads.
timex::Time MonoToTime(std::string_view text);
// The same with the current time and the text of /proc/uptime given.
timex::Time MonoToTimeAt(std::string_view text, timex::Time now, std::string_view uptime);

// The properties of the units from systemd, or none when systemctl cannot
// run, fails or takes longer than 5 s.
std::optional<UnitProps> SystemdUnits(const std::vector<std::string>& units);

// The rows from systemd's answer (none: systemd could not be asked) and
// the ids of the web servers found running; pid is the daemon's. The
// daemon's own row names kelbo.service only when that unit is active with
// pid as its MainPID.
std::vector<ServiceInfo> BuildServices(timex::Time started, int pid, const std::vector<std::string>& running,
                                       const std::optional<UnitProps>& props);

class ServiceCache {
 public:
  // The rows: the last ones when they are younger than 8 s (whatever
  // `running` says now), else asked afresh.
  std::vector<ServiceInfo> Services(timex::Time started, const std::vector<std::string>& running)
      KELBO_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> at_ KELBO_GUARDED_BY(mu_);
  std::vector<ServiceInfo> rows_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::overview
