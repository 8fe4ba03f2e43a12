/*
 * Value-initialises a Config, so each member takes its initialiser from the header.
 */
#include "config/config.h"

namespace kelbo::config {

Config Default() { return Config{}; }

}  // namespace kelbo::config
