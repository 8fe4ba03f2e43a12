// The state file and the proxied-entry list: snapshots under the engine
// lock, writes after it, and loading at start.
#include "engine/state.h"

#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "engine/engine.h"
#include "engine/internal.h"
#include "engine/journal.h"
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

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Fills a StateFile.
class FileSink : public StateSink {
 public:
  explicit FileSink(StateFile& s) : s_(s) {}
  void Restart(Table t) override {
    switch (t) {
      case Table::kEntries:
        s_.entries.clear();
        break;
      case Table::kOffenses:
        s_.offenses.clear();
        break;
      case Table::kAllow:
        s_.allow.clear();
        break;
      case Table::kPassed:
        s_.passed.clear();
        break;
    }
  }
  void AddEntry(Entry e) override { s_.entries.push_back(std::move(e)); }
  void AddOffense(const Prefix& p, std::vector<int64_t> times) override { s_.offenses.emplace_back(p, std::move(times)); }
  void AddAllow(AllowEntry a) override { s_.allow.push_back(std::move(a)); }
  void AddPassed(const Prefix& p, timex::Time end) override { s_.passed.emplace_back(p, end); }

 private:
  StateFile& s_;
};

}  // namespace

// One pass of Boost.JSON's parser under the strict grammar of every other
// reader (nesting at most 32 deep here) checks the bytes and hands its
// events to the handler below, which follows where they stand: in the top
// object, in one of its tables, in one item of a table. The item's events
// are written back as compact JSON into a buffer reused from one item to
// the next and decoded on their own once the item ends, so the memory of
// a read is that of the tables and one item.
struct StateReader::Impl {
  // The top object's members that are read, in the order their problems
  // are reported.
  enum Sec : uint8_t { kSaved, kEntries, kOffenses, kAllow, kPassed, kOther };
  // How the current member of the top object is read: not at all, whole
  // (one value), element by element, or member by member.
  enum class Mode : uint8_t { kSkip, kWhole, kElements, kMembers };

  struct Handler {
    using error_code = boost::json::error_code;
    using string_view = boost::json::string_view;
    static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
    static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

    explicit Handler(StateSink& s) : sink(s) {}

    StateSink& sink;
    bool started = false;  // the top value began
    bool is_object = false;
    int depth = 0;  // containers open; inside the top object it is 1
    Sec sec = kOther;
    Mode mode = Mode::kSkip;
    bool skip_items = false;  // the table had a problem: the rest is not read
    // The value being written into cap: it began at depth `cap_depth` and
    // ends when a scalar or a container closes back there.
    bool capturing = false;
    int cap_depth = 0;
    bool comma = false;     // the next value or key in cap follows another
    bool str_open = false;  // a string or number of cap is cut in parts
    std::string cap;
    std::string key;  // the top object's current key
    timex::Time saved;
    // The first problem of each table, for the last value of its key.
    std::array<std::optional<Error>, kOther> problems;

    static Sec SecOf(std::string_view k) {
      if (k == "saved") return kSaved;
      if (k == "entries") return kEntries;
      if (k == "offenses") return kOffenses;
      if (k == "allow") return kAllow;
      if (k == "passed") return kPassed;
      return kOther;
    }
    static StateSink::Table TableOf(Sec s) {
      switch (s) {
        case kEntries:
          return StateSink::Table::kEntries;
        case kOffenses:
          return StateSink::Table::kOffenses;
        case kAllow:
          return StateSink::Table::kAllow;
        default:
          return StateSink::Table::kPassed;
      }
    }

