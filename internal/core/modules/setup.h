// The first-run wizard's side in the daemon: what the wizard shows
// (SetupState, "setup_state") and the carrying out of its choices in one go
// (SetupApply, "setup_apply"): the allow entry for the administrator, one
// configuration change with every chosen module, the web input, the WAF and
// last the switch to blocking. The marker setup.json in state_dir says that
// the wizard was finished or skipped.
//
// Any thread: SetupApply holds the host's mod_mu for its whole run, as a
// module change does, so the two never interleave; a skip only writes the
// marker and takes no lock. SetupState takes none of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "control/route.h"
#include "errs/error.h"
#include "integrate/env.h"
#include "jsonw/encode.h"
#include "modules/cards.h"
#include "modules/host.h"
#include "modules/steps.h"

namespace kelbo::modules {

// The `data` of "setup_apply".
struct SetupChoice {
  bool skip = false;      // only write the marker
  bool allow_me = false;  // the requester's address on the runtime allow list
  bool restrict = false;  // the panel only from the requester's address
  std::string mode;       // "log" or "enforce"
  std::map<std::string, bool> modules;  // captcha, network, feeds, bots, logins, web, waf
  std::string input;                    // the web input ("", "auto" or a server)
  std::map<std::string, bool> logins;   // log rules to switch on
  std::string contact;                  // the challenge page's contact
  std::string abuse_key;                // an AbuseIPDB API key
};
BOOST_DESCRIBE_STRUCT(SetupChoice, (),
                      (skip, allow_me, restrict, mode, modules, input, logins, contact, abuse_key))

// The reply of "setup_state".
struct SetupStateData {
  bool done = false;  // the marker exists
  std::string hostname;
  std::string version;
  integrate::Env env;
  std::string client;          // the requester's address as it came
  std::string client_allowed;  // the engine's exemption of it
  std::vector<ModuleInfo> modules;
  std::map<std::string, bool> recommend;
  std::map<std::string, std::string> why;  // a module's reason, for or against
  std::map<std::string, bool> logins;      // log rule name: its file exists
  std::string mode;
  // With the in-memory firewall (the demo): a module's note of what it
  // would open on a real server, where here it opens nothing outside.
  std::map<std::string, std::string> real_server;
};
BOOST_DESCRIBE_STRUCT(SetupStateData, (),
                      (done, hostname, version, env, client, client_allowed, modules, recommend, why, logins, mode,
                       real_server))
KELBO_JSON_OMIT_EMPTY(SetupStateData, client_allowed, real_server)

// Whether the marker exists in the running configuration's state_dir.
bool SetupIsDone(const Host& d);

// What the wizard shows the requester at client; the environment is
// detected afresh.
SetupStateData SetupState(Host& d, const std::string& client);

// Carries out the choice for actor (the request's `by`, "cli" when empty)
// and the requester at client. Steps are added to *steps; an error stops
// the apply where it stands (a refused mode, an unreadable or refused
// configuration, a marker that cannot be written). Failures of the web
// input, the WAF or the switch to blocking only mark it partly failed.
std::optional<Error> SetupApply(Host& d, const SetupChoice& choice, const std::string& actor,
                                const std::string& client, Steps* steps) KELBO_EXCLUDES(d.mod_mu);

// The control commands "setup_state" and "setup_apply" (a data object that
// does not decode: "neispravan izbor: %w"; a failed apply is a normal reply
// carrying its error).
Result<control::Value> SetupStateCmd(Host& d, const control::Request& req);
Result<control::Value> SetupApplyCmd(Host& d, const control::Request& req);

}  // namespace kelbo::modules
