// libsystemd, opened by the first notification or socket hand-over (the
// daemon's and the master's start) instead of at every start of the
// program: it and the libraries it needs cost every command.
//
// Thread safety: LoadSystemd may be called from any thread; the table is
// immutable.
#pragma once

#include <systemd/sd-daemon.h>

#include "errs/error.h"

namespace kelbo::dynlib {

struct Systemd {
  decltype(&::sd_notify) notify;
  decltype(&::sd_listen_fds) listen_fds;
};

// The table of "libsystemd.so.0", loaded by the first call; every later
// call returns the same table, or the same error (Library::Open's).
Result<const Systemd*> LoadSystemd();

}  // namespace kelbo::dynlib
