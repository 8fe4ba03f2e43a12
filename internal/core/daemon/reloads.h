// ReloadQueue: reloads asked of the daemon's main loop, the one thread that
// runs Reload and so the part restarts inside it.
//
// Every other thread that wants the configuration file put into force (the
// "reload" word on the control socket or the panel, a module change, the
// setup wizard) calls Ask, which wakes the main loop and waits, up to a
// deadline, for a reload that began after the call. A caller thus never
// runs a part's Reload on its own thread: a part that restarts a server
// cannot be asked to close the server the request runs on from inside it,
// and a reload never waits for a thread that waits for the reload.
//
// Thread safety: Ask from any thread but the main loop (there it would wait
// for itself); Asked, Serve and Close from the main loop only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "errs/error.h"
#include "sync/mutex.h"

namespace kelbo::daemon {

class ReloadQueue {
 public:
  // How long Ask waits by default: longer than any reload whose commands
  // are bounded (the engine's table write, the panel's 3 s close).
  static constexpr std::chrono::seconds kWait{120};

  // `wake` tells the main loop that a reload is asked; it must return at
  // once.
  explicit ReloadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Asks for a reload and waits for its result until `until`. Fails with
  // "daemon se gasi, ..." once the queue is closed (also while waiting),
  // and with "... nije završeno na vreme" when the deadline passes first;
  // a reload not yet begun is then withdrawn, one under way still ends.
  [[nodiscard]] Result<void> Ask(std::chrono::steady_clock::time_point until) KELBO_EXCLUDES(mu_);
  [[nodiscard]] Result<void> Ask() { return Ask(std::chrono::steady_clock::now() + kWait); }

  // Whether a caller waits for a reload.
  bool Asked() KELBO_EXCLUDES(mu_);
  // Runs `reload` once for every caller waiting now and gives each its
  // result; callers that come meanwhile wait for the next Serve.
  void Serve(const std::function<Result<void>()>& reload) KELBO_EXCLUDES(mu_);
  // The daemon stops: waiting callers and later ones fail at once.
  void Close() KELBO_EXCLUDES(mu_);

 private:
  struct Ticket {
    bool done = false;
    Result<void> result;
  };

  const std::function<void()> wake_;
  sync::Mutex mu_;
  sync::CondVar changed_;
  std::deque<std::shared_ptr<Ticket>> asked_ KELBO_GUARDED_BY(mu_);
  bool closed_ KELBO_GUARDED_BY(mu_) = false;
};

}  // namespace kelbo::daemon