    void StartCapture() {
      capturing = true;
      cap_depth = depth;
      cap.clear();
      comma = false;
    }
    void Separate() {
      if (comma) cap.push_back(',');
      comma = false;
    }
    // A string's decoded text written back quoted: the bytes of the text
    // as they are, a quote, a backslash and control characters escaped.
    void AppendEscaped(std::string_view s) {
      // Most texts are plain ASCII, checked a word at a time.
      size_t from = jsonr::PlainLength(s);
      if (from == s.size()) {
        cap.append(s);
        return;
      }
      cap.append(s.data(), from);
      for (size_t i = from; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        cap.append(s.data() + from, i - from);
        from = i + 1;
        if (c == '"' || c == '\\') {
          cap.push_back('\\');
          cap.push_back(static_cast<char>(c));
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          cap += "\\u00";
          cap.push_back(kHex[c >> 4]);
          cap.push_back(kHex[c & 15]);
        }
      }
      cap.append(s.data() + from, s.size() - from);
    }

    // A value begins. At depth 1 it is a member of the top object; at 2
    // an element of a table that is read element by element.
    void BeginValue(char c) {
      if (!started) {
        started = true;
        is_object = c == '{';
        return;
      }
      if (capturing) return;
      if (depth == 1 && is_object) {
        BeginMember(c);
      } else if (depth == 2 && mode == Mode::kElements && !skip_items) {
        StartCapture();
      }
    }
    void BeginMember(char c) {
      sec = SecOf(key);
      mode = Mode::kSkip;
      skip_items = false;
      if (sec == kOther) return;
      problems[sec].reset();
      if (sec == kSaved) {
        saved = timex::Time();
        mode = Mode::kWhole;
        StartCapture();
        return;
      }
      sink.Restart(TableOf(sec));
      if (sec == kEntries || sec == kAllow) {
        if (c == '[') {
          mode = Mode::kElements;
        } else if (c != 'n') {
          problems[sec] = Error(sec == kEntries ? "\"entries\" mora biti niz" : "\"allow\" mora biti niz");
        }
        return;
      }
      if (c == '{') {
        mode = Mode::kMembers;
      } else if (c != 'n') {
        // Not an object: read whole for the decoder's own words.
        mode = Mode::kWhole;
        StartCapture();
      }
    }
    // A value ended at `depth`: the captured one, when it is the one that
    // began there.
    void EndValue() {
      comma = true;
      if (!capturing || depth != cap_depth) return;
      capturing = false;
      if (mode == Mode::kWhole) {
        DecodeWhole();
      } else if (mode == Mode::kMembers) {
        cap.push_back('}');
        DecodeItem();
      } else {
        DecodeItem();
      }
    }

    void Problem(Error e) {
      if (!problems[sec]) problems[sec] = std::move(e);
      skip_items = true;
    }

    // A value that stands alone: the "saved" time, or a table that is no
    // object.
    void DecodeWhole() {
      tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadChecked(cap);
      if (!tree) return Problem(Errorf("neispravan JSON: {}", tree.error().what));
      const jsonr::Value v = tree->root();
      if (sec == kSaved) {
        auto t = jsonr::Decode<timex::Time>(v, "saved");
        if (!t) return Problem(t.error());
        saved = *t;
      } else if (sec == kOffenses) {
        if (auto r = jsonr::Decode<std::map<std::string, std::vector<int64_t>>>(v, "offenses"); !r) Problem(r.error());
      } else if (sec == kPassed) {
        if (auto r = jsonr::Decode<std::map<std::string, timex::Time>>(v, "passed"); !r) Problem(r.error());
      }
    }

    // A member is decoded alone in an object of its own, so that the
    // decoder words its problems as for the whole table.
    template <typename V, typename Add>
    void DecodeMember(std::string_view name, Add add) {
      tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadChecked(cap);
      if (!tree) return Problem(Errorf("neispravan JSON: {}", tree.error().what));
      auto m = jsonr::Decode<std::map<std::string, V>>(tree->root(), name);
      if (!m) return Problem(m.error());
      for (auto& [k, value] : *m) {
        if (Result<Prefix> p = ipx::ParsePrefix(k)) add(*p, std::move(value));
      }
    }

