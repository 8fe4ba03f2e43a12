#include "masterd/server.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "jsonw/encode.h"
#include "master/wire.h"
#include "msg/msg.h"
#include "sync/mutex.h"
#include "tlscert/tlscert.h"
#include "tlsserve/conn.h"
#include "webui/cert.h"

namespace kelbo::masterd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tlsserve::Clock;
using tlsserve::ConnState;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kIdle{30};
constexpr size_t kHeaderBytes = 16384;
constexpr std::chrono::seconds kRefusedLogEvery{60};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Text(http::status status, std::string_view text) {
  Response r(status, 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::string(text) + "\n";
  return r;
}

Response Json(std::string body) {
  Response r(http::status::ok, 11);
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body) + "\n";
  return r;
}


// The query value `name` ("since", "walk"): missing or unreadable is 0,
// above the 64-bit range the largest value.
uint64_t QueryNumber(std::string_view target, std::string_view name) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with(name) || pair.size() <= name.size() || pair[name.size()] != '=') continue;
    const std::string_view v = pair.substr(name.size() + 1);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc::result_out_of_range) return UINT64_MAX;
    return ec == std::errc() ? n : 0;
  }
  return 0;
}

std::string Stamp(timex::Time t) {
  const timex::Civil c = timex::CivilLocal(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The connections that have not authenticated yet, oldest first: a few
// per client, a bound in all, the oldest closed (on its strand) to make
// room for a new one. A connection from an address in a node's `allow`
// (`favoured`: a node mid-handshake, likely) never makes room for one from
// elsewhere: the oldest of the others goes, and with none of them left
// the newcomer from elsewhere is refused.
class Anonymous {
 public:
  // False: the client holds its share already, or there is no room a
  // stranger may take. *evict: a connection to close for this one.
  bool Admit(const std::shared_ptr<ConnState>& st, bool favoured, int total, int per_client,
             std::shared_ptr<ConnState>* evict) KELBO_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    int& n = per_[st->subject];
    if (n >= per_client) return false;
    if (static_cast<int>(order_.size()) >= total && !order_.empty()) {
      auto victim = VictimLocked(favoured);
      if (victim == order_.end()) return false;
      *evict = victim->st;
      ForgetLocked(victim);
    }
    ++per_[st->subject];
    order_.push_back({st, favoured});
    return true;
  }
  // The connection authenticated or ended.
  void Leave(const std::shared_ptr<ConnState>& st) KELBO_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (it->st == st) {
        ForgetLocked(it);
        return;
      }
    }
  }
  // The one to close for a new connection when all slots are taken (the
  // same choice as Admit's), or none.
  std::shared_ptr<ConnState> Oldest(bool favoured) KELBO_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto victim = VictimLocked(favoured);
    if (victim == order_.end()) return nullptr;
    std::shared_ptr<ConnState> st = victim->st;
    ForgetLocked(victim);
    return st;
  }

 private:
  struct Pending {
    std::shared_ptr<ConnState> st;
    bool favoured = false;
  };
  // The oldest not favoured; for a favoured newcomer the oldest of all.
  std::list<Pending>::iterator VictimLocked(bool favoured) KELBO_REQUIRES(mu_) {
    auto it = std::find_if(order_.begin(), order_.end(), [](const Pending& p) { return !p.favoured; });
    if (it == order_.end() && favoured) it = order_.begin();
    return it;
  }
  void ForgetLocked(std::list<Pending>::iterator it) KELBO_REQUIRES(mu_) {
    auto p = per_.find(it->st->subject);
    if (p != per_.end() && --p->second <= 0) per_.erase(p);
    order_.erase(it);
  }
  sync::Mutex mu_;
  std::list<Pending> order_ KELBO_GUARDED_BY(mu_);
  std::map<ipx::Prefix, int, bool (*)(const ipx::Prefix&, const ipx::Prefix&)> per_ KELBO_GUARDED_BY(mu_){
      +[](const ipx::Prefix& a, const ipx::Prefix& b) {
        return std::tuple(a.family(), a.hi(), a.lo(), a.bits()) < std::tuple(b.family(), b.hi(), b.lo(), b.bits());
      }};
};

// Closes a connection from any thread, on its strand.
void CloseOn(const std::shared_ptr<ConnState>& st) {
  asio::post(st->ex, [st] {
    if (st->sock == nullptr) return;
    boost::system::error_code ignored;
    st->sock->close(ignored);
  });
}

