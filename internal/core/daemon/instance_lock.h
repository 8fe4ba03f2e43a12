// The lock that keeps a second daemon off a configuration already served:
// a file beside the control socket, locked (flock) for the whole run and
// holding the pid of the daemon that holds it.
//
// Taken once at start-up on the main thread, before any socket or the
// firewall is touched; released when the process ends.
#pragma once

#include <string>

#include "errs/error.h"
#include "sys/fd.h"

namespace kelbo::daemon {

// The lock file for a control socket path: the path plus ".lock".
std::string LockPath(const std::string& control_socket);

// Creates the directory of the lock file (mode 0755, as the control socket
// does) and the file (0600, so no other user can open it and hold the
// lock), locks it without waiting and writes this process's pid into it.
// Whatever else is at the path (a link, a FIFO, another user's file, a file
// others can open whose holder is not a live daemon) is removed and a fresh
// file made; a directory there is refused. The returned descriptor holds
// the lock until it is closed. A lock held by another process gives "drugi
// kelbo daemon već radi (pid N): PATH je zaključan", without the pid when the
// file holds none or that process is gone; the file is then left as it is.
Result<sys::Fd> LockInstance(const std::string& control_socket);

}  // namespace kelbo::daemon
