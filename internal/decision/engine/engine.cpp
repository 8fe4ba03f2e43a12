// Construction, configuration, the whole-table firewall Spec, start, stop,
// heal, reload and the sweep.
#include "engine/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "engine/internal.h"
#include "files/files.h"
#include "msg/msg.h"

namespace kelbo::engine {

using ipx::Prefix;

Engine::Engine(config::Config cfg, fw::Backend& backend, EventLog* events, logx::Logger& log)
    : log_(log),
      backend_(backend),
      switch_(dynamic_cast<fw::Switch*>(&backend)),
      events_(events),
      now_(timex::Time::Now),
      local_source_(ipx::LocalPrefixes) {
  sync::MutexLock lock(mu_);
  ApplyConfigLocked(std::move(cfg));
}

Engine::~Engine() {
  Stop();
  std::map<uint64_t, std::thread> threads;
  {
    sync::MutexLock lock(mu_);
    threads.swap(verify_threads_);
  }
  for (auto& [id, t] : threads) t.join();
  // Log lines of late decisions name this engine's logger, which may end
  // with the engine.
  if (events_ != nullptr) events_->Drain();
}

void Engine::SetClock(Clock now) { now_ = std::move(now); }

void Engine::SetOnEvent(EventHook hook) {
  sync::MutexLock lock(mu_);
  on_event_ = std::move(hook);
}

void Engine::SetHooks(DecisionHook on_decision, UnblockHook on_unblock) {
  sync::MutexLock lock(mu_);
  on_decision_ = std::move(on_decision);
  on_unblock_ = std::move(on_unblock);
}

void Engine::SaveChangesWithin(std::chrono::milliseconds within) { save_within_ = within; }

void Engine::SetLocalSource(std::function<std::vector<ipx::Prefix>()> source) {
  sync::MutexLock lock(mu_);
  local_source_ = std::move(source);
  local_ = ipx::NewSet(local_source_());
  RebuildAllowLocked();
}

std::shared_ptr<botverify::Verifier> Engine::Verifier() const {
  sync::MutexLock lock(mu_);
  return verifier_;
}

void Engine::ApplyConfigLocked(config::Config cfg) {
  cfg_ = std::move(cfg);
  local_ = ipx::NewSet(local_source_());
  proxies_ = ipx::NewSet(cfg_.ProxyPrefixes);
  if (cfg_.bot_verify.enabled && cfg_.BotUARe) {
    // A fresh verifier on every configuration: a reload starts with an
    // empty crawler cache.
    verifier_ =
        std::make_shared<botverify::Verifier>(cfg_.BotUARe, cfg_.bot_verify.domains, cfg_.bot_verify.cache_ttl.D());
  } else {
    verifier_.reset();
  }
  RebuildAllowLocked();
}

void Engine::RebuildAllowLocked() {
  std::vector<Prefix> list = cfg_.AllowPrefixes;
  for (const Prefix& p : ipx::Prefixes(local_)) list.push_back(p);
  for (const auto& [p, e] : runtime_allow_) list.push_back(p);
  allow_ = ipx::NewSet(list);
  ++allow_gen_;
}

fw::Spec Engine::SpecLocked(timex::Time now) const {
  fw::Spec s;
  s.Enforce = cfg_.ModeKind == config::Mode::kEnforce;
  s.Static["allow"] = ipx::Prefixes(allow_);
  s.Static["proxy"] = ipx::Prefixes(proxies_);
  s.Static["feedblock"] = feed_block_;
  s.Static["feedgrey"] = feed_grey_;
  for (const auto& [p, e] : entries_) {
    if (!e.enforced || e.proxied || !e.ActiveAt(now)) continue;
    s.Entries.push_back(fw::Op{.Del = false, .List = std::string(report::Name(e.list)), .Prefix = e.subject, .TTL = TTLUntil(e.expires, now)});
  }
  for (const auto& [p, end] : passed_) {
    if (end <= now) continue;
    s.Entries.push_back(fw::Op{.Del = false, .List = "passed", .Prefix = p, .TTL = end.Sub(now)});
  }
  for (int64_t port : cfg_.firewall.grey_ports) s.GreyPorts.push_back(static_cast<int>(port));
  if (cfg_.challenge.enabled) {
    s.Challenge = fw::ChallengeSpec{.HTTPPort = static_cast<int>(cfg_.challenge.http_port),
                                    .HTTPSPort = static_cast<int>(cfg_.challenge.https_port)};
  }
  if (cfg_.network.enabled) {
    const auto& n = cfg_.network;
    s.Net = fw::NetSpec{.Enforce = cfg_.ModeKind == config::Mode::kEnforce,
                        .SynRate = n.syn_rate,
                        .SynBurst = n.syn_burst,
                        .ConnLimit = n.conn_limit,
                        .ScanRate = n.scan_rate,
                        .ScanBurst = n.scan_burst,
                        .ScanPorts = n.scan_ports,
                        .OpenPorts = open_ports_,
                        .V6Prefix = static_cast<int>(cfg_.ipv6_prefix),
                        .NoScanDedupe = false};
  }
  return s;
}

Result<void> Engine::InitFirewallLocked(timex::Time now) {
  const uint64_t gen = allow_gen_;
  // Taken before the write: a change that fails while it runs may have
  // missed it, so it still counts.
  const uint64_t failures = fw_ ? fw_->Failures() : 0;
  fw::Spec spec = SpecLocked(now);
  return RecordInitLocked(backend_.Init(spec), spec, gen, failures);
}

Result<void> Engine::RecordInitLocked(Result<std::vector<std::string>> written, const fw::Spec& spec, uint64_t gen,
                                      uint64_t failures) {
  // A failed write changes nothing in the kernel (each is one transaction),
  // so the warnings of the table still in place stay true.
  if (!written) return Fail(written.error());
  fw_warnings_ = std::move(*written);
  fail_mark_ = failures;
  table_stale_ = false;
  bool net = spec.Net.has_value();
  for (const auto& w : fw_warnings_) {
    if (w.starts_with(fw::kNoNetWarning)) net = false;
  }
  net_in_table_.store(net, std::memory_order_relaxed);
  for (const auto& w : fw_warnings_) log_.Warn("firewall", {{"napomena", w}});
  allow_written_gen_ = gen;
  return Ok();
}

void Engine::WriteTableAtStart(std::promise<void>* taken) {
  const auto began = std::chrono::steady_clock::now();
  sync::MutexLock allow_lock(allow_mu_);
  fw::Spec spec;
  uint64_t gen, failures;
  {
    sync::MutexLock lock(mu_);
    spec = SpecLocked(Now());
    gen = allow_gen_;
    failures = fw_->Failures();
  }
  // From here on every static-list and whole-table write waits for this one.
  taken->set_value();
  Result<std::vector<std::string>> written = backend_.Init(spec);
  const size_t elements = spec.Entries.size();
  {
    sync::MutexLock lock(mu_);
    if (Result<void> r = RecordInitLocked(std::move(written), spec, gen, failures); !r) {
      table_stale_ = true;
      LogLocked(logx::Level::kError, "firewall tabela nije upisana, ostaje tabela prethodnog pokretanja",
                {{"err", r.error()}});
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      LogLocked(logx::Level::kInfo, "firewall tabela upisana",
                {{"unosa", static_cast<int64_t>(elements)}, {"ms", static_cast<int64_t>(ms.count())}});
    }
  }
  spec = fw::Spec{};
  malloc_trim(0);
  // The changes decided meanwhile follow the table they were decided after.
  gate_->Open();
}

Result<void> Engine::WriteAllow() {
  sync::MutexLock allow_lock(allow_mu_);
  std::vector<Prefix> list;
  uint64_t gen;
  {
    sync::MutexLock lock(mu_);
    // Another write already carried this or a newer copy.
    if (allow_written_gen_ == allow_gen_) return Ok();
    list = ipx::Prefixes(allow_);
    gen = allow_gen_;
  }
  if (auto r = backend_.SetStatic("allow", list); !r) return r;
  sync::MutexLock lock(mu_);
  allow_written_gen_ = gen;
  return Ok();
}

Result<void> Engine::Start() {
  // The journal's file is set up here, before anything can write to it.
  sync::MutexLock journal_lock(jmu_);
  sync::MutexLock allow_lock(allow_mu_);
  sync::MutexLock lock(mu_);
  started_ = Now();
  if (auto r = LoadStateLocked(); !r) {
    // The damaged file is kept whole for the operator before any save can
    // replace it.
    const std::string path = cfg_.state_dir + (cfg_.state_dir.back() == '/' ? "" : "/") + std::string(kStateFileName);
    const timex::Civil t = timex::CivilLocal(Now());
    Result<std::string> moved = files::MoveAside(
        path, fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute, t.second));
    if (moved) {
      log_.Warn("stanje nije učitano, krećem od nule", {{"err", r.error()}, {"kopija", *moved}});
    } else {
      log_.Warn("stanje nije učitano, krećem od nule", {{"err", r.error()}, {"kopija", moved.error()}});
    }
    entries_.clear();
    offenses_.clear();
    offense_index_.Clear();
    runtime_allow_.clear();
    passed_.clear();
    passed_index_.Clear();
    RebuildAllowLocked();
  }
  // The changes made since the snapshot, over it (also over tables a
  // damaged snapshot left empty: they are the newest there are).
  LoadJournalLocked();
  const timex::Time now = Now();
  const bool enforce = cfg_.ModeKind == config::Mode::kEnforce;
  int64_t restored = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.ActiveAt(now)) {
      it = entries_.erase(it);
      continue;
    }
    entries_.Update(it, [&](Entry& e) {
      if (e.source != "manual" && !enforce) e.enforced = false;
      if (e.proxied) e.enforced = false;
    });
    if (it->second.enforced) ++restored;
    ++it;
  }
  entries_.TrimIndex();
  offense_index_.Trim();
  passed_index_.Trim();
  // At a restart the previous run's table stays in force while this one's
  // is written: the daemon answers without waiting for nft.
  bool behind = false;
  if (table_behind_) {
    Result<bool> exists = backend_.Exists();
    behind = exists && *exists;
  }
  if (behind) {
    gate_ = std::make_unique<fw::Gate>(backend_, false);
    fw_ = fw::NewBatcher(*gate_, &log_);
  } else {
    if (auto r = InitFirewallLocked(now); !r) return Fail(errs::Wrap("firewall init", r.error()));
    fw_ = fw::NewBatcher(backend_, &log_);
  }
  // The state file's text and tree and the table's script are gone by now;
  // without this the daemon kept their pages for its whole run, half again
  // as much as the entries themselves at 200,000.
  malloc_trim(0);
  l7dirty_ = true;
  if (save_within_.count() > 0) saver_ = std::thread([this] { SaveLoop(); });
  log_.Info("engine pokrenut", {{"mode", cfg_.mode},
                                {"vraćeno", restored},
                                {"allow", static_cast<int64_t>(ipx::Len(allow_))},
                                {"proxy", static_cast<int64_t>(ipx::Len(proxies_))}});
  journal_lock.Unlock();
  if (!behind) return Ok();
  // The writer takes both locks once Start lets them go and holds allow_mu_
  // over its write; Start returns only after it has them, so no static-list
  // write can come between and be undone by the older table.
  std::promise<void> taken;
  std::future<void> has_locks = taken.get_future();
  lock.Unlock();
  allow_lock.Unlock();
  table_writer_ = std::thread([this, &taken] { WriteTableAtStart(&taken); });
  has_locks.wait();
  return Ok();
}

