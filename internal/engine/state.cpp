// The state file and the proxied-entry list: snapshots under the engine
// lock, writes after it, and loading at start.
#include "engine/state.h"

#include <algorithm>
#include <thread>

#include "engine/engine.h"
#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "jsonw/writer.h"
#include "statedir/statedir.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

namespace {

// Replaces path with data at once: the directory is made when missing, the
// bytes go to a fresh temporary name beside the target, are flushed and
// renamed over it, so a crash leaves the old file or the new one.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (auto r = statedir::MakeDirOf(path); !r) return r;
  return files::WriteAtomic(path, data, {.mode = mode});
}

// An entry or allow entry whose subject is the empty text has no subject:
// it is decoded for its other members (a wrong type there spoils the file)
// and then dropped, as is a null one.
template <typename T>
Result<std::optional<T>> DecodeElement(const jsonr::Value& v, Prefix T::*subject, std::string_view subject_key,
                                       std::string_view name) {
  if (v.is_null()) return std::optional<T>();
  Result<T> r;
  // The empty text is written as `""` and only so.
  std::optional<jsonr::Value> p = v.Find(subject_key);
  if (p && p->bytes() == "\"\"") {
    jsonr::Node rest = v.node();
    std::erase_if(rest.members, [&](const jsonr::Member& m) { return m.key == subject_key; });
    r = jsonr::Decode<T>(jsonr::Value(rest, v.source()), name);
  } else {
    r = jsonr::Decode<T>(v, name);
  }
  if (!r) return Fail(r.error());
  if (!((*r).*subject).valid()) return std::optional<T>();
  return std::optional<T>(std::move(*r));
}

// The members of a key-to-value object whose keys are prefixes; other keys
// are dropped.
template <typename V>
Result<std::vector<std::pair<Prefix, V>>> DecodeKeyed(const jsonr::Value& v, std::string_view name) {
  auto m = jsonr::Decode<std::map<std::string, V>>(v, name);
  if (!m) return Fail(m.error());
  std::vector<std::pair<Prefix, V>> out;
  out.reserve(m->size());
  for (auto& [key, value] : *m) {
    Result<Prefix> p = ipx::ParsePrefix(key);
    if (p) out.emplace_back(*p, std::move(value));
  }
  return out;
}

}  // namespace

Result<std::string> EncodeState(const StateFile& s) {
  jsonw::Writer w;
  // About what each item takes, a little more: 100,000 entries are some
  // 22 MB, and growing that by doubling costs more than the encoding.
  w.Reserve(256 + s.entries.size() * 256 + s.offenses.size() * 48 + s.allow.size() * 192 + s.passed.size() * 64);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("saved");
  jsonw::Write(w, s.saved);
  w.Key("entries");
  w.BeginArray();
  for (const Entry& e : s.entries) jsonw::Write(w, e);
  w.EndArray();
  w.Key("offenses");
  w.BeginObject();
  for (const auto& [p, times] : s.offenses) {
    w.Key(p.String());
    w.BeginArray();
    for (int64_t t : times) w.Int(t);
    w.EndArray();
  }
  w.EndObject();
  w.Key("allow");
  if (s.allow.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const AllowEntry& a : s.allow) jsonw::Write(w, a);
    w.EndArray();
  }
  if (!s.passed.empty()) {
    w.Key("passed");
    w.BeginObject();
    for (const auto& [p, end] : s.passed) {
      w.Key(p.String());
      jsonw::Write(w, end);
    }
    w.EndObject();
  }
  w.EndObject();
  if (!w.ok()) return Fail(w.error());
  return w.Take();
}

