// The state journal's lines: writing, reading back, and applying them to a
// snapshot.
#include "engine/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/table.h"
#include "files/files.h"
#include "files/journal.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "jsonw/writer.h"
#include "statedir/statedir.h"

namespace kelbo::engine {

using ipx::Prefix;

namespace {

// The record of a line's JSON, or nothing when it is not one.
std::optional<JournalRecord> DecodeRecord(std::string_view json) {
  // One bad member rejects the whole record: a member that is missing or null means "no such
  // state" and clears it on replay, so a record taken in part would wipe good state.
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadChecked(json);
  if (!tree || !tree->root().is_object()) return std::nullopt;
  const jsonr::Value root = tree->root();
  JournalRecord r;
  std::optional<jsonr::Value> k = root.Find("k");
  if (!k || !k->is_string()) return std::nullopt;
  Result<Prefix> key = ipx::ParsePrefix(k->String());
  if (!key) return std::nullopt;
  r.key = *key;
  if (auto v = root.Find("e"); v && !v->is_null()) {
    auto e = jsonr::Decode<Entry>(*v, "e");
    // The tables find an entry by its subject, so one that names another prefix than the line's
    // key would change a key this record does not speak for.
    if (!e || e->subject != r.key) return std::nullopt;
    r.entry = std::move(*e);
  }
  if (auto v = root.Find("o"); v && !v->is_null()) {
    auto o = jsonr::Decode<std::vector<int64_t>>(*v, "o");
    if (!o) return std::nullopt;
    r.offenses = std::move(*o);
  }
  if (auto v = root.Find("a"); v && !v->is_null()) {
    auto a = jsonr::Decode<AllowEntry>(*v, "a");
    if (!a || a->prefix != r.key) return std::nullopt;
    r.allow = std::move(*a);
  }
  if (auto v = root.Find("p"); v && !v->is_null()) {
    auto p = jsonr::Decode<timex::Time>(*v, "p");
    if (!p) return std::nullopt;
    r.passed = *p;
  }
  return r;
}

// Sets or drops key's value in a table of (key, value) pairs.
template <typename V>
void SetPair(std::vector<std::pair<Prefix, V>>& table, const Prefix& key, const std::optional<V>& value) {
  // A linear search that expects one pair per key. A changed pair stays in its place and a new one
  // goes to the end, so the order of the others holds.
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& kv) { return kv.first == key; });
  if (value) {
    if (it != table.end()) {
      it->second = *value;
    } else {
      table.emplace_back(key, *value);
    }
  } else if (it != table.end()) {
    table.erase(it);
  }
}

}  // namespace