void Engine::Stop() {
  fw::Batcher* batcher;
  {
    sync::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    batcher = fw_.get();
    save_cv_.SignalAll();
  }
  // A save under way ends first; the last one is below.
  if (saver_.joinable()) saver_.join();
  // The start's table goes in (or fails) before the batcher writes what
  // waited for it.
  if (table_writer_.joinable()) table_writer_.join();
  // Without the engine lock: the batcher applies what is queued first, and
  // a decision made meanwhile is queued or dropped, never waited for.
  if (batcher != nullptr) batcher->Close();
  {
    sync::MutexLock lock(mu_);
    // Only after a successful start: tables that a damaged file left empty
    // must not replace that file when the daemon gives up at once. With the
    // journal every change is in it already: what is left is its flush.
    if (fw_ != nullptr && !journal_on_) {
      if (auto r = SaveLocked(); !r) log_.Error("čuvanje stanja", {{"err", r.error()}});
    }
  }
  if (journal_on_) {
    if (auto r = SyncJournal(); !r) log_.Error("čuvanje stanja", {{"err", r.error()}});
    sync::MutexLock jlock(jmu_);
    if (jfd_ >= 0) ::close(jfd_);
    jfd_ = -1;
  }
  // The lines of every decision made so far are on disk when Stop returns.
  if (events_ != nullptr) events_->Drain();
}

