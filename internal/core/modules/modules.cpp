/*
 * Declares the four control commands of this module and ties each to its handler, passing the
 * shared host along with every request.
 */
#include "modules/modules.h"

#include <array>

#include "control/words.h"
#include "modules/cards.h"
#include "modules/change.h"
#include "modules/setup.h"

namespace kelbo::modules {

std::span<const control::Word> Modules::Words() {
  static constexpr std::array kWords = {
      control::W("modules"),
      control::W("module_set"),
      control::W("setup_state"),
      control::W("setup_apply"),
  };
  return kWords;
}

std::vector<control::Route> Modules::Routes() {
  std::span<const control::Word> w = Words();
  // Handlers are paired with words by position, so both lists must keep one order. The routes hold
  // a pointer to the host and must not outlive it.
  return {
      {w[0], [h = &host_](const control::Request& req) { return ModulesCmd(*h, req); }},
      {w[1], [h = &host_](const control::Request& req) { return ModuleSetCmd(*h, req); }},
      {w[2], [h = &host_](const control::Request& req) { return SetupStateCmd(*h, req); }},
      {w[3], [h = &host_](const control::Request& req) { return SetupApplyCmd(*h, req); }},
  };
}

}  // namespace kelbo::modules
