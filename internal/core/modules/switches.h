// The two switches that reach into the web servers: the web input
// (ConnectWeb, DisconnectWeb) and the WAF (WafOn, WafOff). The module change
// of "web" and "waf" and the setup wizard's apply call them.
//
// Called with d.mod_mu held, from the thread of the change; they take
// cfg_mu themselves through ChangeConfig and never hold it while the WAF
// manager's apply lock is taken (WafOn holds that lock around its change:
// the apply lock comes before cfg_mu). Each appends its steps and returns the
// change's error, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "confedit/edit.h"
#include "errs/error.h"
#include "modules/host.h"
#include "modules/steps.h"

namespace kelbo::modules {

// Installs input ("apache", "nginx", "litespeed"; "auto" or "" for the
// host's recommended one) in its web server, removes the other inputs and
// adjusts the configuration; running is the configuration before the change.
std::optional<Error> ConnectWeb(Host& d, Steps* steps, const config::Config& running, std::string_view input,
                                const std::string& actor) KELBO_REQUIRES(d.mod_mu);

// Removes every web input.
std::optional<Error> DisconnectWeb(Host& d, Steps* steps, const std::string& actor) KELBO_REQUIRES(d.mod_mu);

// Switches the WAF on with the pending edits (engine, paranoia) written in
// the same change, rolled back when a later step fails.
std::optional<Error> WafOn(Host& d, Steps* steps, const std::vector<confedit::Edit>& pending,
                           const std::string& actor) KELBO_REQUIRES(d.mod_mu);

// Removes the WAF include, then switches waf.enabled off.
std::optional<Error> WafOff(Host& d, Steps* steps, const std::string& actor) KELBO_REQUIRES(d.mod_mu);

}  // namespace kelbo::modules