Result<bool> Engine::Heal() {
  auto exists = backend_.Exists();
  if (!exists) return Fail(exists.error());
  if (*exists) {
    {
      sync::MutexLock lock(mu_);
      if (fw_ == nullptr || (fw_->Failures() == fail_mark_ && !table_stale_)) return false;
    }
    // A failed element change is never retried on its own: the decision
    // stays listed as enforced, so the whole table is written again.
    sync::MutexLock allow_lock(allow_mu_);
    sync::MutexLock lock(mu_);
    if (auto r = InitFirewallLocked(Now()); !r) {
      log_.Error("firewall nije usklađen sa odlukama", {{"err", r.error()}});
      return Fail(r.error());
    }
    log_.Warn("neke promene nisu stigle do firewall-a; tabela ponovo upisana sa svim unosima");
    return true;
  }
  sync::MutexLock allow_lock(allow_mu_);
  sync::MutexLock lock(mu_);
  if (auto r = InitFirewallLocked(Now()); !r) {
    log_.Error("nftables tabela je nestala i nije vraćena", {{"err", r.error()}});
    return Fail(r.error());
  }
  stats_.Heals.fetch_add(1, std::memory_order_relaxed);
  log_.Warn("nftables tabela je nestala (neko je obrisao pravila); vraćena sa svim unosima");
  report::Event ev;
  ev.source = "system";
  ev.rule = "firewall";
  WriteEventLocked(report::kHealed, ev, nullptr, std::string(msg::kKelboTabelaJeBila));
  return true;
}