    void DecodeItem() {
      if (sec == kOffenses) {
        return DecodeMember<std::vector<int64_t>>("offenses", [this](const Prefix& p, std::vector<int64_t> t) {
          sink.AddOffense(p, std::move(t));
        });
      }
      if (sec == kPassed) {
        return DecodeMember<timex::Time>("passed", [this](const Prefix& p, timex::Time t) { sink.AddPassed(p, t); });
      }
      tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadChecked(cap);
      if (!tree) return Problem(Errorf("neispravan JSON: {}", tree.error().what));
      if (sec == kEntries) {
        auto r = DecodeElement<Entry>(tree->root(), &Entry::subject, "subject", "entries");
        if (!r) return Problem(r.error());
        if (*r) sink.AddEntry(std::move(**r));
      } else if (sec == kAllow) {
        auto r = DecodeElement<AllowEntry>(tree->root(), &AllowEntry::prefix, "prefix", "allow");
        if (!r) return Problem(r.error());
        if (*r) sink.AddAllow(std::move(**r));
      }
    }

    void Scalar(char first, std::string_view text) {
      BeginValue(first);
      if (capturing) {
        Separate();
        cap.append(text);
      }
      EndValue();
    }
    // A string or a number in parts; `last` with its final one.
    void Part(char first, std::string_view s, bool quoted, bool last) {
      if (!str_open) {
        BeginValue(first);
        if (capturing) {
          Separate();
          if (quoted) cap.push_back('"');
        }
        str_open = true;
      }
      if (capturing && quoted) {
        AppendEscaped(s);
      } else if (capturing) {
        cap.append(s);
      }
      if (!last) return;
      str_open = false;
      if (capturing && quoted) cap.push_back('"');
      EndValue();
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return Open('['); }
    bool on_array_end(size_t, error_code&) { return Close(']'); }
    bool on_object_begin(error_code&) { return Open('{'); }
    bool on_object_end(size_t, error_code&) { return Close('}'); }
    bool Open(char c) {
      BeginValue(c);
      if (capturing) {
        Separate();
        cap.push_back(c);
      }
      ++depth;
      return true;
    }
    bool Close(char c) {
      --depth;
      if (capturing) cap.push_back(c);
      EndValue();
      return true;
    }
    bool on_string_part(string_view s, size_t, error_code&) {
      Part('"', s, true, false);
      return true;
    }
    bool on_string(string_view s, size_t, error_code&) {
      Part('"', s, true, true);
      return true;
    }
    bool on_key_part(string_view s, size_t n, error_code& ec) { return on_key_impl(s, n, ec, false); }
    bool on_key(string_view s, size_t n, error_code& ec) { return on_key_impl(s, n, ec, true); }
    bool on_key_impl(string_view s, size_t n, error_code&, bool last) {
      if (depth == 1 && !capturing) {
        if (n == s.size()) key.clear();  // the first part
        key.append(s.data(), s.size());
        return true;
      }
      // A member of a table read member by member begins an item: the
      // member alone in an object.
      if (!str_open && depth == 2 && mode == Mode::kMembers && !capturing && !skip_items) {
        StartCapture();
        cap.push_back('{');
      }
      if (!capturing) return true;
      if (!str_open) {
        Separate();
        cap.push_back('"');
        str_open = true;
      }
      AppendEscaped(s);
      if (last) {
        str_open = false;
        cap += "\":";
      }
      return true;
    }
    bool on_number_part(string_view s, error_code&) {
      Part('0', s, false, false);
      return true;
    }
    bool on_int64(int64_t, string_view s, error_code&) {
      Part('0', s, false, true);
      return true;
    }
    bool on_uint64(uint64_t, string_view s, error_code&) {
      Part('0', s, false, true);
      return true;
    }
    bool on_double(double, string_view s, error_code&) {
      Part('0', s, false, true);
      return true;
    }
    bool on_bool(bool b, error_code&) {
      Scalar(b ? 't' : 'f', b ? "true" : "false");
      return true;
    }
    bool on_null(error_code&) {
      Scalar('n', "null");
      return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
  };

