// The program's version, printed by `version` and the usage text and
// reported by the status and by outgoing requests.
//
// Defined in version.cpp alone, so that a build can link the same program
// again with another version (the update tests install such a build).
#pragma once

#include <string_view>

namespace kelbo {

extern const std::string_view kVersion;

}  // namespace kelbo
