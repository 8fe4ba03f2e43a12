#include "httpin/backlog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace kelbo::httpin {
namespace {

// Before every datagram in the ring; a marker with wrap set says that the
// rest of the ring is unused and the next datagram is at its start.
struct Header {
  uint32_t len = 0;
  uint32_t wrap = 0;
  int64_t now_ms = 0;
};
static_assert(sizeof(Header) == Backlog::kOverhead);

constexpr size_t Round8(size_t n) { return (n + 7) & ~size_t{7}; }

// The taker gives room back after this many datagrams, so a putter waiting
// for room does not wait for a whole ring's worth.
constexpr int kGiveBackEvery = 64;

}  // namespace

Backlog::Backlog(size_t bytes) : size_(bytes & ~size_t{7}), ring_(std::make_unique_for_overwrite<char[]>(size_)) {}

char* Backlog::Reserve(size_t max, const std::stop_token& stop) {
  const size_t need = Round8(kOverhead + max);
  for (;;) {
    const size_t at = put_ % size_;
    const size_t skip = size_ - at < need ? size_ - at : 0;
    if (put_ + skip + need - taken_.load(std::memory_order_acquire) <= size_) {
      reserved_skip_ = skip;
      return ring_.get() + (put_ + skip) % size_ + kOverhead;
    }
    sync::MutexLock lock(mu_);
    // Read again under the lock: a taker that gave room back before this
    // lock was taken is seen, and one that gives it after sees putter_waits_.
    if (put_ + skip + need - taken_.load(std::memory_order_acquire) <= size_) continue;
    if (stop.stop_requested()) return nullptr;
    // The taker may sleep on datagrams not yet flushed.
    if (taker_waits_) cv_.SignalAll();
    putter_waits_ = true;
    cv_.Wait(mu_);
    putter_waits_ = false;
  }
}

void Backlog::Commit(size_t n, int64_t now_ms) {
  char* ring = ring_.get();
  if (reserved_skip_ >= kOverhead) {
    const Header wrap{0, 1, 0};
    std::memcpy(ring + put_ % size_, &wrap, sizeof wrap);
  }
  put_ += reserved_skip_;
  const Header h{static_cast<uint32_t>(n), 0, now_ms};
  std::memcpy(ring + put_ % size_, &h, sizeof h);
  put_ += Round8(kOverhead + n);
  reserved_skip_ = 0;
  // Stored before Flush takes the lock: a taker that locks after it sees
  // the datagram, one that waits already is signalled there.
  committed_.store(put_, std::memory_order_release);
}

void Backlog::Flush() {
  sync::MutexLock lock(mu_);
  if (taker_waits_) cv_.SignalAll();
}

void Backlog::Release() {
  if (put_ == released_at_) return;
  // Acquire: the taker's reads of the ring are done before its store.
  if (taken_.load(std::memory_order_acquire) != put_) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(ring_.get());
  const uintptr_t from = (start + page - 1) & ~(page - 1);
  const uintptr_t to = (start + size_) & ~(page - 1);
  // Only whole pages inside the ring; what they held was taken.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_at_ = put_;
}

bool Backlog::Take(const std::function<void(std::string_view, int64_t)>& fn) {
  uint64_t at, end;
  {
    sync::MutexLock lock(mu_);
    at = taken_.load(std::memory_order_relaxed);
    while (at == committed_.load(std::memory_order_acquire) && !closed_) {
      taker_waits_ = true;
      cv_.Wait(mu_);
    }
    taker_waits_ = false;
    end = committed_.load(std::memory_order_acquire);
    if (at == end) return false;  // closed and empty
  }
  auto give_back = [this](uint64_t to) {
    // Stored before the lock: a putter that locks after this sees the room,
    // one that waits already is signalled.
    taken_.store(to, std::memory_order_release);
    sync::MutexLock lock(mu_);
    if (putter_waits_) cv_.SignalAll();
  };
  const char* ring = ring_.get();
  int since = 0;
  while (at < end) {
    const size_t place = at % size_;
    Header h;
    bool unused_end = size_ - place < kOverhead;  // too short for a marker
    if (!unused_end) {
      std::memcpy(&h, ring + place, sizeof h);
      unused_end = h.wrap != 0;
    }
    // Given back at once, so that a pause in the next datagram keeps
    // nobody from it.
    if (unused_end) {
      at += size_ - place;
      give_back(at);
      since = 0;
      continue;
    }
    fn(std::string_view(ring + place + kOverhead, h.len), h.now_ms);
    at += Round8(kOverhead + h.len);
    if (++since == kGiveBackEvery && at < end) {
      give_back(at);
      since = 0;
    }
  }
  give_back(at);
  return true;
}

void Backlog::Wake() {
  sync::MutexLock lock(mu_);
  cv_.SignalAll();
}

void Backlog::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  cv_.SignalAll();
}

}  // namespace kelbo::httpin
