// The card builders, one per module, each given only what its card reads;
// the module table (table.h) calls them. Cards on their own are built with
// BuildCards, which also derives their states.
//
// Pure functions of their arguments (the logins card looks whether each
// rule's file exists); safe from any thread.
#pragma once

#include "config/config.h"
#include "status/status.h"
#include "engine/engine.h"
#include "modules/cards.h"
#include "timex/time.h"

namespace kelbo::modules {

ModuleInfo ModeCard(const config::Config& c);
ModuleInfo FirewallCard(const config::Config& c, const engine::StatusInfo& e);
ModuleInfo WebCard(const config::Config& raw, const status::Data& s, timex::Time now);
ModuleInfo LoginsCard(const config::Config& raw, const status::Data& s);
ModuleInfo WafCard(const config::Config& c);
ModuleInfo CaptchaCard(const config::Config& c, const status::Data& s);
ModuleInfo NetworkCard(const config::Config& c, const engine::StatusInfo& e);
ModuleInfo FeedsCard(const config::Config& raw, const engine::StatusInfo& e);
ModuleInfo BotsCard(const config::Config& c, const engine::StatusInfo& e);
ModuleInfo MasterCard(const config::Config& c);
ModuleInfo UpdateCard(const config::Config& c);
ModuleInfo AccessCard(const config::Config& c);

}  // namespace kelbo::modules
