// Core: the daemon's own control words (the engine's listings and
// decisions, the status, the reload, the statistics) and the words of
// parts this build does not run yet, as one part of the registry.
//
// Subjects are checked and dangerous requests refused here, before anything
// reaches the engine; every refusal is an error whose text the requester
// receives unchanged, and nothing is changed or logged for it. The handlers
// may be called from many threads at once; they hold no lock of their own
// and read the configuration once per request.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "control/route.h"
#include "service/service.h"

namespace kelbo::daemon {

struct Daemon;

class Core : public service::Service {
 public:
  // d must outlive the part.
  explicit Core(Daemon& d) : d_(d) {}

  std::string_view Name() const override { return "core"; }
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;

 private:
  Daemon& d_;
};

}  // namespace kelbo::daemon
