// The daemon's side of systemd, through libsystemd (opened by the first
// call, see dynlib/systemd.h): service notifications and the sockets of
// socket activation.
//
// Notify may be called from any thread. ListenFds changes the process
// environment: call it once at start-up, while no other thread reads the
// environment.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "sys/fd.h"

namespace kelbo::sys {

// Sends one notification ("READY=1", "STOPPING=1") to NOTIFY_SOCKET, a
// socket path or, with a leading "@", an abstract name. Nothing happens
// when the variable is unset or empty; a failed send is ignored, as is a
// libsystemd that cannot be opened.
void Notify(std::string_view state);

// The descriptors passed by socket activation, from 3 on and close-on-exec
// now. nullopt when LISTEN_PID is unset or names another process; the
// variables then stay as they are, for the process they name. Otherwise
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed, and a list that
// cannot be taken whole (malformed, or naming a descriptor that is not
// open, or libsystemd not to be opened) passes nothing.
std::optional<std::vector<Fd>> ListenFds();

}  // namespace kelbo::sys
