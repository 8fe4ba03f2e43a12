// The module cards: the server's protection shown as twelve modules (mode,
// firewall, web, logins, waf, captcha, network, feeds, bots, master,
// update, access), each with whether it is on, whether it can be switched,
// a one-line status with its weight and the problems to show. They answer
// the control command "modules", come back with every module change and
// make the dashboard's health.
//
// One set of cards is built from one snapshot of the running
// configuration, the configuration file read again without validation (for
// the rules and feeds switched off in it), the host environment and the
// status report (with the WAF manager's, the master link's and the
// updater's parts), each taken once. Cards are built on demand and never
// stored; Cards may be called from many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "config/config.h"
#include "modules/host.h"
#include "status/status.h"
#include "integrate/env.h"
#include "jsonw/encode.h"

namespace kelbo::modules {

struct ModuleMetric {
  uint64_t value = 0;
  std::string label;  // what is counted
};
BOOST_DESCRIBE_STRUCT(ModuleMetric, (), (value, label))

// A switchable part of a module: a rule or a feed.
struct ModuleItem {
  std::string id;  // as the configuration names it
  std::string name;
  bool on = false;
  std::string note;
  bool bad = false;  // on but cannot work
};
BOOST_DESCRIBE_STRUCT(ModuleItem, (), (id, name, on, note, bad))
KELBO_JSON_OMIT_EMPTY(ModuleItem, note, bad)

struct ModuleInfo {
  std::string id;
  std::string name;
  std::string desc;
  bool on = false;
  bool toggle = false;  // can be switched on and off
  std::string status;
  std::string level;  // "ok", "info", "warn", "error" or "off"
  std::string state;  // "active", "detect", "warn", "off", "unavailable" or "error"
  std::optional<ModuleMetric> metric;
  std::vector<std::string> problems;
  std::string blocked;  // why it cannot be switched on now
  std::map<std::string, boost::json::value> options;
  std::vector<ModuleItem> items;
};
BOOST_DESCRIBE_STRUCT(ModuleInfo, (),
                      (id, name, desc, on, toggle, status, level, state, metric, problems, blocked, options, items))
KELBO_JSON_OMIT_EMPTY(ModuleInfo, problems, blocked, options, items)

// What one set of cards is built from.
struct CardInputs {
  const config::Config* cfg = nullptr;  // the running configuration
  const config::Config* raw = nullptr;  // the file as it lists rules and feeds, switched-off ones too
  const integrate::Env* env = nullptr;
  const status::Data* status = nullptr;
  timex::Time now;
};

// One card per module of the module table (table.h), in its order, each
// with its state derived. raw and env may be null: the running
// configuration, an empty environment.
std::vector<ModuleInfo> BuildCards(const CardInputs& in);

// The cards of the running daemon: its configuration, the file read again
// without validation (the running configuration when that fails), the host
// from the host's environment cache and the status report, each once.
std::vector<ModuleInfo> Cards(const Host& d);

// The same over an environment the caller has taken for its request, so
// that one request asks the cache once.
std::vector<ModuleInfo> Cards(const Host& d, const integrate::Env& env);

// Cards with the requester's own subject as the access card's "client"
// option (an address as its subject, any other text unchanged; nothing
// when client is empty). Answers "modules".
std::vector<ModuleInfo> CardsFor(const Host& d, const std::string& client);

// The requester's subject text for `client` under the IPv6 width.
std::string ClientNet(const std::string& client, int64_t v6bits);

// The control command "modules".
Result<control::Value> ModulesCmd(const Host& d, const control::Request& req);

}  // namespace kelbo::modules
