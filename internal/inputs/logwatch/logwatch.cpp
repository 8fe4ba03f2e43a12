#include "logwatch/logwatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <re2/re2.h>

#include "files/files.h"
#include "ipx/addr.h"
#include "logwatch/journal.h"
#include "msg/msg.h"
#include "quote/utf8.h"
#include "sys/fd.h"

namespace kelbo::logwatch {
namespace {

constexpr size_t kReadBuf = 256 * 1024;
constexpr size_t kTailKeep = 64;
constexpr int kOldIdlePolls = 5;
constexpr int64_t kGCEveryMS = 30000;

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int GroupIndex(const RE2& re, const std::string& name) {
  // NamedCapturingGroups maps each name to its first position.
  const auto& groups = re.NamedCapturingGroups();
  auto it = groups.find(name);
  return it == groups.end() ? -1 : it->second;
}

}  // namespace

std::atomic<uint64_t>& Counters::Get(const std::string& key) {
  sync::MutexLock lock(mu_);
  std::unique_ptr<std::atomic<uint64_t>>& c = counters_[key];
  if (!c) c = std::make_unique<std::atomic<uint64_t>>(0);
  return *c;
}

Rule::Rule(const config::LogRule& cfg, int64_t max_keys, Counters* totals)
    : Cfg(cfg),
      table_(cfg.window.D(), static_cast<double>(cfg.limit), max_keys),
      hits_(totals != nullptr ? totals->Get("log/" + cfg.name) : own_hits_),
      matches_(totals != nullptr ? totals->Get("logm/" + cfg.name) : own_matches_) {
  if (Cfg.Re) {
    ip_idx_ = GroupIndex(*Cfg.Re, "ip");
    count_idx_ = GroupIndex(*Cfg.Re, "count");
    nsub_ = std::max({1, ip_idx_ + 1, count_idx_ + 1});
  }
}

Rule::Match Rule::Test(std::string_view line) const {
  Match m;
  if (!Cfg.contains.empty() && line.find(Cfg.contains) == std::string_view::npos) return m;
  if (!Cfg.Re) return m;
  // At most ip and count with the whole match: a few slots on the stack.
  re2::StringPiece sub[8];
  std::vector<re2::StringPiece> big;
  re2::StringPiece* subs = sub;
  if (nsub_ > 8) {
    big.resize(static_cast<size_t>(nsub_));
    subs = big.data();
  }
  if (!Cfg.Re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, subs, nsub_)) {
    return m;
  }
  m.matched = true;
  if (ip_idx_ >= 0 && subs[ip_idx_].data() != nullptr) m.ip = std::string_view(subs[ip_idx_].data(), subs[ip_idx_].size());
  if (count_idx_ >= 0 && !subs[count_idx_].empty()) {
    const re2::StringPiece c = subs[count_idx_];
    int64_t v = 0;
    auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
    if (ec == std::errc() && end == c.data() + c.size() && v > 0) m.weight = static_cast<double>(std::min<int64_t>(v, 100));
  }
  return m;
}

bool Rule::Trusts(uid_t uid) const {
  if (Cfg.uids.empty()) return uid == 0;
  return std::find(Cfg.uids.begin(), Cfg.uids.end(), static_cast<int64_t>(uid)) != Cfg.uids.end();
}

Source SourceOf(const config::LogRule& rule, bool journald) {
  if (rule.source == "journal") return Source::kJournal;
  if (!SyslogWritten(rule.file)) return Source::kServiceFile;
  if (rule.source == "file" || !journald) return Source::kSyslogFile;
  return Source::kJournal;
}

std::vector<RulePtr> Compile(const config::Config& cfg, Counters* totals) {
  std::vector<RulePtr> rules;
  rules.reserve(cfg.log_rules.size());
  for (const config::LogRule& r : cfg.log_rules) {
    rules.push_back(std::make_shared<Rule>(r, cfg.safety.max_tracked_keys, totals));
  }
  return rules;
}

