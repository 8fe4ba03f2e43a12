// Records of control replies other than the status report, as the daemon
// sends them and the command line reads them back. Plain values.
#pragma once

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/entry.h"

namespace kelbo::daemon {

// The answer of "allowlist": configured and local prefixes as text (a
// single address bare), runtime entries oldest first.
struct AllowListReply {
  std::vector<std::string> config;
  std::vector<engine::AllowEntry> runtime;
  std::vector<std::string> local;
};
BOOST_DESCRIBE_STRUCT(AllowListReply, (), (config, runtime, local))

}  // namespace kelbo::daemon
