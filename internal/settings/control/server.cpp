#include "control/server.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "files/files.h"
#include "sys/unixaddr.h"
#include "msg/msg.h"

namespace kelbo::control {

namespace asio = boost::asio;

namespace {

using Socket = asio::local::stream_protocol::socket;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One connection. Touched only on the I/O thread, except `reply`, which the
// handler's thread writes before it signals `done`.
struct Conn {
  explicit Conn(asio::io_context& io) : socket(io), deadline(io), done(io) {}

  Socket socket;
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  asio::steady_timer deadline;  // the request's, then the whole exchange's
  asio::steady_timer done;  // cancelled once the handler's thread has its reply
  bool expired = false;     // the deadline closed the socket
  bool running = false;     // the handler has the request: a stop waits for its reply
  std::thread worker;
  std::string reply;
};

// Accept errors after which the listener still works: the peer gave up, or
// the process is short of descriptors or memory for a moment.
bool Transient(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO;
}

// The call stack where a handler's failure was caught, one frame a line.
std::string Stack() {
  std::array<void*, 64> frames;
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = backtrace_symbols(frames.data(), n);
  if (names == nullptr) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names[i];
  }
  free(names);
  return out;
}

}  // namespace

struct Listener::State {
  State(Handler h, logx::Logger& l, const ServeOptions& o)
      : handler(std::move(h)),
        log(l),
        options(o),
        acceptor(io),
        retry(io),
        room(io),
        work(asio::make_work_guard(io)) {}

  asio::awaitable<void> Accept();
  // Closes the oldest connection still waiting for its request, other than
  // `keep`; false when there is none.
  bool MakeRoom(const std::shared_ptr<Conn>& keep);
  // Sets the connection's deadline to `at`; reaching it closes the socket.
  void Arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::time_point at);
  asio::awaitable<void> Exchange(std::shared_ptr<Conn> c);
  asio::awaitable<Result<Request>> Read(Conn& c);
  std::string Answer(const Request& request);
  Response Internal(const std::string& cmd, const char* what);
  void Finish(const std::shared_ptr<Conn>& c);
  void Stop();

  asio::io_context io;
  const Handler handler;
  logx::Logger& log;
  const ServeOptions options;
  asio::local::stream_protocol::acceptor acceptor;
  asio::steady_timer retry;  // pause after a transient accept error
  asio::steady_timer room;   // cancelled when a connection ends
  uint64_t evicted = 0;      // closed to make room since the last warning
  std::chrono::steady_clock::time_point warned{};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::set<std::shared_ptr<Conn>> conns;  // open connections
  bool stopping = false;
  std::jthread thread;  // runs io
};

bool Listener::State::MakeRoom(const std::shared_ptr<Conn>& keep) {
  std::shared_ptr<Conn> oldest;
  for (const std::shared_ptr<Conn>& c : conns) {
    if (c != keep && !c->running && (oldest == nullptr || c->accepted < oldest->accepted)) oldest = c;
  }
  if (oldest == nullptr) return false;
  boost::system::error_code ignored;
  oldest->expired = true;
  oldest->deadline.cancel();
  // The descriptor is free at once; its coroutine ends on the read error.
  oldest->socket.close(ignored);
  conns.erase(oldest);
  ++evicted;
  const auto now = std::chrono::steady_clock::now();
  if (warned == std::chrono::steady_clock::time_point{} || now - warned >= std::chrono::minutes(1)) {
    log.Warn("control: previše veza, zatvorene najstarije koje ćute", {{"zatvoreno", static_cast<int64_t>(evicted)}});
    evicted = 0;
    warned = now;
  }
  return true;
}

asio::awaitable<void> Listener::State::Accept() {
  for (;;) {
    const size_t most = std::max<size_t>(options.max_connections, 1);
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (stopping) co_return;
    if (ec) {
      if (!Transient(ec)) co_return;
      retry.expires_after(std::chrono::milliseconds(100));
      co_await retry.async_wait(kAwait);
      continue;
    }
    auto c = std::make_shared<Conn>(io);
    c->socket = std::move(socket);
    conns.insert(c);
    // Room for the new one: the oldest still silent goes; while every other
    // runs a command, the new one waits, unread, for one to end.
    while (conns.size() > most && !MakeRoom(c)) {
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(kAwait);
      if (stopping) {
        Finish(c);
        co_return;
      }
      // Its time for the request starts when it is served.
      c->accepted = std::chrono::steady_clock::now();
    }
    asio::co_spawn(io, Exchange(c), asio::detached);
  }
}

