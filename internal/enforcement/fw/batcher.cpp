#include "fw/batcher.h"
#include "msg/msg.h"

#include <algorithm>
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
  const bool full = FullLocked();
  queued_ops_ += ops.size();
  queue_.push_back(Req{std::move(ops), std::nullopt});
  const uint64_t mine = ++pushed_;
  if (!full) {
    const bool wake = sleeping_ && queued_ops_ >= wake_ops_;
    if (wake) sleeping_ = false;  // one wake-up is enough
    lock.Unlock();
    if (wake) ready_.Signal();
    return;
  }
  // A full queue means the firewall is far behind. The changes are not
  // dropped and do not overtake the queued ones: the batch thread writes
  // everything queued in one call, and the caller waits for that.
  ++queued_rush_;
  sleeping_ = false;
  ready_.Signal();
  while (dealt_ < mine) dealt_cv_.Wait(mu_);
}

Result<void> Batcher::Do(std::vector<Op> ops) {
  std::promise<Result<void>> done;
  std::future<Result<void>> reply = done.get_future();
  {
    sync::MutexLock lock(mu_);
    if (closing_) return Fail(Error(std::string(msg::kFirewallSeGasi)));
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
    ++pushed_;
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

void Batcher::Release(size_t unprocessed, size_t dealt) {
  sync::MutexLock lock(mu_);
  held_ = unprocessed;
  if (room_waiters_ > 0) room_.SignalAll();
  dealt_ += dealt;
  if (dealt > 0) dealt_cv_.SignalAll();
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

void Batcher::ApplyGroup(std::vector<Req>& reqs, size_t from, size_t to) {
  const bool any_do = std::any_of(reqs.begin() + static_cast<std::ptrdiff_t>(from),
                                  reqs.begin() + static_cast<std::ptrdiff_t>(to), [](const Req& r) { return r.done.has_value(); });
  if (to - from == 1 || !any_do) {
    // Alone, or Submits only: logged and counted as any batch.
    std::vector<Op> ops;
    for (size_t i = from; i < to; ++i) ops.insert(ops.end(), reqs[i].ops.begin(), reqs[i].ops.end());
    Result<void> r = ops.empty() ? Ok() : ApplyLogged(ops);
    for (size_t i = from; i < to; ++i) {
      if (reqs[i].done) reqs[i].done->set_value(r);
    }
    return;
  }
  // Manual changes that arrive while the batch thread writes come here
  // together: every commit costs the kernel time in proportion to the whole
  // set, so a burst of them shares one.
  std::vector<Op> all;
  for (size_t i = from; i < to; ++i) all.insert(all.end(), reqs[i].ops.begin(), reqs[i].ops.end());
  if (all.empty() || backend_.Apply(all)) {
    for (size_t i = from; i < to; ++i) {
      if (reqs[i].done) reqs[i].done->set_value(Ok());
    }
    return;
  }
  // Refused: halves in order, down to single requests, so each Do learns of
  // its own changes only and a refused element fails its own request. What
  // the refused write did commit is written again, which the backends take
  // as the same change.
  const size_t mid = from + (to - from) / 2;
  ApplyGroup(reqs, from, mid);
  ApplyGroup(reqs, mid, to);
}

void Batcher::Loop(std::stop_token stop) {
  std::vector<Op> pending;
  std::vector<Req> taken;
  bool armed = false;  // a batch is pending and its deadline runs
  size_t pending_reqs = 0;  // requests whose changes are in pending
  Clock::time_point deadline;
  auto expired = [&] { return armed && Clock::now() >= deadline; };

  for (;;) {
    // While a batch waits for its deadline, queued changes need not be
    // looked at one by one: they join the batch when the deadline comes,
    // unless they fill it first or a Do or a caller that found the queue
    // full needs them now. So a flood costs one wake-up per full batch, not
    // one per change.
    const size_t wake_ops = armed ? kMaxBatch - pending.size() : 1;
    auto ready = [&]() KELBO_REQUIRES(mu_) {
      return queued_dos_ > 0 || queued_rush_ > 0 || queued_ops_ >= wake_ops || stop.stop_requested() || expired();
    };
    // A flood leaves these at the size of its peak, some 100 bytes per
    // change it queued: given back between batches, so what the batcher
    // holds after a flood is what it holds before one.
    if (taken.capacity() > kKeepCapacity) {
      std::vector<Req>().swap(taken);
    } else {
      taken.clear();
    }
    if (pending.empty() && pending.capacity() > kKeepCapacity) std::vector<Op>().swap(pending);
    bool rush = false;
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
      rush = queued_rush_ > 0;
      queued_ops_ = 0;
      queued_dos_ = 0;
      queued_rush_ = 0;
    }

    auto flush = [&](size_t unprocessed, size_t also_dealt) {
      Flush(pending, armed);
      Release(unprocessed, pending_reqs + also_dealt);
      pending_reqs = 0;
    };
    for (size_t i = 0; i < taken.size(); ++i) {
      Req& req = taken[i];
      if (req.done) {
        // Everything queued before the first Do goes first, in its own call,
        // so an automatic batch that fails costs the Do nothing; the Do and
        // everything taken after it go together.
        // The requests after the Do keep their slots until written.
        flush(taken.size() - i - 1, 0);
        ApplyGroup(taken, i, taken.size());
        Release(0, taken.size() - i);
        taken.clear();
        break;
      }
      pending.insert(pending.end(), std::make_move_iterator(req.ops.begin()),
                     std::make_move_iterator(req.ops.end()));
      ++pending_reqs;
      if (!armed) {
        // Not restarted by later changes: the first change of a batch waits
        // at most kEvery.
        armed = true;
        deadline = Clock::now() + kEvery;
      }
    }
    // Everything taken at once goes in one call, however many changes it
    // holds: each write costs the kernel time in proportion to the whole
    // set, so while the firewall is behind, the writes grow with the
    // backlog instead of their number. Requests taken together with the
    // tick join the batch it flushes; with both ready, either may go first.
    if (rush || pending.size() >= kMaxBatch || expired()) flush(0, 0);
  }
  Flush(pending, armed);
  Release(0, pending_reqs);
}

}  // namespace kelbo::fw
