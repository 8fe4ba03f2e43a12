// The state files that the daemon's updater and the installation share in
// state_dir: the last check, the request of a started installation, the
// installation run, the release that failed and was rolled back, and the
// installation's lock.
//
// Stateless functions; any thread or process may call them. Files are
// replaced by rename, so a reader sees the old or the new record.
#pragma once

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "timex/time.h"
#include "update/source.h"

namespace kelbo::update {

inline constexpr std::string_view kCheckFile = "update-check.json";
inline constexpr std::string_view kRequestFile = "update-request.json";
inline constexpr std::string_view kRunFile = "update.json";
inline constexpr std::string_view kFailedFile = "update-failed.json";
inline constexpr std::string_view kLockFile = "update.lock";

// The result of the last check.
struct Check {
  std::optional<Release> latest;  // empty when the last check failed
  timex::Time checked;            // when it began
  std::string error;
  std::string seen_version;  // the version first_seen belongs to
  timex::Time first_seen;    // when this server first found it
};
BOOST_DESCRIBE_STRUCT(Check, (), (latest, checked, error, seen_version, first_seen))
KELBO_JSON_OMIT_EMPTY(Check, error, seen_version)

// What the updater asks of the installation it starts.
struct InstallRequest {
  std::string by;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(InstallRequest, (), (by, to))

// One installation run.
struct Run {
  std::string state;  // "running", "ok" or "failed"
  std::string from;
  std::string to;  // "?" when the target was not known at the start
  std::string by;  // "auto", "cli", or "web/" / "whm/" and a user name
  timex::Time started;
  timex::Time finished;  // zero while it runs
  std::string error;
  bool rolled_back = false;
  std::string log;  // the installation log's path
};
BOOST_DESCRIBE_STRUCT(Run, (), (state, from, to, by, started, finished, error, rolled_back, log))
KELBO_JSON_OMIT_EMPTY(Run, by, error, rolled_back, log)

// The release whose installation failed and was rolled back.
struct FailedRelease {
  std::string version;
  timex::Time date;
};
BOOST_DESCRIBE_STRUCT(FailedRelease, (), (version, date))

// The value as JSON with two-space indentation and no final line end,
// written to a temporary file of its own beside path (mode 0600, flushed,
// created new) and renamed over path; the
// directory is made with mode 0700 when missing.
template <typename T>
Result<void> WriteState(const std::string& path, const T& value);
Result<void> WriteStateText(const std::string& path, std::string_view text);

// The record of a file; none when it is missing, unreadable or undecodable.
template <typename T>
std::optional<T> ReadState(const std::string& path);
std::optional<std::string> ReadStateText(const std::string& path);

// Whether nobody holds the installation's lock at this moment: the lock
// file (made with mode 0600) is locked and released at once. A file that
// cannot be opened counts as held.
bool LockFree(const std::string& state_dir);

template <typename T>
Result<void> WriteState(const std::string& path, const T& value) {
  auto text = jsonw::Encode(value, {.indent = true});
  if (!text) return Fail(text.error());
  return WriteStateText(path, *text);
}

template <typename T>
std::optional<T> ReadState(const std::string& path) {
  auto text = ReadStateText(path);
  if (!text) return std::nullopt;
  auto tree = jsonr::ReadWhole(*text);
  if (!tree) return std::nullopt;
  auto v = jsonr::Decode<T>(tree->root());
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace kelbo::update
