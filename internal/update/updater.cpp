/*
 * Answers the update control words with errors and fills the status record from the program's
 * version and the configuration.
 */
#include "update/updater.h"

#include <array>

#include "quote/quote.h"

namespace kelbo::update {

// The span points into a static array, so it stays valid after the return.
std::span<const control::Word> Updater::Words() {
  static constexpr std::array kWords = {
      control::Word{.word = "update_", .prefix = true},
      control::Word{.word = "update_install", .changes = true},
  };
  return kWords;
}

std::vector<control::Route> Updater::Routes() {
  std::vector<control::Route> routes;
  for (const control::Word& w : Words()) routes.push_back({w, &Updater::Handle});
  return routes;
}

Result<control::Value> Updater::Handle(const control::Request& req) {
  // Other words that the prefix route lets in, such as "update_foo", fall through to the
  // unknown-command error.
  if (req.cmd == "update_status" || req.cmd == "update_check" || req.cmd == "update_install") {
    return Errorf("komanda {} još nije dostupna u ovoj verziji programa", quote::Quote(req.cmd));
  }
  return Errorf("nepoznata komanda {}", quote::Quote(req.cmd));
}

void Updater::Status(const config::Config& cfg, service::StatusMembers& out) const {
  out.push_back({"update", control::Value(StatusOf(cfg))});
}

update::Status Updater::StatusOf(const config::Config& cfg) const {
  update::Status s;
  // Fields not set here keep their defaults, so no release and no run is reported.
  s.current = version_;
  s.auto_ = cfg.update.auto_;
  s.url = cfg.update.url;
  return s;
}

}  // namespace kelbo::update
