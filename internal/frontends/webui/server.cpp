#include "webui/server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/describe/class.hpp>
#include <fmt/format.h>
#include <kainjow/mustache.hpp>

#include "files/files.h"
#include "i18n/i18n.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "msg/msg.h"
#include "strs/strs.h"
#include "sync/mutex.h"
#include "tlscert/tlscert.h"
#include "webui/assets.h"
#include "webui/b64.h"
#include "webui/http.h"
#include "webui/pages.h"
#include "webui/throttle.h"

namespace kelbo::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace mustache = kainjow::mustache;
using tcp = asio::ip::tcp;
using SysClock = std::chrono::system_clock;
using tlsserve::Clock;
using tlsserve::ConnState;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::hours kDefaultTTL{12};
// How long Close lets running requests finish.
constexpr std::chrono::seconds kCloseLimit{3};
constexpr size_t kFormBytes = 4096;

struct SetupReq {
  std::string token;
  std::string user;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(SetupReq, (), (token, user, password))

struct SetupAnswer {
  std::string csrf;
  std::string user;
};
BOOST_DESCRIBE_STRUCT(SetupAnswer, (), (csrf, user))

bool ConstEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Cookie(std::string_view name, std::string_view value, int64_t max_age, bool http_only) {
  return fmt::format("{}={}; Path=/; Max-Age={}; Secure;{} SameSite=Strict", name, value, max_age,
                     http_only ? " HttpOnly;" : "");
}

class Impl;

// The answer to a body over the limit, in the language of the head's
// fields read so far. The connection closes after it.
Response TooLarge(const http::request_parser<http::string_body>& p, const ipx::Addr& client) {
  Request r;
  r.client = client;
  for (const auto& f : p.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  Response res = JsonError(http::status::bad_request, i18n::T(LangOf(r), msg::kZahtevJePrevelik));
  SecurityHeaders(res, false);
  return res;
}

// Whether the allow list lets a in: an empty list lets every address in,
// an address that cannot be read is in no prefix.
bool Allowed(const Options& o, const ipx::Addr& a) {
  if (o.allow.empty()) return true;
  if (!a.valid()) return false;
  for (const ipx::Prefix& p : o.allow) {
    if (p.Contains(a)) return true;
  }
  return false;
}

}  // namespace

bool SameOrigin(std::string_view origin, bool has_origin, std::string_view fetch_site, std::string_view host) {
  if (!has_origin || origin.empty()) return fetch_site != "cross-site" && fetch_site != "same-site";
  if (origin == "null") return fetch_site == "same-origin";
  return origin.size() == 8 + host.size() && origin.starts_with("https://") && origin.substr(8) == host;
}

namespace {

// The routes that wait for slow work.
enum class Slow { kNone, kLogin, kApi, kSetupApi };

class Impl final : public Server {
 public:
  Impl(Options o, Tuning t, std::shared_ptr<const Templates> tpl)
      : tuning_(std::move(t)), tpl_(std::move(tpl)), tls_(asio::ssl::context::tls_server),
        workers_(static_cast<size_t>(std::max(1, tuning_.workers))), checks_(2),
        store_(o.sessions != nullptr ? o.sessions : std::make_shared<Sessions>(o.session_file)),
        throttle_(store_.get()) {
    Fix(o);
    opts_.store(std::make_shared<const Options>(std::move(o)));
    auto& l = tuning_.limits;
    if (l.max_connections <= 0) l.max_connections = tlsserve::PanelConnections();
    if (l.max_per_client <= 0) l.max_per_client = tlsserve::PanelPerClient(l.max_connections);
    if (l.threads <= 0) l.threads = tlsserve::DefaultThreads();
  }
  // Close, then waits for the dispatcher calls Close abandoned: their
  // coroutine frames (which the calls read) go with the I/O context after
  // them, while every member those frames touch still lives.
  ~Impl() override {
    Close();
    workers_.join();
    checks_.Stop();  // joins its threads
    acceptors_.clear();
    io_.reset();
  }

