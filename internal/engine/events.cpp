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

EventLog::EventLog(std::string path) : path_(std::move(path)) {}

EventLog::~EventLog() { Close(); }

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
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return Fail(errs::SysError("open", path_, errno));
  fd_.Reset(fd);
  return Ok();
}

void EventLog::WriteEncoded(std::string json) {
  json.push_back('\n');
  sync::MutexLock lock(mu_);
  if (!fd_.valid()) return;
  // One write call keeps lines whole between processes appending too; a
  // failure loses this line only.
  if (::write(fd_.get(), json.data(), json.size()) < 0) {
  }
}

void EventLog::Close() {
  sync::MutexLock lock(mu_);
  fd_.Reset();
}

Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& path) {
  auto log = std::make_unique<EventLog>(path);
  if (!path.empty()) {
    if (auto r = log->Reopen(); !r) return Fail(r.error());
  }
  return log;
}

Result<std::string> EventLine(timex::Time t, std::string_view action, const Event& ev, const Entry* entry,
                              std::string_view reason) {
  jsonw::Writer w;
  auto str = [&w](std::string_view key, std::string_view v) {
    w.Key(key);
    w.String(v);
  };
  const bool request = !ev.URI.empty();
  w.BeginObject();
  str("action", action);
  w.Key("count");
  w.Double(std::round(ev.Count * 10) / 10);
  if (entry != nullptr) {
    w.Key("enforced");
    w.Bool(entry->Enforced);
    if (!entry->Expires.IsZero()) str("expires", UTCSeconds(entry->Expires));
  }
  str("ip", ev.Addr.String());
  if (!ev.Line.empty()) {
    if (ev.Line.size() > kMaxLineBytes) {
      std::string cut = ev.Line.substr(0, kMaxLineBytes);
      cut += "...";
      str("line", cut);
    } else {
      str("line", ev.Line);
    }
  }
  if (request) str("method", ev.Method);
  if (entry != nullptr) {
    w.Key("offense");
    w.Int(entry->Offense);
  }
  if (ev.Proxied) {
    w.Key("proxied");
    w.Bool(true);
  }
  if (!reason.empty()) str("reason", reason);
  str("rule", ev.Rule);
  str("source", ev.Source);
  if (request) {
    w.Key("status");
    w.Int(ev.Status);
  }
  str("subject", ipx::String(ev.Subject));
  str("time", UTCSeconds(t));
  if (!ev.UA.empty()) str("ua", ev.UA);
  if (request) str("uri", ev.URI);
  if (!ev.Vhost.empty()) str("vhost", ev.Vhost);
  w.EndObject();
  if (!w.ok()) return w.error();
  return w.Take();
}

}  // namespace kelbo::engine
