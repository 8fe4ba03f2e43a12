#include "engine/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "files/files.h"
#include "jsonw/writer.h"
#include "msg/msg.h"

namespace kelbo::engine {

EventLog::EventLog(std::string path, logx::Logger* log, Clock clock)
    : path_(std::move(path)),
      log_(log),
      clock_(std::move(clock)),
      thread_([this](std::stop_token stop) { Loop(stop); }) {}

EventLog::~EventLog() {
  Close();
  {
    // Under qmu_, so the writer cannot miss it between its test and its wait.
    sync::MutexLock lock(qmu_);
    thread_.request_stop();
  }
  wake_.Signal();
  thread_.join();
}

Result<void> EventLog::Reopen() {
  // Lines decided before the rotation belong in the rotated file.
  Drain();
  sync::MutexLock lock(mu_);
  if (path_.empty()) return Ok();
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (auto r = files::EnsureDir(dir, 0750); !r) return r;
  }
  // A new file gets exactly 0640, whatever the umask.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd >= 0) {
    ::fchmod(fd, 0640);
  } else if (errno == EEXIST) {
    // Read too: a half line a kill left at its end is looked for.
    fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Fail(errs::SysError("open", path_, errno));
  EndWithWholeLine(fd);
  fd_.Reset(fd);
  cut_to_ = -1;
  return Ok();
}

void EventLog::EndWithWholeLine(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  // Back from the end, a piece at a time, to the last line feed.
  char buf[64 << 10];
  off_t end = st.st_size;
  off_t keep = 0;
  bool whole = false;
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - from), from);
    if (n < 0 && errno == EINTR) continue;
    if (n != end - from) return;  // unreadable: left as it is
    if (end == st.st_size && buf[n - 1] == '\n') {
      whole = true;
      break;
    }
    const void* nl = ::memrchr(buf, '\n', static_cast<size_t>(n));
    if (nl != nullptr) {
      keep = from + (static_cast<const char*>(nl) - buf) + 1;
      break;
    }
    end = from;
  }
  if (whole) return;
  // A write cut short by a kill: the half line would swallow the first
  // record appended after it. Cut it off; where that fails, end it, so at
  // least the new records stay whole.
  const int64_t cut = st.st_size - keep;
  std::string_view how = "odsečen";
  if (::ftruncate(fd, keep) != 0) how = ::write(fd, "\n", 1) == 1 ? msg::kZavrsen : "ostao";
  if (log_ != nullptr) {
    log_->Warn("events fajl se završavao nepotpunim redom",
               {{"fajl", path_}, {"bajtova", cut}, {"red", how}});
  }
}

size_t EventLog::Batch::bytes() const {
  size_t n = events.size() + logs.size();
  for (const auto& run : more_logs) n += run.second.size();
  return n;
}

void EventLog::Batch::Clear() {
  // The buffers keep their room for the next batch.
  events.clear();
  lines = 0;
  log_to = nullptr;
  logs.clear();
  more_logs.clear();
}

void EventLog::RoomLocked() {
  while (!thread_.get_stop_token().stop_requested() && pending_.bytes() >= kMaxPending) written_.Wait(qmu_);
}

void EventLog::AppendedLocked() {
  ++appended_;
  if (idle_) {
    // The first line of a batch starts its clock.
    idle_ = false;
    first_at_ = std::chrono::steady_clock::now();
    wake_.Signal();
  } else if (pending_.events.size() + pending_.logs.size() >= kFlushBytes) {
    wake_.Signal();
  }
}

void EventLog::Append(std::string_view json) {
  sync::MutexLock lock(qmu_);
  RoomLocked();
  pending_.events.append(json);
  pending_.events.push_back('\n');
  ++pending_.lines;
  AppendedLocked();
}

bool EventLog::AppendEvent(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                           std::string_view reason) {
  sync::MutexLock lock(qmu_);
  RoomLocked();
  if (!AppendEventLine(pending_.events, t, action, ev, entry, reason)) return false;
  pending_.events.push_back('\n');
  ++pending_.lines;
  AppendedLocked();
  return true;
}