// Whether some node's `allow` holds the address.
bool InAnAllow(const std::vector<Node>& nodes, const ipx::Addr& client) {
  for (const Node& n : nodes) {
    for (const std::string& entry : n.allow) {
      std::optional<ipx::Prefix> p = ParseSubject(entry);
      if (p && p->Contains(client.Unmap().WithoutZone())) return true;
    }
  }
  return false;
}

// Whether a client may be a node at all: true unless every node has an
// `allow` list and none of them holds the address.
bool MayBeANode(const std::vector<Node>& nodes, const ipx::Addr& client) {
  for (const Node& n : nodes) {
    if (n.allow.empty()) return true;
  }
  return InAnAllow(nodes, client);
}

class Impl final : public Server {
 public:
  Impl(Config cfg, logx::Logger& log, Tuning tuning, webui::CertPtr cert)
      : log_(log), tuning_(tuning), cert_(std::move(cert)), tls_(asio::ssl::context::tls_server),
        store_(static_cast<int>(std::clamp<int64_t>(cfg.min_reports, 1, INT32_MAX)), cfg.max_ttl.D()) {
    store_.SetBounds(tuning_.per_node, tuning_.changes_page);
    cfg_.store(std::make_shared<const Config>(std::move(cfg)));
  }
  ~Impl() override { Close(); }

  Result<void> Open();
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }
  std::string Fingerprint() const override { return webui::Fingerprint(cert_); }
  void Reload(Config cfg) override {
    const int64_t min = cfg.min_reports;
    const auto ttl = cfg.max_ttl.D();
    cfg_.store(std::make_shared<const Config>(std::move(cfg)));
    store_.SetLimits(static_cast<int>(std::clamp<int64_t>(min, 1, INT32_MAX)), ttl);
  }
  void Close() override;
  std::string StatePath() const override { return PathIn(cfg_.load()->state_dir); }
  Store& store() override { return store_; }

  void LoadState();

 private:
  static std::string PathIn(const std::string& dir) {
    return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "master.json";
  }
  static int CertCallback(SSL* ssl, void* arg) { return tlscert::UsePair(ssl, static_cast<Impl*>(arg)->cert_); }
  asio::awaitable<void> Accept(tcp::acceptor& a);
  asio::awaitable<void> Conn(tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st);
  // Authenticates the request's head; on failure waits the pause and
  // fills `res`.
  asio::awaitable<std::optional<Node>> Auth(const http::request_header<>& head, const ipx::Addr& client,
                                            Response& res);
  // Applies a report; `changed` tells whether the store took anything the
  // answer must wait to see saved.
  Response Report(const Node& node, const std::string& body, bool& changed);
  Response ChangesFor(const Node& node, std::string_view target);
  // Waits, on a timer, until a save begun after this call has ended;
  // false when it failed or the server is closing.
  asio::awaitable<bool> WaitSaved() KELBO_EXCLUDES(save_mu_);
  void Saver() KELBO_EXCLUDES(save_mu_);
  void Housekeeping(std::stop_token stop);
  void SaveLogged();
  bool SaveOnce();
  // With the journal: master.json rewritten and the journal started over.
  void CompactLogged();

  logx::Logger& log_;
  Tuning tuning_;
  webui::CertPtr cert_;
  asio::ssl::context tls_;
  Store store_;
  std::atomic<std::shared_ptr<const Config>> cfg_;
  // Temporaries older than this are a killed run's.
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::jthread> threads_;
  std::jthread housekeeping_;
  // Wakes the housekeeping early: the journal has outgrown master.json.
  std::mutex hk_mu_;
  std::condition_variable_any hk_cv_;
  bool compact_wanted_ = false;  // under hk_mu_
  std::atomic<bool> compact_failed_{false};  // until the next tick tries again
  // The journal is on: a save is a flush of its records, and master.json
  // is rewritten only when the journal has outgrown it. Set before the
  // threads start.
  bool journal_ = false;
  // The saver: a report is answered only once a save that began after it
  // was applied has ended, so a 200 survives a SIGKILL. Saves are grouped:
  // every report that arrives during one save waits for the next.
  std::jthread saver_;
  sync::Mutex save_mu_;
  sync::CondVar save_cv_;
  uint64_t save_asked_ KELBO_GUARDED_BY(save_mu_) = 0;
  bool save_stop_ KELBO_GUARDED_BY(save_mu_) = false;
  std::atomic<uint64_t> save_done_{0};    // the last ask a finished save covers
  std::atomic<uint64_t> save_failed_{0};  // the last ask a failed save covered
  std::atomic<bool> saver_gone_{false};
  sync::Mutex full_mu_;
  std::set<std::string> full_nodes_ KELBO_GUARDED_BY(full_mu_);  // nodes at their bound, logged once
  std::string addr_;
  int port_ = 0;
  int max_connections_ = 0;
  int max_per_client_ = 0;
  std::atomic<int> active_{0};
  std::atomic<bool> closing_{false};
  tlsserve::ConnTable conns_;
  Anonymous anon_;
  // The accept loop's own: connections refused at accept since the last
  // line about them, and when the next line may come.
  uint64_t refused_at_accept_ = 0;
  Clock::time_point refused_log_next_{};
  std::once_flag closed_;
};