Result<StateFile> DecodeState(std::string_view text) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(text);
  if (!tree) return Fail(Errorf("neispravan JSON: {}", tree.error().what));
  const jsonr::Value root = tree->root();
  if (!root.is_object()) return Fail(Error("stanje mora biti objekat"));
  StateFile s;
  if (std::optional<jsonr::Value> v = root.Find("saved")) {
    auto t = jsonr::Decode<timex::Time>(*v, "saved");
    if (!t) return Fail(t.error());
    s.saved = *t;
  }
  if (std::optional<jsonr::Value> v = root.Find("entries"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(Error("\"entries\" mora biti niz"));
    s.entries.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
      auto r = DecodeElement<Entry>((*v)[i], &Entry::subject, "subject", "entries");
      if (!r) return Fail(r.error());
      if (*r) s.entries.push_back(std::move(**r));
    }
  }
  if (std::optional<jsonr::Value> v = root.Find("offenses")) {
    auto r = DecodeKeyed<std::vector<int64_t>>(*v, "offenses");
    if (!r) return Fail(r.error());
    s.offenses = std::move(*r);
  }
  if (std::optional<jsonr::Value> v = root.Find("allow"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(Error("\"allow\" mora biti niz"));
    for (size_t i = 0; i < v->size(); ++i) {
      auto r = DecodeElement<AllowEntry>((*v)[i], &AllowEntry::prefix, "prefix", "allow");
      if (!r) return Fail(r.error());
      if (*r) s.allow.push_back(std::move(**r));
    }
  }
  if (std::optional<jsonr::Value> v = root.Find("passed")) {
    auto r = DecodeKeyed<timex::Time>(*v, "passed");
    if (!r) return Fail(r.error());
    s.passed = std::move(*r);
  }
  return s;
}

std::string L7Text(const std::vector<const Entry*>& proxied) {
  std::vector<std::string> lines;
  lines.reserve(proxied.size());
  for (const Entry* e : proxied) {
    std::string line = ipx::String(e->subject);
    line += '\t';
    line += report::Name(e->list);
    line += '\t';
    line += e->rule;
    line += '\t';
    line += e->expires.IsZero() ? std::string(msg::kTrajno) : UTCSeconds(e->expires);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out(kL7Header);
  out += '\n';
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace kelbo::engine

namespace kelbo::engine {

std::optional<StateFile> Engine::SnapshotLocked() {
  if (cfg_.state_dir.empty()) return std::nullopt;
  std::optional<StateFile> out(std::in_place);
  StateFile& s = *out;
  s.path = statedir::Path(cfg_.state_dir, kStateFileName);
  s.seq = ++snap_seq_;
  s.saved = Now();
  s.entries.reserve(entries_.size());
  for (const auto& [p, e] : entries_) s.entries.push_back(e);
  s.offenses.reserve(offenses_.size());
  for (const auto& [p, times] : offenses_) s.offenses.emplace_back(p, times.ToVector());
  s.allow.reserve(runtime_allow_.size());
  for (const auto& [p, a] : runtime_allow_) s.allow.push_back(a);
  s.passed.reserve(passed_.size());
  for (const auto& [p, end] : passed_) s.passed.emplace_back(p, end);
  return out;
}

namespace {

// Copies the members of buckets [from, to) of a table into out with copy.
template <typename Table, typename Out, typename Copy>
void CopyBuckets(const Table& t, size_t from, size_t to, Out& out, Copy copy) {
  for (size_t b = from; b < to; ++b) {
    for (auto it = t.begin(b); it != t.end(b); ++it) copy(out, *it);
  }
}

}  // namespace

std::optional<StateFile> Engine::SnapshotChanges() {
  for (int attempt = 0;; ++attempt) {
    std::optional<StateFile> out;
    size_t entry_buckets, offense_buckets, passed_buckets;
    {
      sync::MutexLock lock(mu_);
      if (!dirty_) return std::nullopt;
      if (attempt == 2 || entries_.size() + offenses_.size() + passed_.size() <= kSliceBuckets) {
        dirty_ = false;
        return SnapshotLocked();
      }
      if (cfg_.state_dir.empty()) {
        dirty_ = false;
        return std::nullopt;
      }
      dirty_ = false;
      out.emplace();
      out->path = statedir::Path(cfg_.state_dir, kStateFileName);
      out->seq = ++snap_seq_;
      out->saved = Now();
      out->entries.reserve(entries_.size());
      out->offenses.reserve(offenses_.size());
      out->passed.reserve(passed_.size());
      out->allow.reserve(runtime_allow_.size());
      for (const auto& [p, a] : runtime_allow_) out->allow.push_back(a);
      entry_buckets = entries_.bucket_count();
      offense_buckets = offenses_.bucket_count();
      passed_buckets = passed_.bucket_count();
    }
    bool moved = false;
    // One slice per hold; the yield lets a waiting reader take the lock.
    auto slices = [&](size_t buckets, auto copy_slice) {
      for (size_t b = 0; b < buckets && !moved; b += kSliceBuckets) {
        std::this_thread::yield();
        sync::MutexLock lock(mu_);
        moved = !copy_slice(b, std::min(buckets, b + kSliceBuckets));
      }
    };
    slices(entry_buckets, [&](size_t from, size_t to) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (entries_.bucket_count() != entry_buckets) return false;
      CopyBuckets(entries_, from, to, out->entries, [](auto& v, const auto& kv) { v.push_back(kv.second); });
      return true;
    });
    slices(offense_buckets, [&](size_t from, size_t to) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (offenses_.bucket_count() != offense_buckets) return false;
      CopyBuckets(offenses_, from, to, out->offenses,
                  [](auto& v, const auto& kv) { v.emplace_back(kv.first, kv.second.ToVector()); });
      return true;
    });
    slices(passed_buckets, [&](size_t from, size_t to) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (passed_.bucket_count() != passed_buckets) return false;
      CopyBuckets(passed_, from, to, out->passed, [](auto& v, const auto& kv) { v.emplace_back(kv.first, kv.second); });
      return true;
    });
    if (!moved) return out;
    // A table grew past a rehash: its members moved between buckets. The
    // change that grew it is waiting to be saved; take it with the rest.
    sync::MutexLock lock(mu_);
    dirty_ = true;
  }
}

