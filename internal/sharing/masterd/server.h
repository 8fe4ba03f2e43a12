// The master's HTTPS service: nodes authenticated by name and key post
// their decisions and unblocks ("POST /api/v1/report") and fetch what
// changed ("GET /api/v1/changes?since=N"); a housekeeping thread expires
// the store and saves master.json every 30 s.
//
// Where every node has an `allow` list, a connection from outside all of
// them is closed at accept. Connections that have not yet authenticated
// hold few slots (Tuning) and are the first to go.
//
// Requests run on the I/O threads; the pause after a failed
// authentication is a timer, so it holds no thread. A report that changed
// the store is answered only after a save that began after it has ended
// (the saver thread groups the reports of one save, a flush of the
// store's journal; 503 when it failed),
// so a node never drops what the master could still lose. Decisions about an
// address inside any node's `allow` networks are dropped (and logged): a
// server of the group is never blocked by the others.
//
// Thread safety: Reload, Close and the accessors may be called from any
// thread; Close once from the owner (later calls do nothing).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errs/error.h"
#include "logx/log.h"
#include "masterd/masterconf.h"
#include "masterd/store.h"

namespace kelbo::masterd {

// The service's clocks; the defaults are the production values.
struct Tuning {
  std::chrono::milliseconds housekeeping{std::chrono::seconds(30)};
  std::chrono::milliseconds fail_delay{200};
  std::chrono::milliseconds drain{std::chrono::seconds(3)};
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};
  std::chrono::milliseconds read_time{std::chrono::seconds(30)};
  std::chrono::milliseconds write_time{std::chrono::seconds(60)};
  size_t per_node = kMaxPerNode;    // decisions one node may hold in the store
  size_t changes_page = kChangesPage;  // upserts in one changes answer
  int max_connections = 0;  // open connections in all; 0: tlsserve::DefaultConnections()
  // Connections not yet authenticated: in all (the oldest is closed for a
  // new one beyond it) and per client address (/64 for IPv6; refused
  // beyond it). A flood of anonymous connections so holds a few slots and
  // never the nodes' own.
  int max_anonymous = 64;
  int anonymous_per_client = 4;
};

class Server {
 public:
  // Loads the certificate (the self-signed pair of state_dir made when
  // missing, never renewed), the store from master.json (a file that does
  // not load is moved aside to "master.json.bad-<time>", its journal with
  // it, and the master starts empty, with a Warn line naming the copy),
  // starts the journal (recording the version's jump after a load, so that
  // it holds even if the master is killed before any report; when the
  // journal cannot be opened, master.json is saved whole at once and at
  // every save), listens and serves.
  // Certificate and listening errors are returned. `log` must outlive the
  // server.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Serve(Config cfg, logx::Logger& log, Tuning tuning = {});
  virtual ~Server() = default;

  // The listening address ("[::]:8545"), and its port.
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
  // The served certificate's fingerprint.
  virtual std::string Fingerprint() const = 0;
  // Nodes, keys, allowed addresses, min_reports and max_ttl take effect at
  // once, state_dir at the next save; the listening address and the
  // certificate stay.
  virtual void Reload(Config cfg) = 0;
  // Ends the housekeeping, lets requests under way finish for at most the
  // drain time, then writes master.json once more and empties the journal
  // (never beside a periodic save or compaction).
  virtual void Close() = 0;
  // state_dir of the current configuration joined with "master.json".
  virtual std::string StatePath() const = 0;
  virtual Store& store() = 0;
};

}  // namespace kelbo::masterd