  Result<void> Open();
  // Stops accepting and ends the connections that wait for their client.
  void CloseAcceptors();
  void Update(Options o) override {
    Fix(o);
    auto next = std::make_shared<const Options>(std::move(o));
    opts_.store(next);
    // The connections a new allow list refuses end now, whatever they
    // wait on: they would hold their slots until their own deadlines.
    if (!next->allow.empty()) conns_.Review([&](const ipx::Addr& a) { return Allowed(*next, a); }, true);
  }
  CertPtr Certificate() const override { return opts_.load()->cert; }
  void SetCertificate(CertPtr cert) override {
    auto next = std::make_shared<Options>(*opts_.load());
    next->cert = std::move(cert);
    opts_.store(std::move(next));
  }
  void Retire() override;
  void Close() override;
  bool Busy() const override { return active_.load() > 0 || running_.load() > 0; }
  bool Calling() const override { return running_.load() > 0; }
  int port() const override { return port_; }

 private:
  static void Fix(Options& o) {
    if (o.session_ttl.count() <= 0) o.session_ttl = kDefaultTTL;
  }
  std::shared_ptr<const Options> O() const { return opts_.load(); }
  logx::Logger& Log(const Options& o) const { return o.log != nullptr ? *o.log : logx::Default(); }
  SysClock::time_point Now() const { return tuning_.now ? tuning_.now() : SysClock::now(); }

  static int CertCallback(SSL* ssl, void* arg) {
    return tlscert::UsePair(ssl, static_cast<Impl*>(arg)->opts_.load()->cert);
  }
  asio::awaitable<void> Accept(tcp::acceptor& a);
  asio::awaitable<void> Serve(tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st);
  asio::awaitable<Response> Handle(Request& req);
  Response Route(const Request& req, Slow* slow, std::string* arg);

  // Runs f on a thread of pool and resumes on the caller's strand: a
  // plain hand-off, no coroutine on the pool's threads. Not a coroutine
  // itself, and the coroutines that call it capture only references:
  // g++ 12 miscompiles lambdas that copy into a coroutine's frame. Counted
  // in running_ from the hand-off to the job's end, so that the holder
  // knows when a closed server has no call left.
  template <typename F>
  auto OffThread(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool, running = &running_](auto handler, F job) {
          running->fetch_add(1);
          asio::post(pool, [job = std::move(job), handler = std::move(handler), running]() mutable {
            struct Done {
              std::atomic<int>* n;
              ~Done() { n->fetch_sub(1); }
            } done{running};
            R r = job();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(f));
  }
  // The same for a password check, trusted ones first.
  template <typename F>
  auto OffCheck(bool first, F f) {
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, first](auto handler, F job) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          checks_.Post(first, [job = std::move(job), h]() mutable {
            R r = job();
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(f));
  }
  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(kAwait);
  }

  // Handlers.
  Response Index(const Request& req);
  Response LoginPage(const Request& req);
  asio::awaitable<Response> LoginSubmit(const Request& req);
  Response Logout(const Request& req);
  asio::awaitable<Response> Api(const Request& req, std::string_view cmd);
  Response SetupPage(const Request& req);
  asio::awaitable<Response> SetupApi(const Request& req, std::string_view step);

  Response Page(const Request& req, std::string_view name, PageData d, http::status status = http::status::ok);
  Response LoginView(const Request& req, http::status status, std::string_view error, std::string_view user = "");

  // Sessions, in the shared store.
  std::optional<std::pair<std::string, Session>> Lookup(const Request& req);
  Result<std::string> NewSession(const std::string& user, std::string* csrf);
  void SaveSessions();
  void Janitor(std::stop_token stop);

  // Verify for a password slot; none when no slot came free in time.
  std::function<std::optional<bool>()> SlotJob(std::shared_ptr<Users> users, std::string user,
                                               std::string password) const;

  Tuning tuning_;
  std::shared_ptr<const Templates> tpl_;
  std::atomic<std::shared_ptr<const Options>> opts_;
  asio::ssl::context tls_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  asio::thread_pool workers_;
  CheckQueue checks_;  // the two password-check slots
  std::vector<std::jthread> threads_;
  std::jthread janitor_;
  int port_ = 0;
  std::atomic<int> active_{0};
  std::atomic<int> running_{0};  // jobs handed to the pools, not yet ended
  std::atomic<bool> closing_{false};
  // Set by Retire: Close waits for open requests until then. Retire and
  // Close come from the holder, one at a time.
  std::optional<Clock::time_point> close_by_;
  tlsserve::ConnTable conns_;
  std::once_flag closed_;

