// The node's link to a master as this build holds it: its outer shape
// only. It contributes the `master` member of the status while master.url
// is set; synchronising decisions with a master is not part of this build,
// so its counters stay at zero.
//
// Start, Reload and Stop come from the daemon's one thread; Status may be
// called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "jsonw/encode.h"
#include "service/service.h"
#include "timex/time.h"

namespace kelbo::master {

// The master link's status record.
struct Status {
  std::string url;
  std::string node;
  bool share = false;
  bool apply = false;
  timex::Time last_sync;  // zero: never synchronised
  std::string error;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t removed = 0;
  uint64_t pending = 0;
  uint64_t version = 0;
  uint64_t dropped = 0;
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (url, node, share, apply, last_sync, error, sent, received, removed, pending, version, dropped))

class Link : public service::Service {
 public:
  std::string_view Name() const override { return "master"; }
  // `master` while master.url is set.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;
};

}  // namespace kelbo::master
