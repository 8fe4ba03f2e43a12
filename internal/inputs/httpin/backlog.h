// Backlog: the datagrams a receive loop has taken from its socket and not
// yet processed, in one ring of memory between the receiving thread (the
// putter) and the processing thread (the taker).
//
// The kernel queues few datagrams on a unix datagram socket
// (net.unix.max_dgram_qlen, 512 on a systemd host), and a sender that
// finds the queue full loses its record: 5 ms at 100,000 records/s. With
// the backlog, the receiving thread only receives and checks senders, so
// the rule processor and the engine behind it may pause for as long as the
// ring holds records without the socket filling up. A full ring makes the
// putter wait, and the kernel's queue and its senders then behave as
// without it: nothing is dropped here.
//
// Thread safety: one putter thread calls Reserve, Commit, Flush and
// Release, one taker thread calls Take; Wake and Close may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "sync/mutex.h"

namespace kelbo::httpin {

class Backlog {
 public:
  // bytes: the ring's size, rounded down to a multiple of 8; a datagram
  // takes its length plus kOverhead, rounded up to 8.
  explicit Backlog(size_t bytes);

  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  static constexpr size_t kOverhead = 16;

  // Room for one datagram of up to max bytes (max + kOverhead at most half
  // the ring): where its bytes go. Waits while the ring is too full;
  // nullptr when stop was requested meanwhile (wake the wait with Wake).
  // A reservation not committed is simply made again by the next call.
  char* Reserve(size_t max, const std::stop_token& stop);
  // Hands the first n bytes at the last reservation to the taker, received
  // at now_ms. A taker that waits is woken by Flush, or by a Reserve that
  // finds no room.
  void Commit(size_t n, int64_t now_ms);
  // Wakes a waiting taker for what was committed: once per pass over the
  // socket, rather than once per datagram, spares a wake-up per record.
  void Flush();
  // Gives the ring's memory back to the system if every datagram was
  // taken, and something was put since the last call: after a burst, the
  // pages it touched stay resident otherwise, the whole ring for a long
  // one. The next datagrams touch them again. For an idle putter.
  void Release();

  // Calls fn for each committed datagram in order, with its bytes and
  // time, after waiting for at least one; the bytes are valid during the
  // call only. Room is given back to the putter as fn goes. False, without
  // calling fn, once Close was called and every datagram was taken.
  bool Take(const std::function<void(std::string_view data, int64_t now_ms)>& fn);

  // Wakes a Reserve that waits, to look at its stop token.
  void Wake();
  // No more commits come: Take hands out what is left, then returns false.
  void Close();

 private:
  // Positions count bytes from the start and only grow; a position's
  // place in the ring is the position modulo size_.
  const size_t size_;
  const std::unique_ptr<char[]> ring_;

  // The putter's own: the next free position, and the bytes the current
  // reservation skips (the ring's unused end) before its datagram.
  uint64_t put_ = 0;
  size_t reserved_skip_ = 0;
  uint64_t released_at_ = 0;  // put_ at the last Release that gave memory back

  // The start of what the putter may not write: stored by the taker once
  // it has read everything before it, read by the putter without the lock.
  std::atomic<uint64_t> taken_{0};

  // The end of what Take may read: stored by the putter, read by the taker.
  std::atomic<uint64_t> committed_{0};

  sync::Mutex mu_;
  sync::CondVar cv_;
  bool taker_waits_ KELBO_GUARDED_BY(mu_) = false;
  bool putter_waits_ KELBO_GUARDED_BY(mu_) = false;
  bool closed_ KELBO_GUARDED_BY(mu_) = false;
};

}  // namespace kelbo::httpin
