// The engine's state file (state.json: entries, offence histories, runtime
// allow entries, captcha passes) and its list of proxied entries (l7.txt):
// the record a snapshot copies out of the engine, its JSON bytes, reading
// them back, and the text of the list.
//
// Pure functions on plain values; any thread. Not for other packages: the
// engine decides when they run (Engine::Start, Sweep, Stop).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/entry.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "timex/time.h"

namespace kelbo::engine {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kL7FileName = "l7.txt";
inline constexpr std::string_view kL7Header =
    "# kelbo: adrese iza proxy-ja koje treba blokirati na L7 (subject, lista, pravilo, ističe)";

// The tables as one snapshot: what state.json holds. A copy that shares
// nothing with the engine, so it is written after the engine lock is let go.
// The tables are kept as the engine holds them; their keys become texts
// only while encoding, outside the lock.
struct StateFile {
  timex::Time saved;  // the engine clock when the snapshot was taken
  std::vector<Entry> entries;
  // Offence times in Unix seconds, oldest first.
  std::vector<std::pair<ipx::Prefix, std::vector<int64_t>>> offenses;
  std::vector<AllowEntry> allow;
  // The end of each captcha pass.
  std::vector<std::pair<ipx::Prefix, timex::Time>> passed;
  uint64_t seq = 0;  // the snapshot's number; not written
  std::string path;  // where it goes; not written
};

// One compact JSON object without a final line feed: "version" 1, "saved",
// "entries" (an empty list when none), "offenses" (keys address/length, an
// empty object when none), "allow" (null when none), "passed" (left out
// when none). Fails only on a value JSON cannot hold.
Result<std::string> EncodeState(const StateFile& s);

// The tables a state file holds, all of them or, on the first problem
// (syntax, a wrong type, an unreadable time point or subject), none: the
// error names the problem. Entries and allow entries that are null or whose
// subject is the empty text are dropped, as are keys that are no prefix;
// "version" is not looked at. `seq` and `path` stay empty.
Result<StateFile> DecodeState(std::string_view text);

// The text of l7.txt for `proxied`, the entries that are proxied and still
// active: the header line, then one line per entry (subject, list, rule,
// expiry as UTC seconds or "trajno", tab-separated) in ascending byte order,
// each ending in a line feed.
std::string L7Text(const std::vector<const Entry*>& proxied);

}  // namespace kelbo::engine
