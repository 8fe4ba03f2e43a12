#include "tlsserve/conn.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <tuple>
#include <thread>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "ipx/listen.h"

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

int DefaultConnections() {
  struct rlimit rl {};
  rlim_t cur = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) cur = rl.rlim_cur == RLIM_INFINITY ? 16384 : rl.rlim_cur;
  return static_cast<int>(std::clamp<rlim_t>(cur / 2, 64, 8192));
}

int PanelConnections() {
  struct rlimit rl {};
  rlim_t cur = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) cur = rl.rlim_cur == RLIM_INFINITY ? 16384 : rl.rlim_cur;
  return static_cast<int>(std::clamp<rlim_t>(cur / 8, 64, 1024));
}

int DefaultPerClient(int max_connections) { return std::clamp(max_connections / 8, 4, 128); }

int PanelPerClient(int max_connections) { return std::clamp(max_connections / 64, 6, 16); }

int UntrustedConnections(int max_connections) { return std::max(1, max_connections / 2); }

int PerGroup(int max_untrusted, int max_per_client) { return std::max(max_untrusted / 4, max_per_client); }

ipx::Prefix Group(const ipx::Addr& a) {
  if (!a.valid()) return {};
  return ipx::Prefix(a, a.is4() ? 24 : 48).Masked();
}

int DefaultThreads() {
  // The CPUs of the affinity mask: a daemon held to two cores by its unit
  // or a cpuset gains nothing from more threads than that, and their hand-
  // offs cost.
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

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
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
  return ipx::Addr::V6(hi, lo).Unmap();
}

Result<ListenAt> ListenEndpoint(std::string_view listen) {
  Result<ipx::Listen> l = ipx::ParseListen(listen, ipx::PortZero::kKernelPicks);
  if (!l) return Fail(l.error());
  if (!l->addr) return ListenAt{tcp::endpoint(tcp::v6(), l->port), true};
  boost::system::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(l->addr->String(), ec);
  if (ec) return Fail(errs::Errorf("adresa {}: {} nije IP adresa", listen, l->host));
  return ListenAt{tcp::endpoint(addr, l->port), false};
}

Result<void> OpenListener(tcp::acceptor& a, const ListenAt& at) {
  Result<void> r = OpenAcceptor(a, at.ep, false, !at.any);
  // No IPv6 on this host: every IPv4 address.
  if (!r && at.any) r = OpenAcceptor(a, tcp::endpoint(tcp::v4(), at.ep.port()));
  return r;
}

Result<void> OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool transparent, bool v6_only) {
  boost::system::error_code ec;
  const bool v6 = ep.protocol() == tcp::v6();
  auto fail = [&](const boost::system::error_code& e) -> Result<void> {
    boost::system::error_code ignored;
    a.close(ignored);
    return Fail(Error(e.message()));
  };
  if (a.open(ep.protocol(), ec)) return fail(ec);
  if (a.set_option(asio::socket_base::reuse_address(true), ec)) return fail(ec);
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
  st->sock = nullptr;
  if (st->armed) st->timer.cancel();
}

void MarkWaiting(const std::shared_ptr<ConnState>& st, bool after_answer) {
  st->waiting = true;
  st->answered.store(after_answer);
  st->wait_since.store(Clock::now().time_since_epoch().count());
}

void MarkBusy(const std::shared_ptr<ConnState>& st) {
  if (st->wait_since.load() != 0) st->busy_since.store(Clock::now().time_since_epoch().count());
  st->waiting = false;
  st->wait_since.store(0);
}

void ConnTable::Add(Counts& m, const ipx::Prefix& k, int d) {
  auto it = m.try_emplace(k, 0).first;
  it->second += d;
  if (it->second <= 0) m.erase(it);
}

