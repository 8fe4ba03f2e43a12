// EventLog: the events file, one JSON object per line, appended by the
// engine for every outcome an operator may want to see later.
//
// Safe for concurrent use: one lock orders the lines of concurrent writers
// and makes Reopen and Close safe against writes. Writing never blocks a
// decision on an error: a line that cannot be encoded or written is lost.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/entry.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "report/report.h"
#include "sync/mutex.h"
#include "sys/fd.h"
#include "timex/time.h"

namespace kelbo::engine {

class EventLog {
 public:
  // No file is open until Reopen. An empty path never opens one: lines are
  // dropped.
  explicit EventLog(std::string path);
  ~EventLog();

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens the path anew (after log rotation moved the file away): creates
  // missing directories with mode 0750 and the file, in append mode, with
  // mode 0640. On error the previous file stays in use. An empty path does
  // nothing.
  Result<void> Reopen();

  // Appends one already encoded JSON value and a line feed with one write
  // call; write errors are ignored. Nothing happens while no file is open.
  void WriteEncoded(std::string json);

  // Encodes v and appends it as one line; a value that cannot be encoded
  // is dropped without a message.
  template <typename T>
  void Write(const T& v) {
    auto json = jsonw::Encode(v);
    if (json) WriteEncoded(std::move(*json));
  }

  // Closes the file; later lines are dropped.
  void Close();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  sync::Mutex mu_;
  sys::Fd fd_ KELBO_GUARDED_BY(mu_);
};

// An EventLog for path, opened; with an empty path nothing is opened and no
// error is returned. The error is the system's ("open PATH: ...").
Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& path);

// Log lines longer than this many bytes are cut and "..." appended.
inline constexpr size_t kMaxLineBytes = 400;

// The events-file object (no line feed) for one outcome at time t: keys in
// byte order, "enforced", "expires" and "offense" only with an entry, the
// request keys only with a URI, "line" cut at kMaxLineBytes. Fails when the
// count is not a finite number.
Result<std::string> EventLine(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                              std::string_view reason);

}  // namespace kelbo::engine
