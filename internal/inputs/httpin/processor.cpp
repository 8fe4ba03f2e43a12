/*
 * Turns lines of web traffic into counted requests and reports the rules that fire. Native, Syslog
 * and Combined count a line in their Source, parse it into a per-thread Request and pass it to
 * Evaluate; Process enters there directly, with no Source. Evaluate picks the address to charge,
 * notes refusals in Stats, selects the rules, counts under the processor's lock and reports after
 * releasing it. Stats is shared and can outlive a processor; SawDenied and TakeDenied look up what
 * NoteDenied stored, so both sides must build their keys alike. GC ages out the tables and maps
 * and refreshes the figures RuleStats reads.
 */
#include "httpin/processor.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <random>
#include <system_error>

#include "httpin/parse.h"
#include "msg/msg.h"
#include "quote/utf8.h"

namespace kelbo::httpin {
namespace {

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

// The state is passed by reference so that several pieces chain into one hash. The loop variable
// must be unsigned: a sign-extended byte above 0x7F would also flip the upper bits of h.
void FNV(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFNVPrime;
  }
}

void FNVByte(uint64_t& h, unsigned char c) {
  h ^= c;
  h *= kFNVPrime;
}

// The Unicode case tables of the C library, independent of the process's
// own locale; null when the C.UTF-8 locale is missing (ASCII only then).
locale_t UTF8Locale() {
  // Created once, on the first call from whichever thread comes first, and kept for the life of
  // the process.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The vhost in lower case: runes by the Unicode simple mapping; bytes that
// are not valid UTF-8 kept as they are, so distinct names stay distinct.
void HashLower(uint64_t& h, std::string_view text) {
  size_t i = 0;
  std::string buf;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      FNVByte(h, c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c);
      ++i;
      continue;
    }
    const quote::Rune r = quote::DecodeRune(text.substr(i));
    // The width tells the two cases apart: a byte that does not decode has width 1, while a
    // properly encoded character of the same value is wider and goes on to the mapping.
    if (r.value == quote::kRuneError && r.width == 1) {
      FNVByte(h, c);
      ++i;
      continue;
    }
    // Without the locale the character keeps its case, so two spellings of a non-ASCII name that
    // differ only in case get different hashes.
    char32_t low = r.value;
    if (locale_t loc = UTF8Locale()) low = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r.value), loc));
    buf.clear();
    quote::AppendRune(buf, low);
    FNV(h, buf);
    i += r.width;
  }
}

bool ValidUTF8Text(std::string_view text) { return quote::IsValidUTF8(text); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal unsigned 64-bit number filling the whole text.
bool ParseCount(std::string_view text, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Both tests are needed: "12x" parses as 12 but stops before the end, and a number beyond 64
  // bits comes back as an error. Callers must ignore *out on false.
  return ec == std::errc() && end == text.data() + text.size();
}

// Each input calls from its own task; reusing one record per thread keeps
// the string buffers across lines.
Request& Scratch() {
  // The record holds the previous line's fields until they are overwritten, so callers use it only
  // after a successful parse. A nested call on the same thread would overwrite the record that an
  // outer Evaluate is still reading.
  thread_local Request req;
  return req;
}

}  // namespace

timex::Time Source::LastSeen() const {
  const int64_t ms = last_.load(std::memory_order_relaxed);
  // 0 is the mark for "never seen", so it cannot also stand for a real time.
  return ms == 0 ? timex::Time() : timex::Time::FromUnixMillis(ms);
}

std::string Stats::LastUnlistedProxy() const {
  sync::MutexLock lock(last_mu_);
  return last_unlisted_;
}

void Stats::SetLastUnlisted(std::string_view addr) {
  sync::MutexLock lock(last_mu_);
  last_unlisted_.assign(addr);
}

std::atomic<uint64_t>& Stats::RuleHits(const std::string& name) {
  sync::MutexLock lock(hits_mu_);
  std::unique_ptr<std::atomic<uint64_t>>& c = hits_[name];
  // A new name has just been entered with a null pointer. Filling it under the same lock means
  // that two processors asking for one name at once get the same counter.
  if (!c) c = std::make_unique<std::atomic<uint64_t>>(0);
  return *c;
}

bool IsRefusal(int status) { return status >= 400 && status <= 499 && status != 404; }

