/*
 * Picks the newest log lines that match a subject and a mode and joins them, as they stand, into a
 * JSON array. Read takes the tail of the current log and Collect walks it backwards into a Walk,
 * whose found list and limit carry over to the previous log. Reading the current log first keeps
 * the result newest first, as long as lines are appended in time order.
 */
#include "events/events.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "jsonw/writer.h"
#include "report/report.h"
#include "logwatch/logwatch.h"
#include "strs/strs.h"

namespace kelbo::events {
namespace {

struct Walk {
  // A view into Read's filter string, which has to outlive the walk.
  std::string_view subject;  // trimmed and lower-cased
  std::string_view mode;
  size_t limit;
  std::vector<std::string> found;  // the kept lines, newest first
};

// Walks lines from the last to the first, keeping events until the limit.
void Collect(std::vector<std::string>& lines, Walk& w) {
  std::string lowered;
  for (auto it = lines.rbegin(); it != lines.rend() && w.found.size() < w.limit; ++it) {
    // The raw line first: most lines of a busy file fail here, before any
    // decoding.
    if (!w.subject.empty()) {
      // The match covers the whole raw line, key names included, not one field.
      lowered = strs::Lower(*it);
      if (lowered.find(w.subject) == std::string::npos) continue;
    }
    tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadWhole(*it);
    // Read pastes kept lines unescaped into its array, so anything but an object is dropped.
    if (!tree || !tree->root().is_object()) continue;
    std::optional<jsonr::Value> action = tree->root().Find("action");
    const std::string text = action && action->is_string() ? action->String() : std::string();
    if (!ModeMatches(w.mode, text)) continue;
    w.found.push_back(std::move(*it));
  }
}

}  // namespace

// Out of range means the default, not the nearest bound: 1000 stays 1000, while 0 and 1001 give
// 200.
int64_t Limit(int64_t limit) { return limit >= 1 && limit <= 1000 ? limit : 200; }

bool ModeMatches(std::string_view mode, std::string_view action) {
  if (mode.empty()) return true;
  if (mode == "log") return action.starts_with("log:");
  if (mode == "allow") {
    const std::string_view code = report::ActionCode(action);
    return code == report::kExempt || code == report::kPassed;
  }
  return action == mode;
}

Result<control::RawJson> Read(const std::string& path, std::string_view subject, std::string_view mode,
                              int64_t limit) {
  if (path.empty()) return control::RawJson{};
  const std::string filter = strs::Lower(strs::Trim(subject));
  Walk w{.subject = filter, .mode = mode, .limit = static_cast<size_t>(Limit(limit)), .found = {}};
  Result<std::vector<std::string>> lines = logwatch::TailLines(path, kTailLines);
  // A missing current log is no error: the previous one may still hold matches.
  if (!lines && !lines.error().Is(errs::kNotExist)) return lines.error();
  if (lines) Collect(*lines, w);
  // Without a subject or mode the previous log stays unread, even when fewer than limit lines were
  // found.
  if ((!filter.empty() || !mode.empty()) && w.found.size() < w.limit) {
    if (const std::string prev = PreviousLog(path); !prev.empty()) {
      if (Result<std::vector<std::string>> older = logwatch::TailLines(prev, kTailLines)) Collect(*older, w);
    }
  }
  std::string out = "[";
  for (size_t i = 0; i < w.found.size(); ++i) {
    if (i > 0) out += ",";
    out += w.found[i];
  }
  out += "]";
  return control::RawJson{std::move(out)};
}

// Prefers path + ".1"; otherwise takes the greatest name in byte order, so app.log-20240102 wins
// over app.log-20240101. Returns "" when there is none.
std::string PreviousLog(const std::string& path) {
  struct stat st {};
  if (::stat((path + ".1").c_str(), &st) == 0) return path + ".1";
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string best;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() < base.size() + 2 || !name.starts_with(base) || name[base.size()] != '-') continue;
    const char c = name[base.size() + 1];
    if (c < '0' || c > '9' || name.ends_with(".gz")) continue;
    if (name > best) best = name;
  }
  ::closedir(d);
  if (best.empty()) return "";
  return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + best;
}

// Absent and null give "", a string comes without quotes, and other values become JSON text.
std::string Str(const std::optional<jsonr::Value>& v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->String();
  jsonw::Writer w;
  jsonw::WriteValue(w, jsonr::ToBoost(*v));
  return w.Take();
}

}  // namespace kelbo::events
