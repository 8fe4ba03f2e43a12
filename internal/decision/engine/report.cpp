// The decision on each detector event: subject, exemptions, repeats,
// crawler checks, escalation, covering entries and the safety limit.
#include <cmath>

#include "config/duration.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

namespace {

// Stored as the entry's reason when the limit held it back. RepeatLocked compares against this
// same text to tell such an entry from one logged for another cause, so both must keep using it.
constexpr std::string_view kHeldReason = msg::kSigurnosniLimitNovihBlokada;
// Longest escalated term: 99 999 999 s.
constexpr double kMaxTermNanos = 9.9999999e16;

}  // namespace

ipx::Prefix Engine::SubjectLocked(const ipx::Addr& a) const {
  Prefix s = ipx::Subject(a, static_cast<int>(cfg_.ipv6_prefix));
  // A network that holds one of the server's own addresses must never be
  // blocked whole: decide about the client alone.
  if (a.is6() && s.valid() && s.bits() < 128 && ipx::Overlaps(local_, s)) s = Prefix::Single(a.WithoutZone());
  return s;
}

// Returns the reason of the first check that matches, or an empty string when the event is to be
// decided. The subject is tested beside the address because a detector may have chosen a wider
// one.
std::string Engine::ExemptLocked(const ipx::Addr& a, const ipx::Prefix& subject) const {
  if (ipx::ContainsAddr(local_, a)) return std::string(msg::kLokalnaAdresaServera);
  if (ipx::ContainsAddr(allow_, a) || ipx::ContainsPrefix(allow_, subject)) return std::string(msg::kAllowLista);
  if (ipx::ContainsAddr(proxies_, a)) return std::string(msg::kAdresaProxyJaProveri);
  if (a.IsLoopback() || IsUnspecified(a)) return "loopback";
  return {};
}

// A block entry absorbs both grey and block events, a grey entry only grey ones; an entry made
// behind a proxy absorbs only proxied events. So a block event on a grey entry, or a direct event
// on a proxied one, gets a decision of its own.
bool Engine::RepeatMatches(const Entry& e, const report::Event& ev) const {
  return (e.list == report::List::block || ev.action == report::List::grey) && (!e.proxied || ev.proxied);
}

void Engine::SubmitLocked(std::vector<fw::Op> ops) {
  if (fw_) fw_->Submit(std::move(ops));
}

// The hook and the file line share one call, so the hook sees exempt lines too. Those pass a null
// entry, as there is no stored decision to describe.
void Engine::WriteEventLocked(std::string_view action, const report::Event& ev, const Entry* entry, std::string_view reason) {
  if (on_event_) on_event_(Now(), action, ev.source, ev.rule);
  if (events_ != nullptr) events_->AppendEvent(Now(), action, ev, entry, reason);
}

void Engine::LogLocked(logx::Level level, std::string_view msg, std::initializer_list<logx::Attr> attrs) {
  // Written by the events writer, after the lines logged before it this way.
  const std::span<const logx::Attr> list(attrs.begin(), attrs.size());
  if (events_ != nullptr) return events_->AppendLog(log_, level, msg, list);
  log_.Log(level, msg, list);
}

void Engine::Report(report::Event ev) {
  stats_.Reports.fetch_add(1, std::memory_order_relaxed);
  ev.addr = ev.addr.Unmap();
  sync::MutexLock lock(mu_);
  if (ev.subject.valid()) {
    ev.subject = ev.subject.Masked();
    if (ev.addr.is6() && ev.subject.bits() < 128 && ipx::Overlaps(local_, ev.subject)) {
      ev.subject = Prefix::Single(ev.addr.WithoutZone());
    }
  } else {
    ev.subject = SubjectLocked(ev.addr);
  }
  // Nothing to decide about: neither a subject nor an address to form one.
  if (!ev.subject.valid()) return;

  if (std::string reason = ExemptLocked(ev.addr, ev.subject); !reason.empty()) {
    stats_.Exempt.fetch_add(1, std::memory_order_relaxed);
    WriteEventLocked(report::kExempt, ev, nullptr, reason);
    return;
  }

  const timex::Time now = Now();
  // An entry whose term has ended may still be in the table; ActiveAt keeps it from swallowing a
  // new offence.
  if (auto it = entries_.find(ev.subject);
      it != entries_.end() && it->second.ActiveAt(now) && RepeatMatches(it->second, ev)) {
    RepeatLocked(it, ev, now);
    return;
  }

  if (ev.source == "http" && verifier_ && verifier_->ClaimsBot(ev.ua)) {
    // While a lookup runs for this subject, further events are dropped without a line or an
    // offence; VerifyTask settles the matter once.
    if (verifying_.contains(ev.subject)) return;
    botverify::CachedVerdict cached = verifier_->Cached(ev.addr);
    if (!cached.found) {
      if (verify_sem_.try_acquire()) {
        StartVerifyLocked(ev, ev.subject);
        return;
      }
      // Every lookup place is taken: decide like any other client.
    } else if (cached.ok) {
      stats_.VerifiedBots.fetch_add(1, std::memory_order_relaxed);
      WriteEventLocked(report::kExempt, ev, nullptr, msg::F(msg::kVerifikovanBot, cached.host));
      return;
    }
  }
  // A cached negative verdict also ends here with an empty reason; the fake-bot reason is given
  // only by the task that made the lookup.
  DecideLocked(ev, ev.subject, now, {});
}