std::vector<std::unique_ptr<Watcher>> Group(const std::vector<RulePtr>& rules, const config::Config& cfg,
                                            report::Reporter* rep, logx::Logger* log, bool journald) {
  std::vector<std::unique_ptr<Watcher>> out;
  for (const RulePtr& r : rules) {
    const Source from = SourceOf(r->Cfg, journald);
    Watcher* w = nullptr;
    for (auto& have : out) {
      if (have->Path == r->Cfg.file && have->From == from) w = have.get();
    }
    if (w == nullptr) {
      out.push_back(std::make_unique<Watcher>());
      w = out.back().get();
      w->Path = r->Cfg.file;
      w->From = from;
      if (from == Source::kSyslogFile) {
        w->SetWarning(msg::F(msg::kLogSvakiKorisnikMozeUpisati, w->Path));
      } else if (from == Source::kJournal && !journald) {
        // Asked for by name where no journald writes: nothing comes.
        w->SetWarning(msg::F(msg::kLogJournalNijeDostupan, w->Path, msg::kJournaldNeRadi));
      }
      if (log != nullptr && !w->Warning().empty()) log->Warn(w->Warning(), {{"file", w->Path}});
      w->V6Bits = static_cast<int>(cfg.ipv6_prefix);
      w->Rep = rep;
      w->Log = log;
    }
    w->Rules.push_back(r);
  }
  return out;
}

std::set<uid_t> Watcher::Uids() const {
  std::set<uid_t> out;
  for (const RulePtr& r : Rules) {
    if (r->Cfg.uids.empty()) out.insert(0);
    for (int64_t u : r->Cfg.uids) out.insert(static_cast<uid_t>(u));
  }
  return out;
}

std::string Watcher::Warning() const {
  sync::MutexLock lock(warning_mu_);
  return warning_;
}

void Watcher::SetWarning(std::string w) {
  sync::MutexLock lock(warning_mu_);
  warning_ = std::move(w);
}

Result<void> Watcher::CheckOwned(int fd) const {
  // The file as opened, wherever its path's links (root's own) lead: its
  // mode, then its directory's, where another could put a file of theirs
  // in its place.
  struct stat st;
  bool others = fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others) {
    char real[PATH_MAX + 1] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), real, PATH_MAX);
    std::string dir = n > 0 ? std::string(real, static_cast<size_t>(n)) : Path;
    dir = dir.substr(0, dir.find_last_of('/') == 0 ? 1 : dir.find_last_of('/'));
    struct stat dst;
    others = dir.empty() || stat(dir.c_str(), &dst) != 0 || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  }
  if (others) return errs::Error(msg::F(msg::kLogDrugiMoguDaMenjaju, Path));
  return Ok();
}

void Watcher::Line(std::string_view line, int64_t now_ms, std::optional<uid_t> uid) {
  if (OnLine) OnLine(line, now_ms);
  // The expressions see a repaired copy (an invalid byte would stop "." and
  // let a forged user name slip past); made once, only when a rule's
  // contains text is in the line, and only when the line needs it.
  bool checked = false;
  std::string_view text = line;
  for (const RulePtr& rp : Rules) {
    Rule& r = *rp;
    if (uid && !r.Trusts(*uid)) continue;
    if (!r.Cfg.contains.empty() && line.find(r.Cfg.contains) == std::string_view::npos) continue;
    if (!checked) {
      checked = true;
      if (!quote::IsValidUTF8(line)) {
        repaired_ = quote::ValidUTF8(line);
        text = repaired_;
      }
    }
    const Rule::Match m = r.Test(text);
    if (!m.matched) continue;
    r.matches_.fetch_add(1, std::memory_order_relaxed);
    Result<ipx::Addr> addr = ipx::ParseAddr(m.ip);
    if (!addr) continue;
    const ipx::Prefix subject = ipx::Subject(*addr, V6Bits);
    const window::HitResult hit = r.table_.Hit(window::Key{subject, {}}, now_ms, m.weight);
    r.tracked_.store(static_cast<int64_t>(r.table_.Len()), std::memory_order_relaxed);
    r.evicted_.store(r.table_.Evicted(), std::memory_order_relaxed);
    if (!hit.fired) continue;
    r.hits_.fetch_add(1, std::memory_order_relaxed);
    if (Rep == nullptr) continue;
    report::Event ev;
    ev.source = "log";
    ev.rule = r.Cfg.name;
    ev.addr = *addr;
    ev.subject = subject;
    ev.action = report::ListNamed(r.Cfg.action);
    ev.duration = r.Cfg.duration.D();
    ev.count = hit.estimate;
    ev.line = std::string(line);
    Rep->Report(std::move(ev));
  }
}

