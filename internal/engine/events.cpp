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

Result<std::string> EventLine(timex::Time t, std::string_view action, const report::Event& ev, const Entry* entry,
                              std::string_view reason) {
  jsonw::Writer w;
  auto str = [&w](std::string_view key, std::string_view v) {
    w.Key(key);
    w.String(v);
  };
  const bool request = !ev.uri.empty();
  w.BeginObject();
  str("action", action);
  w.Key("count");
  w.Double(std::round(ev.count * 10) / 10);
  if (entry != nullptr) {
    w.Key("enforced");
    w.Bool(entry->enforced);
    if (!entry->expires.IsZero()) str("expires", UTCSeconds(entry->expires));
  }
  str("ip", ev.addr.String());
  if (!ev.line.empty()) {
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
  if (!w.ok()) return w.error();
  return w.Take();
}

}  // namespace kelbo::engine
