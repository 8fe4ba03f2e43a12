// Fuzz target: a CRS plugin's "before" file, whose hoisted rules become
// directives of the generated configuration. Every hoisted rule has an id
// and every directive is one of the three removals on one line, without a
// control character that could start another directive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "waf/internal.h"

using namespace kelbo::waf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RuleIDs crs = {942100, 942200, 941100, 920350, 1};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const HoistResult r = hoistText(in, crs);
  for (int64_t id : r.ids) {
    if (id <= 0) std::abort();
  }
  if (r.directives.size() < r.ids.size()) std::abort();
  for (const std::string& d : r.directives) {
    if (!d.starts_with("SecRuleRemoveById ") && !d.starts_with("SecRuleUpdateTargetById ") &&
        !d.starts_with("SecRuleUpdateTargetByTag \"")) {
      std::abort();
    }
    for (unsigned char c : d) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
