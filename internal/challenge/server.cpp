/*
 * Start ignores its options and answers with an error result.
 */
#include "challenge/server.h"

namespace kelbo::challenge {

Result<std::unique_ptr<Server>> Server::Start(Options) {
  return Fail(Error("captcha server još nije dostupan"));
}

}  // namespace kelbo::challenge
