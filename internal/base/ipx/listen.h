// The listening address of a TCP server as the configuration writes it:
// "host:port", where the host is empty (every address), an IPv4 address,
// or an IPv6 address in brackets ("[::1]:8540"). The panel, the master
// and the configuration's validation all read it here, so that a value
// validation lets through is one every server can listen on.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::ipx {

struct Listen {
  // The host as written, without brackets; empty: every address.
  std::string host;
  // The address to bind; none for every address (an empty host, 0.0.0.0
  // or ::), which a server opens for both families where it can.
  std::optional<Addr> addr;
  uint16_t port = 0;
};

enum class PortZero {
  kRefused,      // a configured port: 1 to 65535
  kKernelPicks,  // a server handed 0 listens on a free port of the kernel's choice
};

// Reads "host:port". Fails with a sentence naming the text when the port
// is missing, not a decimal in range, or the host is neither empty nor an
// IP address (an IPv6 one outside brackets, a host name).
[[nodiscard]] Result<Listen> ParseListen(std::string_view text, PortZero zero = PortZero::kRefused);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kelbo::ipx
