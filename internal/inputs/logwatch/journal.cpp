#include "logwatch/journal.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "dynlib/systemd.h"
#include "sys/fd.h"

namespace kelbo::logwatch {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

const dynlib::Systemd* Sd() {
  Result<const dynlib::Systemd*> sd = dynlib::LoadSystemd();
  return sd ? *sd : nullptr;
}

// The value of field in the current entry; empty when it has none.
std::string_view Field(const dynlib::Systemd& sd, sd_journal* j, const char* field) {
  const void* data = nullptr;
  size_t len = 0;
  if (sd.journal_get_data(j, field, &data, &len) < 0) return {};
  const std::string_view all(static_cast<const char*>(data), len);
  const size_t eq = all.find('=');
  return eq == std::string_view::npos ? std::string_view() : all.substr(eq + 1);
}

}  // namespace

bool SyslogWritten(std::string_view path) {
  // The files of the stock rsyslog.conf of Red Hat and Debian (and of
  // syslog-ng's), the ones where a daemon's authentication lines land.
  static constexpr std::array<std::string_view, 19> kFiles = {
      "/var/log/secure",   "/var/log/auth.log",  "/var/log/messages", "/var/log/maillog",
      "/var/log/mail.log", "/var/log/mail.err",  "/var/log/mail.warn", "/var/log/mail.info",
      "/var/log/syslog",   "/var/log/daemon.log", "/var/log/user.log", "/var/log/kern.log",
      "/var/log/debug",    "/var/log/cron",      "/var/log/cron.log", "/var/log/spooler",
      "/var/log/authpriv.log", "/var/log/ftp.log", "/var/log/local7.log"};
  return std::find(kFiles.begin(), kFiles.end(), path) != kFiles.end();
}

bool JournaldRuns() {
  struct stat st;
  if (::stat(kJournalSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Every sender's entries: journald's own start message is one.
  Result<Journal> j = Journal::Open({});
  return j && !j->Empty();
}

std::string SyslogLine(uint64_t usec, std::string_view host, std::string_view ident, std::string_view pid,
                       std::string_view message) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t secs = static_cast<time_t>(usec / 1000000);
  struct tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[std::clamp(tm.tm_mon, 0, 11)], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(32 + host.size() + ident.size() + pid.size() + message.size());
  out += stamp;
  out += ' ';
  out += host;
  out += ' ';
  out += ident;
  if (!pid.empty()) {
    out += '[';
    out += pid;
    out += ']';
  }
  out += ": ";
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += '#';
      out += static_cast<char>('0' + ((b >> 6) & 7));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    } else {
      out += c;
    }
  }
  return out;
}

Result<Journal> Journal::Open(const std::set<uid_t>& uids) {
  Result<const dynlib::Systemd*> sd = dynlib::LoadSystemd();
  if (!sd) return Fail(sd.error());
  sd_journal* j = nullptr;
  if (int r = (*sd)->journal_open(&j, SD_JOURNAL_LOCAL_ONLY); r < 0) {
    return errs::Errorf("sd_journal_open: {}", std::strerror(-r));
  }
  Journal out(j);
  out.uids_ = uids;
  // Matches of one field are alternatives: the journal itself leaves out
  // everyone else's entries, a tenant's flood among them.
  for (uid_t uid : uids) {
    const std::string m = "_UID=" + std::to_string(uid);
    if (int r = (*sd)->journal_add_match(j, m.data(), m.size()); r < 0) {
      return errs::Errorf("sd_journal_add_match: {}", std::strerror(-r));
    }
  }
  return out;
}

Journal::~Journal() {
  if (j_ != nullptr) Sd()->journal_close(j_);
}

void Journal::SeekTail() {
  const dynlib::Systemd& sd = *Sd();
  sd.journal_seek_tail(j_);
  // After the tail, the last entry: Next then gives only newer ones.
  sd.journal_previous(j_);
}

void Journal::SeekHead() { Sd()->journal_seek_head(j_); }

void Journal::SeekAfter(const std::string& cursor) {
  const dynlib::Systemd& sd = *Sd();
  if (sd.journal_seek_cursor(j_, cursor.c_str()) < 0) {
    SeekTail();
    return;
  }
  // Onto the entry of the cursor, or the nearest one when it is gone; the
  // entry itself was read already.
  if (sd.journal_next(j_) > 0 && sd.journal_test_cursor(j_, cursor.c_str()) <= 0) sd.journal_previous(j_);
}

