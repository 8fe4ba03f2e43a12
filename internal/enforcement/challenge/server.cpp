/*
 * Answers diverted clients on an HTTP and an HTTPS port with a challenge page, and checks the
 * answers they post. Accept admits connections, Serve does the TLS handshake where needed,
 * Exchange carries one request and one response, and Handle picks that response. Worker threads
 * share the token, flood and certificate state, which a janitor thread sweeps or rescans. Options
 * are an immutable snapshot that Update swaps whole. Coroutines refer back to the server, so Close
 * has to end them before its members go.
 */
#include "challenge/server.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "challenge/certs.h"
#include "challenge/form.h"
#include "challenge/pow.h"
#include "challenge/token.h"
#include "sync/mutex.h"
#include "tlscert/tlscert.h"
#include "tlsserve/conn.h"

namespace kelbo::challenge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaiting with this returns the error code as the first tuple element instead of throwing, so a
// client that resets its connection is an ordinary branch.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Clock = tlsserve::Clock;
using Response = http::response<http::string_body>;
using RequestHead = http::request<http::string_body>;

// Shown instead of a failure of the firewall or the engine: the visitor
// learns nothing about the host's tables, the operator reads the log.
constexpr std::string_view kNotRecorded =
    "provera nije mogla da bude zabeležena, pokušajte ponovo za nekoliko trenutaka / "
    "the check could not be recorded, please try again shortly";
constexpr std::string_view kTooMany = "Previše zahteva. / Too many requests.";

