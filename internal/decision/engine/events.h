// EventLog: the events file, one JSON object per line, appended by the
// engine for every outcome an operator may want to see later.
//
// The engine appends its lines, and the log lines of its decisions, with
// Append and AppendLog while it holds its own lock: they only join a buffer
// in memory. A writer thread of the EventLog's own takes the buffer at the
// latest kFlushEvery after its first line (sooner when it grows large or
// somebody drains it) and writes it in large writes, in the order of the
// appends; log lines keep their order among themselves. Drain, Reopen and
// Close write what was appended before them first. A process killed
// without warning loses at most what the last kFlushEvery appended.
//
// Safe for concurrent use: one lock orders the lines of concurrent writers
// and makes Reopen and Close safe against writes. Writing never blocks a
// decision on an error: a line that cannot be encoded or written is lost.
// A write that fails part-way (a full disk) is cut back to the last whole
// line, so the file only ever holds whole lines; the lines lost are
// counted and logged at most once a minute. A writer far behind (more than
// kMaxPending bytes waiting) makes Append wait, as a slow disk made the
// direct write wait before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/entry.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "report/report.h"
#include "sync/mutex.h"
#include "sys/fd.h"
#include "timex/time.h"

namespace kelbo::engine {

class EventLog {
 public:
  using Clock = std::function<timex::Time()>;

  // Lost lines are logged at most this often.
  static constexpr std::chrono::minutes kLossWarnEvery{1};
  // The longest an appended line waits in memory.
  static constexpr std::chrono::milliseconds kFlushEvery{50};
  // A buffer this large is written at once.
  static constexpr size_t kFlushBytes = 1 << 20;
  // Beyond this many bytes waiting, Append and AppendLog wait for the writer.
  static constexpr size_t kMaxPending = 64 << 20;

  // No file is open until Reopen. An empty path never opens one: lines are
  // dropped. Lost lines are reported to `log` (none: not reported), timed by
  // `clock` (empty: timex::Time::Now). log must outlive the writer.
  explicit EventLog(std::string path, logx::Logger* log = nullptr, Clock clock = {});
  ~EventLog();

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens the path anew (after log rotation moved the file away): creates
  // missing directories with mode 0750 and the file, in append mode, with
  // mode 0640. An existing file whose last line has no line feed (a write
  // cut short by a kill) is cut back to its last whole line, or, where it
  // cannot be cut, ended with a line feed: WARN "events fajl se završavao
  // nepotpunim redom" with `bajtova`, the bytes of the half line, and
  // `red` ("odsečen", "završen", or "ostao" when neither worked). On error
  // the previous file stays in use. An empty path does nothing.
  Result<void> Reopen();

  // Appends one already encoded JSON value and a line feed, and returns
  // once it is written (with everything appended before it). A failed or
  // short write loses the line: what it wrote is cut off again and the
  // loss is counted (WARN "događaji nisu upisani u events fajl" with
  // `događaja`, the lines lost since the last such warning, at once for
  // the first loss and then at most once per kLossWarnEvery). Nothing
  // happens while no file is open.
  void WriteEncoded(std::string_view json);

  // Appends one encoded JSON value and a line feed to the buffer; the
  // writer thread writes it. Losses as for WriteEncoded.
  void Append(std::string_view json);
  // The events line of one outcome (EventLine) appended to the buffer
  // without a copy of its own; false (nothing appended) when the count is
  // not a finite number.
  bool AppendEvent(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                   std::string_view reason);
  // A log line of `to`, formatted now (logx::Logger::FormatTo) and
  // written by the writer thread after the log lines appended before it.
  void AppendLog(logx::Logger& to, logx::Level level, std::string_view msg, std::span<const logx::Attr> attrs);
  // Returns once everything appended before the call is written.
  void Drain();

  // Encodes v and appends it as one line; a value that cannot be encoded
  // is dropped without a message.
  template <typename T>
  void Write(const T& v) {
    auto json = jsonw::Encode(v);
    if (json) WriteEncoded(std::move(*json));
  }

