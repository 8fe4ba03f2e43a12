// Module changes: the one configuration transaction of the running daemon
// (ChangeConfig) and the switching of a module on or off through it
// (ModuleSet, the control command "module_set").
//
// This build switches the modules whose switch is one setting of the
// configuration file (mode, firewall, captcha, network, bots: the rows of
// the module table with a switch edit, table.h) and sets the options the
// table lists for a module; the others are refused until the module
// settings that drive the web servers, the WAF, the master link and the
// updater exist.
//
// Safe from many threads: a change holds mod_mu for its whole run and the
// file edit holds cfg_mu, so changes never interleave.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "confedit/edit.h"
#include "modules/steps.h"
#include "jsonw/encode.h"
#include "modules/cards.h"

namespace kelbo::modules {

// The `data` of "module_set".
struct ModuleChange {
  std::string module;
  std::optional<bool> on;  // absent: not switched
  std::map<std::string, boost::json::value> options;
  std::map<std::string, bool> items;
};
BOOST_DESCRIBE_STRUCT(ModuleChange, (), (module, on, options, items))
KELBO_JSON_OMIT_EMPTY(ModuleChange, module, options, items)

// The reply of "module_set" (and of the setup wizard's apply).
struct ChangeResultData {
  std::vector<modules::Step> steps;  // [] when none
  std::string error;
  std::vector<ModuleInfo> modules;
};
BOOST_DESCRIBE_STRUCT(ChangeResultData, (), (steps, error, modules))
KELBO_JSON_OMIT_EMPTY(ChangeResultData, error, modules)

ChangeResultData ChangeResult(const modules::Steps& steps, const std::optional<Error>& err,
                              std::vector<ModuleInfo> cards);

// Applies the edits to the configuration file with comments kept,
// validates the result on a temporary copy beside it (".kelbo.conf.edit"),
// keeps the previous text in "backup" beside it (the 30 newest per file
// name), moves the new text into place and reloads the daemon; when the
// reload refuses it, the previous text is put back and reloaded. True when
// the file was replaced; false without error when the edits change nothing.
Result<bool> ChangeConfig(Host& d, const std::string& actor, const std::vector<confedit::Edit>& edits)
    KELBO_EXCLUDES(d.cfg_mu);

// One module change. Its error (also after the steps that were done) is
// the change's outcome for the requester.
std::optional<Error> ModuleSet(Host& d, const ModuleChange& change, const std::string& actor,
                               modules::Steps* steps) KELBO_EXCLUDES(d.mod_mu);

// The backup file written for the previous text: "backup/kelbo.conf.
// 20261214-093005.042" beside cfg_path, the older ones beyond 30 removed.
Result<std::string> WriteBackup(const std::string& cfg_path, std::string_view previous);

// The control command "module_set": ok once `data` decodes, the change's
// own failure inside the reply.
Result<control::Value> ModuleSetCmd(Host& d, const control::Request& req);

}  // namespace kelbo::modules
