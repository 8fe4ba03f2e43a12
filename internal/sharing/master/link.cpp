#include "master/link.h"

#include <algorithm>
#include <utility>

#include "msg/msg.h"
#include "report/report.h"

namespace kelbo::master {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

bool PrefixLess(const ipx::Prefix& a, const ipx::Prefix& b) {
  if (const auto c = a.addr() <=> b.addr(); c != 0) return c < 0;
  return a.bits() < b.bits();
}

// Whether a holds every address of b.
bool Holds(const ipx::Prefix& a, const ipx::Prefix& b) {
  return a.is4() == b.is4() && a.bits() <= b.bits() && a.Contains(b.addr());
}

}  // namespace

Link::~Link() { Stop(); }

std::shared_ptr<const config::Config> Link::Config() const { return opt_.config ? opt_.config() : nullptr; }

Result<void> Link::Start(const config::Config&) {
  if (!opt_.config || opt_.eng == nullptr || loop_.joinable()) return Ok();
  {
    sync::MutexLock lock(mu_);
    stop_ = false;
  }
  opt_.eng->SetHooks([this](const engine::Entry& e) { OnDecision(e); },
                     [this](const std::vector<ipx::Prefix>& p) { OnUnblock(p); });
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  return Ok();
}

void Link::Stop() {
  if (!loop_.joinable()) return;
  // No hook may reach a link that is gone.
  opt_.eng->SetHooks(nullptr, nullptr);
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
  }
  loop_.request_stop();
  wake_.SignalAll();
  loop_.join();
}

std::optional<master::Status> Link::StatusOf(const config::Config& cfg) const {
  if (cfg.master.url.empty()) return std::nullopt;
  sync::MutexLock lock(mu_);
  master::Status s = st_;
  s.url = cfg.master.url;
  s.node = cfg.master.node;
  s.share = cfg.master.share;
  s.apply = cfg.master.apply;
  s.pending = queue_.size() + inflight_;
  return s;
}

void Link::Status(const config::Config& cfg, service::StatusMembers& out) const {
  if (std::optional<master::Status> s = StatusOf(cfg)) out.push_back({"master", control::Value(*s)});
}

void Link::OnDecision(const engine::Entry& e) {
  const std::shared_ptr<const config::Config> cfg = Config();
  // What came from the master never goes back to it.
  if (cfg == nullptr || cfg->master.url.empty() || !cfg->master.share || e.source == "shared") return;
  Item item;
  item.decision = true;
  item.dec = {.subject = e.subject.Masked().String(),
              .list = std::string(report::Name(e.list)),
              .rule = e.source + ":" + e.rule,
              .expires = e.expires};
  sync::MutexLock lock(mu_);
  EnqueueLocked(std::move(item));
  PokeLocked();
}

std::vector<ipx::Prefix> Link::FewestUnblocks(const std::vector<ipx::Prefix>& prefixes) {
  auto shareable = [](const ipx::Prefix& p) { return p.bits() >= (p.is4() ? 16 : 32); };
  std::vector<ipx::Prefix> out, wide;
  for (const ipx::Prefix& p : prefixes) {
    (shareable(p) ? out : wide).push_back(p.Masked());
  }
  // Inside a prefix wider than the master takes, an entry goes as the
  // widest prefix it does take around it: still inside what was
  // unblocked.
  if (!wide.empty()) {
    for (ipx::Prefix& p : out) {
      const bool inside = std::any_of(wide.begin(), wide.end(), [&](const ipx::Prefix& w) { return Holds(w, p); });
      if (inside) p = ipx::Prefix(p.addr(), p.is4() ? 16 : 32).Masked();
    }
  }
  auto order = [](const ipx::Prefix& a, const ipx::Prefix& b) {
    if (a.is4() != b.is4()) return a.is4();
    return PrefixLess(a, b);
  };
  std::sort(out.begin(), out.end(), order);
  // Prefixes nest or are apart: in this order a holder comes before what
  // it holds.
  std::vector<ipx::Prefix> fewest;
  for (const ipx::Prefix& p : out) {
    if (!fewest.empty() && Holds(fewest.back(), p)) continue;
    fewest.push_back(p);
  }
  return fewest;
}

void Link::OnUnblock(const std::vector<ipx::Prefix>& prefixes) {
  const std::shared_ptr<const config::Config> cfg = Config();
  if (cfg == nullptr || cfg->master.url.empty() || !cfg->master.share) return;
  std::vector<Item> items;
  const std::vector<ipx::Prefix> fewest = FewestUnblocks(prefixes);
  items.reserve(fewest.size());
  for (const ipx::Prefix& p : fewest) {
    Item& item = items.emplace_back();
    item.unblock = p.String();
  }
  sync::MutexLock lock(mu_);
  for (Item& item : items) EnqueueLocked(std::move(item));
  PokeLocked();
}