void Impl::LoadState() {
  const std::string path = StatePath();
  // Each save makes a fresh temporary name: what the saves of a killed run
  // left is removed before the first save of this one, and only what is
  // older than it.
  const std::string dir = path.substr(0, path.size() - std::string_view("master.json").size());
  size_t removed = 0;
  const std::string jpath = JournalPathOf(path);
  for (const std::string& stem : {path + ".tmp", jpath + ".tmp", dir + "web.key.tmp", dir + "web.crt.tmp"}) {
    Result<std::vector<std::string>> r = files::RemoveStaleTemps(stem, started_);
    if (!r) {
      log_.Warn("zaostali privremeni fajlovi nisu uklonjeni", {{"err", r.error()}});
      continue;
    }
    removed += r->size();
  }
  if (removed > 0) log_.Info("uklonjeni zaostali privremeni fajlovi", {{"fajlova", static_cast<int64_t>(removed)}});
  size_t dropped = 0;
  if (Result<void> r = store_.Load(path, &dropped); !r) {
    // The file is kept whole for the operator before any save can replace
    // it; the journal's records are changes to it and go aside with it.
    const std::string stamp = Stamp(timex::Time::Now());
    Result<std::string> moved = files::MoveAside(path, stamp);
    log_.Warn("stanje mastera nije učitano",
              {{"err", r.error()}, {"kopija", moved ? *moved : moved.error().message()}});
    if (access(jpath.c_str(), F_OK) == 0) {
      Result<std::string> jmoved = files::MoveAside(jpath, stamp);
      if (!jmoved) log_.Warn("dnevnik mastera nije sklonjen", {{"err", jmoved.error()}});
    }
  } else if (dropped > 0) {
    log_.Warn("dnevnik mastera: oštećen ili nedovršen zapis odbačen",
              {{"fajl", jpath}, {"zapisa", static_cast<int64_t>(dropped)}});
  }
  // The counter's jump is on disk at once: a master killed before its next
  // save would otherwise start from the same version again and hand out
  // versions a node has already seen. With the journal it is one record.
  if (Result<void> r = store_.StartJournal(path); r) {
    journal_ = true;
    return;
  } else {
    log_.Error("dnevnik mastera se ne može otvoriti; stanje se čuva celo", {{"err", r.error()}});
  }
  SaveLogged();
}