void Watcher::GC(int64_t now_ms) {
  for (const RulePtr& rp : Rules) {
    Rule& r = *rp;
    r.table_.GC(now_ms);
    r.tracked_.store(static_cast<int64_t>(r.table_.Len()), std::memory_order_relaxed);
    if (r.table_.EvictionsStarted() && Log != nullptr) {
      Log->Warn(msg::kTabelaPravilaJePuna, {{"pravilo", r.Cfg.name}, {"ključeva", r.table_.Len()}});
    }
  }
}

// The open file of the watcher.
struct Watcher::Follow {
  sys::Fd fd;
  ino_t ino = 0;
  dev_t dev = 0;
  int64_t off = 0;
  std::string partial;
  // Inside a line longer than kMaxLine: bytes are dropped up to its LF.
  bool skipping = false;
  std::string tail;  // the bytes right before off, at most kTailKeep

  bool open() const { return fd.valid(); }

  void Reset() {
    off = 0;
    partial.clear();
    skipping = false;
    tail.clear();
  }

  // tail = the bytes before off; empty when they cannot all be read.
  void Remember() {
    const size_t want = static_cast<size_t>(std::min<int64_t>(off, kTailKeep));
    tail.resize(want);
    ssize_t n = want == 0 ? 0 : pread(fd.get(), tail.data(), want, off - static_cast<int64_t>(want));
    if (n != static_cast<ssize_t>(want)) tail.clear();
  }

  // Whether the bytes before off are still the remembered ones.
  bool Same() const {
    if (tail.empty()) return true;
    char buf[kTailKeep];
    ssize_t n = pread(fd.get(), buf, tail.size(), off - static_cast<int64_t>(tail.size()));
    return n == static_cast<ssize_t>(tail.size()) && std::memcmp(buf, tail.data(), tail.size()) == 0;
  }
};

std::optional<Watcher::Position> Watcher::EndOf(const std::string& path) {
  Follow fl;
  Result<sys::Fd> fd = files::OpenLog(path);
  if (!fd) return std::nullopt;
  fl.fd = std::move(*fd);
  struct stat st;
  if (fstat(fl.fd.get(), &st) != 0) return std::nullopt;
  fl.off = st.st_size;
  fl.Remember();
  return Position{.dev = st.st_dev, .ino = st.st_ino, .off = fl.off, .tail = std::move(fl.tail)};
}

std::optional<Watcher::Position> Watcher::JournalEnd(const std::set<uid_t>& uids) {
  Result<Journal> j = Journal::Open(uids);
  if (!j) return std::nullopt;
  j->SeekTail();
  return Position{.journal = true, .cursor = j->Cursor()};
}

std::optional<Watcher::Position> Watcher::End() const {
  return From == Source::kJournal ? JournalEnd(Uids()) : EndOf(Path);
}

void Watcher::RunJournal(std::stop_token stop) {
  const std::chrono::milliseconds poll = Poll.count() > 0 ? Poll : std::chrono::milliseconds(1000);
  std::optional<Journal> j;
  bool first = true;
  std::string warned;
  // Where the next watcher goes on: the last entry read, else where this
  // one started.
  std::optional<Position> at;
  if (Resume && Resume->journal) at = Resume;
  int64_t last_gc = NowMS();
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (!j) {
      Result<Journal> opened = Journal::Open(Uids());
      if (!opened) {
        const std::string w = msg::F(msg::kLogJournalNijeDostupan, Path, opened.error().message());
        if (w != warned && Log != nullptr) Log->Warn(w, {{"file", Path}});
        warned = w;
        SetWarning(w);
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, poll, [] { return false; });
        continue;
      }
      j.emplace(std::move(*opened));
      if (at) {
        if (at->cursor.empty()) {
          j->SeekHead();
        } else {
          j->SeekAfter(at->cursor);
        }
      } else if (first && FromStart) {
        j->SeekHead();
      } else {
        j->SeekTail();
        at = Position{.journal = true, .cursor = j->Cursor()};
      }
      first = false;
      // Only its own warning: Group's about a journald that does not run stays.
      if (!warned.empty()) SetWarning("");
      warned.clear();
      if (Log != nullptr) Log->Debug("pratim journal", {{"file", Path}});
    }
    uint64_t overlong = 0;
    bool any = false;
    while (std::optional<JournalLine> l = j->Next(kMaxLine, &overlong)) {
      any = true;
      Line(l->line, NowMS(), l->uid);
      if (stop.stop_requested()) break;
    }
    if (overlong > 0) overlong_.fetch_add(overlong, std::memory_order_relaxed);
    if (any) {
      if (std::string c = j->Cursor(); !c.empty()) at = Position{.journal = true, .cursor = std::move(c)};
    }
    const int64_t now = NowMS();
    if (now - last_gc > kGCEveryMS) {
      GC(now);
      last_gc = now;
    }
    if (stop.stop_requested()) break;
    j->Wait(stop, static_cast<int>(poll.count()));
  }
  // Never opened: no place at all, so the next watcher starts at the end
  // rather than reading the journal's whole past.
  stopped_ = std::move(at);
}