  std::shared_ptr<Sessions> store_;
  Throttle throttle_;      // asks store_ for the places accounts signed in from
  sync::Mutex setup_mu_;  // before the store's and the throttle's locks
};


Result<void> Impl::Open() {
  const auto o = O();
  auto ep = tlsserve::ListenEndpoint(o->listen);
  if (!ep) return Fail(ep.error());
  SSL_CTX* ctx = tls_.native_handle();
  tlscert::ServerProtocols(ctx);
  SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, this);

  store_->LoadOnce(o->users.get(), o->session_ttl, Now(), Log(*o));
  io_.emplace(tuning_.limits.threads);
  work_.emplace(asio::make_work_guard(*io_));
  auto a = std::make_unique<tcp::acceptor>(asio::make_strand(*io_));
  Result<void> r = tlsserve::OpenListener(*a, *ep);
  if (!r) {
    work_.reset();
    io_.reset();
    return Fail(errs::Wrap(fmt::format("listen tcp {}", o->listen), r.error()));
  }
  port_ = a->local_endpoint().port();
  acceptors_.push_back(std::move(a));
  for (auto& acc : acceptors_) asio::co_spawn(acc->get_executor(), Accept(*acc), asio::detached);
  for (int i = 0; i < tuning_.limits.threads; ++i) threads_.emplace_back([this] { io_->run(); });
  janitor_ = std::jthread([this](std::stop_token stop) { Janitor(std::move(stop)); });
  return Ok();
}

asio::awaitable<void> Impl::Accept(tcp::acceptor& a) {
  asio::steady_timer pause(a.get_executor());
  for (;;) {
    tcp::endpoint remote;
    auto [ec, socket] = co_await a.async_accept(asio::make_strand(*io_), remote, kAwait);
    if (closing_) co_return;
    if (ec) {
      if (!tlsserve::Transient(ec)) co_return;
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    const ipx::Addr client = tlsserve::ToAddr(remote.address());
    // An address the allow list leaves out holds nothing, not even a slot
    // for its handshake.
    if (!Allowed(*O(), client)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto st = std::make_shared<ConnState>(socket.get_executor());
    st->addr = client;
    st->subject = ipx::Subject(client, 64);
    st->group = tlsserve::Group(client);
    // Behind an allow list everyone let in is trusted; without one a
    // connection is trusted once it shows a valid session.
    st->trusted = !O()->allow.empty();
    if (!conns_.Admit(st, tuning_.limits)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    active_.fetch_add(1);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Serve(std::move(socket), client, std::move(st)), asio::detached);
  }
}

asio::awaitable<void> Impl::Serve(tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st) {
  struct Done {
    Impl* self;
    std::shared_ptr<ConnState> st;
    ~Done() {
      tlsserve::Disarm(st);
      self->active_.fetch_sub(1);
      self->conns_.Untrack(st);
    }
  } done{this, st};
  const auto& lim = tuning_.limits;
  beast::ssl_stream<tcp::socket> s(std::move(socket), tls_);
  tcp::socket& low = beast::get_lowest_layer(s);
  st->sock = &low;
  if (closing_) co_return;
  tlsserve::SetDeadline(st, Clock::now() + lim.header_time);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (hec) {
    const auto o = O();
    if (Log(*o).Enabled(logx::Level::kDebug))
      Log(*o).Debug("web: TLS rukovanje", {{"ip", client.String()}, {"err", hec.message()}});
    co_return;
  }
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    tlsserve::MarkWaiting(st, !first);
    if (closing_ || st->evicted.load()) break;
    http::request_parser<http::string_body> p;
    p.header_limit(static_cast<uint32_t>(lim.header_bytes));
    p.body_limit(lim.body_bytes);
    // The first request has the head's time from accept; the next ones may
    // wait the idle time for their first byte.
    tlsserve::SetDeadline(st, Clock::now() + (first ? lim.header_time : lim.idle_time + lim.header_time));
    first = false;
    auto [ec, n] = co_await http::async_read_header(s, buf, p, kAwait);
    (void)n;
    Response res;
    bool keep = false;
    bool drain = false;
    Request req;
    if (ec == http::error::header_limit) {
      res = PlainText(http::status::request_header_fields_too_large, msg::kZaglavljaSuPrevelika);
      SecurityHeaders(res, false);
    } else if (ec == http::error::body_limit) {
      res = TooLarge(p, client);  // a declared length over the limit
      drain = true;
    } else if (ec) {
      break;
    } else {
      tlsserve::MarkBusy(st);
      tlsserve::SetDeadline(st, Clock::now() + lim.read_time);
      boost::system::error_code bec;
      if (!p.is_done()) std::tie(bec, n) = co_await http::async_read(s, buf, p, kAwait);
      if (bec == http::error::body_limit) {
        res = TooLarge(p, client);
        drain = true;
      } else if (bec) {
        break;
      } else {
        req = FromBeast(p.release(), client);
        keep = req.keep_alive;
        if (!st->trusted.load() && Lookup(req)) conns_.Trust(st);
        tlsserve::SetDeadline(st, Clock::now() + lim.write_time);
        try {
          res = co_await Handle(req);
        } catch (const std::exception& e) {
          Log(*O()).Error("web: greška u obradi zahteva", {{"err", e.what()}});
          res = PlainText(http::status::internal_server_error, i18n::T(LangOf(req), msg::kInternaGreska));
        }
      }
    }
    tlsserve::MarkBusy(st);
    res.keep_alive(keep && !closing_ && !st->evicted.load());
    auto beastRes = ToBeast(std::move(res), req.method == http::verb::head);
    tlsserve::SetDeadline(st, Clock::now() + lim.write_time);
    auto [wec, wn] = co_await http::async_write(s, beastRes, kAwait);
    (void)wn;
    if (!wec && drain) {
      // The client may still be sending the body: closing on unread bytes
      // would reset the connection and lose the answer on its way. A
      // little is read and dropped until the client stops or 2 s pass.
      tlsserve::SetDeadline(st, Clock::now() + std::chrono::seconds(2));
      std::vector<char> scratch(65536);
      for (size_t total = 0; total < (8u << 20);) {
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(scratch), kAwait);
        if (rec) break;
        total += rn;
      }
      co_return;
    }
    if (wec || !beastRes.keep_alive()) break;
  }
  st->waiting = true;
  tlsserve::SetDeadline(st, Clock::now() + std::chrono::seconds(1));
  auto [sec] = co_await s.async_shutdown(kAwait);
  (void)sec;
}

// The guard and the routes that answer at once; `slow` names the others,
// `arg` their path segment.
Response Impl::Route(const Request& req, Slow* slow, std::string* arg) {
  const auto o = O();
  const std::string lang = LangOf(req);
  *slow = Slow::kNone;
  // Accept closes the others; this catches a list narrowed while a
  // connection stays open.
  if (!Allowed(*o, req.client)) return PlainText(http::status::forbidden, i18n::T(lang, msg::kPristupNijeDozvoljenSa));
  if (req.method == http::verb::post &&
      !SameOrigin(req.Header("Origin"), req.Has("Origin"), req.Header("Sec-Fetch-Site"), req.Header("Host"))) {
    return PlainText(http::status::forbidden, i18n::T(lang, msg::kZahtevSaDrugogSajta));
  }
  const std::string_view path = req.path;
  const bool get = req.method == http::verb::get || req.method == http::verb::head;
  const bool post = req.method == http::verb::post;
  auto segment = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
  };
  auto wrong = [&](std::string_view allow) {
    Response r = PlainText(http::status::method_not_allowed, "Method Not Allowed");
    r.headers.emplace_back("Allow", std::string(allow));
    return r;
  };
  if (path.starts_with("/assets/")) {
    if (!get) return wrong("GET, HEAD");
    return ServeAsset(path.substr(8), !req.Query("v").empty(), "", AcceptsGzip(req.Header("Accept-Encoding")));
  }
  if (path == "/favicon.ico") {
    if (!get) return wrong("GET, HEAD");
    Response r;
    r.status = 301;
    r.headers.emplace_back("Location", "/assets/icon.svg");
    return r;
  }
  if (path == "/setup") {
    if (!get) return wrong("GET, HEAD");
    return SetupPage(req);
  }
  if (auto step = segment("/setup/api/")) {
    if (!post) return wrong("POST");
    *slow = Slow::kSetupApi;
    *arg = std::string(*step);
    return {};
  }
  if (path == "/login") {
    if (get) return LoginPage(req);
    if (!post) return wrong("GET, HEAD, POST");
    *slow = Slow::kLogin;
    return {};
  }
  if (path == "/logout") {
    if (!post) return wrong("POST");
    return Logout(req);
  }
  if (path == "/") {
    if (!get) return wrong("GET, HEAD");
    return Index(req);
  }
  if (auto cmd = segment("/api/")) {
    if (!post) return wrong("POST");
    *slow = Slow::kApi;
    *arg = std::string(*cmd);
    return {};
  }
  return PlainText(http::status::not_found, "404 page not found");
}

