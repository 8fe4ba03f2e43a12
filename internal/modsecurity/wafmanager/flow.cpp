// The path of a ModSecurity message from an error-log line to the
// manager's counts, its ring and the ban rule.
#include <algorithm>
#include <cctype>

#include "waf/logline.h"
#include "wafmanager/manager.h"
#include "msg/msg.h"

namespace kelbo::wafmanager {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters for UTF-8 text: tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a confirmed denial counts towards a ban.
bool Bans(const waf::Tx& tx, const config::Config& cfg) { return tx.Inbound() && cfg.waf.ban.blocked >= 1; }

}  // namespace

void ToJson(jsonw::Writer& w, const TxList& l) {
  w.BeginArray();
  for (const std::shared_ptr<const waf::Tx>& tx : l.txs) waf::ToJson(w, *tx);
  w.EndArray();
}

// Address, host and URI match on any part, rule ids only as a whole: "942" does not find rule
// 942100, but it does find the URI "/x942y".
bool TxMatches(const waf::Tx& tx, std::string_view text) {
  const std::string t = Lower(text);
  if ((tx.Client.valid() && Contains(tx.Client.String(), t)) || Contains(tx.Host, t) || Contains(Lower(tx.URI), t)) return true;
  for (const waf::Hit& h : tx.Hits) {
    if (std::to_string(h.ID) == t) return true;
  }
  return false;
}

void Manager::Line(std::string_view line, int64_t read_ms) {
  // A cheap test for lines of other origin, before the parser runs.
  if (!Contains(line, "ModSecurity") && !Contains(line, "MODSEC")) return;
  waf::LogLine parsed;
  if (waf::ParseLine(line, &parsed)) {
    {
      sync::MutexLock l(mu_);
      ++lines_;
    }
    // The collector gathers the messages of one request; the finished transaction reaches Emit
    // later. lines_ therefore counts messages, counts_ transactions.
    coll_.Add(timex::Time::FromUnixMillis(read_ms), parsed);
    return;
  }
  // A rule that failed to run (a PCRE limit) matched nothing.
  if (Contains(line, "] - Execution error - ")) return;
  // Only a line with a rule id and one of the known message forms counts as unparsed, so text that
  // merely mentions ModSecurity does not raise the number.
  if (Contains(line, "[id \"") &&
      (Contains(line, "] [security2:") || Contains(line, "] [:") || Contains(line, "[MODSEC]") ||
       Contains(line, " ModSecurity: "))) {
    sync::MutexLock l(mu_);
    ++unparsed_;
  }
}

// Takes a finished transaction: counts it, keeps it for the events and decides whether its denial
// may count towards a ban now or has to wait for evidence.
void Manager::Emit(const waf::Tx& finished) {
  const timex::Time now = opts_.now ? opts_.now() : timex::Time::Now();
  const int64_t now_ms = now.UnixMillis();
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  auto made = std::make_shared<waf::Tx>(finished);
  if (opts_.seen_via_proxy && made->Client.valid()) made->Proxied = opts_.seen_via_proxy(made->Client, now_ms);
  const std::shared_ptr<const waf::Tx> tx = std::move(made);
  // The ring and the pending table share this object, so clearing unconfirmed later also changes
  // what Events shows.
  auto kept = std::make_shared<Kept>(tx, tx->Outcome == "blocked");
  if (tx->Outcome != "warning" && opts_.sts != nullptr) opts_.sts->Add("waf:" + tx->Outcome, 1);

  {
    sync::MutexLock l(mu_);
    ++counts_[tx->Outcome];
    for (const waf::Hit& h : tx->Hits) {
      auto it = rules_.find(h.ID);
      if (it == rules_.end()) {
        // A full table takes no new rules, but those already in it keep counting.
        if (rules_.size() >= kMaxRules) continue;
        it = rules_.emplace(h.ID, RuleStat{.id = h.ID}).first;
      }
      // Each hit counts, so a rule that matched twice in one request adds two here.
      RuleStat& r = it->second;
      r.msg = h.Msg;
      r.last = now;
      if (tx->Outcome == "blocked") {
        ++r.blocked;
      } else if (tx->Outcome == "detected") {
        ++r.detected;
      } else {
        ++r.warning;
      }
      if (auto host = r.hosts.find(tx->Host); host != r.hosts.end()) {
        ++host->second;
      } else if (r.hosts.size() < kMaxRuleHosts) {
        r.hosts.emplace(tx->Host, 1);
      }
    }
    // Warnings are counted but kept out of the ring, where they would push out the denials.
    if (tx->Outcome != "warning") {
      ring_.push_back(kept);
      if (ring_.size() > kRingSize) ring_.pop_front();
    }
  }
  // Every denial waits for its record, for what the events show; only the
  // inbound ones count towards a ban.
  // A denial whose client could not be read is counted above and shown,
  // never banned: there is no one to ban.
  if (tx->Outcome != "blocked" || !tx->Client.valid()) return;
  // A yes may use up the request record behind it, so a denial must not be asked about again once
  // confirmed.
  if (std::string method; confirmed(*tx, &method)) {
    kept->unconfirmed = false;
    if (Bans(*tx, *cfg)) ban(tx, *cfg, now_ms, method);
    return;
  }
  sync::MutexLock l(mu_);
  waitLocked(std::move(kept));
}

