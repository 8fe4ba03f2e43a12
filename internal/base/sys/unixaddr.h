// UnixAddr: the sockaddr_un of a unix socket path, for bind, connect and
// sendto. A plain value; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

#include "errs/error.h"

namespace kelbo::sys {

// What a leading "@" means.
enum class At {
  kPath,      // nothing: a file name may begin with it
  kAbstract,  // the abstract namespace; the rest is the name (as systemd's NOTIFY_SOCKET)
};

struct UnixAddr {
  sockaddr_un addr{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The most bytes a file path may have: sun_path less its terminating NUL.
inline constexpr size_t kMaxUnixPath = sizeof(sockaddr_un::sun_path) - 1;

// The address of path. A file path keeps the whole structure's length, so
// it is NUL-terminated; an abstract name's length ends at its last byte.
// Fails, with the path and the limit in Serbian, when the path does not fit
// sun_path (a file path longer than kMaxUnixPath, an abstract name longer
// than sun_path less its leading NUL).
Result<UnixAddr> MakeUnixAddr(std::string_view path, At at = At::kPath);

}  // namespace kelbo::sys
