/*
 * Merges several access logs into one stream ordered by time and runs it through the HTTP rules to
 * show which would have fired. Bytes pass from a plain or gzip reader to a line scanner, then to a
 * source that holds one parsed record, and a heap of sources yields the earliest of these. The
 * aggregation must be told a record's time before that record is processed, because it stamps new
 * hits with it. When the heap is empty the hits become the report, and files that broke off turn
 * into an error after it.
 */
#include "replay/replay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/duration.h"
#include "config/load.h"
#include "filein/vhost.h"
#include "files/files.h"
#include "gzin/reader.h"
#include "httpin/parse.h"
#include "httpin/processor.h"
#include "ipx/addr.h"
#include "quote/quote.h"
#include "report/report.h"
#include "sys/fd.h"
#include "tabw/writer.h"

namespace kelbo::replay {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxLine = 1 << 20;
// Measured on the log's clock, not on real time, so a day of logs replayed in seconds is still
// cleaned at intervals.
constexpr int64_t kGCEveryMS = 10000;
constexpr size_t kTop = 40;

// Bandwidth and FTP logs (with a month suffix and compression), backups,
// offset files, temporary and editor files, FTP transfer logs, hidden files.
const RE2& NotAccessLog() {
  // Compiled on the first call and reused for the later file names. The match is unanchored, so
  // the pattern itself carries the ^ and $ it needs.
  static const RE2 re(
      R"((-bytes_log|-ftp_log)(-[A-Z][a-z]{2}-[0-9]{4})?(\.gz)?$|(\.bkup[0-9]*|\.offset|\.tmp|~)$|^ftpxferlog|^\.)");
  return re;
}

// The bytes of a file, decompressed when it is gzip.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class PlainReader : public Reader {
 public:
  PlainReader(sys::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read interrupted by a signal is repeated; any other failure is returned with the path.
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return errs::SysError("read", path_, errno);
    }
  }

 private:
  sys::Fd fd_;
  std::string path_;
};

// Every member of a gzip file, through gzin.
class GzipReader : public Reader {
 public:
  explicit GzipReader(gzin::Reader rd) : rd_(std::move(rd)) {}
  Result<size_t> Read(char* buf, size_t n) override { return rd_.Read(buf, n); }

 private:
  gzin::Reader rd_;
};

// Lines split at LF with a CR before it dropped; a line longer than 1 MiB
// stops the scanner with an error.
class Scanner {
 public:
  explicit Scanner(std::unique_ptr<Reader> rd) : rd_(std::move(rd)), buf_(kReadChunk) {}

  // The next line, pointing into the scanner until the next call.
  bool Next(std::string_view* line) {
    // Each turn takes a line from the buffer, or flushes the rest at the end of input, or refills
    // the buffer. A line that spans chunks is collected in carry_ over several turns.
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        if (nl != nullptr) {
          const size_t n = static_cast<size_t>(nl - start);
          pos_ += n + 1;
          if (!carry_.empty()) {
            // The limit covers the joined length without the LF: 1,000,000 bytes carried plus
            // 48,576 new ones is exactly 1 MiB and passes, one more byte stops the scanner.
            if (carry_.size() + n > kMaxLine) return Stop(Error("linija duža od 1 MiB"));
            carry_.append(start, n);
            // The returned view must outlive this call, so the joined line moves to held_ and
            // carry_ is free for the next one. The clear() is needed because a moved-from string
            // has no specified content.
            held_ = std::move(carry_);
            carry_.clear();
            *line = Trim(held_);
          } else {
            if (n > kMaxLine) return Stop(Error("linija duža od 1 MiB"));
            *line = Trim(std::string_view(start, n));
          }
          return true;
        }
        // No LF in the rest of the buffer: it is saved before the refill overwrites it. The size
        // is checked on each such turn, so a file without line ends cannot grow carry_ by more
        // than one chunk past the limit.
        carry_.append(start, len_ - pos_);
        pos_ = len_;
        if (carry_.size() > kMaxLine) return Stop(Error("linija duža od 1 MiB"));
      }
      // A last line without an LF is still returned. The call after it finds carry_ empty and
      // reports the end.
      if (eof_) {
        if (carry_.empty()) return false;
        held_ = std::move(carry_);
        carry_.clear();
        *line = Trim(held_);
        return true;
      }
      Result<size_t> got = rd_->Read(buf_.data(), buf_.size());
      if (!got) return Stop(got.error());
      pos_ = 0;
      len_ = *got;
      // The end is only noted here; the loop goes round once more so that the text in carry_ is
      // delivered.
      if (len_ == 0) eof_ = true;
    }
  }

  // The error that stopped the scanner before the end, if any.
  const std::optional<Error>& err() const { return err_; }

 private:
  static std::string_view Trim(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  // Leaves the scanner in its end state, so later calls return false without touching the reader.
  // The unfinished line is dropped, and err() is what tells a failure from a normal end.
  bool Stop(Error e) {
    err_ = std::move(e);
    eof_ = true;
    carry_.clear();
    pos_ = len_ = 0;
    return false;
  }

  std::unique_ptr<Reader> rd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string carry_, held_;
  std::optional<Error> err_;
};