std::string DeniedSite(std::string_view site) {
  if (!site.empty() && site.front() == '[') {
    // "[x]:443" becomes "[x]". With no closing bracket, find returns npos, adding 1 wraps to 0 and
    // the site becomes empty.
    site = site.substr(0, site.find(']') + 1);
  } else if (size_t colon = site.find(':'); site.find(':', colon + 1) == std::string_view::npos) {
    // "shop:8080" becomes "shop". With no colon at all, colon is npos, the second search starts at
    // 0 and finds nothing, and substr keeps the whole text.
    site = site.substr(0, colon);  // one colon: a port (an IPv6 address has more)
  }
  while (!site.empty() && site.back() == '.') site.remove_suffix(1);
  // An error-log line holds at most 255 bytes of it.
  std::string out(site.substr(0, 255));
  // Only ASCII letters are folded, so the length stays within the cut made above; other bytes are
  // compared as they came.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t Stats::DeniedHash::operator()(const DeniedKey& k) const {
  // Seeded per process: the site and path come from outside.
  static const uint64_t seed = std::random_device{}() * 0x9E3779B97F4A7C15ull ^ std::random_device{}();
  // The status is shifted to bit 48 and the input to bit 40, so a three-digit status and a small
  // input number do not overlap. The seed differs between runs, so these hashes must not be
  // stored. Collisions cost only time, as the map still compares whole keys.
  uint64_t h = seed ^ k.client.hi() * 0x9E3779B97F4A7C15ull ^ k.client.lo() ^ static_cast<uint64_t>(k.status) << 48 ^
               static_cast<uint64_t>(k.input) << 40;
  // The shifts of h make the order count: swapping the texts of site and path gives a different
  // hash.
  h ^= std::hash<std::string>{}(k.site) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(k.path) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  // Folds the high bits, where status and input were placed, down into the low ones.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h ^ static_cast<uint64_t>(k.client.family()));
}

// Builds the key outside denied_mu_, since it touches no shared state. The input numbers must stay
// equal to those NoteDenied assigns, or no denial would find its refusal.
bool Stats::keyOf(const Denial& d, DeniedKey* key) const {
  if (d.server == "apache") {
    key->input = 0;
  } else if (d.server == "nginx") {
    key->input = 1;
  } else if (d.server == "litespeed") {
    key->input = 2;  // LiteSpeed's requests come from its site logs
  } else {
    return false;
  }
  key->client = d.client.Unmap();
  key->status = d.status;
  key->site = DeniedSite(d.site);
  key->path = DeniedPath(d.path);
  return true;
}

void Stats::NoteDenied(const Source& src, const ipx::Addr& client, const Request& req, int64_t now_ms) {
  // The Source is recognised by its address within this record, not by its Name; one that is
  // neither Apache nor Nginx counts as 2. The strings are prepared before the lock to keep it
  // short.
  DeniedKey key{.input = &src == &Apache ? 0 : &src == &Nginx ? 1 : 2,
                .client = client.Unmap(),
                .status = req.Status,
                .site = DeniedSite(req.Vhost),
                .path = DeniedPath(req.URI)};
  sync::MutexLock lock(denied_mu_);
  auto it = denied_.find(key);
  if (it == denied_.end()) {
    if (denied_.size() >= kMaxDenied) {
      // Only a key not yet present gets here, so known runs go on counting when the map is full. A
      // quarter of 120000 ms is 30000 ms: runs quiet for longer than that are removed, at the cost
      // of a scan of the whole map.
      std::erase_if(denied_, [now_ms](const auto& kv) { return now_ms - kv.second.last_ms > kDeniedKeepMS / 4; });
      if (denied_.size() >= kMaxDenied) return;
    }
    it = denied_.emplace(std::move(key), DeniedRun{}).first;
  }
  DeniedRun& run = it->second;
  // A long gap starts a new run, so that old refusals cannot confirm new denials. With 3 unspent
  // and the next refusal 130000 ms later, the count goes to 0 and then to 1.
  if (now_ms - run.last_ms > kDeniedKeepMS) run.unspent = 0;
  // Stops at the maximum; wrapping to 0 would throw away all the unspent evidence at once.
  if (run.unspent < std::numeric_limits<uint32_t>::max()) ++run.unspent;
  // Threads may arrive with times out of order; the later time is kept so that a run never looks
  // older than it is.
  run.last_ms = std::max(run.last_ms, now_ms);
  run.method = req.Method.substr(0, kDeniedMethodCap);
}

