// The overview: the record behind the panel's dashboard (control command
// "overview"): who and what this daemon is, one health verdict with a
// one-line summary, the problems and alerts behind it, the module cards,
// the related system services, the statistics report and the update state.
//
// Overview may be called from many threads at once; each part is read
// through its owner's locks, so the record is not one atomic snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "control/handler.h"
#include "daystats/report.h"
#include "jsonw/encode.h"
#include "modules/cards.h"
#include "modules/host.h"
#include "service/service.h"
#include "overview/services.h"
#include "timex/time.h"
#include "update/updater.h"

namespace kelbo::overview {

struct Alert {
  std::string module;  // the module id, or "service"
  std::string name;
  std::string level;  // "warn" or "error"
  std::string text;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(Alert, (), (module, name, level, text, detail))
KELBO_JSON_OMIT_EMPTY(Alert, detail)

struct OverviewData {
  std::string version;
  std::string hostname;
  timex::Time started;
  std::string uptime;
  std::string mode;
  bool firewall = false;
  std::string health;  // "ok", "warn" or "error"
  std::string summary;
  std::vector<std::string> problems;
  std::vector<Alert> alerts;
  std::vector<modules::ModuleInfo> modules;
  std::vector<ServiceInfo> services;
  daystats::StatsData stats;
  update::Status update;  // the updater's own status
  std::string config;
  timex::Time reloaded;  // zero until a reload succeeded
};
BOOST_DESCRIBE_STRUCT(OverviewData, (),
                      (version, hostname, started, uptime, mode, firewall, health, summary, problems, alerts, modules,
                       services, stats, update, config, reloaded))
KELBO_JSON_OMIT_EMPTY(OverviewData, problems, alerts)

// Fills health, summary, problems and alerts from the service rows (failed
// units but the update unit are errors) and the cards (level "warn" or
// "error"; the update and access cards do not count).
void Judge(OverviewData* o);

// What the overview reads of the running daemon; all of it outlives the
// overview.
struct Sources {
  const modules::Host* host = nullptr;  // the configuration, the cards
  timex::Time started;
  daystats::Store* sts = nullptr;  // absent: no statistics
  const std::atomic<int64_t>* last_reload_ok_ns = nullptr;  // Unix ns of the last good reload, 0 until one
  const update::Updater* updater = nullptr;  // absent: the idle record of a program that has not checked

  std::shared_ptr<const config::Config> Config() const { return host->Config(); }
};

// The overview of the running daemon; services come from the process-wide
// cache. Never fails.
OverviewData Overview(const Sources& d);

// The control command "overview".
Result<control::Value> OverviewCmd(const Sources& d, const control::Request& req);

// The overview as a part of the daemon: the word "overview".
class Part : public service::Service {
 public:
  explicit Part(Sources sources) : sources_(sources) {}

  std::string_view Name() const override { return "overview"; }
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;

 private:
  const Sources sources_;
};

}  // namespace kelbo::overview
