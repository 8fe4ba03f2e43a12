/*
 * Builds the dashboard record in one pass over the daemon's sources and derives the health verdict
 * from it. Overview fills the module cards and the service rows first, since Judge reads just
 * these two, appends to problems and alerts, and sets health and summary. Judge therefore runs
 * last and once per record: a second run would list each finding twice. Part ties the control word
 * to OverviewCmd, which wraps the finished record as the reply value.
 */
#include "overview/overview.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <climits>

#include "control/words.h"
#include "version/version.h"
#include "engine/entry.h"
#include "msg/msg.h"

namespace kelbo::overview {
namespace {

// One cache for the process: every dashboard shares its systemd query.
ServiceCache& Cache() {
  static ServiceCache cache;
  return cache;
}

std::string Hostname() {
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a zero
  // byte even when gethostname cuts it short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

void Judge(OverviewData* o) {
  int errors = 0, warnings = 0;
  for (const ServiceInfo& s : o->services) {
    // A failed update unit still shows in its own row; it just does not move the verdict.
    if (s.state != "failed" || s.unit == "kelbo-update.service") continue;
    ++errors;
    o->problems.push_back(msg::F(msg::kNeRadi, s.name, s.unit, s.note));
    o->alerts.push_back({.module = "service", .name = s.name, .level = "error", .text = s.note, .detail = s.unit});
  }
  for (const modules::ModuleInfo& m : o->modules) {
    if (m.id == "update" || m.id == "access") continue;
    if (m.level == "warn") {
      ++warnings;
    } else if (m.level == "error") {
      ++errors;
    } else {
      continue;
    }
    const std::string first = m.problems.empty() ? "" : m.problems.front();
    o->problems.push_back(m.name + ": " + m.status + (first.empty() ? "" : " — " + first));
    o->alerts.push_back({.module = m.id, .name = m.name, .level = m.level, .text = m.status, .detail = first});
  }
  // One error outweighs any number of warnings, but the count covers both: one failed unit and two
  // warning cards give "error" with 3.
  if (errors > 0) {
    o->health = "error";
    o->summary = msg::F(msg::kNestoNeRadi, errors + warnings);
  } else if (warnings > 0) {
    o->health = "warn";
    o->summary = msg::F(msg::kRadiUzUpozorenja, warnings);
  } else {
    o->health = "ok";
    o->summary = std::string(msg::kSveRadi);
  }
}

OverviewData Overview(const Sources& d) {
  std::shared_ptr<const config::Config> cfg = d.Config();
  OverviewData o;
  o.version = std::string(kVersion);
  o.hostname = Hostname();
  o.started = d.started;
  o.uptime = engine::FormatUptime(timex::Time::Now().Sub(d.started));
  if (cfg) {
    o.mode = cfg->mode;
    o.firewall = cfg->firewall.enabled;
    if (d.updater != nullptr) {
      o.update = d.updater->StatusOf(*cfg);
    } else {
      o.update.auto_ = cfg->update.auto_;
      o.update.url = update::MaskURL(cfg->update.url);
    }
  }
  // One look at the host for the cards and the service rows both.
  const integrate::Env env = d.host->Environment(false);
  o.modules = modules::Cards(*d.host, env);
  if (d.sts != nullptr) o.stats = daystats::StatsReport(*d.sts);
  // Covers both branches above and a missing configuration, so the current version is not left
  // empty.
  if (o.update.current.empty()) o.update.current = std::string(kVersion);
  o.config = d.host->cfg_path;
  // A null pointer and a stored 0 both leave the reload time zero.
  if (const int64_t ns = d.last_reload_ok_ns != nullptr ? d.last_reload_ok_ns->load() : 0; ns != 0) {
    o.reloaded = timex::Time::FromUnixNanos(ns);
  }
  o.services = Cache().Services(d.started, env.running);
  Judge(&o);
  return o;
}

Result<control::Value> OverviewCmd(const Sources& d, const control::Request&) { return control::Value(Overview(d)); }

std::span<const control::Word> Part::Words() {
  static constexpr std::array kWords = {control::W("overview")};
  return kWords;
}

std::vector<control::Route> Part::Routes() {
  // The handler holds a pointer to this part's sources, so the part must outlive its routes.
  return {{Words()[0], [s = &sources_](const control::Request& req) { return OverviewCmd(*s, req); }}};
}

}  // namespace kelbo::overview