// A thread cannot join itself, so each one leaves its id in verify_done_ and the next start joins
// it. The join happens with mu_ held, which works because a listed thread needs mu_ no more. The
// caller must already hold a place in verify_sem_.
void Engine::StartVerifyLocked(const report::Event& ev, const ipx::Prefix& subject) {
  for (uint64_t id : verify_done_) {
    auto it = verify_threads_.find(id);
    if (it == verify_threads_.end()) continue;
    // It has recorded its outcome and only frees its place on the way out.
    it->second.join();
    verify_threads_.erase(it);
  }
  verify_done_.clear();
  verifying_[subject] = true;
  const uint64_t id = ++verify_next_;
  // The thread gets copies of the event and subject, and its own share of the verifier, so a
  // Reload that swaps verifier_ leaves a running lookup intact.
  verify_threads_.emplace(id, std::thread([this, ev, subject, v = verifier_, id] {
                            VerifyTask(ev, subject, v);
                            {
                              sync::MutexLock lock(mu_);
                              verify_done_.push_back(id);
                            }
                            verify_sem_.release();
                          }));
}

void Engine::VerifyTask(report::Event ev, ipx::Prefix subject, std::shared_ptr<botverify::Verifier> verifier) {
  // The lookup runs before mu_ is taken, so a slow DNS answer does not hold up other reports.
  auto verdict = verifier->Verify(ev.addr);
  sync::MutexLock lock(mu_);
  verifying_.erase(subject);
  // No verdict means the lookup itself failed: the event is let go with a line, but neither Exempt
  // nor VerifiedBots is raised.
  if (!verdict) {
    WriteEventLocked(report::kExempt, ev, nullptr, std::string(msg::kBotNijeProverenDNS));
  } else if (verdict->ok) {
    stats_.VerifiedBots.fetch_add(1, std::memory_order_relaxed);
    WriteEventLocked(report::kExempt, ev, nullptr, msg::F(msg::kVerifikovanBot, verdict->host));
  } else {
    DecideLocked(ev, subject, Now(), std::string(msg::kLazniBotUserAgent));
  }
}

// Walks from the next shorter prefix down to length 0, so the nearest cover wins: a /32 tries /31,
// then /30 and so on. HasLength skips lengths that have no entries. An entry covers if it is
// enforced, active, and on the same list or on block.
const Entry* Engine::CoveringLocked(const ipx::Prefix& subject, std::string_view list, timex::Time now) const {
  const ipx::Addr base = subject.addr();
  for (int b = subject.bits() - 1; b >= 0; --b) {
    if (!entries_.HasLength(subject.family(), b)) continue;
    auto it = entries_.find(Prefix(base, b).Masked());
    if (it == entries_.end()) continue;
    const Entry& w = it->second;
    if (w.enforced && w.ActiveAt(now) && (report::Name(w.list) == list || w.list == report::List::block)) return &w;
  }
  return nullptr;
}

std::string Engine::BudgetKey(const report::Event& ev) {
  // The rules of the request stream and of the system logs each get a share
  // of their own: a flood that one rule sees (or that an outsider shapes)
  // must not hold back the others.
  if (ev.source == "http" || ev.source == "log") return ev.source + "/" + ev.rule;
  return ev.source;
}

