// The systemd journal as a source of log lines: the reader of the log rules
// whose file the syslog daemon writes. Any local user can put any line into
// such a file through /dev/log; the journal keeps beside each entry the
// fields journald itself takes from the kernel (the sender's uid, pid), which
// the sender cannot set, so an entry is believed only by its `_UID`.
//
// Each entry is rebuilt as the syslog daemon writes it into its file
// ("Mmm dd HH:MM:SS host IDENTIFIER[PID]: MESSAGE"), so the patterns written
// for the files match the journal's entries alike.
//
// Thread safety: a Journal belongs to one thread; JournaldRuns and
// SyslogWritten may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/error.h"

struct sd_journal;

namespace kelbo::logwatch {

// Whether systemd-journald runs on this host: its socket is there, libsystemd
// loads, and the journal it writes holds at least one entry (a journald that
// stores nothing leaves the reading to the files).
bool JournaldRuns();

// Whether path is one of the files that syslog daemons (rsyslog, syslog-ng)
// write on Red Hat's and Debian's layouts: /var/log/secure, auth.log,
// messages, maillog, mail.log, syslog and their kin.
bool SyslogWritten(std::string_view path);

// One journal entry as its syslog line, with its sender's trusted uid.
struct JournalLine {
  uid_t uid = 0;
  std::string line;
};

class Journal {
 public:
  // The local journal (this machine's, no remote ones), only the entries of
  // senders in uids. Errors: libsystemd's loading, "sd_journal_open: ...".
  static Result<Journal> Open(const std::set<uid_t>& uids);
  ~Journal();
  Journal(Journal&& o) noexcept : j_(o.j_), uids_(std::move(o.uids_)) { o.j_ = nullptr; }
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;

  // Positions so that Next gives the entries written from now on.
  void SeekTail();
  // Positions so that Next gives every entry, from the oldest.
  void SeekHead();
  // Positions so that Next gives the entries after the one of cursor
  // (after where it would be, when that entry is gone).
  void SeekAfter(const std::string& cursor);
  // The cursor of the last entry Next gave, or of the entry before the
  // position; empty when there is none.
  std::string Cursor();

  // The next entry believed (its _UID one of Open's uids and a MESSAGE);
  // nullopt at the journal's end. An entry whose line would be longer than
  // max_line is skipped and counted into *overlong.
  std::optional<JournalLine> Next(size_t max_line, uint64_t* overlong);

  // Waits until the journal may have new entries, up to timeout_ms or a
  // stop request.
  void Wait(std::stop_token stop, int timeout_ms);

  // Whether the journal holds no entry of the senders at all.
  bool Empty();

  // The last n believed entries, in journal order.
  std::vector<JournalLine> Tail(int64_t n, size_t max_line);

 private:
  explicit Journal(sd_journal* j) : j_(j) {}
  sd_journal* j_;
  std::set<uid_t> uids_;
};

// The syslog line of one entry from its fields: time (µs since the epoch,
// local time as the syslog daemon writes it), host, identifier, pid (may be
// empty) and message; bytes below 0x20 and 0x7f in the message written as
// "#" and three octal digits, as rsyslog escapes them.
std::string SyslogLine(uint64_t usec, std::string_view host, std::string_view ident, std::string_view pid,
                       std::string_view message);

}  // namespace kelbo::logwatch
