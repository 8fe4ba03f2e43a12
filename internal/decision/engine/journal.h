// The state journal: state.journal beside state.json, one line per change
// of the tables, appended as the change is made. A restart loads the
// snapshot and then the journal in order; the snapshot is rewritten only
// when the journal has grown past it, and the journal then starts over.
//
// A record holds the state that one key (a subject or a runtime allow
// prefix) has in every table after the change, not the change itself, so
// replaying a record again, or over a snapshot taken after it, leaves the
// key as the last record of it says: a journal that outlived the switch to
// a newer snapshot (a crash between the two renames) loads to the same
// tables.
//
// Each line is 16 hex digits of the FNV-1a 64 hash of the JSON, a space,
// the JSON and a line feed: a torn last line (no line feed) or a damaged
// one (the hash does not match) is dropped, never read as part of the
// next.
//
// Pure functions on plain values; any thread. Not for other packages
// except tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry.h"
#include "engine/state.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "timex/time.h"

namespace kelbo::engine {

inline constexpr std::string_view kJournalFileName = "state.journal";

// One key's value in each table; nullopt: the key is not in that table.
struct JournalRecord {
  ipx::Prefix key;
  std::optional<Entry> entry;
  std::optional<std::vector<int64_t>> offenses;  // Unix seconds, oldest first
  std::optional<AllowEntry> allow;
  std::optional<timex::Time> passed;  // the end of the captcha pass
};

// Appends the record's line (line feed included) to out.
void AppendRecord(std::string& out, const JournalRecord& r);

// What a scan of a journal's bytes found.
struct JournalScan {
  size_t records = 0;  // whole records handed on
  size_t dropped = 0;  // lines that were torn or damaged
  // Where the bytes after the last whole record begin: the journal is cut
  // back to this length before anything is appended to it.
  size_t whole = 0;
};

// Hands every whole record of text to `each`, in order; torn or damaged
// lines are counted and skipped.
JournalScan ScanJournal(std::string_view text, const std::function<void(JournalRecord)>& each);

// Applies a record to a snapshot's tables (for tools and tests; the engine
// applies records to its own tables).
void ApplyRecord(StateFile& s, const JournalRecord& r);

// What a restart of the engine would load from dir: state.json (missing:
// empty), then state.journal over it. Expired items are kept, as a load
// keeps them. `dropped` (may be null) receives the journal's torn or
// damaged lines.
Result<StateFile> ReadStateDir(const std::string& dir, size_t* dropped = nullptr);

}  // namespace kelbo::engine
