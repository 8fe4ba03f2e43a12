// The WAF transaction collector: joins the parsed error-log lines of one
// web request into one transaction and hands every finished transaction to
// its owner.
//
// Add and Flush may be called from any thread (one task per error log adds,
// the owner's ticker flushes); both take the collector's lock. Emit runs
// while that lock is held: it must not call Add or Flush, and every lock it
// takes comes after the collector's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipx/addr.h"
#include "jsonw/writer.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "waf/logline.h"

namespace kelbo::waf {

// One web request's WAF transaction.
struct Tx {
  std::string ID;    // the request's unique id from its first line; may be empty
  timex::Time Time;  // when the latest line was read
  std::string Engine;
  // The first client its lines name; invalid when none could be read
  // (counted, never banned).
  ipx::Addr Client;
  std::string Host;     // first non-empty host of its lines
  std::string URI;      // first non-empty URI
  std::string Method;   // last non-empty method
  std::string Outcome;  // "blocked", "detected" or "warning", once finished
  int Status = 0;       // of the last refused-request line
  int Phase = 0;
  int64_t Rule = 0;
  int64_t Score = 0;  // highest of its lines
  std::vector<Hit> Hits;  // in line order, at most 16
  bool Proxied = false;   // set by the WAF manager, never by the collector
  // A denial that the request stream has not confirmed (yet): its line may
  // be a site script's text. Set by the WAF manager on the copies it hands
  // out.
  bool Unconfirmed = false;
  bool evaluated = false;  // a blocking evaluation or an own detect rule reported it
  bool done = false;       // a CRS reporting rule reported it: no line follows

  // A CRS rule refused the request before the response: blocked, phase 1
  // or 2, rule in 900000-999999 or 9500000-9999999.
  bool Inbound() const;
};
// The "waf_events" form: "hits" null when empty, "time" in RFC 3339 with
// the zone offset; an unconfirmed denial adds "unconfirmed": true and the
// "note" that names it so.
void ToJson(jsonw::Writer& w, const Tx& tx);

class Collector {
 public:
  static constexpr size_t kMaxOpen = 20000;
  static constexpr size_t kMaxHits = 16;

  // `wait`: the idle time after which Flush finishes a transaction. `emit`
  // receives every finished transaction under the collector's lock; an empty
  // one drops them.
  Collector(std::chrono::nanoseconds wait, std::function<void(const Tx&)> emit)
      : wait_(wait), emit_(std::move(emit)) {}

  // Joins a line read at `read` into its transaction (by unique id, else
  // by client, host, URI and the read time); may call Emit: at a reporting
  // rule's line, and for nginx at the denial or a line without an id. A line that
  // would open a transaction beyond kMaxOpen is dropped.
  void Add(timex::Time read, const LogLine& l) KELBO_EXCLUDES(mu_);

  // Finishes every transaction idle for at least `wait` before `now`,
  // oldest first. A far future time finishes all.
  void Flush(timex::Time now) KELBO_EXCLUDES(mu_);

  // The number of open transactions.
  size_t Open() const KELBO_EXCLUDES(mu_);

 private:
  void finishLocked(std::unordered_map<std::string, Tx>::iterator it) KELBO_REQUIRES(mu_);

  const std::chrono::nanoseconds wait_;
  const std::function<void(const Tx&)> emit_;
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, Tx> open_ KELBO_GUARDED_BY(mu_);
};

// The transaction a line joins: its unique id, else lineKey; for nginx
// behind the line's connection number.
std::string txKey(timex::Time read, const LogLine& l);

// The key of a line without a unique id: client, host, URI and the local
// read time, "Mar  7 09:05:01.250000".
std::string lineKey(timex::Time read, const LogLine& l);

}  // namespace kelbo::waf
