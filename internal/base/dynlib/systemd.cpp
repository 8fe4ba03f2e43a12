/*
 * Loads libsystemd on the first LoadSystemd call by having Load open the library and bind every
 * slot of the table, then keeps the outcome for all later callers.
 */
#include "dynlib/systemd.h"

#include "dynlib/library.h"

namespace kelbo::dynlib {
namespace {

Result<Systemd> Load() {
  Result<Library> lib = Library::Open("libsystemd.so.0", "libsystemd0");
  if (!lib) return Fail(lib.error());
  Systemd s;
  // The braced list is built in full before the loop body runs, so every Bind is tried even after
  // one has failed. The loop then returns the first failure in list order and the partly filled
  // table is dropped.
  for (Result<void> r : {lib->Bind(&s.notify, "sd_notify"), lib->Bind(&s.listen_fds, "sd_listen_fds"),
                         lib->Bind(&s.journal_open, "sd_journal_open"), lib->Bind(&s.journal_close, "sd_journal_close"),
                         lib->Bind(&s.journal_add_match, "sd_journal_add_match"),
                         lib->Bind(&s.journal_seek_head, "sd_journal_seek_head"),
                         lib->Bind(&s.journal_seek_tail, "sd_journal_seek_tail"),
                         lib->Bind(&s.journal_seek_cursor, "sd_journal_seek_cursor"),
                         lib->Bind(&s.journal_test_cursor, "sd_journal_test_cursor"),
                         lib->Bind(&s.journal_get_cursor, "sd_journal_get_cursor"),
                         lib->Bind(&s.journal_next, "sd_journal_next"),
                         lib->Bind(&s.journal_previous, "sd_journal_previous"),
                         lib->Bind(&s.journal_get_data, "sd_journal_get_data"),
                         lib->Bind(&s.journal_get_realtime_usec, "sd_journal_get_realtime_usec"),
                         lib->Bind(&s.journal_get_fd, "sd_journal_get_fd"),
                         lib->Bind(&s.journal_get_timeout, "sd_journal_get_timeout"),
                         lib->Bind(&s.journal_process, "sd_journal_process")}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

}  // namespace

Result<const Systemd*> LoadSystemd() {
  // A local static is initialised once, with concurrent first callers waiting for it. A failure is
  // kept as well, so a package installed later is noticed only by a new process.
  static const Result<Systemd> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace kelbo::dynlib
