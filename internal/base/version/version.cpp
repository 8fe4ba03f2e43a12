/*
 * Supplies the version text that other code links against.
 */
#include "version/version.h"

namespace kelbo {

// Const alone would be file-local; the included extern declaration exports it.
const std::string_view kVersion = "0.9.3";

}  // namespace kelbo