struct Record {
  httpin::LogTime t;
  httpin::Request req;
};

// Whether the clock holds the time the line named. ParseCombined clamps a
// time before 1677 or after 2262 to the ends of int64 nanoseconds, which
// no whole second falls on.
bool Representable(const httpin::LogTime& t) {
  const int64_t ns = t.time.UnixNanos();
  return ns != std::numeric_limits<int64_t>::max() && ns != std::numeric_limits<int64_t>::min();
}

struct Source {
  std::string name;
  std::string vhost;
  std::unique_ptr<Scanner> sc;
  Record cur;
  uint64_t line_no = 0;
  // Lines whose time the clock cannot hold, and the first of them.
  uint64_t beyond = 0;
  uint64_t first_beyond = 0;

  // Reads up to the next good record.
  bool Next(uint64_t* lines, uint64_t* bad) {
    std::string_view line;
    while (sc->Next(&line)) {
      ++*lines;
      ++line_no;
      // Lines that do not parse count as bad, while lines with an unusable time are counted in
      // beyond alone. Both are included in the line total.
      if (!httpin::ParseCombined(line, &cur.req, &cur.t)) {
        ++*bad;
        continue;
      }
      if (!Representable(cur.t)) {
        if (beyond++ == 0) first_beyond = line_no;
        continue;
      }
      // A vhost written in the line wins; the one taken from the file name only fills the gap.
      if (cur.req.Vhost.empty()) cur.req.Vhost = vhost;
      return true;
    }
    return false;
  }
};

Result<std::unique_ptr<Source>> OpenSource(const std::string& path) {
  // The suffix alone picks the reader; the content is not examined.
  const bool gz = path.ends_with(".gz");
  // Regular files only, opened without blocking: a FIFO among the logs
  // would hold replay in open(), a device would be read without end.
  Result<sys::Fd> opened = files::OpenRegular(path);
  if (!opened) {
    struct stat st;
    // This second look by path only picks a clearer message for a directory. The file is refused
    // either way.
    if (opened.error().Is(files::kNotRegular) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error("direktorijum (navedi fajlove, npr. dir/*)");
    }
    return Error(files::Reason(opened.error(), path));
  }
  sys::Fd fd = std::move(*opened);
  auto src = std::make_unique<Source>();
  src->name = path;
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  src->vhost = filein::VhostFromName(base);
  std::unique_ptr<Reader> rd;
  if (gz) {
    Result<gzin::Reader> in = gzin::Reader::Open(std::move(fd), path);
    if (!in) return Fail(in.error());
    rd = std::make_unique<GzipReader>(std::move(*in));
  } else {
    rd = std::make_unique<PlainReader>(std::move(fd), path);
  }
  src->sc = std::make_unique<Scanner>(std::move(rd));
  return src;
}

struct Hit {
  report::Event ev;
  uint64_t fired = 0;
  httpin::LogTime first_at;
  bool bot_ua = false;
};

class Aggregation : public report::Reporter {
 public:
  explicit Aggregation(config::RegexPtr bot) : bot_(std::move(bot)) {}

  void Report(report::Event ev) override {
    // One hit per rule and subject. Repeats only raise its counter, which keeps memory tied to
    // distinct pairs.
    std::string key = ev.rule + "|" + ev.subject.String();
    auto [it, fresh] = hits_.try_emplace(std::move(key));
    Hit& h = it->second;
    if (fresh) {
      h.first_at = now_;
      // The user agent is tested before the event is moved into the hit, since ev.ua cannot be
      // relied on afterwards. A null pattern leaves the mark off.
      h.bot_ua = bot_ && !ev.ua.empty() && RE2::PartialMatch(ev.ua, *bot_);
      h.ev = std::move(ev);
    }
    ++h.fired;
  }

