/*
 * Turns one systemctl query and a list of running web servers into the dashboard's service rows.
 * ServiceCache::Services drives the path: when its rows are too old it collects the unit names,
 * SystemdUnits runs the command, ParseSystemdShow splits the answer by unit, and BuildServices
 * picks the rows and words their notes. A query that gives nothing is not an error here; the rows
 * then rest on the running list alone.
 */
#include "overview/services.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "version/version.h"
#include "files/files.h"
#include "proc/run.h"
#include "msg/msg.h"

namespace kelbo::overview {
namespace {

using namespace std::chrono_literals;

struct WebServer {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> units;
};

// The ids are matched against the running list. The order of the units matters: the first one
// systemd has loaded speaks for the server.
const std::array<WebServer, 3>& WebServers() {
  static const std::array<WebServer, 3> kServers = {{
      {"apache", "Apache", {"httpd.service", "apache2.service"}},
      {"nginx", "nginx", {"nginx.service"}},
      {"litespeed", "LiteSpeed", {"lsws.service", "lshttpd.service", "litespeed.service"}},
  }};
  return kServers;
}

constexpr std::string_view kUpdateUnit = "kelbo-update.service";

// An absent property and an empty one both read as "", so callers cannot tell them apart.
std::string Prop(const std::map<std::string, std::string>& props, const std::string& key) {
  auto it = props.find(key);
  return it != props.end() ? it->second : "";
}

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  for (const std::string& s : list) {
    if (s == id) return true;
  }
  return false;
}

}  // namespace

UnitProps ParseSystemdShow(std::string_view out) {
  UnitProps units;
  std::map<std::string, std::string> block;
  auto store = [&] {
    // The key is read while the block is still whole, because std::move alone moves nothing; the
    // assignment does. A later block with the same Id replaces the earlier one.
    if (auto id = block.find("Id"); id != block.end()) units[id->second] = std::move(block);
    block.clear();
  };
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A last line without a newline leaves nothing behind it, which ends the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      store();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    block[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  // The last block may have no empty line after it. If it had one, the block is already empty and
  // this stores nothing.
  store();
  return units;
}

timex::Time MonoToTimeAt(std::string_view text, timex::Time now, std::string_view uptime) {
  if (text.empty() || text.size() > 19) return {};
  int64_t us = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    us = us * 10 + (c - '0');
  }
  // systemd reports 0 for a state the unit has not entered, so it gives the zero time and not the
  // moment of boot.
  if (us <= 0) return {};
  // The first field of /proc/uptime: seconds since boot, "12345.67".
  const size_t end = uptime.find_first_of(" \n");
  const std::string first(uptime.substr(0, end));
  if (first.empty()) return {};
  char* stop = nullptr;
  const double up = std::strtod(first.c_str(), &stop);
  // The whole field must be a number, and strtod also accepts "inf" and "nan", hence the finite
  // check before the cast to an integer.
  if (stop != first.c_str() + first.size() || !std::isfinite(up) || up < 0) return {};
  // Boot is now less the uptime, and the event is boot plus its offset. At 1800000000 with uptime
  // "100.00", the text "1000000" gives 1800000000 - 100 + 1 = 1799999901.
  const int64_t boot_ns = now.UnixNanos() - static_cast<int64_t>(up * 1e9);
  const int64_t ns = boot_ns + us * 1000;
  const int64_t s = static_cast<int64_t>(std::llround(static_cast<double>(ns) / 1e9));
  return timex::Time::FromUnix(s);
}

timex::Time MonoToTime(std::string_view text) {
  Result<std::string> uptime = files::Read("/proc/uptime");
  if (!uptime) return {};
  return MonoToTimeAt(text, timex::Time::Now(), *uptime);
}

std::optional<UnitProps> SystemdUnits(const std::vector<std::string>& units) {
  std::vector<std::string> argv = {"systemctl", "show", "-p", "Id", "-p", "LoadState", "-p", "ActiveState",
                                   "-p", "SubState", "-p", "ActiveEnterTimestampMonotonic", "-p", "MainPID"};
  argv.insert(argv.end(), units.begin(), units.end());
  Result<proc::Outcome> run = proc::Run(argv, {.timeout = 5s});
  // Output of a failed run is dropped even if it would parse, so callers see either a full answer
  // or none.
  if (!run || !run->ok()) return std::nullopt;
  return ParseSystemdShow(run->out);
}

