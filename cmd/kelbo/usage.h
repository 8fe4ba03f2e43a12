// The usage text of the command line.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::cli {

// The whole text, with `version` in its first line.
std::string UsageText(std::string_view version);

}  // namespace kelbo::cli