Result<void> Engine::WriteState(const std::optional<StateFile>& s) {
  if (!s) return Ok();
  sync::MutexLock lock(save_mu_);
  // A writer that took its snapshot earlier must not replace a newer file.
  if (s->seq <= saved_seq_) return Ok();
  Result<std::string> text = EncodeState(*s);
  if (!text) return Fail(errs::Wrap(s->path, text.error()));
  if (auto r = WriteFile(s->path, *text, 0600); !r) return r;
  saved_seq_ = s->seq;
  return Ok();
}

Result<void> Engine::SaveLocked() { return WriteState(SnapshotLocked()); }

std::optional<Engine::L7Write> Engine::L7Locked(timex::Time now) {
  if (cfg_.state_dir.empty()) return std::nullopt;
  std::vector<const Entry*> proxied;
  for (const auto& [p, e] : entries_) {
    if (e.proxied && e.ActiveAt(now)) proxied.push_back(&e);
  }
  return L7Write{.path = statedir::Path(cfg_.state_dir, kL7FileName), .text = L7Text(proxied), .seq = ++l7_seq_};
}

Result<void> Engine::WriteL7(const L7Write& l7) {
  sync::MutexLock lock(save_mu_);
  if (l7.seq <= l7_saved_seq_) return Ok();
  if (auto r = WriteFile(l7.path, l7.text, 0644); !r) return r;
  l7_saved_seq_ = l7.seq;
  return Ok();
}

Result<void> Engine::LoadStateLocked() {
  if (cfg_.state_dir.empty()) return Ok();
  const std::string path = statedir::Path(cfg_.state_dir, kStateFileName);
  Result<std::string> text = files::Read(path);
  if (!text) {
    if (text.error().Is(errs::kNotExist)) return Ok();
    return Fail(text.error());
  }
  Result<StateFile> s = DecodeState(*text);
  // Not held beside the tables while they fill.
  std::string().swap(*text);
  if (!s) return Fail(errs::Wrap(path, s.error()));
  // Stored as they were, enforcement included: Start then drops what has
  // ended and corrects enforcement for the mode.
  for (Entry& e : s->entries) entries_.Put(std::move(e));
  for (auto& [p, times] : s->offenses) {
    OffenseTimes& t = offenses_[p];
    t = OffenseTimes(times);
    offense_index_.Push(t.empty() ? INT64_MIN : t.back(), p);
  }
  for (AllowEntry& a : s->allow) {
    const Prefix p = a.prefix;
    runtime_allow_[p] = std::move(a);
  }
  for (const auto& [p, end] : s->passed) {
    passed_[p] = end;
    passed_index_.Push(end.UnixNanos(), p);
  }
  RebuildAllowLocked();
  return Ok();
}

}  // namespace kelbo::engine