std::vector<ServiceInfo> BuildServices(timex::Time started, int pid, const std::vector<std::string>& running,
                                       const std::optional<UnitProps>& props) {
  std::vector<ServiceInfo> rows;
  const UnitProps none;
  // Both choices are lvalues of one type, so this binds without copying the map, and the empty one
  // has to live as long as the reference.
  const UnitProps& units = props ? *props : none;
  // This process is kelbo.service only when systemd names it the unit's
  // main process: a daemon started in a terminal is not, even beside an
  // installed unit.
  const auto self = units.find("kelbo.service");
  const bool unit = self != units.end() && Prop(self->second, "LoadState") == "loaded" &&
                    Prop(self->second, "ActiveState") == "active" && Prop(self->second, "MainPID") == std::to_string(pid);
  rows.push_back({.name = "kelbo",
                  .unit = unit ? "kelbo.service" : "",
                  .state = "active",
                  .sub = "running",
                  .since = started,
                  .note = msg::F(unit ? msg::kVerzijaPID : msg::kVerzijaPIDBezSystemd, kVersion, pid)});
  for (const WebServer& ws : WebServers()) {
    const bool runs = Contains(running, ws.id);
    bool found = false;
    for (std::string_view u : ws.units) {
      auto it = units.find(std::string(u));
      if (it == units.end() || Prop(it->second, "LoadState") != "loaded") continue;
      found = true;
      const std::string active = Prop(it->second, "ActiveState");
      // A server that is installed but idle gets no row. Since found is already set, the fallback
      // below stays quiet too; if the process does run, the inactive unit is shown.
      if (active == "inactive" && !runs) break;
      ServiceInfo row{.name = std::string(ws.name),
                      .unit = std::string(u),
                      .state = active,
                      .sub = Prop(it->second, "SubState"),
                      .since = MonoToTime(Prop(it->second, "ActiveEnterTimestampMonotonic"))};
      if (active == "failed") row.note = msg::F(msg::kWebServerNeRadi, u);
      rows.push_back(std::move(row));
      break;
    }
    // Reached with found unset only when none of the server's units is loaded, so the running
    // process is all there is to show.
    if (!found && runs) {
      rows.push_back({.name = std::string(ws.name), .state = "active", .note = std::string(msg::kProcesRadiBezSystemd)});
    }
  }
  // Without an answer from systemd the row is left out, as "not-found" would claim something
  // nobody checked.
  if (props) {
    ServiceInfo row{.name = std::string(msg::kKelboAzuriranje),
                    .unit = std::string(kUpdateUnit),
                    .state = "not-found",
                    .note = std::string(msg::kJedinicaNijeInstaliranaAzuriranje)};
    // The row starts as not installed; a loaded unit overwrites the state and clears the note, so
    // states not listed below carry no note.
    if (auto it = units.find(std::string(kUpdateUnit)); it != units.end() && Prop(it->second, "LoadState") == "loaded") {
      row.state = Prop(it->second, "ActiveState");
      row.sub = Prop(it->second, "SubState");
      row.note.clear();
      if (row.state == "inactive") {
        row.note = std::string(msg::kPokreceSeSamoZa);
      } else if (row.state == "activating") {
        row.note = std::string(msg::kAzuriranjeJeUToku);
        row.since = MonoToTime(Prop(it->second, "ActiveEnterTimestampMonotonic"));
      } else if (row.state == "failed") {
        row.note = "poslednje ažuriranje nije uspelo: journalctl -u kelbo-update.service";
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ServiceInfo> ServiceCache::Services(timex::Time started, const std::vector<std::string>& running) {
  sync::MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (at_ && now - *at_ < 8s) return rows_;
  std::vector<std::string> units = {"kelbo.service", std::string(kUpdateUnit)};
  for (const WebServer& ws : WebServers()) {
    for (std::string_view u : ws.units) units.emplace_back(u);
  }
  // Rows built from a failed query are cached as well, so a systemctl that hangs is not asked
  // again on each request.
  rows_ = BuildServices(started, static_cast<int>(::getpid()), running, SystemdUnits(units));
  // The age counts from the end of the query, so a slow run does not use up part of the 8 s.
  at_ = std::chrono::steady_clock::now();
  return rows_;
}

}  // namespace kelbo::overview
