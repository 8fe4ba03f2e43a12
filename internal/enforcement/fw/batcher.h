// Batcher: the queue through which the engine's timed-list changes reach the
// backend in batches.
//
// Automatic decisions are made with the engine lock held and must not wait
// for the firewall: Submit queues them, and one background thread applies
// them at most 200 ms after the first change of a batch, or at once when the
// batch reaches 1000 changes, in one Apply per batch. Manual commands must
// know the outcome: Do waits until its changes are applied, right after
// everything queued before it. Do calls that queue up while the batch thread
// writes share one Apply (with the Submits among them); when the backend
// refuses it, it is split in halves down to single requests, so each Do gets
// the error of its own changes only. Changes are never merged or reordered; the backend settles
// repeated changes of one element.
//
// Safe for concurrent use: any number of threads may call Submit and Do at
// once. Queued changes reach the backend in the order of their Submit and Do
// calls, and only the batch thread applies them. The batcher never calls
// back into its callers, so Submit may be called with the caller's own lock
// held; it blocks only when the queue is full, until the batch thread has
// written everything queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "fw/backend.h"
#include "logx/log.h"
#include "sync/mutex.h"

namespace kelbo::fw {

class Batcher {
 public:
  // Requests, not changes. nft takes about 45 us of CPU per new element,
  // so 200,000 new offenders cost it about nine seconds: a flood of 100,000
  // decisions a second puts the firewall seconds behind, and a full queue
  // would stop the socket readers (under the engine lock) for a whole
  // write. This holds such a flood's decisions: about 200 bytes each with
  // the queue's two vectors, some 50 MB when full, against the kilobyte the
  // engine keeps per subject.
  static constexpr size_t kQueueSize = 262144;
  // Changes after which a batch goes without waiting for kEvery; what the
  // batch thread finds waiting when it comes back from a write goes in one
  // call, however many that is.
  static constexpr size_t kMaxBatch = 1000;
  static constexpr std::chrono::milliseconds kEvery{200};
  // Requests and changes whose room the batch thread keeps between batches.
  static constexpr size_t kKeepCapacity = 4096;

  // Starts the batch thread. backend and log must outlive the batcher; log
  // may be null (failed batches are then not reported anywhere).
  Batcher(Backend& backend, logx::Logger* log);
  // Closes.
  ~Batcher();

  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues the changes without waiting. When the queue already holds
  // kQueueSize requests, queues them all the same, has the batch thread
  // write everything queued in one Apply (a failure is logged) and returns
  // once that is done. After Close the changes are dropped silently. No
  // changes: nothing happens.
  void Submit(std::vector<Op> ops) KELBO_EXCLUDES(mu_);

  // Applies the changes after everything queued before them and returns the
  // backend's error for these changes alone; concurrent calls share a write
  // while the backend accepts it. Waits for room when the queue is
  // full. With no changes it is a barrier: it returns, without error, once
  // everything queued before it has been applied. After Close: the error
  // "firewall se gasi".
  Result<void> Do(std::vector<Op> ops) KELBO_EXCLUDES(mu_);

  // Refuses new requests, applies everything queued (every waiting Do gets
  // its reply) and returns when the batch thread has ended. A Do that is
  // waiting for room when Close is called still gets in first. Later calls
  // return at once.
  void Close() KELBO_EXCLUDES(mu_);

  // How many applies the backend refused since the batcher started; the
  // engine compares it to learn that the kernel lacks changes.
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  struct Req {
    std::vector<Op> ops;
    std::optional<std::promise<Result<void>>> done;  // only for Do
  };
  using Clock = std::chrono::steady_clock;

  bool FullLocked() const KELBO_REQUIRES(mu_) { return queue_.size() + held_ >= kQueueSize; }
  void Loop(std::stop_token stop);
  // Tells the queue that only `unprocessed` of the requests the loop took are
  // still waiting, so their slots count as free again,
  // and that `dealt` more requests have been applied, in queue order.
  void Release(size_t unprocessed, size_t dealt) KELBO_EXCLUDES(mu_);
  void Flush(std::vector<Op>& pending, bool& armed);
  // Applies reqs[from, to) in order and answers every Do among them: in one
  // Apply, or, when the backend refuses that, in halves down to single
  // requests. A range without Do is one logged Apply.
  void ApplyGroup(std::vector<Req>& reqs, size_t from, size_t to);
  Result<void> ApplyLogged(const std::vector<Op>& ops);

  Backend& backend_;
  logx::Logger* const log_;
  std::atomic<uint64_t> failures_{0};

  sync::Mutex mu_;
  sync::CondVar ready_;  // the loop waits for requests
  sync::CondVar room_;   // Do waits for room in a full queue
  sync::CondVar quiet_;  // Close waits for callers inside
  std::vector<Req> queue_ KELBO_GUARDED_BY(mu_);
  // Requests the loop has taken out of queue_ but not yet dealt with; they
  // still count against kQueueSize.
  size_t held_ KELBO_GUARDED_BY(mu_) = 0;
  // Changes and Do requests in queue_, and the number of queued changes at
  // which a sleeping loop must be woken (1 with no batch pending).
  size_t queued_ops_ KELBO_GUARDED_BY(mu_) = 0;
  size_t queued_dos_ KELBO_GUARDED_BY(mu_) = 0;
  size_t wake_ops_ KELBO_GUARDED_BY(mu_) = 1;
  bool sleeping_ KELBO_GUARDED_BY(mu_) = false;
  size_t room_waiters_ KELBO_GUARDED_BY(mu_) = 0;
  // Submit calls that found the queue full and whose requests the loop has
  // not taken yet; they want everything queued written at once.
  size_t queued_rush_ KELBO_GUARDED_BY(mu_) = 0;
  // Requests ever queued, and how many of them the loop has applied; a
  // Submit that found the queue full waits until its own is applied.
  uint64_t pushed_ KELBO_GUARDED_BY(mu_) = 0;
  uint64_t dealt_ KELBO_GUARDED_BY(mu_) = 0;
  sync::CondVar dealt_cv_;
  // Do calls waiting for room plus Submit calls applying on their own
  // thread; Close waits until none is left.
  size_t inside_ KELBO_GUARDED_BY(mu_) = 0;
  bool closing_ KELBO_GUARDED_BY(mu_) = false;

  std::jthread thread_;  // last: starts after everything above exists
};

// The batcher as the engine keeps it.
std::unique_ptr<Batcher> NewBatcher(Backend& backend, logx::Logger* log);

}  // namespace kelbo::fw