bool Stats::SawDenied(const Denial& d, int64_t since_ms) const {
  DeniedKey key;
  // The status is tested first, so a denial that cannot match costs neither the building of
  // strings nor the lock.
  if (!IsRefusal(d.status) || !keyOf(d, &key)) return false;
  sync::MutexLock lock(denied_mu_);
  auto it = denied_.find(key);
  return it != denied_.end() && it->second.last_ms >= since_ms;
}

bool Stats::TakeDenied(const Denial& d, int64_t since_ms, std::string* method) {
  DeniedKey key;
  if (!IsRefusal(d.status) || !keyOf(d, &key)) return false;
  sync::MutexLock lock(denied_mu_);
  auto it = denied_.find(key);
  // On each of these failures *method is left untouched.
  if (it == denied_.end() || it->second.last_ms < since_ms || it->second.unspent == 0) return false;
  // The entry stays in the map even at 0, because SawDenied must still find a refusal that has
  // been spent.
  --it->second.unspent;
  if (method != nullptr) *method = it->second.method;
  return true;
}

void Stats::ForgetDenied(int64_t now_ms) {
  sync::MutexLock lock(denied_mu_);
  // A run exactly kDeniedKeepMS old stays, the same boundary at which NoteDenied still continues a
  // run.
  std::erase_if(denied_, [now_ms](const auto& kv) { return now_ms - kv.second.last_ms > kDeniedKeepMS; });
}

std::shared_ptr<Stats> NewStats() { return std::make_shared<Stats>(); }

std::string KeyHash(std::string_view vhost, std::string_view path, std::string_view query) {
  uint64_t h = kFNVOffset;
  HashLower(h, vhost);
  // The zero byte marks where the vhost ends: without it, "ab" with path "c" would hash the same
  // as "a" with path "bc".
  FNVByte(h, 0);
  FNV(h, path);
  FNVByte(h, '?');
  FNV(h, query);
  std::string out(8, '\0');
  // Shifting makes the bytes the same on any machine. The result is binary and may contain zero
  // bytes, so it must be handled by length, not as a C string.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out;
}

std::string ValidUTF8(std::string_view text) { return quote::ValidUTF8(text); }

// Any key text other than "ip_uri" and "ip_vhost" counts by address alone. The rule keeps its own
// copy of the configuration but only a reference to its counter, which therefore has to outlive
// it.
Processor::Rule::Rule(const config::HTTPRule& c, int64_t max_keys, std::atomic<uint64_t>& hits)
    : cfg(c),
      kind(c.key == "ip_uri" ? KeyKind::kURI : c.key == "ip_vhost" ? KeyKind::kVhost : KeyKind::kIP),
      table(c.window.D(), static_cast<double>(c.limit), max_keys),
      hits(hits) {}

// The multiply and shift steps spread neighbouring addresses over the buckets; the family is mixed
// in last, so that addresses with equal halves but different families hash apart.
size_t Processor::AddrHash::operator()(const ipx::Addr& a) const {
  uint64_t h = a.hi() * 0x9E3779B97F4A7C15ull ^ a.lo();
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h ^ static_cast<uint64_t>(a.family()));
}

Processor::Processor(const config::Config& cfg, std::shared_ptr<report::Reporter> rep, std::shared_ptr<Stats> stats,
                     logx::Logger* log)
    : log_(log),
      proxies_(ipx::NewSet(cfg.ProxyPrefixes)),
      v6bits_(static_cast<int>(cfg.ipv6_prefix)),
      rep_(std::move(rep)),
      stats_(stats ? std::move(stats) : NewStats()),
      max_keys_(cfg.safety.max_tracked_keys) {
  // Filled in the body because each rule needs max_keys_ and stats_, which are declared, and so
  // initialised, after rules_.
  rules_.reserve(cfg.http_rules.size());
  for (const config::HTTPRule& r : cfg.http_rules) {
    // Each rule is allocated separately: its atomics and const members rule out moving it, and its
    // address must stay fixed for the pointers Evaluate and GC carry past the lock.
    rules_.push_back(std::make_unique<Rule>(r, max_keys_, stats_->RuleHits(r.name)));
    Rule& rule = *rules_.back();
    // The pointer is taken from the rule's own copy of the configuration, since regexes_ owns
    // nothing and must not refer to an expression that could go away before the processor.
    if (rule.cfg.PathRe) rule.path_re = RegexIndex(rule.cfg.PathRe.get());
    if (rule.cfg.ExcludeRe) rule.exclude_re = RegexIndex(rule.cfg.ExcludeRe.get());
    if (r.PathRe || r.ExcludeRe) any_re_ = true;
  }
}

