// Server: the challenge server that grey-listed web clients are diverted to.
// Plain and TLS listeners for IPv4 and IPv6 answer every request with the
// check page (or a short refusal), verify posted proofs of work with
// HMAC-bound tokens, and report solved checks and floods through callbacks.
//
// Thread safety: Update, GetStats and Close may be called from any thread;
// the daemon's guard serialises Start/Update/Close itself. The callbacks run
// on the server's request threads with none of its locks held; a slow pass
// callback holds one of them (up to four) for its duration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "challenge/page.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "logx/log.h"

namespace kelbo::challenge {

struct Options {
  int64_t http_port = 8541;
  int64_t https_port = 8542;
  int64_t difficulty = 17;
  std::vector<std::string> cert_globs;
  std::string contact;
  int64_t flood_limit = 300;
  // Records a solved check; may be empty. True: a pass was given. False:
  // the client is not one the table diverts (no grey entry, no grey feed),
  // so it is sent on without a pass and without being counted. An error is
  // logged; the visitor sees only a fixed sentence.
  std::function<Result<bool>(const ipx::Addr&)> pass;
  // Reports a client over the flood limit, at most once per key and minute.
  std::function<void(const ipx::Addr&)> flood;
  logx::Logger* log = nullptr;  // not owned; outlives the server
  bool transparent = false;     // transparent sockets (diverted traffic)
};

struct Stats {
  uint64_t served = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t flooded = 0;
  int64_t cert_files = 0;
};

// The server's limits and clocks. The defaults are the production values;
// tests shorten them.
struct Tuning {
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};  // from accept to the whole request head
  std::chrono::milliseconds read_time{std::chrono::seconds(20)};    // from accept to the whole request
  std::chrono::milliseconds write_time{std::chrono::seconds(20)};   // for the answer
  // After the answer: how long the server waits for the client to close
  // (reading and dropping what it still sends, so that closing does not
  // reset the connection under an answer the client has not read).
  std::chrono::milliseconds idle_time{std::chrono::seconds(30)};
  size_t header_bytes = 16384;
  size_t body_bytes = 4096;  // verification form
  // Open connections across all listeners; beyond it a new connection is
  // closed at once. 0: half the descriptor limit, between 64 and 8192.
  int max_connections = 0;
  // Open connections of one client key (an IPv4 address, an IPv6 /64), so
  // that one client cannot hold every slot; beyond it a new connection is
  // closed at once and the client reported as flooding (once a minute,
  // when flood control is on). 0: an eighth of max_connections, between 4
  // and 128.
  int max_per_client = 0;
  int threads = 0;  // I/O threads; 0: one per CPU, at most 4
  std::chrono::milliseconds janitor_period{std::chrono::seconds(60)};
  std::function<int64_t()> clock;                       // Unix seconds; empty: the system clock
  std::function<std::string(const PageData&)> render;   // empty: RenderPage
};

class Server {
 public:
  // Listens on both ports and starts serving. Fails with
  // "captcha port N: ..." when an IPv4 listener cannot be opened, with
  // nothing left open.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(Options opts, Tuning tuning = {});

  virtual ~Server() = default;

  // Swaps the options and rescans the certificates; listeners stay.
  virtual void Update(Options opts) = 0;
  // Stops serving and waits for it. A second call does nothing.
  virtual void Close() = 0;
  virtual Stats GetStats() const = 0;
  // The ports it was started with.
  virtual int64_t http_port() const = 0;
  virtual int64_t https_port() const = 0;
};

}  // namespace kelbo::challenge
