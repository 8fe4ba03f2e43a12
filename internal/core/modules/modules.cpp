#include "modules/modules.h"

#include <array>

#include "modules/cards.h"
#include "modules/change.h"
#include "modules/setup.h"

namespace kelbo::modules {

std::span<const control::Word> Modules::Words() {
  static constexpr std::array kWords = {
      control::Word{.word = "modules"},
      control::Word{.word = "module_set", .changes = true},
      control::Word{.word = "setup_state"},
      control::Word{.word = "setup_apply", .changes = true},
  };
  return kWords;
}

std::vector<control::Route> Modules::Routes() {
  std::span<const control::Word> w = Words();
  return {
      {w[0], [h = &host_](const control::Request& req) { return ModulesCmd(*h, req); }},
      {w[1], [h = &host_](const control::Request& req) { return ModuleSetCmd(*h, req); }},
      {w[2], [h = &host_](const control::Request& req) { return SetupStateCmd(*h, req); }},
      {w[3], [h = &host_](const control::Request& req) { return SetupApplyCmd(*h, req); }},
  };
}

}  // namespace kelbo::modules