int Processor::RegexIndex(const RE2* re) {
  auto same = [re](const RE2* o) {
    const RE2::Options& a = re->options();
    const RE2::Options& b = o->options();
    // Equal text is not enough, as the same pattern may match differently under other options. An
    // option that changes matching and is missing here would give one rule another's answer. Three
    // rules with one identical exclusion leave a single entry, and all three hold its index.
    return o->pattern() == re->pattern() && a.encoding() == b.encoding() && a.posix_syntax() == b.posix_syntax() &&
           a.longest_match() == b.longest_match() && a.literal() == b.literal() && a.never_nl() == b.never_nl() &&
           a.dot_nl() == b.dot_nl() && a.never_capture() == b.never_capture() &&
           a.case_sensitive() == b.case_sensitive() && a.perl_classes() == b.perl_classes() &&
           a.word_boundary() == b.word_boundary() && a.one_line() == b.one_line();
  };
  for (size_t i = 0; i < regexes_.size(); ++i) {
    if (same(regexes_[i])) return static_cast<int>(i);
  }
  regexes_.push_back(re);
  return static_cast<int>(regexes_.size() - 1);
}

std::shared_ptr<Processor> NewProcessor(const config::Config& cfg, std::shared_ptr<report::Reporter> rep,
                                        std::shared_ptr<Stats> stats, logx::Logger* log) {
  return std::make_shared<Processor>(cfg, std::move(rep), std::move(stats), log);
}

