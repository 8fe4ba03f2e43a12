/*
 * Talks to libsystemd for notifications and activation sockets; the environment is tested first,
 * so the library is loaded only when a variable asks for it.
 */
#include "sys/systemd.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dynlib/systemd.h"

namespace kelbo::sys {

void Notify(std::string_view state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  Result<const dynlib::Systemd*> sd = dynlib::LoadSystemd();
  if (!sd) return;
  // The view need not end in NUL, hence the copy; the 0 keeps NOTIFY_SOCKET set for later calls.
  [[maybe_unused]] const int r = (*sd)->notify(0, std::string(state).c_str());
}

std::optional<std::vector<Fd>> ListenFds() {
  // sd_listen_fds clears the variables also when they are another
  // process's; those are left for it.
  const char* pid = std::getenv("LISTEN_PID");
  if (pid == nullptr || std::string_view(pid) != std::to_string(::getpid())) return std::nullopt;
  Result<const dynlib::Systemd*> sd = dynlib::LoadSystemd();
  if (!sd) {
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
    return std::vector<Fd>{};
  }
  const int n = (*sd)->listen_fds(1);
  std::vector<Fd> out;
  // A negative n, an error, skips the loop; n = 2 takes 3 and 4.
  for (int i = 0; i < n; ++i) out.emplace_back(SD_LISTEN_FDS_START + i);
  return out;
}

}  // namespace kelbo::sys