asio::awaitable<Response> Impl::Handle(Request& req) {
  Slow slow = Slow::kNone;
  std::string arg;
  Response res = Route(req, &slow, &arg);
  // One plain statement per wait: g++ 12 mishandles temporaries of
  // conditional expressions around co_await.
  if (slow == Slow::kLogin) res = co_await LoginSubmit(req);
  if (slow == Slow::kApi) res = co_await Api(req, arg);
  if (slow == Slow::kSetupApi) res = co_await SetupApi(req, arg);
  SecurityHeaders(res, false);
  // A redirect depends on the session, an error on the moment: no cache
  // may answer with them later.
  if (res.status == 303 || res.status == 404 || res.status == 405) {
    const bool has = std::any_of(res.headers.begin(), res.headers.end(),
                                 [](const auto& h) { return strs::EqualFold(h.first, "Cache-Control"); });
    if (!has) res.headers.emplace_back("Cache-Control", "no-store");
  }
  co_return res;
}

// Pages and files.

Response Impl::Page(const Request& req, std::string_view name, PageData d, http::status status) {
  const auto [lang, theme] = Prefs(req);
  d.lang = lang;
  d.theme = theme;
  d.error = i18n::Text(lang, d.error);
  Response res;
  res.status = static_cast<int>(status);
  res.headers.emplace_back("Cache-Control", "no-store");
  res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  res.body = Render(*tpl_, name, d);
  return res;
}

