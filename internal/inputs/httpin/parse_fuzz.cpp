// Fuzz target: one web-request record as a web server, or anyone who can
// write to its socket or log, hands it over. The bytes are read as a native
// record, as a syslog datagram around one, and as a combined access-log
// line, and as a request target for NormalizePath, whose result must be a
// fixed point for a path that begins with "/" and holds no "%".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpin/parse.h"

using namespace kelbo::httpin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Request req;
  (void)Parse(in, &req);
  if (auto payload = StripSyslog(in)) (void)Parse(*payload, &req);

  LogTime time;
  (void)ParseCombined(in, &req, &time);

  const std::string path = NormalizePath(in);
  if (!path.empty() && path[0] == '/' && path.find_first_of("%?") == std::string::npos &&
      NormalizePath(path) != path) {
    std::abort();
  }
  return 0;
}