int ConnTable::Get(const Counts& m, const ipx::Prefix& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

void ConnTable::CountLocked(const ConnState& st, int d) {
  live_ += d;
  Add(per_subject_, st.subject, d);
  if (!st.trusted.load()) {
    untrusted_ += d;
    Add(untrusted_per_group_, st.group, d);
  }
}

bool ConnTable::Track(const std::shared_ptr<ConnState>& st, int max) {
  sync::MutexLock lock(mu_);
  if (Get(per_subject_, st->subject) >= max) return false;
  conns_.insert(st);
  CountLocked(*st, 1);
  return true;
}

std::shared_ptr<ConnState> ConnTable::VictimLocked(const ipx::Prefix* subject, const ipx::Prefix* group, Pick pick) {
  // Smallest key first: untrusted before trusted; of the whole table, the
  // untrusted of the most crowded group first; waiting on the client
  // before at work; an idle keep-alive first; the longest wait or work.
  using Key = std::tuple<int, int, int, int, int64_t>;
  const bool whole = subject == nullptr && group == nullptr;
  std::shared_ptr<ConnState> best;
  Key best_key{};
  for (const auto& st : conns_) {
    if (st->evicted.load()) continue;
    if (subject != nullptr && !(st->subject == *subject)) continue;
    if (group != nullptr && !(st->group == *group)) continue;
    const bool trusted = st->trusted.load();
    const int64_t waiting = st->wait_since.load();
    if (trusted && (pick == Pick::kUntrusted || waiting == 0)) continue;
    const int crowd = whole && !trusted ? -Get(untrusted_per_group_, st->group) : 0;
    const Key key{trusted ? 1 : 0, crowd, waiting != 0 ? 0 : 1, waiting != 0 && st->answered.load() ? 0 : 1,
                  waiting != 0 ? waiting : st->busy_since.load()};
    if (best == nullptr || key < best_key) {
      best = st;
      best_key = key;
    }
  }
  return best;
}

namespace {

// Closes st's socket on its strand: when forced or it still waits on its
// client or it is untrusted; else it ends after its answer.
void CloseOnStrand(const std::shared_ptr<ConnState>& st, bool force) {
  asio::post(st->ex, [st, force] {
    if (st->sock != nullptr && (force || st->waiting || !st->trusted.load())) {
      boost::system::error_code ignored;
      st->sock->close(ignored);
    }
  });
}

}  // namespace

void ConnTable::EvictLocked(const std::shared_ptr<ConnState>& st) {
  st->evicted.store(true);
  CountLocked(*st, -1);
  CloseOnStrand(st, false);
}

bool ConnTable::Admit(const std::shared_ptr<ConnState>& st, const Limits& l) {
  const int max_total = l.max_connections > 0 ? l.max_connections : DefaultConnections();
  const int max_per = l.max_per_client > 0 ? l.max_per_client : DefaultPerClient(max_total);
  const int max_untrusted = l.max_untrusted > 0 ? l.max_untrusted : UntrustedConnections(max_total);
  const int max_group = l.max_per_group > 0 ? l.max_per_group : PerGroup(max_untrusted, max_per);
  sync::MutexLock lock(mu_);
  const bool trusted = st->trusted.load();
  std::shared_ptr<ConnState> victim;
  if (Get(per_subject_, st->subject) >= max_per) {
    // The client's own connection gives way, never another's: a trusted
    // one too while it waits, or a browser whose idle keep-alives fill its
    // share could not open another connection (which shows its session
    // only after its first request).
    victim = VictimLocked(&st->subject, nullptr, Pick::kAny);
    if (victim == nullptr) return false;
  } else if (!trusted && Get(untrusted_per_group_, st->group) >= max_group) {
    victim = VictimLocked(nullptr, &st->group, Pick::kUntrusted);
    if (victim == nullptr) return false;
  } else if (!trusted && untrusted_ >= max_untrusted) {
    // The newcomer's own group gives way when it would be the most
    // crowded; else the most crowded one does.
    int most = 0;
    for (const auto& [g, n] : untrusted_per_group_) most = std::max(most, n);
    victim = Get(untrusted_per_group_, st->group) + 1 > most ? VictimLocked(nullptr, &st->group, Pick::kUntrusted)
                                                              : VictimLocked(nullptr, nullptr, Pick::kUntrusted);
    if (victim == nullptr) return false;
  } else if (live_ >= max_total) {
    victim = VictimLocked(nullptr, nullptr, Pick::kAny);
    if (victim == nullptr) return false;
  }
  if (victim != nullptr) EvictLocked(victim);
  conns_.insert(st);
  CountLocked(*st, 1);
  return true;
}

void ConnTable::Trust(const std::shared_ptr<ConnState>& st) {
  sync::MutexLock lock(mu_);
  if (st->trusted.load()) return;
  const bool counted = !st->evicted.load() && conns_.contains(st);
  if (counted) CountLocked(*st, -1);
  st->trusted.store(true);
  if (counted) CountLocked(*st, 1);
}

void ConnTable::Review(const std::function<bool(const ipx::Addr&)>& allowed, bool trust_rest) {
  sync::MutexLock lock(mu_);
  for (const auto& st : conns_) {
    const bool live = !st->evicted.load();
    if (!allowed(st->addr)) {
      if (live) {
        st->evicted.store(true);
        CountLocked(*st, -1);
      }
      CloseOnStrand(st, true);
    } else if (trust_rest && live && !st->trusted.load()) {
      CountLocked(*st, -1);
      st->trusted.store(true);
      CountLocked(*st, 1);
    }
  }
}

void ConnTable::Untrack(const std::shared_ptr<ConnState>& st) {
  sync::MutexLock lock(mu_);
  if (conns_.erase(st) == 0) return;
  if (!st->evicted.load()) CountLocked(*st, -1);
  ended_.SignalAll();
}

void ConnTable::EndWaiting() {
  sync::MutexLock lock(mu_);
  for (const auto& st : conns_) {
    asio::post(st->ex, [st] {
      if (st->sock != nullptr && st->waiting) {
        boost::system::error_code ignored;
        st->sock->close(ignored);
      }
    });
  }
}

void ConnTable::WaitEnded(const std::atomic<int>& active, Clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  while (active.load() > 0 && Clock::now() < deadline) ended_.WaitUntil(mu_, deadline);
}

void ConnTable::CloseAll(Clock::time_point deadline) {
  std::vector<std::future<void>> closed;
  {
    sync::MutexLock lock(mu_);
    for (const auto& st : conns_) {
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
  for (auto& f : closed) f.wait_until(deadline);
}

}  // namespace kelbo::tlsserve
