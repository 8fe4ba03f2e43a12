/*
 * Sizes connection and thread limits from the machine, opens listening sockets, and enforces
 * deadlines and shutdown on connections. Each connection shares one ConnState between its timer
 * handler, its posted work and ConnTable; its sock pointer becomes null in Disarm, and later
 * handlers test it before touching the socket. ConnTable's mutex guards the set of connections and
 * the counts per subject, not the sockets: those are closed by work posted to the connection's own
 * executor.
 */
#include "tlsserve/conn.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

namespace kelbo::tlsserve {

Limits PanelLimits() {
  Limits l;
  l.header_time = std::chrono::seconds(10);
  l.read_time = std::chrono::seconds(30);
  l.write_time = std::chrono::minutes(20);
  l.idle_time = std::chrono::seconds(120);
  l.header_bytes = 32768;
  l.body_bytes = 1 << 20;
  return l;
}

// Half the descriptor limit, leaving the rest for other files: 1024 gives 512, and unlimited
// counts as 16384 and gives 8192. If getrlimit fails, 1024 is assumed.
int DefaultConnections() {
  struct rlimit rl {};
  rlim_t cur = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) cur = rl.rlim_cur == RLIM_INFINITY ? 16384 : rl.rlim_cur;
  return static_cast<int>(std::clamp<rlim_t>(cur / 2, 64, 8192));
}

// An eighth of the total, so 512 connections give 64 per client; totals below 32 still give 4.
int DefaultPerClient(int max_connections) { return std::clamp(max_connections / 8, 4, 128); }

int DefaultThreads() {
  // The CPUs of the affinity mask: a daemon held to two cores by its unit
  // or a cpuset gains nothing from more threads than that, and their hand-
  // offs cost.
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into
  // one thread.
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

// The category is checked first because the same number means something else in another category.
bool Transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO;
}

ipx::Addr ToAddr(const asio::ip::address& a) {
  if (a.is_v4()) return ipx::Addr::V4(a.to_v4().to_uint());
  if (!a.is_v6()) return {};
  const auto b = a.to_v6().to_bytes();
  uint64_t hi = 0, lo = 0;
  // The bytes are in network order, so the first one ends up highest in hi.
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return ipx::Addr::V6(hi, lo).Unmap();
}

Result<void> OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool transparent, bool v6_only) {
  boost::system::error_code ec;
  const bool v6 = ep.protocol() == tcp::v6();
  // Closes the acceptor on any failure; the close's own error is dropped so that the caller gets
  // the original one.
  auto fail = [&](const boost::system::error_code& e) -> Result<void> {
    boost::system::error_code ignored;
    a.close(ignored);
    return Fail(Error(e.message()));
  };
  if (a.open(ep.protocol(), ec)) return fail(ec);
  if (a.set_option(asio::socket_base::reuse_address(true), ec)) return fail(ec);
  // This and the transparent option must be set before bind to affect it.
  if (v6 && a.set_option(asio::ip::v6_only(v6_only), ec)) return fail(ec);
  if (transparent) {
    const int one = 1;
    const int rc = v6 ? ::setsockopt(a.native_handle(), IPPROTO_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
                      : ::setsockopt(a.native_handle(), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    if (rc != 0) return fail(boost::system::error_code(errno, boost::system::system_category()));
  }
  // Accepted sockets inherit it: an answer's last segment must not wait
  // for the client's delayed acknowledgement (40 ms in every TLS exchange).
  if (a.set_option(tcp::no_delay(true), ec)) return fail(ec);
  if (a.bind(ep, ec)) return fail(ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec)) return fail(ec);
  return Ok();
}

namespace {

// Keeps one wait pending per connection; the handler's copy of st keeps the state alive until it
// runs. Expiry and cancellation both end here, so the clock, not the error code, decides between
// closing and waiting again.
void Arm(const std::shared_ptr<ConnState>& st) {
  st->armed = true;
  st->expiry = st->deadline;
  st->timer.expires_at(st->deadline);
  st->timer.async_wait([st](const boost::system::error_code&) {
    st->armed = false;
    if (st->sock == nullptr) return;
    if (Clock::now() < st->deadline) return Arm(st);
    // Ends the read or write waiting on it.
    st->timed_out = true;
    boost::system::error_code ignored;
    st->sock->close(ignored);
  });
}

}  // namespace

// A later deadline is merely stored: with the timer set for second 10 and the deadline moved to
// 30, the handler wakes at 10 and arms for 30. An earlier one must cancel the wait, or it would be
// noticed too late.
void SetDeadline(const std::shared_ptr<ConnState>& st, Clock::time_point t) {
  st->deadline = t;
  if (!st->armed) {
    Arm(st);
  } else if (t < st->expiry) {
    st->expiry = t;      // cancelled once, however often it moves meanwhile
    st->timer.cancel();  // its handler arms it for the new deadline
  }
}

void Disarm(const std::shared_ptr<ConnState>& st) {
  // Cleared before the cancel, so the handler finds null and neither rearms nor closes.
  st->sock = nullptr;
  if (st->armed) st->timer.cancel();
}

bool ConnTable::Track(const std::shared_ptr<ConnState>& st, int max) {
  sync::MutexLock lock(mu_);
  int& n = per_subject_[st->subject];
  // A refused connection is neither counted nor stored, so it must not be passed to Untrack, which
  // would lower the count of the subject's other connections.
  if (n >= max) return false;
  ++n;
  conns_.insert(st);
  return true;
}

void ConnTable::Untrack(const std::shared_ptr<ConnState>& st) {
  sync::MutexLock lock(mu_);
  conns_.erase(st);
  auto it = per_subject_.find(st->subject);
  // Dropping the entry at zero keeps the map from growing with every subject ever seen.
  if (it != per_subject_.end() && --it->second <= 0) per_subject_.erase(it);
  ended_.SignalAll();
}

void ConnTable::EndWaiting() {
  sync::MutexLock lock(mu_);
  for (const auto& st : conns_) {
    // The socket and the waiting flag are examined when the posted work runs, so a connection that
    // has become busy by then is left open.
    asio::post(st->ex, [st] {
      if (st->sock != nullptr && st->waiting) {
        boost::system::error_code ignored;
        st->sock->close(ignored);
      }
    });
  }
}

// Untrack's signal prompts a new look at active, so active must be lowered before the last signal;
// otherwise this sleeps until the deadline.
void ConnTable::WaitEnded(const std::atomic<int>& active, Clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  while (active.load() > 0 && Clock::now() < deadline) ended_.WaitUntil(mu_, deadline);
}

void ConnTable::CloseAll(Clock::time_point deadline) {
  std::vector<std::future<void>> closed;
  {
    sync::MutexLock lock(mu_);
    for (const auto& st : conns_) {
      // Shared with the handler, which may run after the deadline has passed and this function has
      // returned.
      auto done = std::make_shared<std::promise<void>>();
      closed.push_back(done->get_future());
      asio::post(st->ex, [st, done] {
        if (st->sock != nullptr) {
          boost::system::error_code ignored;
          st->sock->close(ignored);
        }
        done->set_value();
      });
    }
  }
  // Waits with the mutex released, so connections can untrack themselves meanwhile. All waits
  // share one deadline, so their number does not lengthen the total.
  for (auto& f : closed) f.wait_until(deadline);
}

}  // namespace kelbo::tlsserve
