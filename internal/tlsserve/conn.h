// The connection side of the program's HTTP(S) servers on Asio (the
// challenge server, the control panel, the master): listening sockets, the
// bound on open connections in all and per client key, one deadline timer
// per connection that closes its socket when a stage runs out of time, and
// the table Close uses to end waiting connections and to wait for the rest
// up to a deadline. The request handling stays with each server.
//
// Thread safety: a ConnState is touched only on its connection's strand;
// ConnTable may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "errs/error.h"
#include "ipx/addr.h"
#include "sync/mutex.h"

namespace kelbo::tlsserve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long each stage of a connection may take and how many connections
// may be open.
struct Limits {
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};  // until the whole request head
  std::chrono::milliseconds read_time{std::chrono::seconds(20)};    // until the whole request
  std::chrono::milliseconds write_time{std::chrono::seconds(20)};   // for one answer
  std::chrono::milliseconds idle_time{std::chrono::seconds(30)};    // waiting for the next request or the close
  size_t header_bytes = 16384;
  size_t body_bytes = 4096;
  int max_connections = 0;  // 0: DefaultConnections()
  int max_per_client = 0;   // 0: DefaultPerClient(max_connections)
  int threads = 0;          // 0: DefaultThreads()
};

// The control panel's: connections stay open between requests for 120 s,
// an answer (a module change's may take 20 minutes to come) has 20 minutes
// to be written, request heads up to 32 KiB, bodies up to 1 MiB.
Limits PanelLimits();

// Half the descriptor limit, between 64 and 8192.
int DefaultConnections();
// The panel's bound in the daemon, beside the challenge's half: an eighth
// of the descriptor limit, between 64 and 1024.
int PanelConnections();
// An eighth of max_connections, between 4 and 128.
int DefaultPerClient(int max_connections);
// The panel's share: a sixty-fourth of max_connections, between 6 (a
// browser's connections to one host) and 16, so that a handful of clients
// cannot hold its table.
int PanelPerClient(int max_connections);
// One per CPU the process may run on, at most 4.
int DefaultThreads();

// Accept errors after which the listener still works.
bool Transient(const boost::system::error_code& ec);

// The peer's address, an IPv4-mapped IPv6 address as plain IPv4.
ipx::Addr ToAddr(const asio::ip::address& a);

// A configured "host:port" (ipx::ParseListen; port 0: a free one) as the
// endpoint to listen on, and whether it is every address: then an IPv6
// endpoint that takes IPv4 too, which the caller opens as IPv4 alone where
// the host has no IPv6. Fails with the parser's sentence.
struct ListenAt {
  tcp::endpoint ep;
  bool any = false;
};
[[nodiscard]] Result<ListenAt> ListenEndpoint(std::string_view listen);

// Opens, binds and listens: address reuse, IPv6 only on an IPv6 endpoint
// (so that IPv4 has its own listener), no delay on accepted sockets,
// transparent when asked (diverted traffic). On failure a is closed again
// and the error is the system's message.
[[nodiscard]] Result<void> OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, bool transparent = false,
                                        bool v6_only = true);

// One connection's part that Close may reach from another thread.
struct ConnState {
  explicit ConnState(const asio::any_io_executor& e) : ex(e), timer(e) {}
  asio::any_io_executor ex;
  ipx::Prefix subject;          // whose share it takes
  tcp::socket* sock = nullptr;  // null once the connection is done
  // Waiting on the client (for its request, or for its close after the
  // answer): Close may end it at once.
  bool waiting = true;
  // The connection's one timer. Each stage only moves the deadline; the
  // timer is armed again when it fires before the deadline or when a
  // deadline comes before the time it is armed for. A keep-alive exchange
  // moves the deadline back and forth (the idle wait, the read, the answer)
  // but rarely before the armed time, so it costs no timer operation at all.
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point expiry = Clock::time_point::max();  // while armed
  bool armed = false;
  bool timed_out = false;  // the deadline closed the socket
  // For the table's choice of a connection to give up when it is full,
  // read under its lock from other threads: since when (steady clock
  // ticks) the connection waits on its client, 0 while it works on a
  // request; whether that wait follows an answer (an idle keep-alive).
  std::atomic<int64_t> wait_since{Clock::now().time_since_epoch().count()};
  std::atomic<bool> answered{false};
  // Chosen to give way: closed if it still waits, else ends after its
  // answer.
  std::atomic<bool> evicted{false};
};

// On the connection's strand: it waits on its client (after an answer:
// an idle keep-alive), or it works on a request.
void MarkWaiting(const std::shared_ptr<ConnState>& st, bool after_answer);
void MarkBusy(const std::shared_ptr<ConnState>& st);

// On the connection's strand: the socket is closed at t.
void SetDeadline(const std::shared_ptr<ConnState>& st, Clock::time_point t);
// On the connection's strand: the connection is done, its socket goes
// with its coroutine.
void Disarm(const std::shared_ptr<ConnState>& st);

// The open connections, for the per-client bound and for Close.
class ConnTable {
 public:
  // Takes a slot of the client's share, or false when it holds max.
  bool Track(const std::shared_ptr<ConnState>& st, int max) KELBO_EXCLUDES(mu_);
  // Takes a slot within max_total in all and max_per for the client. When
  // either is full, the connection of that bound which has waited longest
  // on its client gives way (an idle keep-alive before one still waiting
  // for its first request): it is closed on its strand, or, when it has
  // just started a request, ends after its answer. False only when every
  // connection of the bound is at work.
  bool Admit(const std::shared_ptr<ConnState>& st, int max_total, int max_per) KELBO_EXCLUDES(mu_);
  void Untrack(const std::shared_ptr<ConnState>& st) KELBO_EXCLUDES(mu_);
  // Closes, each on its strand, the connections that wait on their client.
  void EndWaiting() KELBO_EXCLUDES(mu_);
  // Waits until active is 0 (counted down before Untrack) or the deadline.
  void WaitEnded(const std::atomic<int>& active, Clock::time_point deadline) KELBO_EXCLUDES(mu_);
  // Closes, each on its strand, every connection's socket, busy or not,
  // and waits until that is done or the deadline passes (a strand whose
  // thread is gone never runs it).
  void CloseAll(Clock::time_point deadline) KELBO_EXCLUDES(mu_);

 private:
  struct SubjectHash {
    size_t operator()(const ipx::Prefix& p) const noexcept {
      uint64_t h = (p.hi() ^ (p.lo() * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(h ^ (h >> 29) ^ static_cast<uint64_t>(p.bits()));
    }
  };
  sync::Mutex mu_;
  sync::CondVar ended_;
  // The best connection to give way, of one client or (null) of all;
  // null when none waits.
  std::shared_ptr<ConnState> VictimLocked(const ipx::Prefix* subject) KELBO_REQUIRES(mu_);
  void EvictLocked(const std::shared_ptr<ConnState>& st) KELBO_REQUIRES(mu_);

  std::set<std::shared_ptr<ConnState>> conns_ KELBO_GUARDED_BY(mu_);
  std::unordered_map<ipx::Prefix, int, SubjectHash> per_subject_ KELBO_GUARDED_BY(mu_);
  // Of conns_ and per_subject_, the connections chosen to give way that
  // have not ended yet: they no longer count against the bounds.
  int evicting_ KELBO_GUARDED_BY(mu_) = 0;
  std::unordered_map<ipx::Prefix, int, SubjectHash> evicting_per_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::tlsserve