Response Impl::Index(const Request& req) {
  const auto o = O();
  auto s = Lookup(req);
  if (s) {
    if (o->setup_done && !o->setup_done()) return Redirect("/setup");
    return Page(req, "index.html",
                {.user = s->second.user, .csrf = s->second.csrf, .hostname = o->hostname, .version = o->version});
  }
  return Redirect(o->users && o->users->Count() > 0 ? "/login" : "/setup");
}

Response Impl::LoginView(const Request& req, http::status status, std::string_view error, std::string_view user) {
  const auto o = O();
  return Page(req, "login.html",
              {.user = std::string(user), .hostname = o->hostname, .version = o->version, .error = std::string(error)},
              status);
}

Response Impl::LoginPage(const Request& req) {
  if (auto r = SetLang(req)) return *r;
  const auto o = O();
  if (!o->users || o->users->Count() == 0) return Redirect("/setup");
  if (Lookup(req)) return Redirect("/");
  return LoginView(req, http::status::ok, "");
}

asio::awaitable<Response> Impl::LoginSubmit(const Request& req) {
  const auto o = O();
  const ipx::Addr ip = req.client;
  const std::string lang = LangOf(req);
  if (req.body.size() > kFormBytes) co_return LoginView(req, http::status::bad_request, msg::kNeispravanZahtevPanel);
  const auto form = ParseForm(req.body);
  const std::string user(strs::Trim(FormValue(form, "user")));
  const std::string typed = user.size() <= 64 ? user : "";
  const std::string password(FormValue(form, "password"));
  // A session vouches for its own account only; the allow list vouches for
  // no local user, who all share the loopback addresses.
  const auto s = Lookup(req);
  Throttle::Try t;
  t.user = user;
  t.exists = o->users && !user.empty() && o->users->Exists(user);
  t.counts = !user.empty() && !password.empty();
  t.trusted = (s && s->second.user == user) || (!o->allow.empty() && Allowed(*o, ip) && !ip.IsLoopback());
  const Throttle::Admission adm = throttle_.Begin(ip, t, Now());
  if (adm.refused) {
    co_return LoginView(req, http::status::too_many_requests,
                        msg::F(adm.account ? msg::kPrevisePogresnihPokusajaZa : msg::kPrevisePogresnihPokusajaSa,
                               RoundMinutes(*adm.refused)),
                        typed);
  }
  struct End {
    Impl* self;
    ipx::Addr ip;
    const Throttle::Admission& adm;
    ~End() { self->throttle_.End(ip, adm); }
  } end{this, ip, adm};
  bool ok = false;
  if (t.counts && o->users) {
    auto r = co_await OffCheck(adm.first, SlotJob(o->users, user, password));
    if (!r) {
      co_return LoginView(req, http::status::service_unavailable,
                          msg::kServerJeTrenutnoZauzet, typed);
    }
    ok = *r;
  }
  if (ok) {
    throttle_.SignedIn(ip, user, Now());
    std::string csrf;
    auto token = co_await OffThread(workers_, [&] { return NewSession(user, &csrf); });
    if (!token) co_return LoginView(req, http::status::internal_server_error, token.error().message(), typed);
    Log(*o).Info("web: prijava", {{"ip", ip.String()}, {"korisnik", user}});
    Response res = Redirect("/");
    res.headers.emplace_back("Set-Cookie", Cookie("kelbo_s", *token, o->session_ttl.count(), true));
    co_return res;
  }
  Log(*o).Warn("web: neuspešna prijava", {{"ip", ip.String()}, {"korisnik", user}});
  co_await Sleep(tuning_.fail_delay);
  if (throttle_.RecordNameFail(adm, Now())) {
    Log(*o).Warn(adm.local ? "web: previše neuspešnih prijava za nalog sa lokalne adrese, nalog zaključan za nju"
                           : "web: previše neuspešnih prijava za nalog, nalog zaključan za nove adrese",
                 {{"korisnik", user}});
    if (adm.local) {
      co_return LoginView(req, http::status::too_many_requests,
                          msg::F(msg::kPrevisePogresnihPokusajaZa,
                                 RoundMinutes(std::chrono::duration_cast<std::chrono::milliseconds>(Throttle::kLockTime))),
                          typed);
    }
  }
  if (adm.addr && throttle_.RecordFail(ip, Now())) {
    Log(*o).Warn("web: previše neuspešnih prijava, adresa zaključana", {{"ip", ip.String()}});
    if (o->login_abuse && ip.valid()) {
      co_await OffThread(workers_, [&] {
        o->login_abuse(ip);
        return 0;
      });
      // The firewall's block outlasts the panel's lock, on every port.
      co_return LoginView(req, http::status::too_many_requests, msg::kAdresaJeBlokiranaNa, typed);
    }
    co_return LoginView(req, http::status::too_many_requests,
                        msg::F(msg::kPrevisePogresnihPokusajaSa,
                               RoundMinutes(std::chrono::duration_cast<std::chrono::milliseconds>(Throttle::kLockTime))),
                        typed);
  }
  co_return LoginView(req, http::status::unauthorized, msg::kPogresnoImeIliLozinka, typed);
}