Result<void> Engine::Reload(config::Config cfg) {
  sync::MutexLock allow_lock(allow_mu_);
  sync::MutexLock lock(mu_);
  config::Config prev = cfg_;
  std::vector<std::pair<Prefix, Was>> demoted;
  ApplyConfigLocked(std::move(cfg));
  if (prev.ModeKind == config::Mode::kEnforce && cfg_.ModeKind == config::Mode::kLog) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (!e.enforced || e.source == "manual") continue;
      demoted.push_back({it->first, Was{e.enforced, e.reason}});
      entries_.Update(it, [](Entry& m) {
        m.enforced = false;
        m.reason = std::string(msg::kPrebacenoULogRezim);
      });
    }
  }
  MarkDirtyLocked();
  for (const auto& [p, was] : demoted) JournalLocked(p);
  // firewall.enabled takes effect with this write: the switch removes the
  // table when off and writes it whole when on.
  if (switch_ != nullptr) switch_->SetOff(!cfg_.firewall.enabled);
  auto r = InitFirewallLocked(Now());
  if (r) return Ok();

  ApplyConfigLocked(std::move(prev));
  for (const auto& d : demoted) {
    auto it = entries_.find(d.first);
    if (it == entries_.end()) continue;
    entries_.Update(it, [&](Entry& m) {
      m.enforced = d.second.enforced;
      m.reason = d.second.reason;
    });
    JournalLocked(d.first);
  }
  // The rollback table must follow the old configuration's switch, or a
  // failed switch-on would leave a live table behind firewall.enabled false.
  if (switch_ != nullptr) switch_->SetOff(!cfg_.firewall.enabled);
  (void)InitFirewallLocked(Now());
  return Fail(r.error());
}

void Engine::Sweep() {
  bool write_allow = false;
  std::optional<StateFile> snapshot;
  std::optional<L7Write> l7;
  {
    sync::MutexLock lock(mu_);
    const timex::Time now = Now();
    // By the expiry indexes: a tick costs what has ended, not the tables.
    bool ended = false, ended_proxied = false;
    entries_.EraseEnded(now, [&](const Entry& e) {
      ended = true;
      ended_proxied = ended_proxied || e.proxied;
    });
    if (ended) dirty_ = true;
    if (ended_proxied) l7dirty_ = true;
    for (auto it = runtime_allow_.begin(); it != runtime_allow_.end();) {
      if (!it->second.expires.IsZero() && now > it->second.expires) {
        it = runtime_allow_.erase(it);
        write_allow = true;
      } else {
        ++it;
      }
    }
    if (write_allow) {
      RebuildAllowLocked();
      dirty_ = true;
    }
    const int64_t cutoff = now.Add(-cfg_.escalation.window.D()).Unix();
    SweepOffensesLocked(cutoff);
    SweepPassedLocked(now);
    entries_.TrimIndex();
    offense_index_.Trim();
    passed_index_.Trim();
    if (l7dirty_) {
      l7 = L7Locked(now);
      l7dirty_ = false;
    }
  }
  // Through the serialised allow writer, after the engine lock: a slow
  // firewall must not stall decisions, and a concurrent Allow must not
  // leave an older copy in the kernel.
  if (write_allow) {
    if (auto r = WriteAllow(); !r) log_.Error(std::string(msg::kAllowLista), {{"err", r.error()}});
  }
  // The snapshot in slices and the files after the engine lock, so
  // decisions go on while it copies and the disk is busy; a failed write is
  // tried again by the next sweep.
  // With the journal every change is on disk already; the saver rewrites
  // the snapshot when the journal has grown.
  if (!journal_on_) snapshot = SnapshotChanges();
  if (l7) {
    if (auto r = WriteL7(*l7); !r) {
      log_.Error("L7 lista", {{"err", r.error()}});
      sync::MutexLock lock(mu_);
      l7dirty_ = true;
    }
  }
  if (auto r = WriteState(snapshot); !r) {
    log_.Error("čuvanje stanja", {{"err", r.error()}});
    sync::MutexLock lock(mu_);
    dirty_ = true;
  }
  GiveBackFreed();
}

