// Append-only journals of checked lines, shared by the engine's state
// journal and the master's: each record is one line of 16 lower-case hex
// digits of the FNV-1a 64 hash of its text, a space, the text and a line
// feed. A torn last line (no line feed) or a damaged one (the hash does not
// match) is dropped, never read as part of the next.
//
// The text of a record must hold no line feed (compact JSON holds none).
// Pure functions and plain file calls; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::files {

// Appends the record's line (line feed included) to out.
void AppendCheckedLine(std::string& out, std::string_view text);

// What a scan of a journal's bytes found.
struct LineScan {
  size_t records = 0;  // whole records handed on
  size_t dropped = 0;  // lines that were torn, damaged or refused
  // Where the bytes after the last whole record begin: the journal is cut
  // back to this length before anything is appended to it.
  size_t whole = 0;
};

// Hands the text of every whole, undamaged line of `journal` to `each`, in
// order; a line whose text `each` refuses (returns false) is counted as
// dropped, like a damaged one.
LineScan ScanCheckedLines(std::string_view journal, const std::function<bool(std::string_view)>& each);

// Opens path for appending and reading back (made 0600 when missing,
// never through a link).
[[nodiscard]] Result<int> OpenAppend(const std::string& path);

// Writes all of data at fd's end; path names the file in the error.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// Flushes the directory that holds path, so that a new name in it lasts.
[[nodiscard]] Result<void> SyncDirOf(const std::string& path);

// Appends records (whole lines) to the journal open at fd, whose first
// size bytes are whole records, and syncs it; the first time (dir_synced
// false) its directory too, so the file's name lasts. On a failure the file
// is cut back to size, so the next append starts a line of its own, and fd
// is closed and set to -1 when even the cut fails; the caller keeps the
// records for the next try.
[[nodiscard]] Result<void> AppendSynced(int& fd, uint64_t size, std::string_view records, const std::string& path,
                                        bool& dir_synced);

// Reads n bytes of fd from offset (a short file is an error).
[[nodiscard]] Result<std::string> ReadAt(int fd, uint64_t offset, size_t n, const std::string& path);

}  // namespace kelbo::files
