// libsystemd, opened by the first notification or socket hand-over (the
// daemon's and the master's start) or the first reading of the journal
// (the log rules) instead of at every start of the program: it and the
// libraries it needs cost every command.
//
// Thread safety: LoadSystemd may be called from any thread; the table is
// immutable.
#pragma once

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include "errs/error.h"

namespace kelbo::dynlib {

struct Systemd {
  decltype(&::sd_notify) notify;
  decltype(&::sd_listen_fds) listen_fds;
  // The journal reader of the log rules.
  decltype(&::sd_journal_open) journal_open;
  decltype(&::sd_journal_close) journal_close;
  decltype(&::sd_journal_add_match) journal_add_match;
  decltype(&::sd_journal_seek_head) journal_seek_head;
  decltype(&::sd_journal_seek_tail) journal_seek_tail;
  decltype(&::sd_journal_seek_cursor) journal_seek_cursor;
  decltype(&::sd_journal_test_cursor) journal_test_cursor;
  decltype(&::sd_journal_get_cursor) journal_get_cursor;
  decltype(&::sd_journal_next) journal_next;
  decltype(&::sd_journal_previous) journal_previous;
  decltype(&::sd_journal_get_data) journal_get_data;
  decltype(&::sd_journal_get_realtime_usec) journal_get_realtime_usec;
  decltype(&::sd_journal_get_fd) journal_get_fd;
  decltype(&::sd_journal_get_timeout) journal_get_timeout;
  decltype(&::sd_journal_process) journal_process;
};

// The table of "libsystemd.so.0", loaded by the first call; every later
// call returns the same table, or the same error (Library::Open's).
Result<const Systemd*> LoadSystemd();

}  // namespace kelbo::dynlib