Result<void> Impl::Open() {
  const auto cfg = cfg_.load();
  auto ep = tlsserve::ListenEndpoint(cfg->listen);
  if (!ep) return Fail(ep.error());
  SSL_CTX* ctx = tls_.native_handle();
  tlscert::ServerProtocols(ctx);
  SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, this);

  const int threads = tlsserve::DefaultThreads();
  max_connections_ = tuning_.max_connections > 0 ? tuning_.max_connections : tlsserve::DefaultConnections();
  max_per_client_ = tlsserve::DefaultPerClient(max_connections_);
  io_.emplace(threads);
  work_.emplace(asio::make_work_guard(*io_));
  acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(*io_));
  Result<void> r = tlsserve::OpenListener(*acceptor_, *ep);
  if (!r) {
    // The acceptor holds a strand of io_: it goes first.
    acceptor_.reset();
    work_.reset();
    io_.reset();
    return Fail(errs::Wrap(fmt::format("listen tcp {}", cfg->listen), r.error()));
  }
  const tcp::endpoint local = acceptor_->local_endpoint();
  port_ = local.port();
  addr_ = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), port_)
                                   : fmt::format("{}:{}", local.address().to_string(), port_);
  asio::co_spawn(acceptor_->get_executor(), Accept(*acceptor_), asio::detached);
  saver_ = std::jthread([this] { Saver(); });
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  housekeeping_ = std::jthread([this](std::stop_token stop) { Housekeeping(std::move(stop)); });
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
    const auto cfg = cfg_.load();
    const bool favoured = InAnAllow(cfg->nodes, client);
    // A client no node's `allow` holds could not authenticate anyway.
    if (!MayBeANode(cfg->nodes, client)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      // A node whose address is missing from its `allow` would be reset
      // here without a word: one line at most every kRefusedLogEvery, with
      // the count since the last one (this coroutine alone touches them).
      ++refused_at_accept_;
      const auto now = Clock::now();
      if (now >= refused_log_next_) {
        log_.Warn("master: veza odbijena pri prihvatanju; adresa nije ni u jednom allow čvorova",
                  {{"ip", client.String()}, {"odbijeno", static_cast<int64_t>(refused_at_accept_)}});
        refused_at_accept_ = 0;
        refused_log_next_ = now + kRefusedLogEvery;
      }
      continue;
    }
    if (active_.load() >= max_connections_) {
      // Anonymous connections go first; with none left the new one goes.
      std::shared_ptr<ConnState> oldest = anon_.Oldest(favoured);
      if (oldest == nullptr) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      CloseOn(oldest);
    }
    auto st = std::make_shared<ConnState>(socket.get_executor());
    st->subject = ipx::Subject(client, 64);
    std::shared_ptr<ConnState> evict;
    if (!anon_.Admit(st, favoured, tuning_.max_anonymous, tuning_.anonymous_per_client, &evict)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (evict != nullptr) CloseOn(evict);
    if (!conns_.Track(st, max_per_client_)) {
      anon_.Leave(st);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    active_.fetch_add(1);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, Conn(std::move(socket), client, std::move(st)), asio::detached);
  }
}