Response Impl::Logout(const Request& req) {
  if (auto s = Lookup(req)) {
    const auto form = ParseForm(req.body.size() <= kFormBytes ? req.body : std::string());
    if (!ConstEq(FormValue(form, "csrf"), s->second.csrf)) {
      return PlainText(http::status::forbidden, i18n::T(LangOf(req), msg::kNeispravanCSRFToken));
    }
    store_->Erase(s->first);
    SaveSessions();
  }
  Response res = Redirect("/login");
  res.headers.emplace_back("Set-Cookie", Cookie("kelbo_s", "", 0, true));
  return res;
}

asio::awaitable<Response> Impl::Api(const Request& req, std::string_view cmd) {
  const auto o = O();
  const std::string lang = LangOf(req);
  auto s = Lookup(req);
  if (!s) co_return JsonError(http::status::unauthorized, i18n::T(lang, msg::kSesijaJeIsteklaPrijavi));
  const std::string user = s->second.user;
  const std::string csrf = s->second.csrf;
  const std::string client = req.client.valid() ? req.client.String() : "";
  co_return co_await OffThread(workers_, [&] { return RunAPI(req, cmd, user, csrf, client, o->handler); });
}

Response Impl::SetupPage(const Request& req) {
  if (auto r = SetLang(req)) return *r;
  const auto o = O();
  if (o->users && o->users->Count() > 0) {
    auto s = Lookup(req);
    if (!s) return Redirect("/login");
    return Page(req, "setup.html",
                {.user = s->second.user,
                 .csrf = s->second.csrf,
                 .hostname = o->hostname,
                 .version = o->version,
                 .mode = "session"});
  }
  throttle_.Opened(req.client, Now());
  return Page(req, "setup.html", {.hostname = o->hostname, .version = o->version, .mode = "token"});
}