void Processor::Native(Source& src, std::string_view line, int64_t now_ms) {
  if (line.empty()) return;
  // Control lines are not requests: they are left out of Lines, and an unknown one or an
  // unreadable drop count is ignored without counting as a bad line.
  if (line[0] == '#') {
    if (line.starts_with(kDropsPrefix)) {
      std::string_view rest = line.substr(kDropsPrefix.size());
      while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
      uint64_t n = 0;
      if (ParseCount(rest, &n)) src.Dropped.fetch_add(n, std::memory_order_relaxed);
    }
    return;
  }
  // Counted before parsing, so that BadLines is always a part of Lines.
  src.Lines.fetch_add(1, std::memory_order_relaxed);
  Request& req = Scratch();
  if (!Parse(line, &req)) {
    src.BadLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Evaluate(&src, req, now_ms);
}

void Processor::Syslog(Source& src, std::string_view text, int64_t now_ms) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  if (text.empty()) return;
  src.Lines.fetch_add(1, std::memory_order_relaxed);
  Request& req = Scratch();
  const std::optional<std::string_view> payload = StripSyslog(text);
  if (!payload || !Parse(*payload, &req)) {
    src.BadLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The query is taken before NormalizePath replaces the URI: "/a?x=1" gives "x=1", and a URI
  // without "?" clears the field so that it cannot keep an earlier value.
  const size_t q = req.URI.find('?');
  if (q == std::string::npos) {
    req.Query.clear();
  } else {
    req.Query.assign(req.URI, q + 1);
  }
  req.URI = NormalizePath(req.URI);
  Evaluate(&src, req, now_ms);
}

void Processor::Combined(Source& src, std::string_view line, std::string_view site, int64_t now_ms) {
  if (line.empty()) return;
  src.Lines.fetch_add(1, std::memory_order_relaxed);
  Request& req = Scratch();
  LogTime t;
  if (!ParseCombined(line, &req, &t)) {
    src.BadLines.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The vhost the line itself carries wins. Without this fallback, per-site counting and the
  // denial keys would work with an empty name.
  if (req.Vhost.empty()) req.Vhost.assign(site);
  Evaluate(&src, req, now_ms);
}

// With no Source, neither the last-seen time nor the denial evidence is touched; the proxy checks
// and the rules run as usual.
void Processor::Process(const Request& req, int64_t now_ms) { Evaluate(nullptr, req, now_ms); }

void Processor::Evaluate(Source* src, const Request& req, int64_t now_ms) {
  Stats& st = *stats_;
  ipx::Addr addr;
  bool proxied = false;
  if (ipx::ContainsAddr(proxies_, req.Peer)) {
    // Charging the proxy itself would add up the requests of everyone behind it, so a request that
    // does not name a different client is dropped.
    if (!req.Client.valid() || req.Client == req.Peer) {
      st.ProxyNoRemoteIP.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    addr = req.Client;
    proxied = true;
  } else {
    addr = req.Peer;
    // A loopback peer is left out here because the check below drops it anyway.
    if (req.Client.valid() && req.Client != req.Peer && !req.Peer.IsLoopback()) {
      st.UnlistedProxy.fetch_add(1, std::memory_order_relaxed);
      st.SetLastUnlisted(req.Peer.String());
    }
  }
  // Tested on the chosen address, so a loopback client named by a listed proxy is dropped as well.
  if (addr.IsLoopback()) {
    st.LoopbackPeer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (src != nullptr) src->Seen(now_ms);
  if (src != nullptr && IsRefusal(req.Status)) {
    // The error log may name either: the connection, or the client that a
    // proxy module put in its place.
    st.NoteDenied(*src, addr, req, now_ms);
    // For an unproxied request addr is the peer itself and one entry is enough; a proxied one is
    // noted under both addresses.
    if (req.Peer != addr && !req.Peer.IsLoopback()) st.NoteDenied(*src, req.Peer, req, now_ms);
  }
  // The tables count by this prefix, while the denials, via_proxy_ and ev.addr keep the single
  // address.
  const ipx::Prefix subject = ipx::Subject(addr, v6bits_);

  // Expressions would skip an invalid byte's neighbourhood; they see a
  // repaired copy while the event keeps the path as it came.
  std::string repaired;
  std::string_view path = req.URI;
  if (any_re_ && !ValidUTF8Text(path)) {
    repaired = ValidUTF8(path);
    path = repaired;
  }

  // Which rules take the request depends on the request alone: decided
  // before the lock, each distinct expression matched at most once, and
  // the per-site and per-URL keys hashed at most once.
  constexpr size_t kInline = 32;
  std::array<int8_t, kInline> matched_inline;
  std::vector<int8_t> matched_heap;
  int8_t* matched = matched_inline.data();
  if (regexes_.size() > kInline) {
    matched_heap.resize(regexes_.size());
    matched = matched_heap.data();
  }
  // -1 means not tried yet, 0 no match and 1 a match. The inline array starts uninitialised, so
  // match() depends on this fill.
  std::fill_n(matched, regexes_.size(), int8_t{-1});
  auto match = [&](int re) {
    if (matched[re] < 0) matched[re] = RE2::PartialMatch(path, *regexes_[re]) ? 1 : 0;
    return matched[re] == 1;
  };
  std::array<bool, kInline> takes_inline;
  std::unique_ptr<bool[]> takes_heap;
  bool* takes = takes_inline.data();
  if (rules_.size() > kInline) {
    takes_heap = std::make_unique<bool[]>(rules_.size());
    takes = takes_heap.get();
  }
  window::Key ip_key{subject, {}};
  window::Key vhost_key{subject, {}};
  window::Key uri_key{subject, {}};
  bool have_vhost = false;
  bool have_uri = false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = *rules_[i];
    const config::HTTPRule& c = r.cfg;
    // An empty set accepts everything. The set lookups come first so that the costlier expressions
    // run only for rules still in question; a match of the exclusion rejects the request even when
    // the path expression matched.
    takes[i] = (c.MethodSet.empty() || c.MethodSet.contains(req.Method)) &&
               (c.StatusSet.empty() || c.StatusSet.contains(req.Status)) && (r.path_re < 0 || match(r.path_re)) &&
               (r.exclude_re < 0 || !match(r.exclude_re));
    if (!takes[i]) continue;
    if (r.kind == KeyKind::kURI && !have_uri) {
      // Hashes the URI as it came, not the repaired copy, so paths differing only in invalid bytes
      // are not merged by the repair.
      uri_key.Extra = KeyHash(req.Vhost, req.URI, req.Query);
      have_uri = true;
    } else if (r.kind == KeyKind::kVhost && !have_vhost) {
      vhost_key.Extra = KeyHash(req.Vhost, "", "");
      have_vhost = true;
    }
  }

  // Each key hashed once for all the tables counting it, outside the lock.
  const uint32_t ip_hash = window::Table::Hash(ip_key);
  // The 0 is never used: a taken rule of this kind has already set have_vhost, and hash_of is
  // asked only for taken rules. The same holds for the URL hash.
  const uint32_t vhost_hash = have_vhost ? window::Table::Hash(vhost_key) : 0;
  const uint32_t uri_hash = have_uri ? window::Table::Hash(uri_key) : 0;
  auto hash_of = [&](const Rule& r) {
    return r.kind == KeyKind::kURI ? uri_hash : r.kind == KeyKind::kVhost ? vhost_hash : ip_hash;
  };

  // The firing rules are collected under the lock and reported after it:
  // the engine decides without holding up the other inputs' counting.
  struct Fired {
    const Rule* rule;
    double estimate;
  };
  std::array<Fired, kInline> fired_inline;
  std::vector<Fired> fired_heap;
  Fired* fired = fired_inline.data();
  if (rules_.size() > kInline) {
    // One slot per rule is enough, because the loop below calls each table at most once per
    // request.
    fired_heap.resize(rules_.size());
    fired = fired_heap.data();
  }
  size_t nfired = 0;
  {
    sync::MutexLock lock(mu_);
    if (proxied) {
      auto it = via_proxy_.find(addr);
      if (it != via_proxy_.end()) {
        it->second = now_ms;
      } else if (max_keys_ <= 0 || static_cast<int64_t>(via_proxy_.size()) < max_keys_) {
        via_proxy_.emplace(addr, now_ms);
      }
    }
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (!takes[i]) continue;
      Rule& r = *rules_[i];
      // This choice must branch exactly as hash_of does, since the table receives the key and its
      // hash as a pair.
      const window::Key& key = r.kind == KeyKind::kURI ? uri_key : r.kind == KeyKind::kVhost ? vhost_key : ip_key;
      const window::HitResult hit = r.table.Hit(key, hash_of(r), now_ms, 1.0);
      if (!hit.fired) continue;
      r.hits.fetch_add(1, std::memory_order_relaxed);
      // The pointer may be used after the lock is released: the list of rules does not change and
      // cfg is const.
      fired[nfired++] = Fired{&r, hit.estimate};
    }
  }
  for (size_t i = 0; i < nfired; ++i) {
    const config::HTTPRule& c = fired[i].rule->cfg;
    report::Event ev;
    ev.source = "http";
    ev.rule = c.name;
    ev.addr = addr;
    ev.subject = subject;
    ev.proxied = proxied;
    ev.action = report::ListNamed(c.action);
    ev.duration = c.duration.D();
    ev.count = fired[i].estimate;
    ev.vhost = req.Vhost;
    ev.method = req.Method;
    ev.uri = req.URI;
    ev.status = req.Status;
    ev.ua = req.UA;
    rep_->Report(std::move(ev));
  }
}

void Processor::GC(int64_t now_ms) {
  // Warned after the lock: the log's writes do not hold up the counting.
  std::vector<std::pair<const Rule*, size_t>> evicting;
  {
    sync::MutexLock lock(mu_);
    for (const std::unique_ptr<Rule>& r : rules_) {
      r->table.GC(now_ms);
      // Copies the table's figures into atomics, so that RuleStats can read them without taking
      // mu_.
      r->tracked.store(static_cast<int64_t>(r->table.Len()), std::memory_order_relaxed);
      r->evicted.store(r->table.Evicted(), std::memory_order_relaxed);
      // The length is read now because the table may not be touched once the lock is released.
      if (r->table.EvictionsStarted()) evicting.emplace_back(r.get(), r->table.Len());
    }
    std::erase_if(via_proxy_, [now_ms](const auto& kv) { return now_ms - kv.second > kViaProxyMS; });
    // Takes denied_mu_ while mu_ is held. That order must be kept: code holding denied_mu_ must
    // not wait for mu_.
    stats_->ForgetDenied(now_ms);
  }
  if (log_ == nullptr) return;
  for (const auto& [r, keys] : evicting) log_->Warn(msg::kTabelaPravilaJePuna, {{"pravilo", r->cfg.name}, {"ključeva", keys}});
}

bool Processor::SeenViaProxy(const ipx::Addr& addr, int64_t now_ms) {
  const ipx::Addr a = addr.Unmap();
  sync::MutexLock lock(mu_);
  auto it = via_proxy_.find(a);
  // The age is checked again because an expired entry stays in the map until the next GC.
  return it != via_proxy_.end() && now_ms - it->second < kViaProxyMS;
}

std::vector<RuleStat> Processor::RuleStats() const {
  std::vector<RuleStat> out;
  out.reserve(rules_.size());
  for (const std::unique_ptr<Rule>& r : rules_) {
    // The three loads are separate, so a row can combine a fresh hit count with older table
    // figures.
    out.push_back({r->cfg.name, r->hits.load(std::memory_order_relaxed), r->tracked.load(std::memory_order_relaxed),
                   r->evicted.load(std::memory_order_relaxed)});
  }
  return out;
}

}  // namespace kelbo::httpin