  static boost::json::parse_options Options() {
    boost::json::parse_options o;
    o.max_depth = 32;
    o.allow_invalid_utf8 = true;  // such bytes read as U+FFFD, as everywhere
    return o;
  }

  explicit Impl(StateSink& s) : parser(Options(), s) {}

  Result<void> Blanks(std::string_view s) {
    for (char c : s) {
      if (!IsBlank(c)) {
        syntax = Error("neispravan JSON: extra data");
        return Fail(*syntax);
      }
    }
    return Ok();
  }

  boost::json::basic_parser<Handler> parser;
  std::optional<Error> syntax;  // sticky
  bool complete = false;        // the parser took the whole value
};

StateReader::StateReader(StateSink& sink) : impl_(std::make_unique<Impl>(sink)) {}
StateReader::~StateReader() = default;

Result<void> StateReader::Write(std::string_view bytes) {
  Impl& m = *impl_;
  if (m.syntax) return Fail(*m.syntax);
  if (m.complete) return m.Blanks(bytes);
  boost::json::error_code ec;
  const size_t n = m.parser.write_some(true, bytes.data(), bytes.size(), ec);
  if (ec) {
    m.syntax = Errorf("neispravan JSON: {}", ec.message());
    return Fail(*m.syntax);
  }
  if (!m.parser.done()) return Ok();
  m.complete = true;
  return m.Blanks(bytes.substr(n));
}

Result<timex::Time> StateReader::Finish() {
  Impl& m = *impl_;
  if (m.syntax) return Fail(*m.syntax);
  if (!m.complete) {
    boost::json::error_code ec;
    m.parser.write_some(false, nullptr, 0, ec);
    if (ec) {
      m.syntax = Errorf("neispravan JSON: {}", ec.message());
      return Fail(*m.syntax);
    }
    m.complete = true;
  }
  const Impl::Handler& h = m.parser.handler();
  if (!h.is_object) return Fail(Error("stanje mora biti objekat"));
  for (const std::optional<Error>& p : h.problems) {
    if (p) return Fail(*p);
  }
  return h.saved;
}

Result<StateFile> DecodeState(std::string_view text) {
  StateFile s;
  FileSink sink(s);
  StateReader reader(sink);
  if (auto r = reader.Write(text); !r) return Fail(r.error());
  Result<timex::Time> saved = reader.Finish();
  if (!saved) return Fail(saved.error());
  s.saved = *saved;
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
      // With room for what joins during the copy: a vector that grows in a
      // slice moves every copy made so far under the lock.
      out->entries.reserve(entries_.size() + kSliceRoom);
      out->offenses.reserve(offenses_.size() + kSliceRoom);
      out->passed.reserve(passed_.size() + kSliceRoom);
      out->allow.reserve(runtime_allow_.size());
      for (const auto& [p, a] : runtime_allow_) out->allow.push_back(a);
      entry_buckets = entries_.bucket_count();
      offense_buckets = offenses_.bucket_count();
      passed_buckets = passed_.bucket_count();
    }
    bool moved = false;
    // One slice per hold; the yield lets a waiting decision take the lock.
    // copy_slice gives the first bucket it did not copy, or nothing when
    // the table rehashed.
    auto slices = [&](size_t buckets, auto& into, auto copy_slice) {
      for (size_t b = 0; b < buckets && !moved;) {
        // More room, when a table grew during the copy, is made here.
        if (into.capacity() - into.size() < kSliceRoom) into.reserve(into.size() + into.size() / 8 + 2 * kSliceRoom);
        std::this_thread::yield();
        sync::MutexLock lock(mu_);
        const std::optional<size_t> next =
            copy_slice(b, std::min(buckets, b + kSliceBuckets), std::chrono::steady_clock::now() + kSliceHold);
        moved = !next;
        if (next) b = *next;
      }
    };
    using Until = std::chrono::steady_clock::time_point;
    slices(entry_buckets, out->entries, [&](size_t from, size_t to, Until until) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (entries_.bucket_count() != entry_buckets) return std::optional<size_t>();
      return std::optional<size_t>(CopyBuckets(entries_, from, to, until, out->entries,
                                               [](auto& v, const auto& kv) { v.push_back(kv.second); }));
    });
    slices(offense_buckets, out->offenses, [&](size_t from, size_t to, Until until) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (offenses_.bucket_count() != offense_buckets) return std::optional<size_t>();
      return std::optional<size_t>(
          CopyBuckets(offenses_, from, to, until, out->offenses,
                      [](auto& v, const auto& kv) { v.emplace_back(kv.first, kv.second.ToVector()); }));
    });
    slices(passed_buckets, out->passed, [&](size_t from, size_t to, Until until) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      if (passed_.bucket_count() != passed_buckets) return std::optional<size_t>();
      return std::optional<size_t>(CopyBuckets(passed_, from, to, until, out->passed, [](auto& v, const auto& kv) {
        v.emplace_back(kv.first, kv.second);
      }));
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
  if (journal_left_) {
    // The snapshot holds what the journal of an earlier run brought.
    if (::unlink(journal_path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(errs::SysError("unlink", journal_path_, errno));
    }
    journal_left_ = false;
  }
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
  Result<sys::Fd> fd = files::OpenRegular(path);
  if (!fd) {
    if (fd.error().Is(errs::kNotExist)) return Ok();
    return Fail(fd.error());
  }
  // Straight into the tables, stored as they were, enforcement included:
  // Start then drops what has ended and corrects enforcement for the mode,
  // and empties the tables again when the file fails.
  class Tables : public StateSink {
   public:
    explicit Tables(Engine& e) : e_(e) {}
    // Called only from the reader below, inside LoadStateLocked.
    void Restart(Table t) override KELBO_NO_THREAD_SAFETY_ANALYSIS {
      switch (t) {
        case Table::kEntries:
          e_.entries_.clear();
          break;
        case Table::kOffenses:
          e_.offenses_.clear();
          e_.offense_index_.Clear();
          break;
        case Table::kAllow:
          e_.runtime_allow_.clear();
          break;
        case Table::kPassed:
          e_.passed_.clear();
          e_.passed_index_.Clear();
          break;
      }
    }
    void AddEntry(Entry e) override KELBO_NO_THREAD_SAFETY_ANALYSIS { e_.entries_.Put(std::move(e)); }
    void AddOffense(const Prefix& p, std::vector<int64_t> times) override KELBO_NO_THREAD_SAFETY_ANALYSIS {
      OffenseTimes& t = e_.offenses_[p];
      t = OffenseTimes(times);
      e_.offense_index_.Push(t.empty() ? INT64_MIN : t.back(), p);
    }
    void AddAllow(AllowEntry a) override KELBO_NO_THREAD_SAFETY_ANALYSIS {
      const Prefix p = a.prefix;
      e_.runtime_allow_[p] = std::move(a);
    }
    void AddPassed(const Prefix& p, timex::Time end) override KELBO_NO_THREAD_SAFETY_ANALYSIS {
      e_.passed_[p] = end;
      e_.passed_index_.Push(end.UnixNanos(), p);
    }

   private:
    Engine& e_;
  };
  Tables tables(*this);
  StateReader reader(tables);
  // In pieces, so the text is never held whole.
  std::string buf(kLoadPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errs::SysError("read", path, errno));
    }
    if (n == 0) break;
    if (auto r = reader.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !r) {
      return Fail(errs::Wrap(path, r.error()));
    }
  }
  if (Result<timex::Time> saved = reader.Finish(); !saved) return Fail(errs::Wrap(path, saved.error()));
  RebuildAllowLocked();
  return Ok();
}

}  // namespace kelbo::engine
