// The version of kelbo_next, the same program linked again for the update
// tests: a newer release to install over the program under test.
#include "version/version.h"

namespace kelbo {

const std::string_view kVersion = KELBO_NEXT_VERSION;

}  // namespace kelbo
