// A manager over a temporary state directory for the tests: a recording
// reporter, in-memory day statistics, a captured log, web-server commands
// that always succeed and detection under an empty host tree.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daystats/store.h"
#include "ipx/addr.h"
#include "report/report.h"
#include "testkit/testkit.h"
#include "waf/collector.h"
#include "wafmanager/manager.h"

namespace kelbo::wafmanager::testing {

class Recorder : public report::Reporter {
 public:
  void Report(report::Event ev) override {
    std::lock_guard l(mu_);
    got_.push_back(std::move(ev));
  }
  std::vector<report::Event> Events() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<report::Event> got_;
};

// An inbound CRS block of client on shop.test with the hits' ids.
inline waf::Tx Blocked(const std::string& client, std::initializer_list<int64_t> ids) {
  waf::Tx tx;
  tx.Engine = "apache";
  tx.Client = *ipx::ParseAddr(client);
  tx.Host = "shop.test";
  tx.URI = "/index.php";
  tx.Outcome = "blocked";
  tx.Phase = 2;
  tx.Rule = 949110;
  tx.Status = 403;
  for (int64_t id : ids) tx.Hits.push_back({.ID = id, .Msg = "rule " + std::to_string(id)});
  return tx;
}

struct Rig {
  // edit changes the enabled WAF's configuration before the start.
  explicit Rig(const std::function<void(config::Config&)>& edit = {}) {
    auto c = std::make_shared<config::Config>();
    c->state_dir = tmp.Path("state");
    c->waf.enabled = true;
    c->waf.engine = "block";
    c->waf.server = "apache";
    c->waf.config_file = tmp.Path("waf/kelbo-modsec.conf");
    c->waf.crs_dir = tmp.Path("none/crs");
    if (edit) edit(*c);
    cfg = c;
    mgr = std::make_unique<Manager>(Manager::Options{
        .config = [this] {
          std::lock_guard l(cfg_mu);
          return cfg;
        },
        .log = &log.logger(),
        .rep = &rep,
        .sts = sts.get(),
        .seen_denied =
            [this](const waf::Tx& tx, int64_t since_ms, std::string* method) {
              std::lock_guard l(cfg_mu);
              if (evidence) return evidence(tx, since_ms, method);
              return !denied || denied(tx.Client, tx.Status, since_ms);
            },
        .server_kind =
            [this] {
              std::lock_guard l(cfg_mu);
              return env_server;
            },
        .run = [this](const std::vector<std::string>& argv) {
          if (on_run) on_run(argv);
          std::lock_guard l(cfg_mu);
          ran.push_back(argv);
          return waf::Ran{.status = 0};
        },
        .host = {.root = tmp.Path("root"), .proc = tmp.Path("proc")},
        .now = [this] {
          const int64_t ms = clock_ms.load();
          return ms != 0 ? timex::Time::FromUnixMillis(ms) : timex::Time::Now();
        }});
    (void)mgr->Start(*cfg);
  }
  ~Rig() { mgr.reset(); }

  Manager& m() { return *mgr; }
  // How often argv has been run so far.
  int Runs(const std::vector<std::string>& argv) {
    std::lock_guard l(cfg_mu);
    return static_cast<int>(std::count(ran.begin(), ran.end(), argv));
  }
  void Set(const std::function<void(config::Config&)>& edit) {
    std::lock_guard l(cfg_mu);
    auto c = std::make_shared<config::Config>(*cfg);
    edit(*c);
    cfg = c;
  }

  testkit::TempDir tmp{"wafmanager"};
  testkit::CapturedLog log;
  Recorder rep;
  std::unique_ptr<daystats::Store> sts = daystats::Store::Open("");
  std::mutex cfg_mu;
  std::shared_ptr<const config::Config> cfg;
  std::vector<std::vector<std::string>> ran;
  // The environment's server for the WAF; empty: detection's.
  std::string env_server;
  // The request stream's answer for a ban's evidence; empty: always seen.
  std::function<bool(const ipx::Addr&, int status, int64_t since_ms)> denied;
  // When set, the whole denial's answer, in denied's place.
  std::function<bool(const waf::Tx&, int64_t since_ms, std::string* method)> evidence;
  // Called with each web-server command before it is recorded, outside the
  // rig's lock (it may block). Set it only while no apply runs.
  std::function<void(const std::vector<std::string>&)> on_run;
  // The manager's clock in Unix milliseconds; 0: the real one.
  std::atomic<int64_t> clock_ms{0};
  std::unique_ptr<Manager> mgr;
};

}  // namespace kelbo::wafmanager::testing
