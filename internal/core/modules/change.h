// Module changes: the one configuration transaction of the running daemon
// (ChangeConfig) and the module change of the control command "module_set"
// (ModuleSet): one module switched on or off, its options set and its
// items (rules, feeds) switched, each module's edits committed through the
// transaction and reported as steps.
//
// Safe from many threads: a change holds mod_mu for its whole run and the
// file edit holds cfg_mu, so changes never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// One module change by actor (the request's `by`, "cli" when empty) for
// the requester at client (empty from the command line). Its error (also
// after the steps that were done) is the change's outcome. Every way out
// drops the host's cached environment.
std::optional<Error> ModuleSet(Host& d, const ModuleChange& change, const std::string& actor,
                               const std::string& client, modules::Steps* steps) KELBO_EXCLUDES(d.mod_mu);

// The option readers of a change: the named option's value, nullopt when it
// is absent; a JSON null is present and reads as "", 0, false or []. The
// errors name the option.
using Options = std::map<std::string, boost::json::value>;
// A JSON text, trimmed ("%s: očekujem tekst").
Result<std::optional<std::string>> OptString(const Options& o, std::string_view name);
// A JSON whole number, or a text whose trimmed content begins with one
// ("%s: očekujem broj").
Result<std::optional<int64_t>> OptInt(const Options& o, std::string_view name);
// A JSON boolean ("%s: očekujem da/ne").
Result<std::optional<bool>> OptBool(const Options& o, std::string_view name);
// A JSON list of texts, or one text split at blanks, tabs, line feeds,
// commas and semicolons; entries trimmed, empty ones dropped
// ("%s: očekujem listu").
Result<std::optional<std::vector<std::string>>> OptStrings(const Options& o, std::string_view name);

// The backup file written for the previous text: "backup/kelbo.conf.
// 20261214-093005.042" beside cfg_path, the older ones beyond 30 removed.
Result<std::string> WriteBackup(const std::string& cfg_path, std::string_view previous);

// The control command "module_set": ok once `data` decodes, the change's
// own failure inside the reply.
Result<control::Value> ModuleSetCmd(Host& d, const control::Request& req);

}  // namespace kelbo::modules