void EventLog::AppendLog(logx::Logger& to, logx::Level level, std::string_view msg,
                         std::span<const logx::Attr> attrs) {
  if (!to.Enabled(level)) return;
  sync::MutexLock lock(qmu_);
  RoomLocked();
  Batch& b = pending_;
  if (b.more_logs.empty() && (b.log_to == nullptr || b.log_to == &to)) {
    b.log_to = &to;
    to.FormatTo(b.logs, level, msg, attrs);
  } else {
    if (b.more_logs.empty() || b.more_logs.back().first != &to) b.more_logs.emplace_back(&to, std::string());
    to.FormatTo(b.more_logs.back().second, level, msg, attrs);
  }
  AppendedLocked();
}

void EventLog::Drain() {
  sync::MutexLock lock(qmu_);
  const uint64_t want = appended_;
  if (done_ >= want) return;
  if (drain_to_ < want) drain_to_ = want;
  wake_.Signal();
  while (done_ < want) written_.Wait(qmu_);
}

void EventLog::WriteEncoded(std::string_view json) {
  Append(json);
  Drain();
}

void EventLog::Loop(std::stop_token stop) {
  Batch taken;
  for (;;) {
    uint64_t upto = 0;
    {
      sync::MutexLock lock(qmu_);
      // Whatever was written last time is room again.
      written_.SignalAll();
      while (appended_ == done_ && !stop.stop_requested()) {
        idle_ = true;
        wake_.Wait(qmu_);
      }
      if (appended_ == done_) break;  // stopping with nothing left
      idle_ = false;
      const auto deadline = first_at_ + kFlushEvery;
      while (!stop.stop_requested() && drain_to_ <= done_ && pending_.events.size() + pending_.logs.size() < kFlushBytes &&
             pending_.bytes() < kMaxPending && std::chrono::steady_clock::now() < deadline) {
        wake_.WaitUntil(qmu_, deadline);
      }
      std::swap(taken, pending_);
      pending_.Clear();
      upto = appended_;
      // Lines that arrive while this batch is written start a new clock.
      first_at_ = std::chrono::steady_clock::now();
    }
    WriteBatch(taken);
    sync::MutexLock lock(qmu_);
    done_ = upto;
    written_.SignalAll();
  }
}

void EventLog::WriteBatch(Batch& b) {
  if (b.lines > 0) {
    sync::MutexLock lock(mu_);
    WriteLinesLocked(b.events, b.lines);
  }
  if (b.log_to != nullptr) b.log_to->WriteLines(b.logs);
  for (auto& [to, lines] : b.more_logs) to->WriteLines(lines);
  b.Clear();
}

void EventLog::WriteLinesLocked(std::string_view data, size_t lines) {
  if (!fd_.valid()) return;
  if (cut_to_ >= 0) {
    // A half line is still at the end: nothing may follow it.
    if (::ftruncate(fd_.get(), cut_to_) != 0) return LostLocked(errno, lines);
    cut_to_ = -1;
  }
  while (!data.empty()) {
    // Large writes of whole lines; in append mode each lands at the end.
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n == static_cast<ssize_t>(data.size())) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing more fits: every line left is lost.
      LostLocked(n < 0 ? errno : ENOSPC, lines);
      return;
    }
    // A short write (a full disk): keep the whole lines it wrote, cut the
    // rest off the file, and try again from the first line it cut.
    const auto written = static_cast<size_t>(n);
    const size_t last_nl = data.substr(0, written).rfind('\n');
    const size_t keep = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    // In append mode the offset is the end of what was just written.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end >= n) {
      cut_to_ = end - n + static_cast<off_t>(keep);
      if (::ftruncate(fd_.get(), cut_to_) == 0) cut_to_ = -1;
    }
    const size_t kept_lines = static_cast<size_t>(std::count(data.begin(), data.begin() + keep, '\n'));
    lines -= kept_lines;
    data.remove_prefix(keep);
    if (keep == 0 || cut_to_ >= 0) {
      // The first line does not fit (or the cut failed): it is lost, the
      // next, perhaps shorter one may still fit.
      const size_t nl = data.find('\n');
      data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
      --lines;
      LostLocked(ENOSPC);
      if (cut_to_ >= 0) return LostLocked(ENOSPC, lines);
    }
  }
  // The disk has room again: the tally of a loss is told when due.
  if (lost_ > 0) WarnLossLocked(Now());
}