void Listener::State::Arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::time_point at) {
  c->deadline.expires_at(at);
  c->deadline.async_wait([c](const boost::system::error_code& ec) {
    // A wait that expired just as the deadline moved on is not the end.
    if (ec || std::chrono::steady_clock::now() < c->deadline.expiry()) return;
    c->expired = true;
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
}

asio::awaitable<void> Listener::State::Exchange(std::shared_ptr<Conn> c) {
  Arm(c, c->accepted + std::min(options.request_deadline, options.deadline));
  Result<Request> request = co_await Read(*c);
  if (stopping || c->expired) co_return Finish(c);
  // The request is whole: the rest of the exchange's time is the command's.
  Arm(c, c->accepted + options.deadline);
  if (!request) {
    Response bad{.ok = false, .error = msg::F(msg::kNeispravanZahtev, request.error().message())};
    std::string line = EncodeLine(bad).value_or("{\"ok\":false}\n");
    // The peer may be gone already; there is no one to tell.
    co_await asio::async_write(c->socket, asio::buffer(line), kAwait);
    co_return Finish(c);
  }

  // The handler may block for minutes, so it runs on a thread of its own;
  // `done` wakes this coroutine once the reply is ready.
  c->running = true;
  c->done.expires_at(asio::steady_timer::time_point::max());
  const std::string cmd = request->cmd;
  try {
    c->worker = std::thread([this, c, r = std::move(*request)] {
      c->reply = Answer(r);
      asio::post(io, [c] { c->done.cancel(); });
    });
  } catch (const std::system_error& e) {
    c->reply = EncodeLine(Internal(cmd, e.what())).value_or("{\"ok\":false}\n");
  }
  if (c->worker.joinable()) {
    co_await c->done.async_wait(kAwait);
    c->worker.join();
  }

  // Also while stopping: the command has run, so its asker gets the
  // outcome (unless the deadline has closed the connection).
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(c->reply), kAwait);
  (void)n;
  if (ec) log.Debug("control: slanje odgovora", {{"err", ec.message()}});
  Finish(c);
}

asio::awaitable<Result<Request>> Listener::State::Read(Conn& c) {
  Reader reader(options.max_request);
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buf), kAwait);
    if (n > 0) {
      Result<bool> fed = reader.Feed(std::string_view(buf.data(), n));
      if (!fed) co_return fed.error();
      if (*fed) break;
    }
    if (ec == asio::error::eof) {
      Result<void> end = reader.End();
      if (!end) co_return end.error();
      break;
    }
    if (ec) {
      if (c.expired) co_return Error("isteklo je vreme za zahtev");
      co_return Errorf("čitanje zahteva: {}", ec.message());
    }
  }
  co_return DecodeRequest(reader.text());
}

// Runs on the handler's thread.
std::string Listener::State::Answer(const Request& request) {
  Response r;
  try {
    Result<Value> value = handler(request);
    if (!value) {
      r.error = value.error().message();
    } else if (value->has_value()) {
      Result<std::string> data = value->Encode();
      if (data) {
        r.ok = true;
        r.data.text = std::move(*data);
      } else {
        r.error = data.error().message();
      }
    } else {
      r.ok = true;
    }
  } catch (const std::exception& e) {
    r = Internal(request.cmd, e.what());
  } catch (...) {
    r = Internal(request.cmd, "nepoznat izuzetak");
  }
  Result<std::string> line = EncodeLine(r);
  if (line) return std::move(*line);
  // Only a value's own ToJson inserting bad raw JSON gets here.
  return EncodeLine(Response{.ok = false, .error = line.error().message()}).value_or("{\"ok\":false}\n");
}

Response Listener::State::Internal(const std::string& cmd, const char* what) {
  log.Error("control: greška u komandi", {{"komanda", cmd}, {"panic", what}, {"stack", Stack()}});
  return Response{.ok = false,
                  .error = msg::F(msg::kUnutrasnjaGreskaUKomandi, cmd)};
}

void Listener::State::Finish(const std::shared_ptr<Conn>& c) {
  boost::system::error_code ignored;
  c->deadline.cancel();
  c->socket.close(ignored);
  conns.erase(c);
  room.cancel();
}

void Listener::State::Stop() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  room.cancel();
  // Connections still reading end now; those whose handler runs keep their
  // deadline and answer once it returns.
  for (const std::shared_ptr<Conn>& c : conns) {
    if (c->running) continue;
    c->deadline.cancel();
    c->socket.close(ignored);
  }
}

Listener::Listener(std::string path, dev_t dev, ino_t ino, std::unique_ptr<State> state)
    : path_(std::move(path)), dev_(dev), ino_(ino), state_(std::move(state)) {}

Listener::~Listener() { Close(); }

void Listener::Close() {
  sync::MutexLock lock(close_mu_);
  if (!state_) return;
  State* s = state_.get();
  asio::post(s->io, [s] { s->Stop(); });
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
  // run() returns once every connection has ended.
  s->work.reset();
  s->thread.join();
  state_.reset();
}

Result<std::unique_ptr<Listener>> Serve(const std::string& path, Handler handler, logx::Logger& log,
                                        const ServeOptions& options) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    Result<void> made = files::EnsureDir(dir, 0755);
    if (!made) return made.error();
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());

  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
  if (!addr) return errs::SysError("bind", path, ENAMETOOLONG);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::SysError("socket", path, errno);
  bool bound = false;
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    if (bound) unlink(path.c_str());
    return errs::SysError(op, path, err);
  };
  // Linux gives the file that bind creates the socket's own mode less the
  // umask. Narrowing the socket first means the file is never open to other
  // users, not even between bind and a chmod, and no process-wide umask has
  // to change under the daemon's other threads.
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (bind(fd, addr->get(), addr->len) != 0) return fail("bind", errno);
  bound = true;
  if (listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
  // A umask can only have narrowed the mode; make it exactly 0600.
  if (chmod(path.c_str(), 0600) != 0) return fail("chmod", errno);
  if (lstat(path.c_str(), &st) != 0) return fail("stat", errno);

  auto state = std::make_unique<Listener::State>(std::move(handler), log, options);
  boost::system::error_code ec;
  state->acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return fail("listen", ec.value());
  asio::co_spawn(state->io, state->Accept(), asio::detached);
  state->thread = std::jthread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<Listener>(new Listener(path, st.st_dev, st.st_ino, std::move(state)));
}

}  // namespace kelbo::control
