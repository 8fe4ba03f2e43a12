// Structured log on standard error, one line per call:
//
//   time=2026-12-15T08:32:06.123+01:00 level=INFO msg="kelbo radi" verzija=0.9.3
//
// Local time with milliseconds, the level, the message, then key=value
// attributes in the order given. A message, key or value that is empty or
// holds a blank, '=', '"', an ASCII control below U+0020, a non-ASCII rune
// that is not printable, U+FFFD or bytes that are not valid UTF-8 is written
// as quote::Quote writes it; every other text (a backslash or DEL included,
// as Go's slog does) is written bare.
//
// A Logger may be used from any number of threads at once: each line is
// built first and then written with a single write(2) (or a single sink
// call) under the logger's mutex, so lines never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::logx {

enum class Level { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key=value attribute; the value is kept as its text. Built implicitly,
// so calls read log.Info("kelbo radi", {{"verzija", v}, {"port", 8540}}).
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  // Decimal.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  // "true" or "false".
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  // Shortest text that reads back as the same double, with an exponent
  // below 1e-4 and from 1e6 on ("0.5", "123456", "1e+06", "NaN", "+Inf").
  Attr(std::string_view k, double v);
  // The error's message.
  Attr(std::string_view k, const Error& err) : key(k), value(err.message()) {}
  // The span as timex::FormatSpan writes it ("1m30s").
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : Attr(k, std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Attr(std::string_view k, std::chrono::nanoseconds d);

  std::string key;
  std::string value;
};

class Logger {
 public:
  // Receives each finished line, "\n" included; called under the logger's
  // mutex, one call per line.
  using Sink = std::function<void(std::string_view line)>;
  // The time stamped on each line; a zero Time leaves the time out.
  using Clock = std::function<timex::Time()>;

  // Writes to file descriptor fd (not owned). An empty clock means
  // timex::Time::Now.
  explicit Logger(int fd = 2, Level min = Level::kInfo, Clock clock = {});
  explicit Logger(Sink sink, Level min = Level::kInfo, Clock clock = {});

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Lines below the minimum level are dropped.
  bool Enabled(Level level) const;
  void SetLevel(Level min);
  Level level() const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  // For attribute lists built at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);

  // The line Log would write now, "\n" included, appended to out without
  // writing it; nothing when the level is below the minimum. For callers
  // that write lines later, in order, with WriteLines.
  void FormatTo(std::string& out, Level level, std::string_view msg, std::span<const Attr> attrs);
  // Writes whole lines made by FormatTo, in order: to the descriptor with as
  // few write calls as it takes, to a sink one call per line.
  void WriteLines(std::string_view lines) KELBO_EXCLUDES(mu_);

 private:
  void Write(std::string_view line) KELBO_EXCLUDES(mu_);

  const int fd_ = -1;
  const Sink sink_;
  const Clock clock_;
  std::atomic<Level> min_;
  sync::Mutex mu_;  // serialises writes
};

// The process's logger on standard error, level Info until changed.
Logger& Default();

}  // namespace kelbo::logx
