// The daemon's end of the control socket: a Unix stream socket that takes
// one request per connection, hands it to the Handler and answers with one
// reply line.
//
// A Listener serves from threads of its own: one I/O thread that accepts,
// reads and writes for every connection, and one thread per handler call,
// so a command that runs for minutes holds up no other connection. Close
// (and the destructor) may be called from any thread but not from inside a
// handler; the other members may be used from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "control/handler.h"
#include "errs/error.h"
#include "logx/log.h"
#include "sync/mutex.h"

namespace kelbo::control {

struct ServeOptions {
  // Time a connection has for its whole exchange, counted from its accept.
  // A handler still running at the deadline runs to its end; its reply is
  // then not delivered.
  std::chrono::milliseconds deadline = std::chrono::minutes(20);
  // Time a connection has to send its whole request, counted from its
  // accept: a client writes it at once, so one silent longer holds a
  // descriptor for nothing. Closed without a reply.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(5);
  // Most bytes a request may take.
  size_t max_request = 1 << 20;
  // Most connections open at once. A new one beyond it closes the oldest
  // that is still waiting for its request (a crowd of silent connections
  // never keeps a command out); while every one is running a command, the
  // newest waits, unread and with no more accepted, for one to end.
  size_t max_connections = 64;
};

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // Close()

  // Stops accepting, removes the socket file (when it is still this
  // listener's) and ends the connections whose request has not been read.
  // A command already running finishes: its reply is written while the
  // connection's deadline lasts. Returns once every handler call has
  // returned and every reply is written or lost, so nothing the handler
  // refers to is used after Close. Calls after the first do nothing.
  void Close();

  const std::string& path() const { return path_; }

 private:
  struct State;
  friend Result<std::unique_ptr<Listener>> Serve(const std::string& path, Handler handler,
                                                 logx::Logger& log, const ServeOptions& options);

  Listener(std::string path, dev_t dev, ino_t ino, std::unique_ptr<State> state);

  const std::string path_;
  const dev_t dev_;  // identity of the socket file bound, so Close
  const ino_t ino_;  // never removes a successor's socket
  sync::Mutex close_mu_;
  std::unique_ptr<State> state_ KELBO_GUARDED_BY(close_mu_);
};

// Creates the socket at `path` and starts serving in the background:
//  - the socket's directory and missing parents are made with mode 0755;
//  - a socket left at the path by an earlier run is removed, a file of any
//    other kind is left and the bind then fails;
//  - the socket file has mode 0600 from the moment it appears (owner only:
//    the daemon runs as root), whatever the umask;
//  - each connection: one JSON request (bad ones are answered "neispravan
//    zahtev: ..." without calling the handler; one not whole within
//    request_deadline, or closed to make room, gets no reply), one handler
//    call, one reply line; a handler that throws is logged ("control: greška u komandi")
//    and answered with the internal-error sentence naming the command.
// Connections closed to make room are logged (WARN "control: previše
// veza, zatvorene najstarije koje ćute" with `zatvoreno`), at most once a
// minute. `log` must outlive the listener. Errors name the failed step and path
// ("bind /run/kelbo/control.sock: Address already in use").
Result<std::unique_ptr<Listener>> Serve(const std::string& path, Handler handler, logx::Logger& log,
                                        const ServeOptions& options = {});

}  // namespace kelbo::control