// Bounds the waiting denials both per client and in total. A new client is turned away when the
// table is full, while a known one loses its own oldest, so a flood under many addresses cannot
// displace another client's denial. Each dropped denial counts as unverified.
void Manager::waitLocked(std::shared_ptr<Kept> kept) {
  auto it = pending_.find(kept->tx->Client);
  if (it == pending_.end()) {
    if (pending_n_ >= kMaxPendingBans) {
      ++unverified_;
      return;
    }
    it = pending_.emplace(kept->tx->Client, std::deque<std::shared_ptr<Kept>>{}).first;
  } else if (it->second.size() >= kMaxPendingPerClient || pending_n_ >= kMaxPendingBans) {
    it->second.pop_front();
    --pending_n_;
    ++unverified_;
  }
  it->second.push_back(std::move(kept));
  ++pending_n_;
}

bool Manager::confirmed(const waf::Tx& tx, std::string* method) const {
  // The request stream leaves loopback clients out (nothing bans them), so
  // their denials never get a record to wait for; the engine exempts them.
  if (!opts_.seen_denied || tx.Client.Unmap().IsLoopback()) return true;
  // The search starts kEvidenceBefore ahead of the denial's own time, because the request's record
  // may carry a slightly earlier time than the log line.
  const int64_t since = tx.Time.UnixMillis() - std::chrono::milliseconds(kEvidenceBefore).count();
  return opts_.seen_denied(tx, since, method);
}

