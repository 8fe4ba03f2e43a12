/*
 * Builds and queries the daemon's tables of parts and routes. Add checks each route of a part
 * against ServedWords and the routes already taken, then places the part in start order and in
 * reload order. Find and Status only read those tables.
 */
#include "daemon/registry.h"

#include <algorithm>

#include "daemon/core.h"
#include "modules/modules.h"
#include "overview/overview.h"
#include "quote/quote.h"
#include "update/updater.h"
#include "wafmanager/manager.h"

namespace kelbo::daemon {

std::vector<control::Word> ServedWords() {
  std::vector<control::Word> words;
  for (std::span<const control::Word> part : {Core::Words(), modules::Modules::Words(), overview::Part::Words(),
                                              wafmanager::Manager::Words(), update::Updater::Words()}) {
    words.insert(words.end(), part.begin(), part.end());
  }
  return words;
}

Result<void> Registry::Add(service::Service* s, PartOptions o) {
  static const std::vector<control::Word> served = ServedWords();
  for (control::Route& r : s->Routes()) {
    if (std::find(served.begin(), served.end(), r.word) == served.end()) {
      return Errorf("kontrolna reč {} ({}) nije u spisku reči daemona", quote::Quote(r.word.word), s->Name());
    }
    // Routes this call has already stored count too, so a part repeating its own word is refused.
    for (const control::Route& have : routes_) {
      if (have.word.word == r.word.word) {
        return Errorf("kontrolnu reč {} služe dva dela daemona", quote::Quote(r.word.word));
      }
    }
    routes_.push_back(std::move(r));
  }
  parts_.push_back(s);
  // With reload order A, B, C, adding D after A gives A, D, B, C; a null or unregistered
  // reload_after puts D last.
  auto after = std::find(reload_.begin(), reload_.end(), o.reload_after);
  reload_.insert(o.reload_after != nullptr && after != reload_.end() ? after + 1 : reload_.end(), s);
  return Ok();
}

const control::Route* Registry::Find(std::string_view cmd) const {
  return control::FindServing(std::span<const control::Route>(routes_), cmd);
}

service::StatusMembers Registry::Status(const config::Config& cfg) const {
  service::StatusMembers out;
  for (const service::Service* s : parts_) s->Status(cfg, out);
  return out;
}

}  // namespace kelbo::daemon
