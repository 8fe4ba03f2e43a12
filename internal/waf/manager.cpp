/*
 * Routes the WAF control words to one handler, which refuses each with the error that fits, and
 * builds the status record from a configuration. The handler takes its own snapshot through
 * config_, while the status methods use the one passed in.
 */
#include "waf/manager.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "quote/quote.h"

namespace kelbo::waf {

std::span<const control::Word> Manager::Words() {
  static constexpr std::array kWords = {
      control::Word{.word = "waf_", .prefix = true},
      control::Word{.word = "waf_status"},
      control::Word{.word = "waf_events"},
      control::Word{.word = "waf_rules"},
      control::Word{.word = "waf_exclude", .changes = true},
      control::Word{.word = "waf_unexclude", .changes = true},
  };
  return kWords;
}

std::vector<control::Route> Manager::Routes() {
  std::vector<control::Route> routes;
  for (const control::Word& w : Words()) {
    // The handler captures this, so the manager must outlive the routes it hands out.
    routes.push_back({w, [this](const control::Request& req) { return Handle(req); }});
  }
  return routes;
}

// While the WAF is off the words are refused as the manager refuses them;
// the manager's runtime is not part of this build.
Result<control::Value> Manager::Handle(const control::Request& req) const {
  // "waf_apply" has no entry of its own in Words and comes in through the "waf_" prefix.
  static const std::set<std::string, std::less<>> known = {"waf_status",  "waf_events",    "waf_rules",
                                                           "waf_exclude", "waf_unexclude", "waf_apply"};
  // Checked before the configuration, so a mistyped word is called unknown even while the WAF is
  // off.
  if (!known.contains(req.cmd)) return Errorf("nepoznata komanda {}", quote::Quote(req.cmd));
  // A missing callback or a null snapshot counts as the WAF being off.
  std::shared_ptr<const config::Config> cfg = config_ ? config_() : nullptr;
  if (!cfg || !cfg->waf.enabled)
    return Error("WAF nije uključen (Podešavanja u web interfejsu ili kelbo module waf on)");
  return Errorf("komanda {} još nije dostupna u ovoj verziji programa", quote::Quote(req.cmd));
}

void Manager::Status(const config::Config& cfg, service::StatusMembers& out) const {
  if (cfg.waf.enabled) out.push_back({"waf", control::Value(StatusOf(cfg))});
}

waf::Status Manager::StatusOf(const config::Config& cfg) const {
  waf::Status s;
  s.enabled = cfg.waf.enabled;
  s.engine = cfg.waf.engine;
  s.paranoia = cfg.waf.paranoia;
  // A failed lookup does not fail the status; crs just stays empty.
  if (Result<std::string> crs = CRSVersion(cfg.waf.crs_dir)) s.crs = *crs;
  s.server = WAFServer(cfg);
  s.plugins = cfg.waf.plugins;
  s.exclusions = cfg.waf.exclusions.size();
  s.counts = {{"blocked", 0}, {"detected", 0}};
  return s;
}

}  // namespace kelbo::waf
