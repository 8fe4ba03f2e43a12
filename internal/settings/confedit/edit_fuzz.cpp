// Fuzz target: the comment-keeping editor on a configuration text as people
// write it. The first byte picks a path, the second a value, the rest is the
// text: Get reads the path and Apply sets it; an edit that applied must give
// the same text when applied once more.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"

using namespace kelbo::confedit;

namespace {

const std::vector<Path>& Paths() {
  static const std::vector<Path> paths = {
      P("mode"),
      P("waf", "paranoia"),
      P("web", "allow"),
      P("firewall", "grey_ports"),
      P("new", "nested", "key"),
      Path{K("feeds"), Where("name", "abuseipdb"), K("enabled")},
      Path{K("http_rules"), Where("name", "wp_login"), K("limit")},
      Path{K("log_rules"), Where("name", "ssh"), K("pattern")},
      Path{K("a"), Where("", ""), K("")},
  };
  return paths;
}

const std::vector<Json>& Values() {
  static const std::vector<Json> values = {
      Json(),
      Json(2),
      Json(true),
      Json(std::string("a \"quoted\" # text // with\nline\tends and \xc4\x8d")),
      Json(std::vector<std::string>{"10.0.0.1", "10.0.0.0/8"}),
      Json(std::map<std::string, int>{{"x", 1}, {"y", 2}}),
      Json(-1.5e300),
  };
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Path& path = Paths()[data[0] % Paths().size()];
  const Json& value = Values()[data[1] % Values().size()];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  (void)Get(text, path);
  auto once = Apply(text, {{path, value}});
  if (!once) return 0;
  auto twice = Apply(*once, {{path, value}});
  if (!twice || *twice != *once) std::abort();
  return 0;
}
