#include "challenge/server.h"

namespace kelbo::challenge {

Result<std::unique_ptr<Server>> Server::Start(Options) {
  return Fail(Error("captcha server još nije dostupan"));
}

int LeadingZeroBits(std::string_view, std::string_view) { return 0; }

}  // namespace kelbo::challenge
