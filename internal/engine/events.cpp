/*
 * Appends events as JSON lines to a file and keeps count of those that could not be written.
 * EventLine builds the text without touching the log; WriteEncoded adds the newline and writes it
 * under the mutex, which also guards the descriptor, the pending cut and the loss tally. A line
 * written only in part is cut off again, at once or before the next write. Losses are told through
 * the logger at limited intervals, and Close tells what remains.
 */
#include "engine/events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "files/files.h"
#include "jsonw/writer.h"

namespace kelbo::engine {

EventLog::EventLog(std::string path, logx::Logger* log, Clock clock)
    : path_(std::move(path)), log_(log), clock_(std::move(clock)) {}

EventLog::~EventLog() { Close(); }

// The old descriptor is replaced only after the new open succeeds, so a failed reopen leaves
// writing to the old file possible.
Result<void> EventLog::Reopen() {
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
    // An existing file keeps its mode and its content.
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Fail(errs::SysError("open", path_, errno));
  fd_.Reset(fd);
  cut_to_ = -1;
  return Ok();
}

void EventLog::WriteEncoded(std::string json) {
  json.push_back('\n');
  sync::MutexLock lock(mu_);
  // With no open file the event is dropped silently and not counted as a loss.
  if (!fd_.valid()) return;
  if (cut_to_ >= 0) {
    // A half line is still at the end: nothing may follow it.
    if (::ftruncate(fd_.get(), cut_to_) != 0) return LostLocked(errno);
    cut_to_ = -1;
  }
  // One write call keeps lines whole between processes appending too.
  const ssize_t n = ::write(fd_.get(), json.data(), json.size());
  if (n == static_cast<ssize_t>(json.size())) {
    // The disk has room again: the tally of a loss is told when due.
    if (lost_ > 0) WarnLossLocked(Now());
    return;
  }
  // A short write sets no errno, so a full disk is assumed for the report.
  const int err = n < 0 ? errno : ENOSPC;
  if (n > 0) {
    // In append mode the offset is the end of what was just written.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    // Also false when lseek fails with -1, which keeps cut_to_ from getting a bogus offset.
    if (end >= n) {
      // If the file had 1000 bytes and 40 of a 100-byte line went in, end is 1040 and the cut goes
      // back to 1000. Should the truncation fail, cut_to_ stays set and the next write tries again
      // first.
      cut_to_ = end - n;
      if (::ftruncate(fd_.get(), cut_to_) == 0) cut_to_ = -1;
    }
  }
  LostLocked(err);
}

timex::Time EventLog::Now() const { return clock_ ? clock_() : timex::Time::Now(); }

void EventLog::LostLocked(int err) {
  ++lost_;
  lost_err_ = err;
  WarnLossLocked(Now());
}

// The first loss is told at once; later ones within kLossWarnEvery only add to the tally, which
// the next warning reports and resets. Needs mu_ held.
void EventLog::WarnLossLocked(timex::Time now) {
  if (lost_ == 0 || log_ == nullptr) return;
  if (!warned_.IsZero() && now.Sub(warned_) < kLossWarnEvery) return;
  log_->Warn("događaji nisu upisani u events fajl",
             {{"fajl", path_}, {"događaja", lost_}, {"err", errs::SysError("write", path_, lost_err_)}});
  lost_ = 0;
  warned_ = now;
}

void EventLog::Close() {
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
  // An empty path gives a log that has no file and accepts every write without effect.
  if (!path.empty()) {
    if (auto r = log->Reopen(); !r) return Fail(r.error());
  }
  return log;
}

// Keys are written in alphabetical order; keep to it when adding one.
Result<std::string> EventLine(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                              std::string_view reason) {
  jsonw::Writer w;
  auto str = [&w](std::string_view key, std::string_view v) {
    w.Key(key);
    w.String(v);
  };
  // The URI alone decides whether method, status and uri are written.
  const bool request = !ev.uri.empty();
  w.BeginObject();
  str("action", action);
  w.Key("count");
  // One decimal is kept: 2.345 becomes 23.45, rounds to 23 and is written as 2.3.
  w.Double(std::round(ev.count * 10) / 10);
  if (entry != nullptr) {
    w.Key("enforced");
    w.Bool(entry->enforced);
    if (!entry->expires.IsZero()) str("expires", UTCSeconds(entry->expires));
  }
  str("ip", ev.addr.String());
  if (!ev.line.empty()) {
    // A line of exactly kMaxLineBytes stays whole; a longer one ends up three bytes over the limit
    // with its dots.
    if (ev.line.size() > kMaxLineBytes) {
      std::string cut = ev.line.substr(0, kMaxLineBytes);
      cut += "...";
      str("line", cut);
    } else {
      str("line", ev.line);
    }
  }
  if (request) str("method", ev.method);
  if (entry != nullptr) {
    w.Key("offense");
    w.Int(entry->offense);
  }
  if (ev.proxied) {
    w.Key("proxied");
    w.Bool(true);
  }
  if (!reason.empty()) str("reason", reason);
  str("rule", ev.rule);
  str("source", ev.source);
  if (request) {
    w.Key("status");
    w.Int(ev.status);
  }
  str("subject", ipx::String(ev.subject));
  str("time", UTCSeconds(t));
  if (!ev.ua.empty()) str("ua", ev.ua);
  if (request) str("uri", ev.uri);
  if (!ev.vhost.empty()) str("vhost", ev.vhost);
  w.EndObject();
  // Writer errors are checked once here, so no partial object is returned.
  if (!w.ok()) return w.error();
  return w.Take();
}

}  // namespace kelbo::engine