timex::Time EventLog::Now() const { return clock_ ? clock_() : timex::Time::Now(); }

void EventLog::LostLocked(int err, uint64_t lines) {
  if (lines == 0) return;
  lost_ += lines;
  lost_err_ = err;
  WarnLossLocked(Now());
}

void EventLog::WarnLossLocked(timex::Time now) {
  if (lost_ == 0 || log_ == nullptr) return;
  if (!warned_.IsZero() && now.Sub(warned_) < kLossWarnEvery) return;
  log_->Warn("događaji nisu upisani u events fajl",
             {{"fajl", path_}, {"događaja", lost_}, {"err", errs::SysError("write", path_, lost_err_)}});
  lost_ = 0;
  warned_ = now;
}

void EventLog::Close() {
  Drain();
  sync::MutexLock lock(mu_);
  fd_.Reset();
  if (lost_ > 0) {
    // The final tally, so no loss goes untold.
    warned_ = timex::Time();
    WarnLossLocked(Now());
  }
}

Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& path, logx::Logger* log_to,
                                               EventLog::Clock clock) {
  auto log = std::make_unique<EventLog>(path, log_to, std::move(clock));
  if (!path.empty()) {
    if (auto r = log->Reopen(); !r) return Fail(r.error());
  }
  return log;
}

Result<std::string> EventLine(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                              std::string_view reason) {
  std::string out;
  if (!AppendEventLine(out, t, action, ev, entry, reason)) return Fail(Error("json: vrednost nije konačan broj"));
  return out;
}

bool AppendEventLine(std::string& out, timex::Time t, std::string_view action, const report::Event& ev,
                     const Entry* entry, std::string_view reason) {
  // The keys are fixed and already in byte order, so the object is written
  // straight into the buffer: the same bytes jsonw::Writer makes.
  const double count = std::round(ev.count * 10) / 10;
  if (!std::isfinite(count)) return false;
  out.reserve(out.size() + 320 + ev.uri.size() + ev.ua.size() + ev.line.size());
  auto str = [&out](std::string_view key, std::string_view v) {
    out += key;
    jsonw::AppendQuoted(out, v);
  };
  const bool request = !ev.uri.empty();
  out += "{\"action\":";
  jsonw::AppendQuoted(out, action);
  out += ",\"count\":";
  jsonw::AppendNumber(out, count);
  if (entry != nullptr) {
    out += entry->enforced ? ",\"enforced\":true" : ",\"enforced\":false";
    if (!entry->expires.IsZero()) {
      out += ",\"expires\":\"";
      AppendUTCSeconds(out, entry->expires);
      out += '"';
    }
  }
  str(",\"ip\":", ev.addr.String());
  if (!ev.line.empty()) {
    out += ",\"line\":";
    if (ev.line.size() > kMaxLineBytes) {
      // Cut by bytes: a character cut in half becomes U+FFFD, as its
      // remaining bytes would on their own.
      std::string cut = ev.line.substr(0, kMaxLineBytes);
      cut += "...";
      jsonw::AppendQuoted(out, cut);
    } else {
      jsonw::AppendQuoted(out, ev.line);
    }
  }
  if (request) str(",\"method\":", ev.method);
  if (entry != nullptr) {
    out += ",\"offense\":";
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, entry->offense).ptr);
  }
  if (ev.proxied) out += ",\"proxied\":true";
  if (!reason.empty()) str(",\"reason\":", reason);
  str(",\"rule\":", ev.rule);
  str(",\"source\":", ev.source);
  if (request) {
    out += ",\"status\":";
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, ev.status).ptr);
  }
  str(",\"subject\":", ipx::String(ev.subject));
  out += ",\"time\":\"";
  AppendUTCSeconds(out, t);
  out += '"';
  if (!ev.ua.empty()) str(",\"ua\":", ev.ua);
  if (request) str(",\"uri\":", ev.uri);
  if (!ev.vhost.empty()) str(",\"vhost\":", ev.vhost);
  out += '}';
  return true;
}

}  // namespace kelbo::engine