// Counts by clock minute (Unix seconds / 60), not over a sliding minute. A true result spends a
// place when a limit is set, so callers ask last, when the change would otherwise go ahead. A
// limit below 1 means none.
bool Engine::AllowNewLocked(const report::Event& ev, timex::Time now) {
  const int64_t m = now.Unix() / 60;
  if (m != minute_) {
    minute_ = m;
    minute_counts_.clear();
  }
  const int64_t limit = cfg_.safety.max_new_per_minute;
  if (limit < 1) return true;
  Budget& b = minute_counts_[BudgetKey(ev)];
  if (b.count < limit) {
    ++b.count;
    return true;
  }
  if (!b.warned) {
    LogLocked(logx::Level::kWarn, "dostignut limit novih blokada po minutu; odluke se samo beleže",
              {{"limit", limit}, {"izvor", BudgetKey(ev)}});
    b.warned = true;
  }
  return false;
}

void Engine::RepeatLocked(EntryTable::const_iterator it, const report::Event& ev, timex::Time now) {
  const Entry& e = it->second;
  // An unenforced direct entry can be upgraded once the mode is enforce. Proxied entries and
  // events are excluded, as they are never put in the firewall.
  const bool candidate = !e.enforced && !e.proxied && !ev.proxied && cfg_.ModeKind == config::Mode::kEnforce;
  if (!candidate || CoveringLocked(e.subject, report::Name(e.list), now) != nullptr || !AllowNewLocked(ev, now)) {
    stats_.Deduped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only the flag and the reason change. The offence number and expiry stay, so the firewall gets
  // just the time left: 6 minutes for a 10-minute entry repeated after 4.
  entries_.Update(it, [](Entry& m) {
    m.enforced = true;
    m.reason = m.reason == kHeldReason ? std::string(msg::kSprovedenoKadJeSigurnosni)
                                       : std::string(msg::kNapadSeNastavioPosle);
  });
  SubmitLocked({fw::Op{.Del = false, .List = std::string(report::Name(e.list)), .Prefix = e.subject, .TTL = TTLUntil(e.expires, now)}});
  JournalLocked(e.subject);
  if (on_decision_) on_decision_(e);
  WriteEventLocked(report::Name(e.list), ev, &e, e.reason);
  const std::chrono::nanoseconds left = e.expires.IsZero() ? std::chrono::nanoseconds(0) : e.expires.Sub(now);
  LogLocked(logx::Level::kInfo, "odluka", {{"subject", ipx::String(e.subject)},
                       {"akcija", report::Name(e.list)},
                       {"pravilo", ev.rule},
                       {"trajanje", config::FormatDuration(left)},
                       {"prekršaj", e.offense},
                       {"vhost", ev.vhost}});
}

void Engine::DecideLocked(const report::Event& ev, const ipx::Prefix& subject, timex::Time now, std::string reason) {
  // The verification task gets here long after its Report.
  auto old = entries_.find(subject);
  if (old != entries_.end() && old->second.ActiveAt(now) && RepeatMatches(old->second, ev)) {
    RepeatLocked(old, ev, now);
    return;
  }

  const int64_t cutoff = now.Add(-cfg_.escalation.window.D()).Unix();
  auto [slot, fresh] = offenses_.try_emplace(subject);
  OffenseTimes& times = slot->second;
  // Pushed once, when the subject's history is created; later offences extend the history without
  // another push.
  if (fresh) offense_index_.Push(now.Unix(), subject);
  // Old times go before the new one is added, so n covers the window and includes this offence.
  times.DropBefore(cutoff);
  times.Add(now.Unix());
  const int64_t n = static_cast<int64_t>(times.size());

  std::vector<fw::Op> ops;
  bool revoked = false;
  const int64_t g2b = cfg_.escalation.grey_to_block_after;
  if (ev.action == report::List::grey) {
    if (auto pass = passed_.find(subject); pass != passed_.end() && pass->second > now) {
      // With grey-to-block turned off there is no threshold to borrow, so 3 offences end a pass.
      const int64_t threshold = g2b < 1 ? 3 : g2b;
      if (n < threshold) {
        stats_.Exempt.fetch_add(1, std::memory_order_relaxed);
        JournalLocked(subject);  // the offence counts after a restart too
        WriteEventLocked(report::kExempt, ev, nullptr, std::string(msg::kProsaoProveruCaptcha));
        return;
      }
      passed_.erase(pass);
      ops.push_back(fw::Op{.Del = true, .List = "passed", .Prefix = subject});
      if (reason.empty()) reason = std::string(msg::kPrekrsajiIPosleProlaska);
      revoked = true;
    }
  }

  std::string action(report::Name(ev.action));
  // A pass just revoked has reached the threshold by definition; without the revoked test, this
  // decision would jump straight to block.
  if (action == "grey" && g2b > 0 && n >= g2b && !revoked) action = "block";

  std::chrono::nanoseconds d = ev.duration;
  if (d.count() > 0 && n > 1) {
    // With a multiplier of 2, a 10-minute term at the third offence becomes 10 * 2 * 2 = 40
    // minutes. A zero term means no expiry and is not scaled.
    double v = static_cast<double>(d.count()) * std::pow(cfg_.escalation.multiplier, static_cast<double>(n - 1));
    const double max = static_cast<double>(cfg_.escalation.max_duration.Nanos());
    if (max > 0 && v > max) v = max;
    // Applies even when no maximum is configured, and keeps the value within int64_t before the
    // cast, where an out-of-range double would be undefined.
    if (v > kMaxTermNanos) v = kMaxTermNanos;
    d = std::chrono::nanoseconds(static_cast<int64_t>(v));
  }
  if (d.count() < 0) d = std::chrono::nanoseconds(0);

  bool enforce = cfg_.ModeKind == config::Mode::kEnforce && !ev.proxied;
  if (enforce) {
    // Coverage is checked before the limit, so a decision that needs no firewall change does not
    // spend a place in the minute's budget.
    if (const Entry* wider = CoveringLocked(subject, action, now)) {
      enforce = false;
      if (reason.empty()) reason = msg::F(msg::kVecPokrivenoSirimUnosom, ipx::String(wider->subject));
    }
  }
  bool held = false;
  if (enforce && !AllowNewLocked(ev, now)) {
    stats_.SafetyHeld.fetch_add(1, std::memory_order_relaxed);
    held = true;
    enforce = false;
  }

  Entry e;
  e.subject = subject;
  e.list = report::ListNamed(action);
  e.source = ev.source;
  e.rule = ev.rule;
  e.created = now;
  e.enforced = enforce;
  e.proxied = ev.proxied;
  e.offense = n;
  if (d.count() > 0) e.expires = now.Add(d);
  // The held reason replaces one passed in, since RepeatLocked must find it later. Held and
  // proxied cannot meet: a proxied event never asks for a place.
  if (held) {
    e.reason = kHeldReason;
  } else if (ev.proxied) {
    e.reason = std::string(msg::kIzaProxyJaPotreban);
  } else {
    e.reason = std::move(reason);
  }

  bool old_proxied = false;
  // The old entry is read here because Put below replaces it. Its firewall element is deleted only
  // when the list changes; on the same list the addition alone is queued.
  if (old != entries_.end()) {
    const Entry& o = old->second;
    if (o.enforced && report::Name(o.list) != action && o.ActiveAt(now)) {
      ops.push_back(fw::Op{.Del = true, .List = std::string(report::Name(o.list)), .Prefix = subject});
    }
    old_proxied = o.proxied;
  }
  if (enforce) ops.push_back(fw::Op{.Del = false, .List = action, .Prefix = subject, .TTL = d});

  if (old_proxied) l7dirty_ = true;
  const Entry& stored = entries_.Put(std::move(e));
  // The changes go in one batch, deletions ahead of the addition, so moving from grey to block
  // keeps its order.
  if (!ops.empty()) SubmitLocked(std::move(ops));
  // Comes after Put because a journal record holds the key's state after the change.
  JournalLocked(subject);
  if (ev.proxied) l7dirty_ = true;
  stats_.Decisions.fetch_add(1, std::memory_order_relaxed);
  if (ev.source == "net") stats_.NetReports.fetch_add(1, std::memory_order_relaxed);

  if (enforce && on_decision_) on_decision_(stored);
  const std::string line_action = enforce ? action : "log:" + action;
  WriteEventLocked(line_action, ev, &stored, stored.reason);
  LogLocked(logx::Level::kInfo, "odluka", {{"subject", ipx::String(subject)},
                       {"akcija", line_action},
                       {"pravilo", ev.rule},
                       {"trajanje", config::FormatDuration(d)},
                       {"prekršaj", n},
                       {"vhost", ev.vhost}});
}

}  // namespace kelbo::engine
