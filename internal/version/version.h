// The program's version, printed by `version` and the usage text and
// reported by the status and by outgoing requests.
#pragma once

#include <string_view>

namespace kelbo {

inline constexpr std::string_view kVersion = "0.9.3";

}  // namespace kelbo