namespace {

constexpr std::chrono::nanoseconds kLookEvery = std::chrono::seconds(5);

}  // namespace

void Engine::GiveBackFreed() {
  // A flood leaves the heap full of the room that its saves, firewall
  // scripts and table growth took: free, but kept by the allocator in pages
  // beside live entries. It goes back to the system once that much more is
  // free than at the last look, so the daemon's memory follows its tables
  // rather than the flood's peak, at the cost of one walk of the free lists
  // (tens of microseconds to a millisecond) at most every 5 s: the heap is
  // the process's, however many engines sweep it.
  static std::atomic<int64_t> next_look{0};
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t due = next_look.load(std::memory_order_relaxed);
  if (now < due || !next_look.compare_exchange_strong(due, now + kLookEvery.count(), std::memory_order_relaxed)) {
    return;
  }
  const size_t free = ::mallinfo2().fordblks;
  size_t mark = trim_mark_.load(std::memory_order_relaxed);
  if (free < mark) trim_mark_.store(mark = free, std::memory_order_relaxed);
  if (free < mark + kTrimAfter) return;
  malloc_trim(0);
  trim_mark_.store(free, std::memory_order_relaxed);
}

void Engine::SweepOffensesLocked(int64_t cutoff) {
  std::vector<ipx::Prefix> later;  // still offending: due again at their last time
  // The lambdas run inside this call, under mu_.
  offense_index_.PopThrough(cutoff - 1, [&](int64_t, const ipx::Prefix& p) KELBO_NO_THREAD_SAFETY_ANALYSIS {
    auto it = offenses_.find(p);
    if (it == offenses_.end()) return;
    if (it->second.empty() || it->second.back() < cutoff) {
      offenses_.erase(it);
      dirty_ = true;
    } else {
      later.push_back(p);
    }
  });
  for (const ipx::Prefix& p : later) {
    offense_index_.Push(offenses_.find(p)->second.back(), p);
  }
  if (offense_index_.Oversized(offenses_.size())) {
    offense_index_.Rebuild([this](const auto& add) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      for (const auto& [p, times] : offenses_) add(times.empty() ? INT64_MIN : times.back(), p);
    });
  }
}

void Engine::SweepPassedLocked(timex::Time now) {
  passed_index_.PopThrough(now.UnixNanos(), [&](int64_t at, const ipx::Prefix& p) KELBO_NO_THREAD_SAFETY_ANALYSIS {
    auto it = passed_.find(p);
    // Gone, or with a later end, which has its own item.
    if (it == passed_.end() || it->second.UnixNanos() != at) return;
    passed_.erase(it);
    dirty_ = true;
  });
  if (passed_index_.Oversized(passed_.size())) {
    passed_index_.Rebuild([this](const auto& add) KELBO_NO_THREAD_SAFETY_ANALYSIS {
      for (const auto& [p, end] : passed_) add(end.UnixNanos(), p);
    });
  }
}

void Engine::MarkDirtyLocked() {
  dirty_ = true;
  // Only an idle saver is signalled: one that waits for its next turn
  // wakes by itself, and a flood must not wake it at every decision.
  if (saver_idle_) {
    saver_idle_ = false;
    save_cv_.Signal();
  }
}

void Engine::SaveLoop() {
  if (journal_on_) return JournalLoop();
  for (;;) {
    std::optional<StateFile> snapshot;
    {
      sync::MutexLock lock(mu_);
      while (!stopped_ && !dirty_) {
        saver_idle_ = true;
        save_cv_.Wait(mu_);
      }
      saver_idle_ = false;
      while (!stopped_ && std::chrono::steady_clock::now() < next_save_) save_cv_.WaitUntil(mu_, next_save_);
      if (stopped_) return;
      if (!dirty_) continue;  // a sweep took the change meanwhile
      next_save_ = std::chrono::steady_clock::now() + save_within_;
    }
    // In slices, so decisions go on while it copies.
    snapshot = SnapshotChanges();
    if (!snapshot) continue;
    // The disk after the engine lock: decisions go on while it writes.
    if (auto r = WriteState(snapshot); !r) {
      log_.Error("čuvanje stanja", {{"err", r.error()}});
      sync::MutexLock lock(mu_);
      dirty_ = true;
      next_save_ = std::chrono::steady_clock::now() + kSaveRetry;
    }
  }
}

}  // namespace kelbo::engine