asio::awaitable<Response> Impl::SetupApi(const Request& req, std::string_view step) {
  const auto o = O();
  const std::string lang = LangOf(req);
  const ipx::Addr ip = req.client;
  if (auto left = throttle_.Locked(ip, Now()); left.count() > 0) {
    co_return JsonError(http::status::too_many_requests,
                        i18n::Text(lang, msg::F(msg::kPrevisePogresnihPokusajaSa, RoundMinutes(left))));
  }
  SetupReq in;
  bool parsed = false;
  if (req.body.size() <= kFormBytes) {
    auto tree = jsonr::ReadWhole(req.body);
    if (tree) {
      auto d = jsonr::Decode<SetupReq>(tree->root());
      if (d) {
        in = std::move(*d);
        parsed = true;
      }
    }
  }
  if (!parsed) co_return JsonError(http::status::bad_request, i18n::T(lang, msg::kNeispravanZahtevPanel));
  const std::string st(step);
  // A wrong code waits out its delay on a timer, holding neither a worker
  // nor the setup lock.
  bool wrong = false;
  Response answer = co_await OffThread(workers_, [&]() -> Response {
    sync::MutexLock setup(setup_mu_);
    if (o->users && o->users->Count() > 0) {
      if (o->setup) o->setup->Remove();
      return JsonError(http::status::conflict, i18n::T(lang, msg::kNalogJeVecNapravljen));
    }
    if (!o->setup || !o->setup->Check(strs::Trim(in.token))) {
      Log(*o).Warn("web: pogrešan kod za podešavanje", {{"ip", ip.String()}});
      wrong = true;
      // The operator mistyping the code at the page it opened is not held
      // to the lock, before the wizard could keep the address off the
      // block lists.
      if (!throttle_.OpenedHere(ip, Now()) && throttle_.RecordFail(ip, Now())) {
        Log(*o).Warn("web: previše neuspešnih prijava, adresa zaključana", {{"ip", ip.String()}});
        if (o->login_abuse && ip.valid()) {
          o->login_abuse(ip);
          return JsonError(http::status::too_many_requests, i18n::T(lang, msg::kAdresaJeBlokiranaNa));
        }
        return JsonError(http::status::too_many_requests,
                         i18n::Text(lang, msg::F(msg::kPrevisePogresnihPokusajaSa,
                                                 RoundMinutes(std::chrono::duration_cast<std::chrono::milliseconds>(Throttle::kLockTime)))));
      }
      return JsonError(http::status::unauthorized,
                       i18n::T(lang, msg::kKodNijeIspravanIli));
    }
    if (st == "check") return JsonOk(control::Value());
    if (st != "user") return JsonError(http::status::not_found, i18n::T(lang, msg::kNepoznatKorak));
    const std::string name(strs::Trim(in.user));
    Result<void> r =
        o->users ? SetUser(o->users->path(), name, in.password) : Fail(Error(std::string(msg::kNemaFajlaKorisnika)));
    if (!r) return JsonError(http::status::ok, i18n::Text(lang, r.error().message()));
    if (o->setup) o->setup->Remove();
    throttle_.SignedIn(ip, name, Now());
    std::string csrf;
    auto token = NewSession(name, &csrf);
    if (!token) return JsonError(http::status::ok, i18n::Text(lang, token.error().message()));
    Log(*o).Info("web: prvi korisnik napravljen u čarobnjaku", {{"ip", ip.String()}, {"korisnik", name}});
    Response res = JsonOk(control::Value(SetupAnswer{csrf, name}));
    res.headers.emplace_back("Set-Cookie", Cookie("kelbo_s", *token, o->session_ttl.count(), true));
    return res;
  });
  if (wrong) co_await Sleep(tuning_.fail_delay);
  co_return answer;
}

