// The `master` member of the daemon's status: the state of the node's
// link to its master (master/link.h). A plain value.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

#include "jsonw/encode.h"
#include "timex/time.h"

namespace kelbo::master {

struct Status {
  std::string url;
  std::string node;
  bool share = false;
  bool apply = false;
  timex::Time last_sync;  // end of the last successful round; zero: none yet
  std::string error;      // of the last round; emptied by a successful one
  uint64_t sent = 0;      // decisions posted and accepted (unblocks are not counted)
  uint64_t received = 0;  // shared decisions the engine applied
  uint64_t removed = 0;   // entries the engine removed on the master's word
  uint64_t pending = 0;   // items queued now, those being posted included
  uint64_t version = 0;   // the cursor after the last successful round
  uint64_t dropped = 0;   // items dropped from the full queue
  uint64_t refused = 0;   // decisions posted that the master did not accept
  // Why the master refuses this node's decisions (at its bound); emptied
  // once a report is accepted whole again.
  std::string refusal;
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (url, node, share, apply, last_sync, error, sent, received, removed, pending, version, dropped,
                       refused, refusal))
KELBO_JSON_OMIT_EMPTY(Status, error, refusal)

}  // namespace kelbo::master
