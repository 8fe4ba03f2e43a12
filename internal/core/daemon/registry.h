// Registry: the daemon's parts in start order, the control words they
// serve and the members of the status they contribute.
//
// RunDaemon registers every part once, before the first starts, with one
// line each; afterwards the registry never changes, so any thread may look
// up routes and walk the parts while the daemon runs. Start, Reload and
// Stop of the parts are driven by the daemon's one thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "control/message.h"
#include "control/route.h"
#include "errs/error.h"
#include "service/service.h"

namespace kelbo::daemon {

// How a part joins the registry.
struct PartOptions {
  // Reloaded right after this part instead of in start order (the guard's
  // challenge settings come right after the inputs, before the feed
  // trigger, the WAF manager and the panel).
  const service::Service* reload_after = nullptr;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends s, which must outlive the registry, with its routes. Fails when
  // one of its words is served already or is not among ServedWords (the
  // command line's table is checked against that list).
  [[nodiscard]] Result<void> Add(service::Service* s, PartOptions o = {});

  // Start order; Stop runs it backwards.
  const std::vector<service::Service*>& Parts() const { return parts_; }
  // The order of Reload: start order, each part with `reload_after` moved
  // right behind that part.
  const std::vector<service::Service*>& ReloadOrder() const { return reload_; }

  // The route that serves cmd (an exact word first, then a prefix), or null.
  const control::Route* Find(std::string_view cmd) const;

  // Every part's members of the status, in start order.
  service::StatusMembers Status(const config::Config& cfg) const;

 private:
  std::vector<service::Service*> parts_;
  std::vector<service::Service*> reload_;
  std::vector<control::Route> routes_;
};

// Every control word the daemon serves, of every part RunDaemon registers.
// A part's words are added here when the part joins the daemon; the
// registry refuses a route missing from this list, so a forgotten entry
// stops every start.
std::vector<control::Word> ServedWords();

}  // namespace kelbo::daemon
