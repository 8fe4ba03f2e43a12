// `kelbo waf <komanda>`: the operator's WAF tool. Most subcommands send
// one "waf_" request to the running daemon and print the reply as aligned
// text (outside text escaped, long cells cut at a UTF-8 character
// boundary) or, with --json, as sorted, indented JSON; `generate`, `enable`
// and `probe` work without the daemon and `apply` falls back to working
// without it when its socket cannot be reached.
//
// Everything here runs on the main thread; the printers are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/message.h"
#include "errs/error.h"

namespace kelbo::cli {

// The usage text, returned as the command's error.
std::string WafUsage();

// The request of a daemon subcommand from the arguments after "waf"
// (subcommand first); the usage text for a subcommand that is none.
Result<control::Request> WafRequest(const std::vector<std::string>& args);

// The text form of the reply data of a subcommand.
Result<std::string> PrintWaf(std::string_view sub, std::string_view data);

// The whole command; prints to standard output.
Result<void> RunWaf(const std::string& cfg_path, const std::vector<std::string>& args, bool json);

}  // namespace kelbo::cli
