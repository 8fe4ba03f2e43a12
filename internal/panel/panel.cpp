/*
 * Puts the user's name on a request and passes it on.
 */
#include "panel/panel.h"

namespace kelbo::panel {

Result<control::Value> Panel::Ask(const std::string& user, control::Request req) const {
  req.by = user;
  return daemon_(req);
}

}  // namespace kelbo::panel