// Uses localtime_r because several threads may render pages at once. tm_mon counts from 0 and
// tm_year from 1900, so 2 and 125 print as 03 and 2025.
std::string LocalTime(int64_t now) {
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Keeps an absent header (nullopt) apart from one sent empty. The view points into the request and
// must not outlive it.
std::optional<std::string_view> Field(const RequestHead& r, std::string_view name) {
  auto it = r.find(name);
  if (it == r.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Headers the caller has already set, such as Retry-After, stay. The body is filled before
// prepare_payload, which derives Content-Length from it.
void Plain(Response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
}

// Compares the media type without regard to case or parameters: "Application/X-WWW-Form-Urlencoded
// ; charset=utf-8" is cut to its first 33 characters and accepted. A missing header gives an empty
// view and false.
bool FormBody(const RequestHead& r) {
  std::string_view ct = r[http::field::content_type];
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  // Has to precede the loop, which indexes the literal by position in ct.
  if (ct.size() != 33) return false;
  for (size_t i = 0; i < ct.size(); ++i) {
    char c = ct[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "application/x-www-form-urlencoded"[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

using tlsserve::ConnState;
using tlsserve::Disarm;
using tlsserve::SetDeadline;
using tlsserve::ToAddr;
using tlsserve::Transient;

class Impl;

// Held by pointer, because coroutines keep references to it while listeners_ grows. The acceptor
// has a strand of its own and is optional, so that it can be destroyed before the counter.
struct Listener {
  Listener(asio::io_context& io, bool t, int64_t p) : acceptor(std::in_place, asio::make_strand(io)), tls(t), port(p) {}
  std::optional<tcp::acceptor> acceptor;
  const bool tls;
  const int64_t port;
  std::atomic<int> active{0};
};

class Impl final : public Server {
 public:
  Impl(Options o, Tuning t)
      : tuning_(std::move(t)), http_port_(o.http_port), https_port_(o.https_port), tls_(asio::ssl::context::tls_server) {
    opts_.store(std::make_shared<const Options>(std::move(o)));
    if (tuning_.max_connections <= 0) tuning_.max_connections = tlsserve::DefaultConnections();
    // Derived from max_connections, so the default for that must be settled first.
    if (tuning_.max_per_client <= 0) tuning_.max_per_client = tlsserve::DefaultPerClient(tuning_.max_connections);
    if (tuning_.threads <= 0) tuning_.threads = tlsserve::DefaultThreads();
  }
  // Close runs its body once, so an explicit call before destruction does no harm.
  ~Impl() override { Close(); }

  Result<void> Open();
  void Update(Options opts) override;
  void Close() override;
  // The counters are loaded one by one while requests go on, so the result is not a snapshot of a
  // single moment.
  Stats GetStats() const override {
    return Stats{.served = served_.load(),
                 .passed = passed_.load(),
                 .failed = failed_.load(),
                 .flooded = flooded_.load(),
                 .cert_files = cert_files_.load()};
  }
  int64_t http_port() const override { return http_port_; }
  int64_t https_port() const override { return https_port_; }

 private:
  logx::Logger& Log(const Options& o) const { return o.log != nullptr ? *o.log : logx::Default(); }
  // Seconds since the epoch, for tokens, flood minutes and the time on the page. Connection
  // deadlines go by Clock instead.
  int64_t Now() const { return tuning_.clock ? tuning_.clock() : static_cast<int64_t>(::time(nullptr)); }

  Result<void> Listen(Listener& l, bool v6);
  static int CertCallback(SSL* ssl, void* arg);
  asio::awaitable<void> Accept(Listener& l);
  asio::awaitable<void> Serve(Listener& l, tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st);
  template <class Stream>
  asio::awaitable<void> Exchange(Stream& s, tcp::socket& sock, const std::shared_ptr<ConnState>& st,
                                 Clock::time_point start, const ipx::Addr& client);
  Response Handle(const RequestHead& req, const ipx::Addr& client);
  bool Flooding(const Options& o, const ipx::Addr& client, int weight);
  void ReportFlood(const Options& o, const ipx::Addr& client);
  void Page(Response& res, const Options& o, const RequestHead& req, const ipx::Addr& client, std::string_view ret,
            std::string_view error, int64_t attempt);
  void Janitor(std::stop_token stop);

  Tuning tuning_;
  const int64_t http_port_;
  const int64_t https_port_;
  // A reader loads the pointer and holds it while it works, so Update can replace the options
  // without freeing them under a running request.
  std::atomic<std::shared_ptr<const Options>> opts_;
  const Tokens tokens_;
  UsedTokens used_;
  FloodTable flood_;
  CertStore certs_;
  // flooded_ counts reports, not refused requests, and passed_ leaves out answers for which the
  // pass callback returned false.
  std::atomic<uint64_t> served_{0}, passed_{0}, failed_{0}, flooded_{0};
  std::atomic<int64_t> cert_files_{0};

  asio::ssl::context tls_;
  std::optional<asio::io_context> io_;
  // Keeps run() from returning in the worker threads when no work is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  // Connections admitted by Accept whose Serve has not ended, over all listeners; each Listener
  // also counts its own for Close.
  std::atomic<int> active_{0};
  std::atomic<bool> closing_{false};
  std::vector<std::jthread> threads_;
  std::jthread janitor_;
  std::once_flag closed_;

  tlsserve::ConnTable conns_;  // the open connections, for Close and the shares
};

Result<void> Impl::Listen(Listener& l, bool v6) {
  // Only TPROXY brings clients here, and it needs transparent sockets on
  // every address (the table refuses direct connections to the ports).
  // Without it nothing is diverted: loopback alone, so that no port opens
  // to the outside for a page no one is sent to.
  const bool transparent = opts_.load()->transparent;
  const asio::ip::address any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  const asio::ip::address loopback =
      v6 ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback());
  const tcp::endpoint ep(transparent ? any : loopback, static_cast<unsigned short>(l.port));
  return tlsserve::OpenAcceptor(*l.acceptor, ep, transparent);
}

// Failure to open an IPv4 listener fails the start; an IPv6 one is logged and skipped, so a host
// without IPv6 still serves. Certificates are scanned before the first connection can ask for one.
Result<void> Impl::Open() {
  const auto o = opts_.load();
  cert_files_ = certs_.Scan(o->cert_globs);

  SSL_CTX* ctx = tls_.native_handle();
  tlscert::ServerProtocols(ctx);
  SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, this);

  io_.emplace(tuning_.threads);
  work_.emplace(asio::make_work_guard(*io_));
  for (const int64_t port : {http_port_, https_port_}) {
    for (const bool v6 : {false, true}) {
      auto l = std::make_unique<Listener>(*io_, port == https_port_, port);
      Result<void> r = Listen(*l, v6);
      if (!r) {
        if (!v6) {
          listeners_.clear();  // closes what is open so far
          return Fail(errs::Wrap(fmt::format("captcha port {}", port), r.error()));
        }
        Log(*o).Debug("captcha: IPv6 listener nije dostupan", {{"port", port}, {"err", r.error()}});
        continue;
      }
      listeners_.push_back(std::move(l));
    }
  }
  // Spawned only after the listeners are open: on the error return above, no coroutine may hold a
  // reference to a Listener that clear() destroys. The threads start last for the same reason.
  for (auto& l : listeners_) asio::co_spawn(l->acceptor->get_executor(), Accept(*l), asio::detached);
  for (int i = 0; i < tuning_.threads; ++i) threads_.emplace_back([this] { io_->run(); });
  janitor_ = std::jthread([this](std::stop_token stop) { Janitor(std::move(stop)); });
  return Ok();
}

// Runs within each handshake, so certificates found by a later scan serve new connections without
// rebuilding the context. A client that sends no server name is looked up under an empty one.
int Impl::CertCallback(SSL* ssl, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return tlscert::UsePair(ssl, self->certs_.Get(name != nullptr ? name : ""));
}

// One such coroutine runs per listener. Each accepted socket gets a strand of its own, so the
// steps of one connection never overlap while different connections run in parallel.
asio::awaitable<void> Impl::Accept(Listener& l) {
  asio::steady_timer pause(l.acceptor->get_executor());
  for (;;) {
    tcp::endpoint remote;  // from accept itself, not one more system call
    auto [ec, socket] = co_await l.acceptor->async_accept(asio::make_strand(*io_), remote, kAwait);
    // Tested before ec: closing the acceptor in Close fails the pending accept, and that is a
    // normal end, not an error to log.
    if (closing_) co_return;
    if (ec) {
      if (!Transient(ec)) {
        Log(*opts_.load()).Debug("captcha: prijem veze", {{"port", l.port}, {"err", ec.message()}});
        co_return;
      }
      // Out of descriptors or memory for a moment: let connections end.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    // A flood of idle connections must not take every descriptor of the
    // daemon: past the bound a new connection is closed unanswered.
    if (active_.load() >= tuning_.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const ipx::Addr client = ToAddr(remote.address());
    auto st = std::make_shared<ConnState>(socket.get_executor());
    st->subject = ipx::Subject(client, 64);
    // Nor may one client take them all: past its share a new connection
    // is closed unanswered and the client counts as flooding.
    if (!conns_.Track(st, tuning_.max_per_client)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      // The posted handler holds a copy of this pointer, so the options stay alive until it runs
      // even if Update replaces them meanwhile.
      const auto o = opts_.load();
      if (o->flood_limit > 0 && flood_.Fire(BindKey(client), Now() / 60)) {
        // Off the accept loop: the callback reaches the engine.
        asio::post(*io_, [this, o, client] { ReportFlood(*o, client); });
      }
      continue;
    }
    // Counted here and not in Serve, so that a connection spawned but not yet begun already counts
    // towards the bound and is waited for in Close. Done in Serve takes both counts back.
    active_.fetch_add(1);
    l.active.fetch_add(1);
    // Taken beforehand because the arguments of co_spawn have no fixed order of evaluation: the
    // socket could be moved from before its executor is read.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Serve(l, std::move(socket), client, std::move(st)), asio::detached);
  }
}

// The socket, client and st are taken by value, since the coroutine outlives the loop iteration in
// Accept that made them. Only the listener is a reference; Close keeps it until the coroutines are
// gone.
asio::awaitable<void> Impl::Serve(Listener& l, tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st) {
  const Clock::time_point start = Clock::now();
  // Runs however the coroutine ends, also when the io_context drops it.
  struct Done {
    Impl* self;
    Listener& l;
    std::shared_ptr<ConnState> st;
    ~Done() {
      Disarm(st);
      self->active_.fetch_sub(1);
      l.active.fetch_sub(1);
      self->conns_.Untrack(st);
    }
  } done{this, l, st};

  if (!l.tls) {
    // Stored before closing_ is tested: a connection starting during Close either leaves at the
    // test or already has its socket in place for EndWaiting.
    st->sock = &socket;
    if (closing_) co_return;
    co_await Exchange(socket, socket, st, start, client);
    co_return;
  }
  beast::ssl_stream<tcp::socket> s(std::move(socket), tls_);
  // The socket parameter has been moved from, so deadlines and Close must work on the one inside
  // the TLS stream.
  tcp::socket& low = beast::get_lowest_layer(s);
  st->sock = &low;
  if (closing_) co_return;
  // Exchange sets its header deadline from the same start, so handshake and header share one
  // allowance: with a header_time of 10 s, a handshake of 4 s leaves 6 s for the header.
  SetDeadline(st, start + tuning_.header_time);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (hec) {
    const auto o = opts_.load();
    if (Log(*o).Enabled(logx::Level::kDebug)) {
      // When the deadline ended the handshake, the code in hec only shows the consequence, so the
      // log names the timeout instead.
      const boost::system::error_code why = st->timed_out ? make_error_code(beast::error::timeout) : hec;
      Log(*o).Debug("captcha: TLS rukovanje", {{"ip", client.String()}, {"err", why.message()}});
    }
    co_return;
  }
  co_await Exchange(s, low, st, start, client);
}

template <class Stream>
asio::awaitable<void> Impl::Exchange(Stream& s, tcp::socket& sock, const std::shared_ptr<ConnState>& st,
                                     Clock::time_point start, const ipx::Addr& client) {
  // A read for the header may bring in the start of the body too, so the body read below must go
  // on with this same buffer.
  beast::flat_buffer buf;
  // The header is read with an empty body type first, so that nothing is stored for a body until
  // the method and path are known.
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<uint32_t>(tuning_.header_bytes));
  hp.body_limit(boost::none);  // only the verification's body is read, with its own limit
  SetDeadline(st, start + tuning_.header_time);
  auto [ec, n] = co_await http::async_read_header(s, buf, hp, kAwait);
  (void)n;
  Response res;
  res.version(11);
  res.keep_alive(false);
  RequestHead req;
  if (ec == http::error::header_limit) {
    Plain(res, http::status::request_header_fields_too_large,
          "Zaglavlja zahteva su prevelika. / Request header fields too large.");
  } else if (ec) {
    const auto o = opts_.load();
    if (!st->timed_out && ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
        Log(*o).Enabled(logx::Level::kDebug))
      Log(*o).Debug("captcha: čitanje zahteva", {{"ip", client.String()}, {"err", ec.message()}});
    co_return;
  } else {
    const auto& h = hp.get();
    std::string_view target(h.target().data(), h.target().size());
    // The query is cut off before comparing, so a post to the verification path with "?x=1"
    // appended still counts as one.
    const bool verify = h.method() == http::verb::post && target.substr(0, target.find('?')) == kVerifyPath;
    const auto length = hp.content_length();
    // A declared length over the limit is not read at all: with body_bytes at 4096, a
    // Content-Length of 5000 goes to Handle with an empty body. A chunked body declares no length,
    // so it is read and body_limit stops it.
    if (verify && !hp.is_done() && !(length && *length > tuning_.body_bytes)) {
      http::request_parser<http::string_body> bp(std::move(hp));
      bp.body_limit(tuning_.body_bytes);
      // Still counted from the start of the connection, so read_time covers handshake, header and
      // body together; a slow header leaves less time for the body.
      SetDeadline(st, start + tuning_.read_time);
      auto [bec, bn] = co_await http::async_read(s, buf, bp, kAwait);
      (void)bn;
      // A client that breaks off or runs out of time gets no answer; only an overlong body goes on
      // to Handle.
      if (bec && bec != http::error::body_limit) co_return;
      req = bp.release();
      if (bec) req.body().clear();  // too long: an empty form, a failed check
    } else {
      req = RequestHead(std::move(static_cast<http::request_header<>&>(hp.get())));
    }
    // Cleared before Handle, because EndWaiting ends connections that wait on their client. From
    // here on Close grants time to finish the answer.
    st->waiting = false;
    res = Handle(req, client);
  }
  st->waiting = false;

  // Counted from now, not from start, so time spent reading does not shorten the time for the
  // answer.
  SetDeadline(st, Clock::now() + tuning_.write_time);
  auto [wec, wn] = co_await http::async_write(s, res, kAwait);
  (void)wn;
  if (wec) co_return;

  // The client closes after reading the answer; wait for that instead of
  // closing first, which would reset the connection over unread input.
  st->waiting = true;
  // waiting is raised before this test, and Close sets closing_ before EndWaiting, so a connection
  // that gets here during Close is ended by one or the other.
  if (closing_) co_return;
  SetDeadline(st, Clock::now() + tuning_.idle_time);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ignored;
    // Closing only the sending side tells the client the answer is complete while its remaining
    // input can still be read.
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    size_t drained = 0;
    // Bounds how much a client can make the server discard. The total is tested before each read,
    // so the last may pass it: 65535 bytes plus a full 4096 make 69631.
    while (drained < 65536) {
      auto [rec, rn] = co_await sock.async_read_some(asio::buffer(sink), kAwait);
      if (rec) break;
      drained += rn;
    }
  } else {
    // The TLS counterpart: sends close_notify and waits for the client's, under the same idle
    // deadline.
    auto [sec] = co_await s.async_shutdown(kAwait);
    (void)sec;
  }
}

// Adds weight to the client's count for the current minute and returns true if the request should
// be refused. A page weighs 10 and a request that is no page load 3. Times 1800000000 and
// 1800000059 both give minute 30000000, one second more gives the next. A limit of zero or less
// turns counting off.
bool Impl::Flooding(const Options& o, const ipx::Addr& client, int weight) {
  if (o.flood_limit <= 0) return false;
  const FloodTable::Hit h = flood_.Add(BindKey(client), weight, o.flood_limit, Now() / 60);
  if (h.first) ReportFlood(o, client);
  return h.over;
}

// Reached both from request weights and from connections over the client's share. It runs on a
// worker thread, so a slow flood callback holds that thread up.
void Impl::ReportFlood(const Options& o, const ipx::Addr& client) {
  flooded_.fetch_add(1);
  Log(o).Info("captcha: previše zahteva", {{"ip", client.String()}});
  if (o.flood) o.flood(client);
}

// Serves both the first page, with no error and attempt 0, and the page after a failed check.
// Flooding comes first, so a client over the limit costs neither a token nor a rendering.
void Impl::Page(Response& res, const Options& o, const RequestHead& req, const ipx::Addr& client, std::string_view ret,
                std::string_view error, int64_t attempt) {
  if (Flooding(o, client, 10)) {
    res.set(http::field::retry_after, "60");
    Plain(res, http::status::too_many_requests, kTooMany);
    return;
  }
  served_.fetch_add(1);
  // New for every page. The policy header and the page must carry the same value, or the browser
  // blocks the page's script and style.
  const std::string nonce = RandomString(12);
  // Goes into both the page and the debug log, so a reference a visitor quotes can be found there.
  const std::string ref = RandomString(6);
  // The page stands in for the address the visitor asked for: an error status and no-store keep it
  // from being taken for, or cached as, the real content.
  res.result(http::status::service_unavailable);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Robots-Tag", "noindex");
  res.set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                                         "'; base-uri 'none'; frame-ancestors 'none'");
  res.set(http::field::retry_after, "300");
  if (req.method() == http::verb::head) return;  // headers only, no length of a body never sent

  const int64_t now = Now();
  std::string_view host = req[http::field::host];
  // The token is issued for BindKey(client), the key Handle later passes to Check, so the two
  // calls must keep using the same one.
  PageData d{
      .host = std::string(HostOnly(host)),
      .ip = client.valid() ? client.String() : "",
      .token = tokens_.Issue(BindKey(client), now),
      .ref = ref,
      .nonce = nonce,
      .ret = std::string(ret),
      .contact = o.contact,
      .error = std::string(error),
      .difficulty = o.difficulty,
      .attempt = attempt,
      .time = LocalTime(now),
  };
  res.body() = tuning_.render ? tuning_.render(d) : RenderPage(d);
  res.prepare_payload();
  if (Log(o).Enabled(logx::Level::kDebug)) Log(o).Debug("captcha stranica", {{"ip", d.ip}, {"host", d.host}, {"ref", ref}});
}

Response Impl::Handle(const RequestHead& req, const ipx::Addr& client) {
  // Loaded once, so that one request sees the same difficulty, limits and callbacks throughout,
  // even across an Update.
  const std::shared_ptr<const Options> o = opts_.load();
  Response res;
  res.version(11);
  res.keep_alive(false);
  res.set(http::field::connection, "close");

  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const http::verb method = req.method();
  // Answered before any flood count, so the icon a browser fetches by itself adds no weight to its
  // visitor.
  if (path == "/favicon.ico") {
    res.set(http::field::cache_control, "no-store");
    Plain(res, http::status::not_found, "404 page not found");
    return res;
  }
  // Where the visitor goes after passing. A redirect cannot repeat a post, so for methods other
  // than GET and HEAD the page named by the Referer is used instead of the target.
  std::string ret = method == http::verb::get || method == http::verb::head
                        ? SafeReturn(target)
                        : RefererPath(req[http::field::referer], req[http::field::host]);

  if (method == http::verb::post && path == kVerifyPath) {
    const std::map<std::string, std::string> form = FormBody(req) ? ParseForm(req.body()) : std::map<std::string, std::string>();
    auto value = [&](const char* k) -> std::string {
      auto it = form.find(k);
      return it == form.end() ? std::string() : it->second;
    };
    const std::string t = value("t");
    // Replaces the path taken from the Referer. The field comes from the client, so it goes
    // through SafeReturn again.
    ret = SafeReturn(value("r"));
    const int64_t now = Now();
    // Each step runs only if the ones before it succeeded. Use comes last, so a wrong answer does
    // not spend the token.
    Result<void> ok = tokens_.Check(BindKey(client), t, now);
    if (ok && used_.Contains(MacPart(t))) ok = Fail(Error("provera je već iskorišćena"));
    // The token is part of the hashed text, so work done for one token is no use with another. At
    // difficulty 20, an answer with 19 zero bits fails and one with 20 passes.
    if (ok && LeadingZeroBits(t, value("n")) < o->difficulty) ok = Fail(Error("provera nije rešena"));
    // Two answers with one token racing past the check above: only one
    // may count.
    if (ok && !used_.Use(t, now)) ok = Fail(Error("provera je već iskorišćena"));
    std::string shown;
    bool granted = true;
    // The token is already spent here. If the callback fails, the visitor needs a new one, which
    // the page served below brings.
    if (ok && o->pass) {
      Result<bool> p = o->pass(client);
      if (!p) {
        Log(*o).Warn("captcha: prolaz nije zabeležen", {{"ip", client.String()}, {"err", p.error()}});
        shown = kNotRecorded;
        ok = Fail(p.error());
      } else {
        granted = *p;
      }
    }
    if (ok) {
      if (granted) passed_.fetch_add(1);
      // See Other makes the browser fetch ret with GET and not post the form again.
      res.result(http::status::see_other);
      res.set(http::field::cache_control, "no-store");
      res.set(http::field::location, ret);
      res.content_length(0);
      return res;
    }
    failed_.fetch_add(1);
    // Set already if recording failed, where the visitor gets the neutral text; otherwise the
    // reason for the failed check is shown.
    if (shown.empty()) shown = ok.error().message();
    Page(res, *o, req, client, ret, shown, NextAttempt(value("a")));
    return res;
  }

  NavHeaders nav{
      .sec_fetch_mode = Field(req, "Sec-Fetch-Mode"),
      .sec_fetch_dest = Field(req, "Sec-Fetch-Dest"),
      .accept = Field(req, "Accept"),
      .requested_with = Field(req, "X-Requested-With").has_value(),
  };
  // A script, image or API call cannot show the page to anyone, so it gets a short text or JSON
  // with the same 503 status.
  if (!Navigation(nav)) {
    if (Flooding(*o, client, 3)) {
      res.set(http::field::retry_after, "60");
      Plain(res, http::status::too_many_requests, kTooMany);
      return res;
    }
    res.set(http::field::retry_after, "300");
    res.set(http::field::cache_control, "no-store");
    // A plain substring search, so "application/ld+json" counts as well as "application/json".
    if (req[http::field::accept].find("json") != std::string_view::npos) {
      res.result(http::status::service_unavailable);
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"provera veze u toku / connection check required\"}\n";
      res.prepare_payload();
    } else {
      Plain(res, http::status::service_unavailable, "Provera veze u toku. / Connection check required.");
    }
    return res;
  }
  Page(res, *o, req, client, ret, "", 0);
  return res;
}

// Nothing notifies the condition variable and the predicate is always false, so a wait ends when
// the period is over or at once when Close requests a stop.
void Impl::Janitor(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (int pass = 1;; ++pass) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, tuning_.janitor_period, [] { return false; });
      if (stop.stop_requested()) return;
    }
    const int64_t now = Now();
    // The flood table is swept by minute and the used tokens by second, the same units in which
    // their entries are made.
    flood_.Sweep(now / 60);
    used_.Sweep(now);
    // Every tenth pass, so a janitor_period of 60 s looks for changed certificates every 10
    // minutes.
    if (pass % 10 == 0) cert_files_ = certs_.Scan(opts_.load()->cert_globs);
  }
}

// Scans with the new globs before publishing the options. The ports and the transparent setting
// are used only when the listeners open, so changing them here moves no listener.
void Impl::Update(Options o) {
  auto next = std::make_shared<const Options>(std::move(o));
  const int files = certs_.Scan(next->cert_globs);
  opts_.store(std::move(next));
  cert_files_ = files;
}

// Joins the worker threads, so it must not be called from one of them, which rules out the flood
// and pass callbacks.
void Impl::Close() {
  std::call_once(closed_, [this] {
    janitor_.request_stop();
    if (janitor_.joinable()) janitor_.join();
    // No context exists if Open never got that far, so there is nothing to end.
    if (!io_) return;
    closing_ = true;
    // One listener after the other: stop accepting, end the connections
    // waiting on their client, and give the others up to 2 s to
    // finish their answer.
    for (auto& l : listeners_) {
      std::promise<void> closed;
      // Closed on the acceptor's own strand, because Accept may be using it on a worker thread.
      // The handler refers to locals of this loop, so the wait below must outlast it.
      asio::post(l->acceptor->get_executor(), [&] {
        boost::system::error_code ignored;
        l->acceptor->close(ignored);
        closed.set_value();
      });
      if (!threads_.empty()) closed.get_future().wait();
    }
    conns_.EndWaiting();
    // The 2 s start anew for each listener, so four listeners with slow clients can take up to 8
    // s.
    for (auto& l : listeners_) conns_.WaitEnded(l->active, Clock::now() + std::chrono::seconds(2));
    work_.reset();
    io_->stop();
    threads_.clear();  // joins
    // Acceptors go before their context; the listeners' counters stay for
    // the connections' clean-up below.
    for (auto& l : listeners_) l->acceptor.reset();
    // Coroutines still held by the context end here, while the rest of the
    // server is alive for their clean-up.
    io_.reset();
    // Only now, because the clean-up of the last coroutines still lowers these counters.
    listeners_.clear();
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Options opts, Tuning tuning) {
  auto s = std::make_unique<Impl>(std::move(opts), std::move(tuning));
  Result<void> r = s->Open();
  // Returning destroys the server, and its destructor closes whatever Open had set up.
  if (!r) return Fail(r.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace kelbo::challenge
