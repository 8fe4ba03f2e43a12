// The command line's `module` (also `modules`) and `mode` commands: the
// module cards of the running daemon, or one module change and the steps
// the daemon took for it.
//
// Pure helpers apart from ModuleOutput and RunModule, which talk to the
// daemon; all run on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/message.h"
#include "modules/steps.h"
#include "errs/error.h"

namespace kelbo::cli {

// The request of `module` with its argument list: "modules" without
// arguments, else "module_set" with the change as `data`. Argument errors
// come back before anything is sent.
Result<control::Request> ModuleRequest(const std::vector<std::string>& args);

// The steps, one line each: "  OK     name: msg", "  PAŽNJA name",
// "  GREŠKA name: msg".
std::string PrintSteps(const std::vector<modules::Step>& steps);

// The module listing of a "modules" reply.
Result<std::string> PrintModules(std::string_view data);

// What the command prints on standard output, appended to *out also when
// it fails afterwards (the steps of a change the daemon did not complete
// come before its error).
Result<void> ModuleOutput(const std::string& cfg_path, const std::vector<std::string>& args, bool json,
                          std::string* out);

// ModuleOutput on standard output.
Result<void> RunModule(const std::string& cfg_path, const std::vector<std::string>& args, bool json);

}  // namespace kelbo::cli
