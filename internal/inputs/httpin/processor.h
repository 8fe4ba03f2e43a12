// Processor: where web requests become offences.
//
// Every input of web traffic (the HTTP and nginx sockets, the access-log
// follower, replay) hands the processor lines or parsed requests with a time
// in Unix milliseconds. It counts what each input delivered, charges the
// request to the connection or to the real client behind a listed proxy,
// drops loopback traffic, runs the HTTP rules in order over their window
// tables and reports each firing rule to a Reporter.
//
// Thread safety: every method may be called from any thread at once. The
// counting and the proxy and loopback checks run without a lock; the rule
// tables, the proxy-seen map, GC and SeenViaProxy are serialised by the
// processor's lock. The rules that fire are collected under that lock and
// reported after it is released, so Reporter::Report (the engine's
// decision) never holds up another input; one request's firings are
// reported in rule order. The reporter may call back into the processor
// (none does). Stats and RuleStats are read without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "httpin/request.h"
#include "ipx/addr.h"
#include "ipx/set.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "report/report.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "window/table.h"

namespace kelbo::httpin {

// Counters of one input. Changed by atomic operations from the input's task
// and read by the status reply at any time.
class Source {
 public:
  explicit Source(std::string name) : Name(std::move(name)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string Name;
  // Lines (datagrams of the nginx socket) taken for parsing.
  std::atomic<uint64_t> Lines{0};
  // Of those, the ones that failed framing or parsing.
  std::atomic<uint64_t> BadLines{0};
  // Request lines the sender reported as dropped ("#drops" lines).
  std::atomic<uint64_t> Dropped{0};
  // Datagrams refused by the sender check of the socket.
  std::atomic<uint64_t> Rejected{0};

  // Records the time of a request that passed the proxy and loopback checks.
  void Seen(int64_t now_ms) { last_.store(now_ms, std::memory_order_relaxed); }
  // The last such time, or the zero Time when there was none.
  timex::Time LastSeen() const;

 private:
  std::atomic<int64_t> last_{0};
};

// A refused response is remembered this long for Stats::SawDenied, and at
// most this many at once: when full, those older than a quarter of that go
// first, and a new one is dropped while none is.
inline constexpr int64_t kDeniedKeepMS = 120000;
inline constexpr size_t kMaxDenied = 200000;

// Whether a response of status refused the request in a way a WAF denial
// can have answered it: 400 to 499 but 404. The WAF's deny answers 403
// (kelbo's configuration sets no other status); a 404 is what every
// visitor gets for a missing file, so it is never the evidence of a denial.
bool IsRefusal(int status);

// The site as a denial and a request record are compared: lower case,
// without a port or a final dot, at most 255 bytes. A denial names the
// Host of the request, a record the site the server chose for it; they
// agree for a request that names the site (not for an alias or an
// address).
std::string DeniedSite(std::string_view site);

// DeniedPath (parse.h) gives the path as the two are compared.

// A WAF denial as its error-log line names it: the web server whose log
// held it ("apache", "nginx" or "litespeed"), the client, the site (the
// Host), the path and the status the server answered.
struct Denial {
  std::string_view server;
  ipx::Addr client;
  std::string_view site;
  std::string_view path;
  int status = 0;
};

// Counters of all web inputs: one record for the daemon's whole run, shared
// by every processor built on reload.
class Stats {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  Source Apache{"apache"};
  Source Nginx{"nginx"};
  Source Files{"fajlovi"};
  // Requests from a listed proxy without a usable client address (dropped).
  std::atomic<uint64_t> ProxyNoRemoteIP{0};
  // Requests whose counted address was a loopback address (dropped).
  std::atomic<uint64_t> LoopbackPeer{0};
  // Requests naming another client while the connection is not a listed
  // proxy (charged to the connection).
  std::atomic<uint64_t> UnlistedProxy{0};

  // The connection address of the last unlisted-proxy request, "" when none.
  std::string LastUnlistedProxy() const;
  void SetLastUnlisted(std::string_view addr);

