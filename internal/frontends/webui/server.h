// Server: the HTTPS control panel. TLS 1.2 and later with the certificate
// of the current options (swapped for new handshakes, open connections keep
// theirs), connections kept alive between requests (a client the allow
// list leaves out is closed as it connects; a full table gives up its
// longest idle connection), a guard before every route (security headers,
// the address allow list on the connection's own address, same-origin for
// POST), the pages, the static files, sessions (Sessions, which may
// outlive the server), login with throttling (Throttle: per client, an
// IPv4 address or an IPv6 /64; on the loopback address an SSH tunnel
// uses, per user name; and per user name for addresses it has not signed
// in from), the JSON bridge to the daemon's dispatcher and the setup
// code's endpoints.
//
// Password checks (at most two at once, trusted clients' first), the
// delay after a failure and the dispatcher's calls (a module change may
// take 20 minutes) run off the I/O threads.
//
// Lock order: the store's locks (Sessions), then the users cache's lock;
// the lock over login failures is taken alone; the setup lock comes before
// the store's.
//
// Thread safety: Update, SetCertificate, Certificate, Retire, Close, Busy
// and Calling may be called from any thread but the server's own; the daemon's panel holder
// serialises Start, Update and Close. The options' callbacks run on the
// panel's worker threads with none of its locks held. The destructor waits
// for the callbacks still running.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/handler.h"
#include "control/message.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "tlsserve/conn.h"
#include "webui/cert.h"
#include "webui/http.h"
#include "webui/sessions.h"
#include "webui/setup.h"
#include "webui/users.h"

namespace kelbo::webui {

// The panel's settings, one immutable record per configuration.
struct Options {
  std::string listen;               // host:port; ":8540" every address, IPv4 and IPv6
  std::vector<ipx::Prefix> allow;   // empty: every address
  std::chrono::seconds session_ttl{0};  // zero or less: 12 hours
  CertPtr cert;
  std::shared_ptr<Users> users;
  UserHandler handler;
  // Told of an address just locked for failed logins or setup codes; may
  // be empty.
  std::function<void(const ipx::Addr&)> login_abuse;
  std::shared_ptr<const SetupToken> setup;  // may be null
  std::function<bool()> setup_done;         // empty counts as finished
  std::string session_file;                 // empty: sessions in memory only
  // The holder's store, shared by the servers it starts one after another
  // (its file is session_file); null: the server makes its own.
  std::shared_ptr<Sessions> sessions;
  logx::Logger* log = nullptr;              // not owned; null: the default logger
  std::string version;
  std::string hostname;
};

// The server's clocks and limits; the defaults are the production values.
struct Tuning {
  tlsserve::Limits limits = tlsserve::PanelLimits();
  std::chrono::milliseconds janitor_period{std::chrono::seconds(60)};
  std::chrono::milliseconds fail_delay{300};
  std::chrono::milliseconds slot_wait{std::chrono::seconds(5)};
  int workers = 16;  // threads for the dispatcher's calls
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

class Server {
 public:
  // Parses the templates, loads the sessions file, listens and serves.
  // A listening error is returned as the system gives it.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options opts, Tuning tuning = {});
  virtual ~Server() = default;

  // New options for the requests that follow; the listening address stays.
  virtual void Update(Options opts) = 0;
  virtual CertPtr Certificate() const = 0;
  virtual void SetCertificate(CertPtr cert) = 0;
  // Stops accepting, lets open requests finish for up to 3 s, then closes
  // the connections still open and writes the sessions file: it returns
  // within about 4 s whatever the calls to the daemon do. A call still
  // running is abandoned (its answer is dropped); it ends on its worker
  // thread, and the destructor waits for it. Once; later calls do nothing.
  // Never from inside a callback of the server (the panel's holder runs
  // it on the daemon's main loop).
  virtual void Close() = 0;
  // Stops accepting and ends the connections waiting for their client at
  // once, without waiting: the requests under way go on and are answered
  // (with the connection closed after the answer) until Close, which then
  // waits for them only until 3 s after Retire. For a holder that starts
  // another server in its place and must not wait for this one's requests.
  virtual void Retire() = 0;
  // Whether a request is under way: a connection open or a call running.
  virtual bool Busy() const = 0;
  // Whether a call handed to the worker threads still runs: a closed server
  // with none is destroyed at once.
  virtual bool Calling() const = 0;
  // The port it listens on (for ":0").
  virtual int port() const = 0;
};

// Whether a POST with these headers comes from the panel's own pages.
bool SameOrigin(std::string_view origin, bool has_origin, std::string_view fetch_site, std::string_view host);

}  // namespace kelbo::webui