void AppendRecord(std::string& out, const JournalRecord& r) {
  jsonw::Writer w;
  w.BeginObject();
  w.Key("k");
  w.String(r.key.String());
  w.Key("e");
  if (r.entry) {
    jsonw::Write(w, *r.entry);
  } else {
    w.Null();
  }
  w.Key("o");
  if (r.offenses) {
    w.BeginArray();
    for (int64_t t : *r.offenses) w.Int(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("a");
  if (r.allow) {
    jsonw::Write(w, *r.allow);
  } else {
    w.Null();
  }
  w.Key("p");
  if (r.passed) {
    jsonw::Write(w, *r.passed);
  } else {
    w.Null();
  }
  w.EndObject();
  files::AppendCheckedLine(out, w.Take());
}

// Hands the records to each in file order, which replay depends on: the later record of a key
// wins. A line whose JSON does not decode whole is refused by returning false and does not reach
// each.
JournalScan ScanJournal(std::string_view text, const std::function<void(JournalRecord)>& each) {
  const files::LineScan lines = files::ScanCheckedLines(text, [&](std::string_view json) {
    std::optional<JournalRecord> r = DecodeRecord(json);
    if (!r) return false;
    each(std::move(*r));
    return true;
  });
  return JournalScan{.records = lines.records, .dropped = lines.dropped, .whole = lines.whole};
}

// A record holds the key's full state, not a change to it. Applying it twice gives the same result
// as once, and an earlier record of the same key no longer matters after a later one.
void ApplyRecord(StateFile& s, const JournalRecord& r) {
  auto e = std::find_if(s.entries.begin(), s.entries.end(), [&](const Entry& x) { return x.subject == r.key; });
  if (r.entry) {
    if (e != s.entries.end()) {
      *e = *r.entry;
    } else {
      s.entries.push_back(*r.entry);
    }
  } else if (e != s.entries.end()) {
    s.entries.erase(e);
  }
  SetPair(s.offenses, r.key, r.offenses);
  SetPair(s.passed, r.key, r.passed);
  auto a = std::find_if(s.allow.begin(), s.allow.end(), [&](const AllowEntry& x) { return x.prefix == r.key; });
  if (r.allow) {
    if (a != s.allow.end()) {
      *a = *r.allow;
    } else {
      s.allow.push_back(*r.allow);
    }
  } else if (a != s.allow.end()) {
    s.allow.erase(a);
  }
}

// Rebuilds the state without an engine: the snapshot first, then the journal over it. A missing
// snapshot counts as empty and the journal is still applied; any other read error, or a snapshot
// that does not decode, fails the call. dropped may be null.
Result<StateFile> ReadStateDir(const std::string& dir, size_t* dropped) {
  StateFile s;
  const std::string path = statedir::Path(dir, kStateFileName);
  if (Result<std::string> text = files::Read(path)) {
    Result<StateFile> decoded = DecodeState(*text);
    if (!decoded) return Fail(errs::Wrap(path, decoded.error()));
    s = std::move(*decoded);
  } else if (!text.error().Is(errs::kNotExist)) {
    return Fail(text.error());
  }
  const std::string jpath = statedir::Path(dir, kJournalFileName);
  Result<std::string> journal = files::Read(jpath);
  if (!journal) {
    if (!journal.error().Is(errs::kNotExist)) return Fail(journal.error());
    if (dropped != nullptr) *dropped = 0;
    return s;
  }
  // By key, so that a long journal over a large snapshot stays linear.
  std::unordered_map<Prefix, JournalRecord, PrefixHash> last;
  // Keys in the order they first appear, so the result does not follow the hash table's order.
  // Records A1, B1, A2 give the order A, B and the last records A2, B1.
  std::vector<Prefix> order;
  const JournalScan scan = ScanJournal(*journal, [&](JournalRecord r) {
    auto [it, fresh] = last.try_emplace(r.key);
    if (fresh) order.push_back(r.key);
    it->second = std::move(r);
  });
  if (dropped != nullptr) *dropped = scan.dropped;
  std::unordered_map<Prefix, size_t, PrefixHash> at;
  for (size_t i = 0; i < s.entries.size(); ++i) at[s.entries[i].subject] = i;
  // Removed entries are marked and left in place until the end, because an erase here would shift
  // the positions kept in the index.
  std::vector<bool> gone(s.entries.size());
  for (const Prefix& k : order) {
    const JournalRecord& r = last[k];
    // Entries through the index; the small tables through ApplyRecord.
    if (auto i = at.find(k); i != at.end()) {
      if (r.entry) {
        s.entries[i->second] = *r.entry;
      } else {
        gone[i->second] = true;
      }
    } else if (r.entry) {
      s.entries.push_back(*r.entry);
      // Keeps gone as long as s.entries for the last pass. The new entry needs no place in the
      // index, since each key comes up once in order.
      gone.push_back(false);
    }
    SetPair(s.offenses, k, r.offenses);
    SetPair(s.passed, k, r.passed);
    std::erase_if(s.allow, [&](const AllowEntry& a) { return a.prefix == k; });
    if (r.allow) s.allow.push_back(*r.allow);
  }
  std::vector<Entry> kept;
  kept.reserve(s.entries.size());
  for (size_t i = 0; i < s.entries.size(); ++i) {
    if (!gone[i]) kept.push_back(std::move(s.entries[i]));
  }
  s.entries = std::move(kept);
  return s;
}

}  // namespace kelbo::engine

// The engine's side: records under the engine lock, writes after it.
namespace kelbo::engine {

namespace {

// Opens the journal for appending (made when missing).
Result<int> OpenJournal(const std::string& path) {
  if (auto r = statedir::MakeDirOf(path); !r) return Fail(r.error());
  return files::OpenAppend(path);
}

}  // namespace

// Call with mu_ held, after the tables have changed: the record copies what they hold for key at
// this moment, and a key found in none of them gives a record of nulls that clears it. Nothing is
// written to disk here; SyncJournal does that. With the journal off, the dirty mark alone remains.
void Engine::JournalLocked(const Prefix& key) {
  MarkDirtyLocked();
  if (!journal_on_) return;
  JournalRecord r{.key = key};
  if (auto it = entries_.find(key); it != entries_.end()) r.entry = it->second;
  if (auto it = offenses_.find(key); it != offenses_.end()) r.offenses = it->second.ToVector();
  if (auto it = runtime_allow_.find(key); it != runtime_allow_.end()) r.allow = it->second;
  if (auto it = passed_.find(key); it != passed_.end()) r.passed = it->second;
  AppendRecord(jbuf_, r);
  ++jseq_;
}

// Returns once the records made before the call are on disk, or with the error. It takes jmu_ and
// then mu_, so the caller may hold neither.
Result<void> Engine::SyncJournal() {
  if (!journal_on_) return Ok();
  uint64_t want;
  {
    sync::MutexLock lock(mu_);
    want = jseq_;
  }
  // One flush at a time: whoever waited here meanwhile finds its records
  // flushed by the one before, or flushes everyone's that came since.
  sync::MutexLock jlock(jmu_);
  // If callers want 5, 6 and 7 and the first takes the buffer when jseq_ is 7, it flushes all
  // three, and the other two return here.
  if (jsynced_ >= want) return Ok();
  std::string pending;
  uint64_t last;
  {
    sync::MutexLock lock(mu_);
    // The buffer and its last number are taken under one lock, so they match. The write then runs
    // without mu_, and decisions do not wait for the disk.
    pending.swap(jbuf_);
    last = jseq_;
  }
  // CompactJournal leaves the descriptor at -1 when it cannot reopen the file; the next flush
  // tries again here.
  if (jfd_ < 0) {
    Result<int> fd = OpenJournal(journal_path_);
    if (fd) jfd_ = *fd;
    if (!fd) {
      sync::MutexLock lock(mu_);
      // At the front, because records made since the swap are newer and must replay after these.
      jbuf_.insert(0, pending);
      return Fail(fd.error());
    }
  }
  Result<void> r = files::AppendSynced(jfd_, jsize_, pending, journal_path_, jdir_synced_);
  if (!r) {
    // Kept for the next write, which starts a line of its own.
    sync::MutexLock lock(mu_);
    jbuf_.insert(0, pending);
    return r;
  }
  // Moved on only after a good write: a failed one leaves the size at the end of the last good
  // data and the records still counted as unflushed.
  jsize_ += pending.size();
  jsynced_ = last;
  return Ok();
}

bool Engine::JournalOversized() {
  sync::MutexLock jlock(jmu_);
  // A snapshot of 8,000,000 bytes, if that is above kCompactAtLeast, lets the journal grow to the
  // same size, and one byte more makes it oversized. So the cost of a full rewrite is spread over
  // at least as many journal bytes.
  return jsize_ > std::max<uint64_t>(snap_size_, kCompactAtLeast);
}

// Replaces the snapshot first and shortens the journal second. The other way round, a crash
// between the two would lose the records cut from the journal but not yet in a snapshot.
Result<void> Engine::CompactJournal() {
  // The records made up to here are in the file before the snapshot
  // begins: what the new journal keeps is what follows `cut`.
  if (auto r = SyncJournal(); !r) return r;
  uint64_t cut;
  {
    sync::MutexLock jlock(jmu_);
    // Another flush may have come in since the sync above. That does no harm, as its records too
    // were made before the snapshot begins.
    cut = jsize_;
  }
  {
    sync::MutexLock lock(mu_);
    dirty_ = true;
  }
  // In slices while decisions go on: what changes meanwhile is in the
  // journal after `cut`, and replays over whatever the copy caught.
  std::optional<StateFile> snapshot = SnapshotChanges();
  if (!snapshot) return Ok();
  std::string text;
  {
    Result<std::string> encoded = EncodeState(*snapshot);
    if (!encoded) return Fail(errs::Wrap(snapshot->path, encoded.error()));
    text = std::move(*encoded);
  }
  const std::string snapshot_path = snapshot->path;
  snapshot.reset();
  {
    sync::MutexLock slock(save_mu_);
    if (auto r = files::WriteAtomic(snapshot_path, text, {.mode = 0600}); !r) {
      sync::MutexLock lock(mu_);
      // The journal is untouched so far, so the state is still covered; the mark makes it count as
      // unsaved again.
      dirty_ = true;
      return r;
    }
  }
  const uint64_t snap_size = text.size();
  // Frees the encoded state, which can be large, before the journal's tail is read into memory.
  text = std::string();
  // The records since `cut`, flushed, become the new journal. A crash
  // before its rename leaves the new snapshot with the old journal, whose
  // records set each key to what the snapshot or a later record holds.
  if (auto r = SyncJournal(); !r) return r;
  // Held to the end, so no flush can append to the old file after its tail is copied. With cut at
  // 1000 and jsize_ at 1300, the last 300 bytes become the new journal and jsize_ becomes 300.
  sync::MutexLock jlock(jmu_);
  Result<std::string> read = files::ReadAt(jfd_, cut, jsize_ - cut, journal_path_);
  if (!read) return Fail(read.error());
  const std::string tail = std::move(*read);
  if (auto r = files::WriteAtomic(journal_path_, tail, {.mode = 0600}); !r) return r;
  // The old descriptor still points at the file that was replaced; records appended through it
  // would be lost.
  Result<int> fd = OpenJournal(journal_path_);
  ::close(jfd_);
  jfd_ = fd ? *fd : -1;
  jsize_ = tail.size();
  snap_size_ = snap_size;
  if (!fd) return Fail(fd.error());
  return Ok();
}

// Runs with mu_ held and replays over what the tables already hold, so the snapshot must be loaded
// before it. journal_on_ is set at the very end, so an early return does not turn the journal on.
void Engine::LoadJournalLocked() {
  if (cfg_.state_dir.empty()) return;
  journal_path_ = statedir::Path(cfg_.state_dir, kJournalFileName);
  Result<std::string> text = files::Read(journal_path_);
  JournalScan scan;
  if (text) {
    scan = ScanJournal(*text, [this](JournalRecord r) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      const Prefix& k = r.key;
      if (r.entry) {
        entries_.Put(std::move(*r.entry));
      } else if (auto it = entries_.find(k); it != entries_.end()) {
        entries_.erase(it);
      }
      if (r.offenses) {
        OffenseTimes& t = offenses_[k];
        t = OffenseTimes(*r.offenses);
        // Indexed by the last time in the list. An empty list has none and goes in at INT64_MIN,
        // below all other times.
        offense_index_.Push(t.empty() ? INT64_MIN : t.back(), k);
      } else {
        offenses_.erase(k);
      }
      if (r.allow) {
        runtime_allow_[k] = std::move(*r.allow);
      } else {
        runtime_allow_.erase(k);
      }
      if (r.passed) {
        passed_[k] = *r.passed;
        passed_index_.Push(r.passed->UnixNanos(), k);
      } else {
        passed_.erase(k);
      }
    });
    // Once after the whole replay, since the records changed runtime_allow_ directly.
    RebuildAllowLocked();
    if (scan.dropped > 0) {
      log_.Warn("dnevnik stanja: oštećen ili nedovršen zapis odbačen",
                {{"fajl", journal_path_}, {"zapisa", static_cast<int64_t>(scan.dropped)},
                 {"učitano", static_cast<int64_t>(scan.records)}});
    }
  } else if (!text.error().Is(errs::kNotExist)) {
    log_.Warn("dnevnik stanja nije učitan", {{"err", text.error()}});
  }
  if (save_within_.count() <= 0) {
    // Saved whole by the next sweep or stop, which then removes it.
    if (text) {
      sync::MutexLock slock(save_mu_);
      journal_left_ = true;
      dirty_ = true;
    }
    return;
  }
  Result<int> fd = OpenJournal(journal_path_);
  if (!fd) {
    log_.Error("dnevnik stanja se ne može otvoriti; stanje se čuva celo", {{"err", fd.error()}});
    return;
  }
  jfd_ = *fd;
  // If the last whole record ends at byte 460 of a 500-byte file, the size starts at 460 and the
  // 40 bytes after it are cut off below.
  jsize_ = text ? scan.whole : 0;
  // What follows the last whole record goes, so the next record is never
  // read as its end.
  if (text && scan.whole < text->size() && ::ftruncate(jfd_, static_cast<off_t>(scan.whole)) != 0) {
    log_.Error("dnevnik stanja se ne može skratiti; stanje se čuva celo",
               {{"err", errs::SysError("ftruncate", journal_path_, errno)}});
    ::close(jfd_);
    jfd_ = -1;
    return;
  }
  struct stat st {};
  if (::stat(statedir::Path(cfg_.state_dir, kStateFileName).c_str(), &st) == 0) {
    snap_size_ = static_cast<uint64_t>(st.st_size);
  }
  journal_on_ = true;
}

void Engine::JournalLoop() {
  // The journal left by the previous run may already be too large, and no new record may come for
  // a while to start the check in the loop.
  if (JournalOversized()) {
    if (auto r = CompactJournal(); !r) log_.Error("čuvanje stanja", {{"err", r.error()}});
  }
  for (;;) {
    {
      sync::MutexLock lock(mu_);
      while (!stopped_ && jbuf_.empty()) {
        saver_idle_ = true;
        save_cv_.Wait(mu_);
      }
      saver_idle_ = false;
      while (!stopped_ && std::chrono::steady_clock::now() < next_save_) save_cv_.WaitUntil(mu_, next_save_);
      if (stopped_) return;
      // Set before the flush, so the interval runs from start to start and does not grow by the
      // time the disk takes.
      next_save_ = std::chrono::steady_clock::now() + save_within_;
    }
    Result<void> r = SyncJournal();
    // Compaction follows only a good flush, and its result replaces r, so its failure is logged
    // and delayed the same way.
    if (r && JournalOversized()) r = CompactJournal();
    if (!r) {
      log_.Error("čuvanje stanja", {{"err", r.error()}});
      sync::MutexLock lock(mu_);
      // Records of a failed flush are back in jbuf_, so the loop does not go idle but tries again
      // after kSaveRetry, even when nothing new comes in.
      next_save_ = std::chrono::steady_clock::now() + kSaveRetry;
    }
  }
}

}  // namespace kelbo::engine