  // Apache, Nginx, Files.
  std::vector<Source*> Sources() { return {&Apache, &Nginx, &Files}; }
  std::vector<const Source*> Sources() const { return {&Apache, &Nginx, &Files}; }

  // The fire counter of the HTTP rule named `name`, made at zero on first
  // use. Every processor built over these Stats counts into it, so totals
  // run from the daemon's start across reloads, and a hit that lands while
  // one processor replaces another is neither lost nor counted twice. The
  // counter lives as long as the Stats; rules that share a name share it.
  std::atomic<uint64_t>& RuleHits(const std::string& name);

  // The refused responses (IsRefusal) that the web inputs reported, by
  // input, client address, site, path and status, for kDeniedKeepMS: the
  // evidence a WAF denial read from an error log needs, since a site's own
  // scripts can write whole lines into that log (CGI and FastCGI standard
  // error), but cannot make the server answer a request from another
  // address. A denial is confirmed only by a refusal of the same server
  // for the same request: a visitor's 404s or another page's refusal are
  // no evidence for a line naming it. Each response is the evidence of one
  // denial: a script that refuses its own visitor once and writes many
  // denials naming it gets one confirmed. They live with the counters, so
  // that a reload's new processor keeps them. src is one of this record's
  // Sources.
  void NoteDenied(const Source& src, const ipx::Addr& client, const Request& req, int64_t now_ms);
  // Whether a response matching d (an IPv4-mapped address counts as IPv4)
  // was reported at or after since_ms, spent or not.
  bool SawDenied(const Denial& d, int64_t since_ms) const;
  // Spends one unspent such response: true when there was one, with the
  // request method of the latest such response in *method when given (the
  // error log's line may not name it). The responses of a run (each within
  // kDeniedKeepMS of the one before) count while its last came at or after
  // since_ms.
  bool TakeDenied(const Denial& d, int64_t since_ms, std::string* method = nullptr);
  // Forgets the denials older than kDeniedKeepMS before now_ms.
  void ForgetDenied(int64_t now_ms);

 private:
  struct DeniedKey {
    int input = 0;  // index in Sources()
    ipx::Addr client;
    int status = 0;
    std::string site;  // DeniedSite
    std::string path;  // DeniedPath
    bool operator==(const DeniedKey&) const = default;
  };
  // The key of d, false when no request input serves d's server.
  bool keyOf(const Denial& d, DeniedKey* key) const;
  struct DeniedHash {
    size_t operator()(const DeniedKey& k) const;
  };
  struct DeniedRun {
    int64_t last_ms = 0;
    uint32_t unspent = 0;
    std::string method;  // of the latest response, at most kDeniedMethodCap bytes
  };
  static constexpr size_t kDeniedMethodCap = 16;
  mutable sync::Mutex denied_mu_;
  std::unordered_map<DeniedKey, DeniedRun, DeniedHash> denied_ KELBO_GUARDED_BY(denied_mu_);

  sync::Mutex hits_mu_;  // guards the map, not the counters
  std::map<std::string, std::unique_ptr<std::atomic<uint64_t>>, std::less<>> hits_ KELBO_GUARDED_BY(hits_mu_);

  // A short text changed rarely compared with the counters; a lock keeps
  // its replacement whole without an allocation per request.
  mutable sync::Mutex last_mu_;
  std::string last_unlisted_ KELBO_GUARDED_BY(last_mu_);
};

std::shared_ptr<Stats> NewStats();

// One rule's counters in the status reply.
struct RuleStat {
  std::string name;
  uint64_t hits = 0;
  int64_t tracked = 0;
  // Keys evicted from the rule's full table to make room for new ones;
  // left out of the JSON when 0.
  uint64_t evicted_keys = 0;