  // Writes what is buffered, then closes the file; later lines are
  // dropped (log lines are still written). Lines lost since the last
  // warning are reported now, whatever the time.
  void Close();

  const std::string& path() const { return path_; }

 private:
  timex::Time Now() const;
  // What the writer thread takes at once.
  struct Batch {
    std::string events;  // whole lines
    size_t lines = 0;
    // Log lines of one logger, then (rarely) runs of other loggers' lines,
    // each run for one logger, in order.
    logx::Logger* log_to = nullptr;
    std::string logs;
    std::vector<std::pair<logx::Logger*, std::string>> more_logs;
    void Clear();
    size_t bytes() const;
  };

  // Waits while too much is pending; then the buffer may take more.
  void RoomLocked() KELBO_REQUIRES(qmu_);
  // After an append: wakes the writer when it must act.
  void AppendedLocked() KELBO_REQUIRES(qmu_);
  void Loop(std::stop_token stop) KELBO_EXCLUDES(qmu_, mu_);
  void WriteBatch(Batch& b) KELBO_EXCLUDES(mu_);
  void WriteLinesLocked(std::string_view data, size_t lines) KELBO_REQUIRES(mu_);
  void LostLocked(int err, uint64_t lines = 1) KELBO_REQUIRES(mu_);
  void WarnLossLocked(timex::Time now) KELBO_REQUIRES(mu_);
  // The half line a kill left at the end of the file just opened, removed.
  void EndWithWholeLine(int fd) KELBO_REQUIRES(mu_);

  const std::string path_;
  logx::Logger* const log_;
  const Clock clock_;

  // The buffer, taken before mu_ by Drain, Reopen and Close, never held
  // while the writer thread writes.
  sync::Mutex qmu_ KELBO_ACQUIRED_BEFORE(mu_);
  sync::CondVar wake_;     // the writer thread waits here
  sync::CondVar written_;  // Drain and full buffers wait here
  Batch pending_ KELBO_GUARDED_BY(qmu_);
  uint64_t appended_ KELBO_GUARDED_BY(qmu_) = 0;  // appends so far
  uint64_t done_ KELBO_GUARDED_BY(qmu_) = 0;      // appends written so far
  uint64_t drain_to_ KELBO_GUARDED_BY(qmu_) = 0;  // a Drain waits for this many
  bool idle_ KELBO_GUARDED_BY(qmu_) = false;      // the writer waits for a first line
  std::chrono::steady_clock::time_point first_at_ KELBO_GUARDED_BY(qmu_);

  sync::Mutex mu_;
  sys::Fd fd_ KELBO_GUARDED_BY(mu_);
  // Where the file must be cut back to before the next line: a short write
  // whose cut failed. -1 when the file ends with a whole line.
  int64_t cut_to_ KELBO_GUARDED_BY(mu_) = -1;
  uint64_t lost_ KELBO_GUARDED_BY(mu_) = 0;  // lines lost since the last warning
  int lost_err_ KELBO_GUARDED_BY(mu_) = 0;   // errno of the latest loss
  timex::Time warned_ KELBO_GUARDED_BY(mu_);  // last loss warning; zero: none yet

  std::jthread thread_;  // last: starts after everything above exists
};

// An EventLog for path, opened; with an empty path nothing is opened and no
// error is returned. The error is the system's ("open PATH: ..."). log and
// clock as for EventLog.
Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& path, logx::Logger* log = nullptr,
                                               EventLog::Clock clock = {});

// Log lines longer than this many bytes are cut and "..." appended.
inline constexpr size_t kMaxLineBytes = 400;

// The events-file object (no line feed) for one outcome at time t: keys in
// byte order, "enforced", "expires" and "offense" only with an entry, the
// request keys only with a URI, "line" cut at kMaxLineBytes. Fails when the
// count is not a finite number.
Result<std::string> EventLine(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                              std::string_view reason);
// The same object appended to out; false, with out unchanged, when the
// count is not a finite number.
bool AppendEventLine(std::string& out, timex::Time t, std::string_view action, const report::Event& ev,
                     const Entry* entry, std::string_view reason);

}  // namespace kelbo::engine
