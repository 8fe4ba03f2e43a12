// The engine's state file (state.json: entries, offence histories, runtime
// allow entries, captcha passes) and its list of proxied entries (l7.txt):
// the record a snapshot copies out of the engine, its JSON bytes, reading
// them back, and the text of the list.
//
// Pure functions on plain values; any thread. Not for other packages: the
// engine decides when they run (Engine::Start, Sweep, Stop).
#pragma once

#include <cstdint>
#include <memory>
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

// Where StateReader hands the items of a state file as it reads them.
class StateSink {
 public:
  enum class Table : uint8_t { kEntries, kOffenses, kAllow, kPassed };
  virtual ~StateSink() = default;
  // The file names the table's key again, or for the first time: only the
  // last value of a key counts, so what came before is dropped.
  virtual void Restart(Table t) = 0;
  virtual void AddEntry(Entry e) = 0;
  virtual void AddOffense(const ipx::Prefix& p, std::vector<int64_t> times) = 0;
  virtual void AddAllow(AllowEntry a) = 0;
  virtual void AddPassed(const ipx::Prefix& p, timex::Time end) = 0;
};

// Reads a state file in pieces of any size and hands each item to the sink
// as soon as it is read, so that neither the whole text nor a tree of it
// is held: the memory of a load is that of the tables and one item. The
// outcome is DecodeState's on the whole text, its messages included; on a
// failure the sink has had part of the file, which the caller drops.
//
// One thread at a time; the sink must outlive the reader.
class StateReader {
 public:
  explicit StateReader(StateSink& sink);
  ~StateReader();
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  // The next bytes of the file. A syntax error fails at once (and every
  // later call); other problems are kept for Finish, since a syntax error
  // further on is the one reported.
  Result<void> Write(std::string_view bytes);
  // The end of the file: its "saved" time (zero without one), or the
  // first problem.
  Result<timex::Time> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of l7.txt for `proxied`, the entries that are proxied and still
// active: the header line, then one line per entry (subject, list, rule,
// expiry as UTC seconds or "trajno", tab-separated) in ascending byte order,
// each ending in a line feed.
std::string L7Text(const std::vector<const Entry*>& proxied);

}  // namespace kelbo::engine
