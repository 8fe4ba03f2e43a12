#include "fw/batcher.h"

#include <iterator>
#include <utility>

namespace kelbo::fw {

Batcher::Batcher(Backend& backend, logx::Logger* log)
    : backend_(backend), log_(log), thread_([this](std::stop_token stop) { Loop(stop); }) {}

Batcher::~Batcher() { Close(); }

std::unique_ptr<Batcher> NewBatcher(Backend& backend, logx::Logger* log) {
  return std::make_unique<Batcher>(backend, log);
}

void Batcher::Submit(std::vector<Op> ops) {
  if (ops.empty()) return;
  sync::MutexLock lock(mu_);
  if (closing_) return;
  if (!FullLocked()) {
    queued_ops_ += ops.size();
    queue_.push_back(Req{std::move(ops), std::nullopt});
    const bool wake = sleeping_ && queued_ops_ >= wake_ops_;
    if (wake) sleeping_ = false;  // one wake-up is enough
    lock.Unlock();
    if (wake) ready_.Signal();
    return;
  }
  // A full queue means the firewall is far behind; the caller pays rather
  // than the changes being lost.
  ++inside_;
  lock.Unlock();
  if (auto r = backend_.Apply(ops); !r) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    if (log_ != nullptr) log_->Error("firewall", {{"err", r.error()}});
  }
  lock.Lock();
  if (--inside_ == 0 && closing_) quiet_.SignalAll();
}

Result<void> Batcher::Do(std::vector<Op> ops) {
  std::promise<Result<void>> done;
  std::future<Result<void>> reply = done.get_future();
  {
    sync::MutexLock lock(mu_);
    if (closing_) return Fail(Error("firewall se gasi"));
    if (FullLocked()) {
      ++inside_;
      ++room_waiters_;
      while (FullLocked()) room_.Wait(mu_);
      --room_waiters_;
      --inside_;
      if (inside_ == 0 && closing_) quiet_.SignalAll();
    }
    ++queued_dos_;
    queue_.push_back(Req{std::move(ops), std::move(done)});
    const bool wake = sleeping_;
    sleeping_ = false;
    if (wake) ready_.Signal();
  }
  return reply.get();
}

void Batcher::Close() {
  {
    sync::MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    while (inside_ != 0) quiet_.Wait(mu_);
    // Under mu_, so the loop cannot miss it between its check and its wait.
    thread_.request_stop();
  }
  ready_.Signal();
  thread_.join();
}

void Batcher::Release(size_t unprocessed) {
  sync::MutexLock lock(mu_);
  held_ = unprocessed;
  if (room_waiters_ > 0) room_.SignalAll();
}

Result<void> Batcher::ApplyLogged(const std::vector<Op>& ops) {
  Result<void> r = backend_.Apply(ops);
  if (!r) failures_.fetch_add(1, std::memory_order_relaxed);
  if (!r && log_ != nullptr) log_->Error("firewall", {{"ops", ops.size()}, {"err", r.error()}});
  return r;
}

void Batcher::Flush(std::vector<Op>& pending, bool& armed) {
  // A failed batch is not retried: the engine still holds the decisions,
  // sees the failure count and has the next heal write the whole table.
  if (!pending.empty()) (void)ApplyLogged(pending);
  pending.clear();
  armed = false;
}

void Batcher::Loop(std::stop_token stop) {
  std::vector<Op> pending;
  std::vector<Req> taken;
  bool armed = false;  // a batch is pending and its deadline runs
  Clock::time_point deadline;
  auto expired = [&] { return armed && Clock::now() >= deadline; };

  for (;;) {
    // While a batch waits for its deadline, queued changes need not be
    // looked at one by one: they join the batch when the deadline comes,
    // unless they fill it first or a Do needs the order settled now. So a
    // flood costs one wake-up per full batch, not one per change.
    const size_t wake_ops = armed ? kMaxBatch - pending.size() : 1;
    auto ready = [&]() KELBO_REQUIRES(mu_) {
      return queued_dos_ > 0 || queued_ops_ >= wake_ops || stop.stop_requested() || expired();
    };
    taken.clear();
    {
      sync::MutexLock lock(mu_);
      held_ = 0;
      if (room_waiters_ > 0) room_.SignalAll();
      while (!ready()) {
        sleeping_ = true;
        wake_ops_ = wake_ops;
        if (armed) {
          ready_.WaitUntil(mu_, deadline);
        } else {
          ready_.Wait(mu_);
        }
        sleeping_ = false;
      }
      if (queue_.empty() && !expired()) break;  // closed and drained
      // Take everything queued at once, so callers contend for the lock
      // only briefly; the taken requests keep their slots until dealt with.
      taken.swap(queue_);
      held_ = taken.size();
      queued_ops_ = 0;
      queued_dos_ = 0;
    }

    for (size_t i = 0; i < taken.size(); ++i) {
      Req& req = taken[i];
      if (req.done) {
        // Everything queued before a Do goes first, in its own call, so the
        // Do learns only about its own changes.
        Release(taken.size() - i - 1);
        Flush(pending, armed);
        req.done->set_value(req.ops.empty() ? Ok() : ApplyLogged(req.ops));
        continue;
      }
      pending.insert(pending.end(), std::make_move_iterator(req.ops.begin()),
                     std::make_move_iterator(req.ops.end()));
      if (pending.size() >= kMaxBatch) {
        Release(taken.size() - i - 1);
        Flush(pending, armed);
      } else if (!armed) {
        // Not restarted by later changes: the first change of a batch waits
        // at most kEvery.
        armed = true;
        deadline = Clock::now() + kEvery;
      }
    }
    // Requests taken together with the tick join the batch it flushes; with
    // both ready, either may go first.
    if (expired()) {
      Release(0);
      Flush(pending, armed);
    }
  }
  Flush(pending, armed);
}

}  // namespace kelbo::fw