// Asks again about every waiting denial. Each one is confirmed, expires after kEvidenceWait or
// goes on waiting.
void Manager::settlePending(int64_t now_ms) {
  std::map<ipx::Addr, std::deque<std::shared_ptr<Kept>>> waiting;
  {
    sync::MutexLock l(mu_);
    if (pending_.empty()) return;
    // The table is swapped out so that the evidence hook and ban, which takes mu_ itself, run
    // without the lock. pending_n_ is left alone and still includes these entries, so the total
    // bound holds meanwhile.
    waiting.swap(pending_);
  }
  const std::shared_ptr<const config::Config> cfg = opts_.config();
  std::map<ipx::Addr, std::deque<std::shared_ptr<Kept>>> still;
  uint64_t expired = 0;
  size_t settled = 0;
  std::shared_ptr<const waf::Tx> first_expired;
  for (auto& [client, queue] : waiting) {
    for (std::shared_ptr<Kept>& kept : queue) {
      const std::shared_ptr<const waf::Tx>& tx = kept->tx;
      if (std::string method; confirmed(*tx, &method)) {
        kept->unconfirmed = false;
        ++settled;
        if (Bans(*tx, *cfg)) ban(tx, *cfg, now_ms, method);
      } else if (now_ms - tx->Time.UnixMillis() >= std::chrono::milliseconds(kEvidenceWait).count()) {
        ++expired;
        ++settled;
        if (!first_expired) first_expired = tx;
      } else {
        still[client].push_back(std::move(kept));
      }
    }
  }
  sync::MutexLock l(mu_);
  // With five waiting, one confirmed and one expired, settled is 2 and expired 1: three remain
  // counted and one more is unverified.
  pending_n_ -= settled;
  unverified_ += expired;
  // Denials that came in meanwhile stay behind the older ones of their
  // client, within its bound.
  for (auto& [client, queue] : pending_) {
    // The operator[] also creates the queue of a client that is new since the swap.
    std::deque<std::shared_ptr<Kept>>& to = still[client];
    for (std::shared_ptr<Kept>& kept : queue) to.push_back(std::move(kept));
    while (to.size() > kMaxPendingPerClient) {
      to.pop_front();
      --pending_n_;
      ++unverified_;
    }
  }
  pending_.swap(still);
  // Warned about once in the manager's lifetime as far as this path goes, with the first expired
  // denial as the example; later ones show only in the unverified count.
  if (expired > 0 && !unverified_warned_) {
    unverified_warned_ = true;
    const waf::Tx& tx = *first_expired;
    opts_.log->Warn("ModSecurity odbijanje iz error loga nije potvrđeno zahtevom koji je web server prijavio; ne blokira",
                    {{"client", tx.Client.String()}, {"status", tx.Status}, {"host", tx.Host}});
  }
}

// Counts one denial against its subject and reports it when the table fires. The report is made
// after mu_ is released.
void Manager::ban(const std::shared_ptr<const waf::Tx>& tx, const config::Config& cfg, int64_t now_ms,
                  const std::string& method) {
  window::HitResult fired;
  {
    sync::MutexLock l(mu_);
    if (!ban_ || cfg.waf.ban.blocked < 1) return;
    // The count belongs to the subject, not the single address: with a prefix of 64,
    // 2001:db8:1:2::1 and 2001:db8:1:2::99 add up.
    const ipx::Prefix subject = ipx::Subject(tx->Client, static_cast<int>(cfg.ipv6_prefix));
    fired = ban_->Hit(window::Key{.Subject = subject}, now_ms, 1);
    const std::string key = ipx::String(subject);
    if (fired.fired) {
      // Until the table may fire again, further denials ask once more: the
      // engine may have held this ban at its safety limit, and enforces a
      // held decision when the subject is reported again.
      if (banned_.size() < kMaxBanned || banned_.contains(key)) {
        // When banned_ is full, a new subject is still reported this once but is not asked about
        // again.
        banned_[key] = Banned{.until_ms = now_ms + ban_->WindowMS(), .asked_ms = now_ms};
      }
    } else if (auto it = banned_.find(key); it != banned_.end() && now_ms < it->second.until_ms &&
                                                 now_ms - it->second.asked_ms >= kAskAgainMS) {
      // Only asked_ms moves; until_ms stays, so repeating ends one window after the ban fired.
      // Fired at 10 ms, the next report is due at kAskAgainMS + 10, not one millisecond sooner.
      it->second.asked_ms = now_ms;
      fired.fired = true;
    }
  }
  if (!fired.fired || opts_.rep == nullptr) return;

  // The first four rules, each once.
  std::string ids;
  std::vector<int64_t> named;
  for (const waf::Hit& h : tx->Hits) {
    // Hits of 942100, 942100, 941100, 942100, 932100, 930120, 920350 give "942100, 941100, 932100,
    // 930120".
    if (named.size() == 4) break;
    if (std::find(named.begin(), named.end(), h.ID) != named.end()) continue;
    if (!named.empty()) ids += ", ";
    ids += std::to_string(h.ID);
    named.push_back(h.ID);
  }
  const std::string line = msg::F(msg::kModSecurityPravila, ids);
  opts_.rep->Report(report::Event{.source = "waf",
                                  .rule = "waf",
                                  .addr = tx->Client,
                                  .proxied = tx->Proxied,
                                  .action = report::ListNamed(cfg.waf.ban.action),
                                  .duration = cfg.waf.ban.duration.D(),
                                  .count = fired.estimate,
                                  .vhost = tx->Host,
                                  // Apache's lines name no method; the
                                  // request stream's record does.
                                  .method = tx->Method.empty() ? method : tx->Method,
                                  .uri = tx->URI,
                                  .status = tx->Status,
                                  .line = std::move(line)});
}

