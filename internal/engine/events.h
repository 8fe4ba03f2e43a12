// EventLog: the events file, one JSON object per line, appended by the
// engine for every outcome an operator may want to see later.
//
// Safe for concurrent use: one lock orders the lines of concurrent writers
// and makes Reopen and Close safe against writes. Writing never blocks a
// decision on an error: a line that cannot be encoded or written is lost.
// A write that fails part-way (a full disk) is cut back off the file, so
// the file only ever holds whole lines; the lines lost are counted and
// logged at most once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

  // No file is open until Reopen. An empty path never opens one: lines are
  // dropped. Lost lines are reported to `log` (none: not reported), timed by
  // `clock` (empty: timex::Time::Now). log must outlive the writer.
  explicit EventLog(std::string path, logx::Logger* log = nullptr, Clock clock = {});
  ~EventLog();

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens the path anew (after log rotation moved the file away): creates
  // missing directories with mode 0750 and the file, in append mode, with
  // mode 0640. On error the previous file stays in use. An empty path does
  // nothing.
  Result<void> Reopen();

  // Appends one already encoded JSON value and a line feed with one write
  // call. A failed or short write loses the line: what it wrote is cut off
  // again and the loss is counted (WARN "događaji nisu upisani u events
  // fajl" with `događaja`, the lines lost since the last such warning, at
  // once for the first loss and then at most once per kLossWarnEvery).
  // Nothing happens while no file is open.
  void WriteEncoded(std::string json);

  // Encodes v and appends it as one line; a value that cannot be encoded
  // is dropped without a message.
  template <typename T>
  void Write(const T& v) {
    auto json = jsonw::Encode(v);
    if (json) WriteEncoded(std::move(*json));
  }

  // Closes the file; later lines are dropped. Lines lost since the last
  // warning are reported now, whatever the time.
  void Close();

  const std::string& path() const { return path_; }

 private:
  timex::Time Now() const;
  void LostLocked(int err) KELBO_REQUIRES(mu_);
  void WarnLossLocked(timex::Time now) KELBO_REQUIRES(mu_);

  const std::string path_;
  logx::Logger* const log_;
  const Clock clock_;
  sync::Mutex mu_;
  sys::Fd fd_ KELBO_GUARDED_BY(mu_);
  // Where the file must be cut back to before the next line: a short write
  // whose cut failed. -1 when the file ends with a whole line.
  int64_t cut_to_ KELBO_GUARDED_BY(mu_) = -1;
  uint64_t lost_ KELBO_GUARDED_BY(mu_) = 0;  // lines lost since the last warning
  int lost_err_ KELBO_GUARDED_BY(mu_) = 0;   // errno of the latest loss
  timex::Time warned_ KELBO_GUARDED_BY(mu_);  // last loss warning; zero: none yet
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

}  // namespace kelbo::engine