std::string Journal::Cursor() {
  char* c = nullptr;
  if (Sd()->journal_get_cursor(j_, &c) < 0 || c == nullptr) return {};
  std::string out(c);
  std::free(c);
  return out;
}

std::optional<JournalLine> Journal::Next(size_t max_line, uint64_t* overlong) {
  const dynlib::Systemd& sd = *Sd();
  while (sd.journal_next(j_) > 0) {
    const std::string_view uid_text = Field(sd, j_, "_UID");
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (uid_text.empty() || ec != std::errc() || end != uid_text.data() + uid_text.size()) continue;
    if (!uids_.contains(uid)) continue;
    // Each view is valid only until the next get_data call: copied first.
    const std::string message(Field(sd, j_, "MESSAGE"));
    if (message.empty()) continue;
    std::string ident(Field(sd, j_, "SYSLOG_IDENTIFIER"));
    std::string pid(Field(sd, j_, "SYSLOG_PID"));
    // Without an identifier and pid of its own the syslog daemon gets the
    // entry from journald's forwarding, which names the process.
    if (ident.empty()) ident = Field(sd, j_, "_COMM");
    if (pid.empty() && Field(sd, j_, "_TRANSPORT") != "syslog") pid = Field(sd, j_, "_PID");
    const std::string host(Field(sd, j_, "_HOSTNAME"));
    uint64_t usec = 0;
    sd.journal_get_realtime_usec(j_, &usec);
    std::string line = SyslogLine(usec, host, ident, pid, message);
    if (line.size() > max_line) {
      if (overlong != nullptr) ++*overlong;
      continue;
    }
    return JournalLine{.uid = uid, .line = std::move(line)};
  }
  return std::nullopt;
}

void Journal::Wait(std::stop_token stop, int timeout_ms) {
  const dynlib::Systemd& sd = *Sd();
  const int fd = sd.journal_get_fd(j_);
  Result<sys::EventFd> wake = sys::EventFd::Make();
  if (fd < 0 || !wake) {
    // No descriptor to wait on: a plain pause, cut short by a stop.
    struct pollfd none{.fd = wake ? wake->fd() : -1, .events = POLLIN, .revents = 0};
    std::stop_callback cb(stop, [&] {
      if (wake) wake->Signal();
    });
    if (!stop.stop_requested()) ::poll(&none, wake ? 1 : 0, timeout_ms);
    return;
  }
  std::stop_callback cb(stop, [&] { wake->Signal(); });
  uint64_t t = 0;
  int wait_ms = timeout_ms;
  // The journal may ask to be looked at sooner (a file it could not watch).
  if (sd.journal_get_timeout(j_, &t) >= 0 && t != UINT64_MAX) {
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    const int64_t left = t > now_us ? static_cast<int64_t>((t - now_us + 999) / 1000) : 0;
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left));
  }
  struct pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                          {.fd = wake->fd(), .events = POLLIN, .revents = 0}};
  if (!stop.stop_requested()) ::poll(fds, 2, wait_ms);
  sd.journal_process(j_);
}

bool Journal::Empty() {
  const dynlib::Systemd& sd = *Sd();
  sd.journal_seek_tail(j_);
  return sd.journal_previous(j_) <= 0;
}

std::vector<JournalLine> Journal::Tail(int64_t n, size_t max_line) {
  std::vector<JournalLine> out;
  if (n <= 0) return out;
  const dynlib::Systemd& sd = *Sd();
  sd.journal_seek_tail(j_);
  int64_t back = 0;
  // Back over n believed entries (the matches leave out everyone else's),
  // then forward through them in order.
  while (back < n && sd.journal_previous(j_) > 0) ++back;
  if (back == 0) return out;
  if (back < n || sd.journal_previous(j_) <= 0) sd.journal_seek_head(j_);
  while (std::optional<JournalLine> l = Next(max_line, nullptr)) out.push_back(std::move(*l));
  if (out.size() > static_cast<size_t>(n)) out.erase(out.begin(), out.end() - n);
  return out;
}

}  // namespace kelbo::logwatch
