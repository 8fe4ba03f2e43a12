// The daemon's status report: the one reply of the control command
// "status", written member by member from the parts that own them (the
// registry's parts in start order), placed in the order of status::kOrder.
//
// Status may be called from many threads at once; each part reads its own
// state through its own lock or atomics, and all of them see one snapshot
// of the configuration.
#pragma once

#include "control/message.h"
#include "daemon/daemon.h"
#include "errs/error.h"
#include "status/status.h"

namespace kelbo::daemon {

// The reply's bytes (compact JSON); an error only when a member cannot be
// written (a value that is no JSON number).
Result<control::RawJson> StatusJson(Daemon& d);

// The same reply as the record, for the cards and the dashboard: the
// members' values themselves, equal to what status::Decode reads from
// StatusJson's bytes, without writing or reading them.
Result<status::Data> Status(Daemon& d);

}  // namespace kelbo::daemon
