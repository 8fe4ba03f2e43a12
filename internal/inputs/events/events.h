// Reading the events file back for people: the `events` control command
// (the panel's events view and `kelbo events`). The decision engine
// appends one JSON object per line; this side reads the newest ones from
// the end of the file and of its previous rotation.
//
// Read takes no lock and keeps no state: any thread, any number at once,
// while the engine appends (a line still being written does not decode and
// is skipped like any other line that is no JSON object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/message.h"
#include "errs/error.h"
#include "jsonr/decode.h"

namespace kelbo::events {

// Lines read from the end of each file (at most its last 4 MiB).
inline constexpr int64_t kTailLines = 20000;

// The limit of a request: limit when it is 1..1000, else 200.
int64_t Limit(int64_t limit);

// Whether an event with this action passes the mode filter: "" every
// action, "log" every "log:..." one, "allow" the exemptions and passed
// challenges (their codes, or the Serbian words older files hold), any
// other word that action exactly.
bool ModeMatches(std::string_view mode, std::string_view action);

// The newest events of the file at path, newest first, at most Limit(limit)
// of them, as a JSON array of the lines' objects unchanged. subject, blanks
// trimmed and lower-cased, must occur in the lower-cased line (an address,
// a rule, a host, a reason all match). With a subject or a mode and fewer
// events than the limit, older ones come from PreviousLog (whose read
// errors are ignored). An empty path gives null; a missing file an empty
// array; other read errors are returned.
[[nodiscard]] Result<control::RawJson> Read(const std::string& path, std::string_view subject, std::string_view mode,
                                            int64_t limit);

// The previous rotation of the file at path: path + ".1" when it exists,
// else the greatest (in byte order) of path + "-" + a digit + anything that
// does not end in ".gz"; "" when there is none.
std::string PreviousLog(const std::string& path);

// A member as text: "" for a missing or null value, a string's text, the
// JSON form of anything else (a number as its shortest decimal form).
std::string Str(const std::optional<jsonr::Value>& v);

}  // namespace kelbo::events