asio::awaitable<void> Impl::Conn(tcp::socket socket, ipx::Addr client, std::shared_ptr<ConnState> st) {
  struct Done {
    Impl* self;
    std::shared_ptr<ConnState> st;
    ~Done() {
      tlsserve::Disarm(st);
      self->anon_.Leave(st);
      self->active_.fetch_sub(1);
      self->conns_.Untrack(st);
    }
  } done{this, st};
  beast::ssl_stream<tcp::socket> s(std::move(socket), tls_);
  st->sock = &beast::get_lowest_layer(s);
  if (closing_) co_return;
  tlsserve::SetDeadline(st, Clock::now() + tuning_.header_time);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (hec) {
    if (log_.Enabled(logx::Level::kDebug)) log_.Debug("master: TLS rukovanje", {{"ip", client.String()}, {"err", hec.message()}});
    co_return;
  }
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    st->waiting = true;
    if (closing_) break;
    http::request_parser<http::string_body> p;
    p.header_limit(kHeaderBytes);
    p.body_limit(master::kMaxReportBytes);
    tlsserve::SetDeadline(st, Clock::now() + (first ? tuning_.header_time : kIdle + tuning_.header_time));
    first = false;
    auto [ec, n] = co_await http::async_read_header(s, buf, p, kAwait);
    (void)n;
    // A declared length over the limit ends the head's reading; the head
    // itself is there.
    const bool too_big = ec == http::error::body_limit;
    if (ec && !too_big) break;
    st->waiting = false;
    tlsserve::SetDeadline(st, Clock::now() + tuning_.read_time);
    const auto& head = p.get();
    const std::string_view target(head.target().data(), head.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    Response res;
    std::optional<Node> node;
    const bool report = path == master::kReportPath;
    const bool changes = path == master::kChangesPath;
    if (!report && !changes) {
      res = Text(http::status::not_found, "404 page not found");
    } else if (report ? head.method() != http::verb::post : head.method() != http::verb::get) {
      res = Text(http::status::method_not_allowed, "Method Not Allowed");
      res.set(http::field::allow, report ? "POST" : "GET");
    } else {
      node = co_await Auth(head, client, res);
      // A node's connection no longer counts among the anonymous ones.
      if (node) anon_.Leave(st);
    }
    if (node && report && too_big) {
      res = Text(http::status::payload_too_large, "prevelik zahtev");
    } else if (node && report) {
      boost::system::error_code bec;
      if (!p.is_done()) std::tie(bec, n) = co_await http::async_read(s, buf, p, kAwait);
      bool changed = false;
      if (bec) {
        res = Text(http::status::payload_too_large, "prevelik zahtev");
      } else {
        res = Report(*node, p.get().body(), changed);
      }
      // A node drops what it sent once it has the 200; unsaved, it would be
      // lost with the master's process.
      if (changed && !co_await WaitSaved()) {
        res = Text(http::status::service_unavailable, "stanje mastera nije sačuvano");
      }
    } else if (node) {
      res = ChangesFor(*node, target);
    }
    // An unread body leaves the connection unusable for a next request.
    res.keep_alive(!too_big && p.is_done() && p.get().keep_alive() && !closing_);
    res.prepare_payload();
    tlsserve::SetDeadline(st, Clock::now() + tuning_.write_time);
    auto [wec, wn] = co_await http::async_write(s, res, kAwait);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  st->waiting = true;
  tlsserve::SetDeadline(st, Clock::now() + std::chrono::seconds(1));
  auto [sec] = co_await s.async_shutdown(kAwait);
  (void)sec;
}

asio::awaitable<std::optional<Node>> Impl::Auth(const http::request_header<>& head, const ipx::Addr& client,
                                                Response& res) {
  std::string_view key(head[master::kAuthHeader].data(), head[master::kAuthHeader].size());
  if (key.starts_with("Bearer ")) key.remove_prefix(7);
  const std::string name(head[master::kNodeHeader]);
  const auto cfg = cfg_.load();
  Result<Node> node = Authenticate(cfg->nodes, name, key, client);
  if (node) co_return std::move(*node);
  log_.Warn("master: odbijen zahtev", {{"ip", client.String()}, {"čvor", name}, {"err", node.error()}});
  // The pause slows guessing; a timer, so no thread waits for it.
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(tuning_.fail_delay);
  co_await t.async_wait(kAwait);
  res = Text(http::status::unauthorized, node.error().message());
  co_return std::nullopt;
}

Response Impl::Report(const Node& node, const std::string& body, bool& changed) {
  auto tree = jsonr::ReadWhole(body);
  master::Report rep;
  if (!tree || !tree->root().is_object() || !jsonr::Decode(tree->root(), rep, jsonr::kRecord) ||
      rep.decisions.size() > master::kMaxDecisions) {
    return Text(http::status::bad_request, "neispravan izveštaj");
  }
  const auto cfg = cfg_.load();
  const std::vector<ipx::Prefix> group = NodePrefixes(cfg->nodes);
  if (!group.empty()) {
    std::erase_if(rep.decisions, [&](const master::Decision& d) {
      Result<std::string> subject = Canonical(d.subject);
      if (!subject || !OverlapsAny(*subject, group)) return false;
      log_.Info("master: odluka o serveru iz mreže nije deljena", {{"čvor", node.name}, {"adresa", d.subject}});
      return true;
    });
  }
  ApplyResult r = store_.Apply(node.name, rep.decisions, rep.unblocks);
  changed = r.accepted > 0 || !rep.unblocks.empty();
  bool first_refusal = false;
  {
    // Once per node while it stays at its bound: a flooding key fills no log.
    sync::MutexLock lock(full_mu_);
    if (r.over_quota == 0 && r.accepted > 0) {
      full_nodes_.erase(node.name);
    } else if (r.over_quota > 0) {
      first_refusal = full_nodes_.insert(node.name).second;
    }
  }
  if (first_refusal) {
    log_.Warn("master: čvor je na granici odluka; nove se odbijaju", {{"čvor", node.name}, {"odbačeno", r.over_quota}});
  }
  if (r.refused && log_.Enabled(logx::Level::kDebug)) {
    log_.Debug("master: delimično odbačen izveštaj", {{"čvor", node.name}, {"err", *r.refused}});
  }
  if (r.accepted > 0 || !rep.unblocks.empty()) {
    log_.Info("master: izveštaj", {{"čvor", node.name},
                                   {"odluka", r.accepted},
                                   {"odblokiranja", static_cast<int64_t>(rep.unblocks.size())}});
  }
  master::ReportAnswer answer{.accepted = r.accepted, .over_quota = r.over_quota};
  if (r.over_quota > 0) answer.reason = msg::F(msg::kCvorDrziNajviseOdluka, r.over_quota, static_cast<int64_t>(tuning_.per_node));
  return Json(*jsonw::Encode(answer));
}

Response Impl::ChangesFor(const Node& node, std::string_view target) {
  return Json(EncodeChanges(store_.Changes(node.name, QueryNumber(target, "since"), QueryNumber(target, "walk"))));
}

void Impl::SaveLogged() { SaveOnce(); }

bool Impl::SaveOnce() {
  Result<void> r = journal_ ? store_.Sync() : store_.Save(StatePath());
  if (!r) log_.Error("čuvanje stanja mastera", {{"err", r.error()}});
  if (r && journal_ && !compact_failed_.load() && store_.CompactDue(StatePath())) {
    std::lock_guard lock(hk_mu_);
    compact_wanted_ = true;
    hk_cv_.notify_all();
  }
  return r.has_value();
}

void Impl::CompactLogged() {
  Result<void> r = store_.Compact(StatePath());
  if (!r) log_.Error("čuvanje stanja mastera", {{"err", r.error()}});
  compact_failed_.store(!r);
}

asio::awaitable<bool> Impl::WaitSaved() {
  uint64_t ticket = 0;
  {
    sync::MutexLock lock(save_mu_);
    ticket = ++save_asked_;
    save_cv_.Signal();
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  // A poll on a timer: no I/O thread waits for the disk.
  while (save_done_.load() < ticket) {
    if (saver_gone_) co_return false;
    t.expires_after(std::chrono::milliseconds(5));
    auto [ec] = co_await t.async_wait(kAwait);
    (void)ec;
  }
  co_return save_failed_.load() < ticket;
}

void Impl::Saver() {
  for (;;) {
    uint64_t upto = 0;
    {
      sync::MutexLock lock(save_mu_);
      while (!save_stop_ && save_asked_ <= save_done_.load()) save_cv_.Wait(save_mu_);
      if (save_stop_) return;
      upto = save_asked_;
    }
    if (!SaveOnce()) save_failed_.store(upto);
    save_done_.store(upto);
  }
}

void Impl::Housekeeping(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + tuning_.housekeeping;
  for (;;) {
    bool compact = false;
    {
      std::unique_lock lock(hk_mu_);
      hk_cv_.wait_until(lock, stop, next, [&] { return compact_wanted_; });
      if (stop.stop_requested()) return;
      compact = compact_wanted_;
      compact_wanted_ = false;
    }
    if (compact) {
      // In the background: reports go on meanwhile, flushed by the saver.
      // A failed one is tried again at the next tick, not at every report.
      if (store_.CompactDue(StatePath())) CompactLogged();
      continue;
    }
    next = std::chrono::steady_clock::now() + tuning_.housekeeping;
    compact_failed_.store(false);
    store_.Expire();
    SaveLogged();
    if (journal_ && store_.CompactDue(StatePath())) CompactLogged();
  }
}

void Impl::Close() {
  std::call_once(closed_, [this] {
    // Joined first: the last save below never runs beside a periodic one.
    housekeeping_.request_stop();
    if (housekeeping_.joinable()) housekeeping_.join();
    if (!io_) return;
    closing_ = true;
    {
      std::promise<void> closed;
      asio::post(acceptor_->get_executor(), [&] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    conns_.EndWaiting();
    conns_.WaitEnded(active_, Clock::now() + tuning_.drain);
    // Reports still waiting for their save are not answered; the last
    // save below keeps what they brought.
    {
      sync::MutexLock lock(save_mu_);
      save_stop_ = true;
      save_cv_.SignalAll();
    }
    if (saver_.joinable()) saver_.join();
    saver_gone_ = true;
    work_.reset();
    io_->stop();
    threads_.clear();  // joins
    acceptor_.reset();
    io_.reset();
    if (journal_) {
      // A clean stop leaves master.json whole and the journal empty: the
      // next start reads no records.
      CompactLogged();
    } else {
      SaveLogged();
    }
  });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Serve(Config cfg, logx::Logger& log, Tuning tuning) {
  std::string replaced;
  Result<webui::CertPtr> cert = webui::LoadPinnedCertificate(cfg.tls_cert, cfg.tls_key, cfg.state_dir, &replaced);
  // Every node pinned the old fingerprint: none connects until it is told.
  if (!replaced.empty()) log.Error("sertifikat mastera", {{"err", replaced}});
  if (!cert) return Fail(cert.error());
  auto s = std::make_unique<Impl>(std::move(cfg), log, tuning, std::move(*cert));
  s->LoadState();
  if (Result<void> r = s->Open(); !r) return Fail(r.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace kelbo::masterd
