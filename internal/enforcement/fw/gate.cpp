/*
 * Holds Apply calls on a condition variable until Open, then forwards them to the inner backend
 * with the lock released.
 */
#include "fw/gate.h"

namespace kelbo::fw {

Gate::Gate(Backend& inner, bool open) : inner_(inner), open_(open) {}

void Gate::Open() {
  sync::MutexLock lock(mu_);
  open_ = true;
  opened_.SignalAll();
}

Result<void> Gate::Apply(const std::vector<Op>& ops) {
  {
    sync::MutexLock lock(mu_);
    while (!open_) opened_.Wait(mu_);
  }
  return inner_.Apply(ops);
}

}  // namespace kelbo::fw
