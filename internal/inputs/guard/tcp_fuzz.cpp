// Fuzz target: a /proc/net/tcp listing as the open-port reader takes it
// (the kernel writes it, but a bind mount or a container can put anything
// there).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "guard/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("tcp", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  for (int port : kelbo::guard::ListeningPorts({"/proc/self/fd/" + std::to_string(fd)})) {
    if (port <= 0 || port > 65535) __builtin_trap();
  }
  return 0;
}