// Sessions.

std::optional<std::pair<std::string, Session>> Impl::Lookup(const Request& req) {
  const std::string token = req.CookieValue("kelbo_s");
  if (token.empty()) return std::nullopt;
  const std::string key = Sessions::Key(token);
  const auto o = O();
  auto s = store_->Lookup(key, o->users.get(), o->session_ttl, Now());
  if (!s) return std::nullopt;
  return std::pair{key, std::move(*s)};
}

Result<std::string> Impl::NewSession(const std::string& user, std::string* csrf) {
  auto made = store_->Create(user, O()->users.get(), Now());
  if (!made) return Fail(made.error());
  SaveSessions();
  *csrf = std::move(made->csrf);
  return std::move(made->token);
}

void Impl::SaveSessions() { store_->Save(Log(*O())); }

void Impl::Janitor(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, tuning_.janitor_period, [] { return false; });
      if (stop.stop_requested()) return;
    }
    const auto o = O();
    const auto now = Now();
    store_->Sweep(o->session_ttl, now);
    throttle_.Sweep(now);
    SaveSessions();
  }
}

std::function<std::optional<bool>()> Impl::SlotJob(std::shared_ptr<Users> users, std::string user,
                                                   std::string password) const {
  const auto queued = Clock::now();
  const auto wait = tuning_.slot_wait;
  return [=]() -> std::optional<bool> {
    // The slot came too late: the client has been told to come back.
    if (Clock::now() - queued > wait) return std::nullopt;
    return users->Verify(user, password);
  };
}

void Impl::CloseAcceptors() {
  closing_ = true;
  for (auto& a : acceptors_) {
    std::promise<void> closed;
    asio::post(a->get_executor(), [&] {
      boost::system::error_code ignored;
      a->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  conns_.EndWaiting();
}

void Impl::Retire() {
  if (!io_ || close_by_) return;
  close_by_ = Clock::now() + kCloseLimit;
  CloseAcceptors();
}

void Impl::Close() {
  std::call_once(closed_, [this] {
    janitor_.request_stop();
    if (janitor_.joinable()) janitor_.join();
    if (!io_) return;
    CloseAcceptors();
    conns_.WaitEnded(active_, close_by_ ? *close_by_ : Clock::now() + kCloseLimit);
    // Past the limit the running calls are abandoned: their connections
    // are closed now, the calls left to end by themselves (or by their own
    // deadlines) on the worker threads, which Close never joins: it may be
    // called while one of them waits for what called Close. Their answers
    // go to the stopped context, which drops them with the connections
    // when the server is destroyed. Calls already handed over still run.
    conns_.CloseAll(Clock::now() + std::chrono::seconds(1));
    work_.reset();
    io_->stop();
    threads_.clear();  // joins the I/O threads, which never wait for a call
    SaveSessions();
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Options opts, Tuning tuning) {
  auto tpl = ParseTemplates();
  if (!tpl) return Fail(tpl.error());
  auto s = std::make_unique<Impl>(std::move(opts), std::move(tuning), std::move(*tpl));
  Result<void> r = s->Open();
  if (!r) return Fail(r.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace kelbo::webui