  friend bool operator==(const RuleStat&, const RuleStat&) = default;
};
BOOST_DESCRIBE_STRUCT(RuleStat, (), (name, hits, tracked, evicted_keys))
KELBO_JSON_OMIT_EMPTY(RuleStat, evicted_keys)

// The hash text of the per-site and per-URL keys: 64-bit FNV-1a over the
// lower-case vhost, a zero byte, the path, "?" and the query; the 8 bytes
// of the hash, least significant first.
std::string KeyHash(std::string_view vhost, std::string_view path, std::string_view query);

// A copy of text with each byte that is not part of valid UTF-8 replaced by
// U+FFFD: regular expressions do not match "." across such a byte.
std::string ValidUTF8(std::string_view text);

// A proxied client is remembered this long for SeenViaProxy.
inline constexpr int64_t kViaProxyMS = 600000;

class Processor {
 public:
  // cfg must be validated (its rules compiled, disabled ones dropped). A
  // null stats gets a record of its own; rep must not be null. GC warns on
  // log (when not null) as a rule's table starts evicting keys.
  Processor(const config::Config& cfg, std::shared_ptr<report::Reporter> rep, std::shared_ptr<Stats> stats,
            logx::Logger* log = nullptr);

  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // One line of the HTTP socket: a native record or a "#" control line.
  void Native(Source& src, std::string_view line, int64_t now_ms);
  // One datagram of the nginx socket: a syslog-framed native record.
  void Syslog(Source& src, std::string_view text, int64_t now_ms);
  // One line of a followed access log; site names a record without vhost.
  void Combined(Source& src, std::string_view line, std::string_view site, int64_t now_ms);
  // An already parsed request, counted in no source (replay).
  void Process(const Request& req, int64_t now_ms);

  // Forgets idle keys of the rule tables and proxied clients older than
  // kViaProxyMS; refreshes the tracked and evicted counters of RuleStats;
  // warns once per spell of evictions of each rule's table (see
  // window::Table::EvictionsStarted).
  void GC(int64_t now_ms);

  // Whether addr (an IPv4-mapped address counts as IPv4) was seen behind a
  // listed proxy less than kViaProxyMS before now_ms.
  bool SeenViaProxy(const ipx::Addr& addr, int64_t now_ms);

  // One per rule, in configuration order: hits since the Stats were made
  // (the daemon's start), tracked and evicted keys of this processor as of
  // the last GC.
  std::vector<RuleStat> RuleStats() const;

  const std::shared_ptr<Stats>& stats() const { return stats_; }

 private:
  // Which window key a rule counts by; its `key` text decoded once.
  enum class KeyKind : uint8_t { kIP, kVhost, kURI };
  struct Rule {
    Rule(const config::HTTPRule& c, int64_t max_keys, std::atomic<uint64_t>& hits);
    const config::HTTPRule cfg;
    const KeyKind kind;
    // Indexes into regexes_, -1 for none.
    int path_re = -1;
    int exclude_re = -1;
    window::Table table;  // under mu_
    std::atomic<uint64_t>& hits;  // in the Stats: outlives the processor
    std::atomic<int64_t> tracked{0};
    std::atomic<uint64_t> evicted{0};
  };
  struct AddrHash {
    size_t operator()(const ipx::Addr& a) const;
  };

  void Evaluate(Source* src, const Request& req, int64_t now_ms);
  // The index in regexes_ of re or of an expression with the same text and
  // options, adding it when there is none.
  int RegexIndex(const RE2* re);

  mutable sync::Mutex mu_;
  std::vector<std::unique_ptr<Rule>> rules_;  // the list is fixed; tables under mu_
  // The distinct path expressions of the rules: the shipped rules repeat
  // one exclusion, matched once per request.
  std::vector<const RE2*> regexes_;
  logx::Logger* const log_;  // may be null
  const ipx::SetPtr proxies_;
  const int v6bits_;
  const std::shared_ptr<report::Reporter> rep_;
  const std::shared_ptr<Stats> stats_;
  std::unordered_map<ipx::Addr, int64_t, AddrHash> via_proxy_ KELBO_GUARDED_BY(mu_);
  const int64_t max_keys_;
  // Some rule matches the path by an expression: only then is a path with
  // invalid UTF-8 copied.
  bool any_re_ = false;
};

std::shared_ptr<Processor> NewProcessor(const config::Config& cfg, std::shared_ptr<report::Reporter> rep,
                                        std::shared_ptr<Stats> stats, logx::Logger* log = nullptr);

}  // namespace kelbo::httpin
