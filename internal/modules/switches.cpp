#include "modules/switches.h"
#include "msg/msg.h"

namespace kelbo::modules {

// Not in this build yet: every switch refuses before it changes anything.
namespace {
Error NotHere() { return Error(std::string(msg::kPromenaNijeDostupna)); }
}  // namespace

std::optional<Error> ConnectWeb(Host&, Steps*, const config::Config&, std::string_view, const std::string&) {
  return NotHere();
}
std::optional<Error> DisconnectWeb(Host&, Steps*, const std::string&) { return NotHere(); }
std::optional<Error> WafOn(Host&, Steps*, const std::vector<confedit::Edit>&, const std::string&) {
  return NotHere();
}
std::optional<Error> WafOff(Host&, Steps*, const std::string&) { return NotHere(); }

}  // namespace kelbo::modules