void Link::EnqueueLocked(Item item) {
  if (item.decision) ++queued_decisions_;
  queue_.push_back(std::move(item));
  // The oldest decision not in flight goes first; only when none is left
  // the oldest unblock not in flight. Items in flight are out of queue_
  // and so never dropped.
  while (queue_.size() + inflight_ > kMaxQueue && !queue_.empty()) {
    size_t at = 0;
    if (queued_decisions_ > 0) {
      while (!queue_[at].decision) ++at;
      --queued_decisions_;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
    ++st_.dropped;
  }
}

void Link::PokeLocked() {
  kicked_ = true;
  wake_.Signal();
}

void Link::Loop(std::stop_token stop) {
  nanoseconds wait = opt_.first_wait;
  while (true) {
    {
      sync::MutexLock lock(mu_);
      const auto until = steady_clock::now() + wait;
      while (!stop_ && !kicked_ && steady_clock::now() < until) wake_.WaitUntil(mu_, until);
      if (stop_) return;
      if (kicked_) {
        // A burst of decisions goes out in one round; signals of this
        // second stay pending and start the next round.
        kicked_ = false;
        const auto burst = steady_clock::now() + opt_.burst_wait;
        while (!stop_ && steady_clock::now() < burst) wake_.WaitUntil(mu_, burst);
        if (stop_) return;
      }
    }
    wait = Round(stop);
  }
}

nanoseconds Link::Round(std::stop_token stop) {
  const std::shared_ptr<const config::Config> cfg = Config();
  if (cfg == nullptr || cfg->master.url.empty()) return kIdleWait;
  const config::Master m = cfg->master;
  const nanoseconds interval = m.interval.D();
  Result<void> r = Sync(stop, m);
  if (r || stop.stop_requested()) return interval;
  const std::string err = r.error().message();
  bool first = false;
  {
    sync::MutexLock lock(mu_);
    first = st_.error.empty();
    st_.error = err;
  }
  if (first && opt_.log != nullptr) opt_.log->Warn("master nije dostupan; odluke čekaju u redu", {{"err", err}});
  return std::min<nanoseconds>(2 * interval, kIdleWait);
}

Result<void> Link::Sync(std::stop_token stop, const config::Master& m) {
  const std::string identity = m.url + "|" + m.node + "|" + m.key + "|" + m.fingerprint;
  Client* client = nullptr;
  uint64_t since = 0;
  uint64_t dropped_new = 0, dropped_all = 0;
  {
    sync::MutexLock lock(mu_);
    // What the full queue cut never reaches the master: said once a round
    // with the count (the hooks that drop may not log under the engine's
    // lock).
    if (st_.dropped > dropped_logged_) {
      dropped_new = st_.dropped - dropped_logged_;
      dropped_all = st_.dropped;
      dropped_logged_ = st_.dropped;
    }
    if (client_ == nullptr || identity != identity_) {
      // Another master or another identity: its whole table, once.
      client_ = std::make_unique<Client>(m.url, m.node, m.key, m.fingerprint, opt_.request_timeout);
      identity_ = identity;
      since_ = 0;
    }
    client = client_.get();
    since = since_;
  }
  if (dropped_new > 0 && opt_.log != nullptr) {
    opt_.log->Error("master: red je bio pun; odluke nisu poslate",
                    {{"odbačeno", static_cast<int64_t>(dropped_new)}, {"ukupno", static_cast<int64_t>(dropped_all)}});
  }

  // Reports keep the queue's order: the decisions at its head (a first
  // unblock ends them), then the unblocks after them (a decision ends the
  // report).
  bool refusal_new = false;
  std::string refusal_text;
  for (int n = 0; n < kMaxReports; ++n) {
    // The items of the report leave the queue while they are in flight
    // and go back to its head when the post fails.
    api::Report report;
    {
      sync::MutexLock lock(mu_);
      while (!queue_.empty() && queue_.front().decision && report.decisions.size() < kMaxReportDecisions) {
        report.decisions.push_back(std::move(queue_.front().dec));
        queue_.pop_front();
      }
      while (!queue_.empty() && !queue_.front().decision &&
             report.decisions.size() + report.unblocks.size() < kMaxReportItems) {
        report.unblocks.push_back(std::move(queue_.front().unblock));
        queue_.pop_front();
      }
      queued_decisions_ -= report.decisions.size();
      inflight_ = report.decisions.size() + report.unblocks.size();
    }
    if (report.decisions.empty() && report.unblocks.empty()) break;
    Result<api::ReportAnswer> r = client->SendReport(stop, report);
    {
      sync::MutexLock lock(mu_);
      inflight_ = 0;
      if (r) {
        // What the master did not take is no shared decision: counted
        // apart, and at the node's bound the status says why.
        const uint64_t posted = report.decisions.size();
        const uint64_t accepted = std::min<uint64_t>(posted, static_cast<uint64_t>(std::max<int64_t>(0, r->accepted)));
        st_.sent += accepted;
        st_.refused += posted - accepted;
        if (r->over_quota > 0) {
          refusal_new = st_.refusal.empty();
          // The master's words, as much of them as a refusal's body gives.
          std::string reason = r->reason;
          if (reason.size() > Client::kRefusalText) {
            size_t cut = Client::kRefusalText;
            while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
            reason.resize(cut);
          }
          st_.refusal = msg::F(msg::kMasterOdbijaOdluke,
                               reason.empty() ? msg::F(msg::kMasterOdbijaOdlukeBezRazloga, posted - accepted, posted)
                                              : reason);
          refusal_text = st_.refusal;
        } else if (posted > 0 && accepted == posted) {
          st_.refusal.clear();
        }
      } else {
        for (auto u = report.unblocks.rbegin(); u != report.unblocks.rend(); ++u) {
          queue_.emplace_front().unblock = std::move(*u);
        }
        for (auto d = report.decisions.rbegin(); d != report.decisions.rend(); ++d) {
          Item& item = queue_.emplace_front();
          item.decision = true;
          item.dec = std::move(*d);
        }
        queued_decisions_ += report.decisions.size();
      }
    }
    if (!r) return Fail(r.error());
    if (refusal_new && opt_.log != nullptr) {
      opt_.log->Warn("master odbija odluke ovog čvora", {{"err", refusal_text}});
      refusal_new = false;
    }
  }

  uint64_t next = since;
  int applied = 0, removed = 0;
  if (m.apply && opt_.eng != nullptr) {
    // A long answer comes in pages, each applied as it comes, so every
    // round makes progress however large the table is. A full answer's
    // table is the upserts of all its pages: shared entries in none of
    // them go away once the last page is in.
    //
    // A page that is no step forward (the table's first page again, or a
    // cursor that did not move) would be pulled for ever: the round stops
    // there with the error, which the status shows.
    bool full = false;
    uint64_t walk = 0;
    std::vector<ipx::Prefix> seen;
    for (int page = 0; page < kMaxPages; ++page) {
      const uint64_t asked = next;
      Result<api::Changes> ch = client->Changes(stop, asked, walk);
      if (!ch) return Fail(ch.error());
      if (page == 0) full = ch->full;
      if ((page > 0 && ch->full) || (ch->more && ch->version <= asked)) {
        return Fail(Error(msg::F(msg::kMasterPonavljaStranicu, asked)));
      }
      next = ch->version;
      walk = ch->walk;
      std::vector<engine::SharedItem> items;
      items.reserve(ch->upserts.size());
      for (api::Shared& u : ch->upserts) {
        Result<ipx::Prefix> p = ipx::ParsePrefix(u.subject);
        // The master names an IPv4 subject only as IPv4; a mapped IPv6 text
        // passed no test of the group's networks (an earlier master kept it
        // as IPv6), so it is not applied.
        if (!p || (p->is4() && u.subject.find(':') != std::string::npos)) continue;
        if (full) seen.push_back(p->Masked());
        items.push_back({.subject = *p,
                         .list = std::move(u.list),
                         .expires = u.expires,
                         .node = std::move(u.node),
                         .rule = std::move(u.rule)});
      }
      applied += opt_.eng->ApplyShared(std::move(items), m.max_ttl.D());
      std::vector<ipx::Prefix> gone;
      for (const std::string& s : ch->removals) {
        if (Result<ipx::Prefix> p = ipx::ParsePrefix(s)) gone.push_back(*p);
      }
      const bool last = !ch->more || stop.stop_requested();
      if (full && last && !ch->more) {
        std::sort(seen.begin(), seen.end(), PrefixLess);
        for (const ipx::Prefix& s : opt_.eng->SharedSubjects()) {
          if (!std::binary_search(seen.begin(), seen.end(), s.Masked(), PrefixLess)) gone.push_back(s);
        }
      }
      if (!gone.empty()) removed += opt_.eng->RemoveShared(gone);
      {
        // The cursor moves with each page: a failure later in the round
        // asks again from here, not from the start.
        sync::MutexLock lock(mu_);
        if (!full) since_ = next;
      }
      if (last) break;
    }
  }

  bool recovered = false;
  {
    sync::MutexLock lock(mu_);
    recovered = !st_.error.empty();
    since_ = next;
    st_.error.clear();
    st_.last_sync = timex::Time::Now();
    st_.version = next;
    st_.received += static_cast<uint64_t>(applied);
    st_.removed += static_cast<uint64_t>(removed);
  }
  if (opt_.log != nullptr) {
    if (recovered) opt_.log->Info("master ponovo dostupan", {{"url", m.url}});
    if (applied > 0 || removed > 0) {
      opt_.log->Info("master: primljene odluke", {{"primenjeno", applied}, {"uklonjeno", removed}});
    }
  }
  return Ok();
}

}  // namespace kelbo::master
