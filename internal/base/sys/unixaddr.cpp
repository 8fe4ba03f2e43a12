/*
 * Turns a socket path into the address and exact length that bind and connect take. The caller's
 * At and a leading "@" choose between an abstract name and a file path; text that does not fit is
 * refused, not cut.
 */
#include "sys/unixaddr.h"

#include <cstring>

namespace kelbo::sys {

Result<UnixAddr> MakeUnixAddr(std::string_view path, At at) {
  UnixAddr a;
  a.addr.sun_family = AF_UNIX;
  if (at == At::kAbstract && path.starts_with('@')) {
    // The name fills sun_path from its second byte, with no NUL after it.
    const std::string_view name = path.substr(1);
    if (name.size() > sizeof a.addr.sun_path - 1) {
      return Fail(errs::Errorf("apstraktno ime unix soketa {} je predugačko: {} bajtova, najviše {}", path,
                               name.size(), sizeof a.addr.sun_path - 1));
    }
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // For "@name" the length is sun_path's offset plus 1 plus 4, since any byte within the length
    // counts as part of an abstract name.
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
  }
  if (path.size() > kMaxUnixPath) {
    return Fail(
        errs::Errorf("putanja unix soketa {} je predugačka: {} bajtova, najviše {}", path, path.size(), kMaxUnixPath));
  }
  // The structure starts zeroed, so the byte after the path is already its NUL.
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = sizeof a.addr;
  return a;
}

}  // namespace kelbo::sys
