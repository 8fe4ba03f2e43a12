// The card builders, one per module, each given only what its card reads;
// the module table (table.h) calls them. Cards on their own are built with
// BuildCards, which also derives the states of the cards that leave it
// empty (the mode card always sets its own, the WAF card in detect mode,
// the update card always).
//
// Pure functions of their arguments (the logins card looks whether each
// rule's file exists); safe from any thread.
#pragma once

#include "config/config.h"
#include "engine/engine.h"
#include "integrate/env.h"
#include "master/link.h"
#include "modules/cards.h"
#include "status/status.h"
#include "timex/time.h"
#include "update/updater.h"
#include "wafmanager/manager.h"

namespace kelbo::modules {

ModuleInfo ModeCard(const config::Config& c, const integrate::Env& env);
ModuleInfo FirewallCard(const config::Config& c, const engine::StatusInfo& e);
// c gives access_logs.mode, raw the HTTP rules as the file lists them.
ModuleInfo WebCard(const config::Config& c, const config::Config& raw, const integrate::Env& env,
                   const status::Data& s, timex::Time now);
ModuleInfo LoginsCard(const config::Config& raw, const status::Data& s);
// w: the WAF manager's status, null when the daemon has none to give.
ModuleInfo WafCard(const config::Config& c, const integrate::Env& env, const wafmanager::WafStatus* w);
ModuleInfo CaptchaCard(const config::Config& c, const status::Data& s);
ModuleInfo NetworkCard(const config::Config& c, const engine::StatusInfo& e);
ModuleInfo FeedsCard(const config::Config& raw, const engine::StatusInfo& e);
ModuleInfo BotsCard(const config::Config& c, const engine::StatusInfo& e);
// m: the master link's status, null while no master is configured.
ModuleInfo MasterCard(const config::Config& c, const master::Status* m);
// u: the updater's status; null (no updater) reads as never checked.
ModuleInfo UpdateCard(const config::Config& c, const update::Status* u);
ModuleInfo AccessCard(const config::Config& c);

}  // namespace kelbo::modules
