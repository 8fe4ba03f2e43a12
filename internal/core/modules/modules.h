// Modules: the module cards and module changes as a part of the daemon. It
// serves "modules" and "module_set", and the setup wizard's words
// ("setup_state", "setup_apply").
//
// The handlers may be called from many threads at once (see cards.h and
// change.h).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "control/route.h"
#include "modules/host.h"
#include "service/service.h"

namespace kelbo::modules {

class Modules : public service::Service {
 public:
  // host must outlive the part.
  explicit Modules(Host& host) : host_(host) {}

  std::string_view Name() const override { return "modules"; }
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;

 private:
  Host& host_;
};

}  // namespace kelbo::modules
