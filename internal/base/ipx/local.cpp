/*
 * Asks the system for its interface list and turns the IPv4 and IPv6 entries into one-address
 * prefixes, giving the list back before it returns.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ipx/set.h"

namespace kelbo::ipx {

std::vector<Prefix> LocalPrefixes() {
  std::vector<Prefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Only address-and-mask entries; link-layer and mask-less ones are skipped.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    Addr a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      a = Addr::V4(ntohl(sin->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const unsigned char* b = sin6->sin6_addr.s6_addr;
      uint64_t hi = 0, lo = 0;
      // The bytes are in network order, so shifting them in from the right puts the first eight in
      // hi and the rest in lo: ::1 becomes hi 0, lo 1.
      for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
      for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
      a = Addr::V6(hi, lo).Unmap();
    } else {
      continue;
    }
    if (a.IsLinkLocalUnicast()) continue;
    out.push_back(Prefix::Single(a));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kelbo::ipx
