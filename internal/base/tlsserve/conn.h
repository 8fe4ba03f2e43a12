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
#include <functional>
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
  // Of them, connections not trusted (see ConnState::trusted) in all and
  // per /24 or /48 (Admit only): 0: UntrustedConnections(max_connections)
  // and PerGroup(max_untrusted, max_per_client).
  int max_untrusted = 0;
  int max_per_group = 0;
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
// Half the table: the other half stays for trusted clients.
int UntrustedConnections(int max_connections);
// A quarter of the untrusted ones, never below one client's share: an
// office behind one /24 keeps its browsers, while a flood needs at least
// four networks to take the untrusted half.
int PerGroup(int max_untrusted, int max_per_client);
// The network an untrusted bound counts in: an IPv4 /24, an IPv6 /48
// (what one customer is given, however many /64s it has).
ipx::Prefix Group(const ipx::Addr& a);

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
// Opens a (OpenAcceptor, not transparent) on at: one address as it is;
// every address as an IPv6 listener that takes IPv4 too, or, where the
// host has no IPv6, as an IPv4 one. The error is the last try's.
[[nodiscard]] Result<void> OpenListener(tcp::acceptor& a, const ListenAt& at);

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
  ipx::Addr addr;               // the peer
  ipx::Prefix subject;          // whose share it takes
  ipx::Prefix group;            // Group(addr), for Admit's untrusted bound
  // From an address the server trusts or shown a valid session: set
  // before Admit or by ConnTable::Trust, never cleared. An untrusted
  // connection gives way whatever it waits on (its handshake, a request,
  // a body at any rate, a password check, a client that does not read
  // its answer); a trusted one only while it waits on its client.
  std::atomic<bool> trusted{false};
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
  // request, and since when it works; whether that wait follows an answer
  // (an idle keep-alive).
  std::atomic<int64_t> wait_since{Clock::now().time_since_epoch().count()};
  std::atomic<int64_t> busy_since{0};
  std::atomic<bool> answered{false};
  // Chosen to give way: closed if it still waits or is untrusted, else
  // ends after its answer.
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
  // Takes a slot within the bounds of l: max_connections in all,
  // max_per_client for the client (st->subject) and, for an untrusted
  // st, max_untrusted untrusted ones in all and max_per_group in its
  // group (st->group). When a bound is full a connection gives way, never
  // a trusted one for an untrusted newcomer unless the table itself is
  // full or it is the newcomer's own client's: the client's own over its
  // share, the group's own over its
  // bound, else one of the group holding the most untrusted connections
  // (so that a churn from a few networks only ever evicts its own, never
  // a far-away client's slow handshake), an untrusted one before a
  // trusted one. Within the chosen ones: waiting on the client before at
  // work, an idle keep-alive first, then the longest wait or work. It is
  // closed on its strand, or, trusted and at work, ends after its answer.
  // False when nothing may give way.
  bool Admit(const std::shared_ptr<ConnState>& st, const Limits& l) KELBO_EXCLUDES(mu_);
  // The connection has shown that it is trusted: it leaves the untrusted
  // bounds and no untrusted newcomer may take its place.
  void Trust(const std::shared_ptr<ConnState>& st) KELBO_EXCLUDES(mu_);
  // After a change of who may connect: closes, each on its strand and
  // whatever it does, the connections whose address allowed refuses, and
  // trusts the rest when trust_rest.
  void Review(const std::function<bool(const ipx::Addr&)>& allowed, bool trust_rest) KELBO_EXCLUDES(mu_);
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
  using Counts = std::unordered_map<ipx::Prefix, int, SubjectHash>;
  // Which connections may give way.
  enum class Pick { kUntrusted, kAny };
  // The best connection to give way among those that pick allows (a
  // trusted one only while it waits), of one client, of one group, or
  // (both null) of the group with the most untrusted ones and then of all;
  // null when none may.
  std::shared_ptr<ConnState> VictimLocked(const ipx::Prefix* subject, const ipx::Prefix* group, Pick pick)
      KELBO_REQUIRES(mu_);
  void EvictLocked(const std::shared_ptr<ConnState>& st) KELBO_REQUIRES(mu_);
  // Counts st in (+1) or out (-1) of the live bounds.
  void CountLocked(const ConnState& st, int d) KELBO_REQUIRES(mu_);
  static void Add(Counts& m, const ipx::Prefix& k, int d);
  static int Get(const Counts& m, const ipx::Prefix& k);

  std::set<std::shared_ptr<ConnState>> conns_ KELBO_GUARDED_BY(mu_);
  // The live bounds: the connections of conns_ not chosen to give way (the
  // chosen ones no longer count; an entry goes at zero, so the maps hold
  // only the clients and groups with open connections).
  int live_ KELBO_GUARDED_BY(mu_) = 0;
  Counts per_subject_ KELBO_GUARDED_BY(mu_);
  int untrusted_ KELBO_GUARDED_BY(mu_) = 0;
  Counts untrusted_per_group_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::tlsserve
