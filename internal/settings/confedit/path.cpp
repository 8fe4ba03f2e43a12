/*
 * Renders a path step by step; a step with an empty Key always takes the selector branch, whatever
 * its Field holds.
 */
#include "confedit/path.h"

namespace kelbo::confedit {

std::string String(const Path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const Step& s = path[i];
    if (!s.Key.empty()) {
      if (i > 0) out += '.';
      out += s.Key;
    } else {
      out += '[';
      out += s.Field;
      out += '=';
      out += s.Value;
      out += ']';
    }
  }
  return out;
}

}  // namespace kelbo::confedit
