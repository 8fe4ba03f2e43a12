/*
 * Connects the control commands for modules and setup to their handlers, which receive the shared
 * host_ by pointer.
 */
#include "modules/modules.h"

#include <array>

#include "modules/cards.h"
#include "modules/change.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

Result<control::Value> NotBuilt(const control::Request& req) {
  return errs::Error(msg::F(msg::kKomandaNijeDostupna, req.cmd));
}

}  // namespace

std::span<const control::Word> Modules::Words() {
  // Static, because the returned span only points at the array. Routes picks the words by
  // position, so reordering them here would attach commands to the wrong handlers.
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
      {w[2], NotBuilt},
      {w[3], NotBuilt},
  };
}

}  // namespace kelbo::modules
