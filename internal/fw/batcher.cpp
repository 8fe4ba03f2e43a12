#include "fw/batcher.h"
#include "msg/msg.h"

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
    taken.clear();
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
        // Everything queued before a Do goes first, in its own call, so the
        // Do learns only about its own changes.
        flush(taken.size() - i - 1, 0);
        req.done->set_value(req.ops.empty() ? Ok() : ApplyLogged(req.ops));
        Release(taken.size() - i - 1, 1);
        continue;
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
