// The module table: one row per module, in card order, holding what the
// rest of the package needs to know of it: its id, its card builder, how
// `on` and `off` edit the configuration, and the options a module change
// may set with the bounds tested before anything is written. The cards,
// the module check and the switch of a change all read the table, so
// adding a module is adding a row (and its card builder, builders.h).
//
// Constant data built on first use; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "confedit/edit.h"
#include "config/config.h"
#include "status/status.h"
#include "errs/error.h"
#include "integrate/env.h"
#include "modules/cards.h"
#include "timex/time.h"

namespace kelbo::modules {

// Everything one set of cards is built from, each read once per set.
struct CardSources {
  const config::Config& cfg;  // the running configuration
  const config::Config& raw;  // the file as it lists rules and feeds
  const integrate::Env& env;
  const status::Data& status;
  timex::Time now;
};

enum class OptionKind {
  kText,   // a JSON text, trimmed
  kWhole,  // a JSON whole number, or a text that begins with one
  kFlag,   // a JSON boolean
};

// One option a module change may set: the setting it writes and its bounds.
struct OptionKey {
  std::string_view name;  // as the change names it
  confedit::Path path;
  OptionKind kind = OptionKind::kText;
  // The bounds, both included: of the value for a whole number, of the
  // length in bytes for a text; a flag has none.
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  std::string_view outside;  // the refusal when the value is outside them
};

struct Module {
  std::string_view id;
  ModuleInfo (*card)(const CardSources& in) = nullptr;
  // The edit of `on` (true) or `off`; null when a change cannot switch the
  // module (its switch is the file's business in this build).
  confedit::Edit (*switch_edit)(bool on) = nullptr;
  std::vector<OptionKey> options;
};

// Every module, in card order.
const std::vector<Module>& Table();

// The row of a module id, or null when there is no such module.
const Module* FindModule(std::string_view id);

// The edits the options of a change ask of module m, in the options'
// order; the first option the row does not have (msg::kModulNemaOpciju),
// of the wrong type ("%s: očekujem tekst", "%s: očekujem broj", "%s:
// očekujem da/ne") or outside its bounds (the key's own refusal) fails
// the lot. A JSON null is the empty text, 0 or false.
Result<std::vector<confedit::Edit>> OptionEdits(const Module& m,
                                                const std::map<std::string, boost::json::value>& options);

}  // namespace kelbo::modules
