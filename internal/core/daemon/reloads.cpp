/*
 * Hands reload requests from waiting threads to the main loop by way of shared tickets. Ask queues
 * one and sleeps on changed_; Serve takes the whole queue, runs one reload with mu_ free and marks
 * that batch done.
 */
#include "daemon/reloads.h"

#include <algorithm>
#include <string>
#include <vector>

#include "msg/msg.h"

namespace kelbo::daemon {

Result<void> ReloadQueue::Ask(std::chrono::steady_clock::time_point until) {
  auto t = std::make_shared<Ticket>();
  {
    sync::MutexLock lock(mu_);
    if (closed_) return Fail(Error(std::string(msg::kDaemonSeGasiNova)));
    asked_.push_back(t);
  }
  // Outside mu_, so Serve may finish before the lock is back; the loop then finds done set and
  // does not wait.
  wake_();
  sync::MutexLock lock(mu_);
  while (!t->done && !closed_) {
    if (!changed_.WaitUntil(mu_, until) && !t->done && !closed_) {
      // Not begun yet: nobody is left to wait for it.
      auto it = std::find(asked_.begin(), asked_.end(), t);
      // Not found when Serve already took it; the batch's shared_ptr keeps the ticket alive.
      if (it != asked_.end()) asked_.erase(it);
      return Fail(Error(std::string(msg::kPonovnoUcitavanjeNijeZavrseno)));
    }
  }
  if (!t->done) return Fail(Error(std::string(msg::kDaemonSeGasiNova)));
  return t->result;
}

bool ReloadQueue::Asked() {
  sync::MutexLock lock(mu_);
  return !asked_.empty();
}

void ReloadQueue::Serve(const std::function<Result<void>()>& reload) {
  std::vector<std::shared_ptr<Ticket>> batch;
  {
    sync::MutexLock lock(mu_);
    batch.assign(asked_.begin(), asked_.end());
    asked_.clear();
  }
  if (batch.empty()) return;
  Result<void> r = reload();
  sync::MutexLock lock(mu_);
  for (const auto& t : batch) {
    t->done = true;
    t->result = r;
  }
  changed_.SignalAll();
}

void ReloadQueue::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  asked_.clear();
  changed_.SignalAll();
}

}  // namespace kelbo::daemon