void Watcher::Consume(Follow& fl, std::string_view chunk) {
  const int64_t now = NowMS();
  size_t pos = 0;
  while (pos < chunk.size()) {
    const char* nl = static_cast<const char*>(std::memchr(chunk.data() + pos, '\n', chunk.size() - pos));
    if (nl == nullptr) break;
    const size_t end = static_cast<size_t>(nl - chunk.data());
    std::string_view piece = chunk.substr(pos, end - pos);
    pos = end + 1;
    if (fl.skipping) {
      fl.skipping = false;  // the over-long line ends here, unread
      continue;
    }
    if (!fl.partial.empty()) {
      if (fl.partial.size() + piece.size() > kMaxLine) {
        fl.partial.clear();
        overlong_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      fl.partial.append(piece);
      std::string line = std::move(fl.partial);
      fl.partial.clear();
      Line(line, now);
      continue;
    }
    if (piece.size() > kMaxLine) {
      overlong_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Line(piece, now);
  }
  if (pos == chunk.size() || fl.skipping) return;
  const std::string_view rest = chunk.substr(pos);
  if (fl.partial.size() + rest.size() > kMaxLine) {
    // Counted now; everything up to the line feed is dropped with it.
    fl.partial.clear();
    fl.skipping = true;
    overlong_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  fl.partial.append(rest);
}

bool Watcher::Drain(Follow& fl, std::vector<char>& buf) {
  bool any = false;
  for (;;) {
    ssize_t n = pread(fl.fd.get(), buf.data(), buf.size(), fl.off);
    if (n <= 0) break;
    any = true;
    fl.off += n;
    Consume(fl, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (static_cast<size_t>(n) < kTailKeep) {
      fl.Remember();
    } else {
      fl.tail.assign(buf.data() + n - kTailKeep, kTailKeep);
    }
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  return any;
}

void Watcher::Run(std::stop_token stop) {
  if (From == Source::kJournal) {
    RunJournal(stop);
    return;
  }
  // A place in the journal is no place in this file: its end, as at a
  // first start.
  if (Resume && Resume->journal) Resume.reset();
  const std::chrono::milliseconds poll = Poll.count() > 0 ? Poll : std::chrono::milliseconds(1000);
  std::vector<char> buf(kReadBuf);
  auto cur = std::make_unique<Follow>();
  std::unique_ptr<Follow> old;
  int idle = 0;
  bool first = true;
  // The reason last warned about: one warning per outage, another only
  // when the reason changes (the file gone, then a FIFO in its place).
  std::string warned;
  // The next open starts at the file's end.
  bool at_end = false;
  int64_t last_gc = NowMS();
  std::mutex mu;
  std::condition_variable_any cv;

  while (!stop.stop_requested()) {
    if (!cur->open()) {
      // Never blocking, and a regular file only: a FIFO would hold the
      // thread in open() (and a reload or stop with it), a device such as
      // /dev/zero would be read without end. Nor a link that a site's user
      // made, which could point at a file the user may not read.
      Result<sys::Fd> fd = files::OpenLog(Path);
      if (fd && From == Source::kServiceFile) {
        // A file its service writes is believed only while none but its
        // owner can write it: what another user writes into it would be
        // taken for the service's own lines.
        if (Result<void> owned = CheckOwned(fd->get()); !owned) fd = Fail(owned.error());
      }
      if (!fd) {
        if (fd.error().message() != warned && Log != nullptr) {
          Log->Warn("log fajl nije dostupan, čekam", {{"file", Path}, {"err", fd.error()}});
        }
        warned = fd.error().message();
        if (From == Source::kServiceFile && fd.error().message() == msg::F(msg::kLogDrugiMoguDaMenjaju, Path)) {
          SetWarning(fd.error().message());
          // What was written while others could write is never read.
          at_end = true;
        }
      } else {
        struct stat st;
        if (fstat(fd->get(), &st) == 0) {
          cur = std::make_unique<Follow>();
          cur->fd = std::move(*fd);
          cur->ino = st.st_ino;
          cur->dev = st.st_dev;
          if (first && Resume) {
            // The same file goes on where the last watcher stopped (the
            // checks below start it again when it was truncated or
            // rewritten meanwhile); a new one, rotated in meanwhile, is
            // read from its start, as a running watcher would.
            if (Resume->dev == st.st_dev && Resume->ino == st.st_ino) {
              cur->off = Resume->off;
              cur->partial = std::move(Resume->partial);
              cur->skipping = Resume->skipping;
              cur->tail = std::move(Resume->tail);
            }
          } else if ((first && !FromStart) || at_end) {
            cur->off = st.st_size;
            cur->Remember();
          }
          at_end = false;
          if (Log != nullptr) Log->Debug("pratim", {{"file", Path}, {"offset", cur->off}});
          warned.clear();
          if (From == Source::kServiceFile) SetWarning("");
        }
      }
      first = false;
    }
    if (old) {
      if (Drain(*old, buf)) {
        idle = 0;
      } else if (++idle >= kOldIdlePolls) {
        old.reset();
      }
    }
    bool again = false;
    if (cur->open()) {
      if (!cur->Same()) cur->Reset();
      Drain(*cur, buf);
      struct stat st;
      if (stat(Path.c_str(), &st) == 0) {
        if (From == Source::kServiceFile && st.st_ino == cur->ino && st.st_dev == cur->dev &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
          // Opened up meanwhile: closed, and refused at the next open.
          cur = std::make_unique<Follow>();
          at_end = true;
          continue;
        }
        if (st.st_ino != cur->ino || st.st_dev != cur->dev) {
          old = std::move(cur);
          cur = std::make_unique<Follow>();
          idle = 0;
          again = true;
        } else if (st.st_size < cur->off) {
          cur->Reset();
          again = true;
        }
      }
    }
    const int64_t now = NowMS();
    if (now - last_gc > kGCEveryMS) {
      GC(now);
      last_gc = now;
    }
    if (again) continue;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, poll, [] { return false; });
  }
  if (cur->open()) {
    stopped_ = Position{.dev = cur->dev, .ino = cur->ino, .off = cur->off, .partial = std::move(cur->partial),
                        .skipping = cur->skipping, .tail = std::move(cur->tail)};
  } else if (first) {
    // Stopped before its first open (two reloads in a row): the position it
    // was given still holds.
    stopped_ = std::move(Resume);
  } else if (old) {
    // Stopped between noticing a rotation and opening the new file: the
    // old file's place, so that whatever is at the path now is new to the
    // next watcher and read from its start.
    stopped_ = Position{.dev = old->dev, .ino = old->ino, .off = old->off, .partial = std::move(old->partial),
                        .skipping = old->skipping, .tail = std::move(old->tail)};
  } else {
    // Waiting for the file: one that appears is read from its start, as
    // this watcher would have read it. No file has inode 0.
    stopped_ = Position{};
  }
}

Result<std::vector<std::string>> TailLines(const std::string& path, int64_t n) {
  std::vector<std::string> lines;
  if (n <= 0) return lines;
  Result<sys::Fd> opened = files::OpenLog(path);
  if (!opened) return Fail(opened.error());
  const sys::Fd fd = std::move(*opened);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errs::SysError("stat", path, errno);
  const int64_t start = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  if (lseek(fd.get(), start, SEEK_SET) < 0) return errs::SysError("seek", path, errno);

  std::deque<std::string> keep;
  std::string line;
  bool skip_first = start != 0;
  std::vector<char> buf(64 * 1024);
  auto push = [&](std::string&& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (skip_first) {
      skip_first = false;
      return;
    }
    keep.push_back(std::move(l));
    if (keep.size() > static_cast<size_t>(2 * n)) {
      while (keep.size() > static_cast<size_t>(n)) keep.pop_front();
    }
  };
  for (;;) {
    ssize_t got = read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errs::SysError("read", path, errno);
    }
    if (got == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      const size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      line.append(chunk.substr(pos, end - pos));
      if (line.size() > kTailMaxLine) {
        return Error("linija duža od 1 MiB");
      }
      if (nl == std::string_view::npos) break;
      push(std::move(line));
      line.clear();
      pos = nl + 1;
    }
  }
  if (!line.empty()) push(std::move(line));
  while (keep.size() > static_cast<size_t>(n)) keep.pop_front();
  lines.assign(std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
  return lines;
}

}  // namespace kelbo::logwatch