void Manager::Tick(timex::Time now, bool prune) {
  // Flushing comes first, so that transactions it finishes can still be settled in this tick.
  coll_.Flush(now);
  settlePending(now.UnixMillis());
  if (!prune) return;
  sync::MutexLock l(mu_);
  if (ban_) ban_->GC(now.UnixMillis());
  // Past until_ms an entry no longer allows a repeat, so dropping it only frees room under
  // kMaxBanned.
  std::erase_if(banned_, [ms = now.UnixMillis()](const auto& kv) { return ms >= kv.second.until_ms; });
}

TxList Manager::Events(std::string_view filter, std::string_view outcome, int64_t limit) const {
  // A limit outside 1 to kRingSize, such as 0 or 5000, falls back to 200 and is not clamped.
  const size_t n = limit >= 1 && limit <= static_cast<int64_t>(kRingSize) ? static_cast<size_t>(limit) : 200;
  TxList out;
  sync::MutexLock l(mu_);
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.txs.size() < n; ++it) {
    const waf::Tx& tx = *(*it)->tx;
    if (!outcome.empty() && tx.Outcome != outcome) continue;
    if (!filter.empty() && !TxMatches(tx, filter)) continue;
    if ((*it)->unconfirmed) {
      // The kept transaction is const and shared, so the mark goes on a copy.
      auto marked = std::make_shared<waf::Tx>(tx);
      marked->Unconfirmed = true;
      out.txs.push_back(std::move(marked));
    } else {
      out.txs.push_back((*it)->tx);
    }
  }
  return out;
}

std::vector<RuleOut> Manager::RuleStats(int64_t limit) const {
  std::vector<RuleOut> rows;
  {
    // Rows are copied under the lock and sorted after it, to keep log processing from waiting.
    sync::MutexLock l(mu_);
    rows.reserve(rules_.size());
    for (const auto& [id, r] : rules_) {
      RuleOut o{.id = r.id,
                .msg = r.msg,
                .blocked = r.blocked,
                .detected = r.detected,
                .warning = r.warning,
                .last = r.last,
                .total = r.blocked + r.detected + r.warning};
      o.top_hosts.reserve(r.hosts.size());
      for (const auto& [host, count] : r.hosts) o.top_hosts.push_back({host, count});
      rows.push_back(std::move(o));
    }
  }
  for (RuleOut& o : rows) {
    const size_t top = std::min<size_t>(5, o.top_hosts.size());
    // Only the five busiest hosts need ordering; hosts with equal counts come in no fixed order.
    std::partial_sort(o.top_hosts.begin(), o.top_hosts.begin() + static_cast<ptrdiff_t>(top), o.top_hosts.end(),
                      [](const HostCount& a, const HostCount& b) { return a.count > b.count; });
    o.top_hosts.resize(top);
  }
  // Blocked and detected hits outrank warnings: one blocked and one detected go before a hundred
  // warnings, and the total decides only between equals.
  std::sort(rows.begin(), rows.end(), [](const RuleOut& a, const RuleOut& b) {
    const uint64_t sa = a.blocked + a.detected, sb = b.blocked + b.detected;
    if (sa != sb) return sa > sb;
    return a.total > b.total;
  });
  if (limit > 0 && static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  return rows;
}

}  // namespace kelbo::wafmanager