  // Has to be called before each Process: Report runs inside it and takes the time of a first
  // firing from here.
  void SetNow(const httpin::LogTime& t) { now_ = t; }
  const std::unordered_map<std::string, Hit>& hits() const { return hits_; }

 private:
  config::RegexPtr bot_;
  httpin::LogTime now_;
  std::unordered_map<std::string, Hit> hits_;
};

// The log's local time of t, as the line wrote it.
std::tm LocalOf(const httpin::LogTime& t) {
  // Adding the offset and then converting as UTC gives the log's wall clock whatever zone this
  // machine uses: 12:00 UTC with an offset of 3600 comes out as 13:00.
  const time_t secs = static_cast<time_t>(t.time.Unix() + t.offset_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string DayMinute(const httpin::LogTime& t) {
  const std::tm tm = LocalOf(t);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

std::string DaySecond(const httpin::LogTime& t) {
  const std::tm tm = LocalOf(t);
  return fmt::format("{:02}.{:02} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The limit n counts bytes, and the ellipsis comes on top of it. Callers cut first and escape
// afterwards, so the limit applies to the raw text.
std::string Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

void Write(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

Result<void> Run(const std::string& cfg_path, const std::vector<std::string>& files, std::FILE* out, std::FILE* err) {
  if (files.empty()) return Error(errs::kUsage, "upotreba: kelbo replay <access_log>... (npr. /usr/local/apache/domlogs/*)");
  Result<config::Config> cfg = config::Load(cfg_path);
  if (!cfg) return Fail(cfg.error());
  // With bot verification disabled the pattern is null and no row gets the bot mark.
  auto agg = std::make_shared<Aggregation>(cfg->bot_verify.enabled ? cfg->BotUARe : nullptr);
  std::shared_ptr<httpin::Processor> proc = httpin::NewProcessor(*cfg, agg, httpin::NewStats());

  uint64_t lines = 0, bad = 0;
  int read_files = 0;
  std::vector<std::string> incomplete;
  std::vector<std::unique_ptr<Source>> open;
  // Ends a source: the note on skipped times is written at once, a scanner error is kept for after
  // the report, and the reset releases the file. The pointer is null afterwards, so the caller
  // must drop or ignore it.
  auto finish = [&](std::unique_ptr<Source>& s) {
    if (s->beyond > 0) {
      Write(err, fmt::format("{}: preskočeno {} linija sa vremenom van opsega (godine 1677–2262), prva je linija {}\n",
                             quote::Escape(s->name), s->beyond, s->first_beyond));
    }
    if (s->sc->err()) incomplete.push_back(s->name + ": " + s->sc->err()->message());
    s.reset();
  };
  for (const std::string& path : files) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // File names in a log directory are a local user's choice: shown
    // escaped like the records.
    if (RE2::PartialMatch(base, NotAccessLog())) {
      Write(err, fmt::format("preskačem {} (nije access log)\n", quote::Escape(path)));
      continue;
    }
    Result<std::unique_ptr<Source>> src = OpenSource(path);
    if (!src) {
      Write(err, fmt::format("preskačem {}: {}\n", quote::Escape(path), quote::Escape(src.error().message())));
      continue;
    }
    ++read_files;
    // The first record is read before the source enters the heap, because the heap compares
    // current records. A file without a good record is finished here but still counts as read.
    if ((*src)->Next(&lines, &bad)) {
      open.push_back(std::move(*src));
    } else {
      finish(*src);
    }
  }
  if (read_files == 0) return Error("nijedan fajl nije pročitan");

  // A min-heap by the time of each source's current record.
  auto later = [](const std::unique_ptr<Source>& a, const std::unique_ptr<Source>& b) {
    // The standard heap keeps its largest element in front, so comparing with > puts the earliest
    // record there.
    return a->cur.t.time.UnixNanos() > b->cur.t.time.UnixNanos();
  };
  std::make_heap(open.begin(), open.end(), later);
  int64_t clock = 0, last_gc = 0;
  bool any = false;
  httpin::LogTime start, end;
  while (!open.empty()) {
    // pop_heap moves the earliest source to the back, where s refers to it until the vector
    // changes. With current records at 10:00, 10:02 and 10:05 the 10:00 one is taken, and if its
    // file continues at 10:03 the 10:02 one comes next.
    std::pop_heap(open.begin(), open.end(), later);
    std::unique_ptr<Source>& s = open.back();
    const Record& rec = s->cur;
    // Never backwards: lines within one file may be out of order.
    clock = std::max(clock, rec.t.time.UnixMillis());
    if (!any) start = rec.t;
    any = true;
    end = rec.t;
    agg->SetNow(rec.t);
    proc->Process(rec.req, clock);
    if (clock - last_gc > kGCEveryMS) {
      proc->GC(clock);
      last_gc = clock;
    }
    // The source now holds its next record and is pushed back by that time. The old record is
    // overwritten here, so Process must be done with it first.
    if (s->Next(&lines, &bad)) {
      std::push_heap(open.begin(), open.end(), later);
    } else {
      finish(s);
      open.pop_back();
    }
  }

  std::string text = fmt::format("Obrađeno {} linija iz {} fajlova ({} neprepoznatih)", lines, read_files, bad);
  if (any) text += fmt::format(", period {} – {}", DayMinute(start), DayMinute(end));
  text += "\n";
  const auto& hits = agg->hits();
  if (hits.empty()) {
    text += "\nNijedno pravilo ne bi okinulo.\n";
  } else {
    std::map<std::string, int64_t> per_rule;
    for (const auto& [key, h] : hits) ++per_rule[h.ev.rule];
    text += "\nPo pravilima (broj različitih adresa):\n";
    // Walking the configuration gives the summary the order of its rules; those without a hit are
    // left out.
    for (const config::HTTPRule& r : cfg->http_rules) {
      auto it = per_rule.find(r.name);
      if (it == per_rule.end()) continue;
      text += fmt::format("  {:<18} {:>5}   ({}, limit {} / {} → {} {})\n", r.name, it->second, r.key, r.limit,
                          config::FormatDuration(r.window), r.action, config::FormatDuration(r.duration));
    }
    // Pointers avoid copying the events. They stay valid because the replay is over and the map no
    // longer changes.
    std::vector<const std::pair<const std::string, Hit>*> order;
    order.reserve(hits.size());
    for (const auto& kv : hits) order.push_back(&kv);
    // Most firings first, then the higher count from the first firing's event. The key decides the
    // rest, because an unordered map has no fixed order of its own.
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      if (a->second.fired != b->second.fired) return a->second.fired > b->second.fired;
      if (a->second.ev.count != b->second.ev.count) return a->second.ev.count > b->second.ev.count;
      return a->first < b->first;  // a stable report for equal rows
    });
    std::string table = "ADRESA\tPRAVILO\tOKIDANJA\tPRVI PUT\tVHOST\tPRIMER\tUSER-AGENT\n";
    for (size_t i = 0; i < order.size() && i < kTop; ++i) {
      // The request shown is the one that fired first, as later firings do not replace the stored
      // event.
      const Hit& h = order[i]->second;
      std::string ua = quote::Escape(Cut(h.ev.ua, 50));
      if (h.bot_ua) ua = "[tvrdi da je bot] " + ua;
      table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", ipx::String(h.ev.subject), h.ev.rule, h.fired,
                           DaySecond(h.first_at), quote::Escape(h.ev.vhost),
                           quote::Escape(h.ev.method) + " " + quote::Escape(Cut(h.ev.uri, 40)) + " " + std::to_string(h.ev.status),
                           ua);
    }
    // The heading spells out 40, so it has to change together with kTop.
    text += "\nNajčešći (prvih 40):\n" + tabw::Align(table);
    text += "\nNapomena: simulacija ne radi eskalaciju, allow listu ni DNS verifikaciju botova;\n"
            "adrese označene kao bot daemon bi proverio pre blokiranja.\n";
  }
  // Flushed before the notes go to err, so the two streams keep their order on a shared terminal.
  Write(out, text);
  std::fflush(out);
  if (!incomplete.empty()) {
    for (const std::string& note : incomplete) Write(err, "fajl nije pročitan do kraja: " + quote::Escape(note) + "\n");
    // An incomplete file makes the whole run fail even though the report is already out, so a
    // caller can tell partial results from full ones.
    return Errorf("{} fajl(ova) nije pročitano do kraja; rezultat je nepotpun", incomplete.size());
  }
  return Ok();
}

}  // namespace kelbo::replay
