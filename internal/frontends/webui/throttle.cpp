/*
 * Limits login guessing by keeping failures, attempts in flight and lock ends per address key and
 * per user name, and orders password checks on worker threads. A login passes through Begin, which
 * refuses it or takes a slot; a failure goes to RecordNameFail and RecordFail, a success to
 * SignedIn, and End gives the slot back. Failures are recorded before End, since in between
 * neither the slot nor the failure would count. The maps share one mutex, which is not held while
 * places_ is called. CheckQueue stands apart, with a lock of its own.
 */
#include "webui/throttle.h"

#include <algorithm>

#include "msg/msg.h"

namespace kelbo::webui {
namespace {

using std::chrono::milliseconds;

milliseconds Ms(auto d) { return std::chrono::duration_cast<milliseconds>(d); }

// The address an SSH tunnel (ssh -L) reaches the panel from, which every
// local user can use too: failures from it are no evidence against the
// address, only against the name tried.
bool Shared(const ipx::Addr& a) {
  return a.valid() && ((a.is4() && a.v4() == 0x7f000001u) || (a.is6() && a.hi() == 0 && a.lo() == 1));
}

}  // namespace

ipx::Prefix LoginKey(const ipx::Addr& a) {
  if (!a.valid() || a.is4()) return ipx::Prefix(a, a.valid() ? 32 : 0);
  // IPv4-mapped addresses (::ffff:a.b.c.d) all lie in one /64, so without the full length every
  // such client would share a record.
  if ((a.hi() == 0 && (a.lo() >> 32) == 0xffff)) return ipx::Prefix(a, 128);
  return ipx::Subject(a, 64);
}

std::string RoundMinutes(milliseconds d) {
  const double minutes = static_cast<double>(d.count()) / 60000.0;
  // 61000 ms gives 1.017 + 0.999, cut to 2; exactly 60000 ms gives 1.999 and stays 1.
  const int64_t n = static_cast<int64_t>(minutes + 0.999);
  const bool one = n % 10 == 1 && n % 100 != 11;
  return msg::F(one ? msg::kMinut : msg::kMinuta, n);
}

bool Throttle::NameRec::Stale(Time now) const {
  auto idle = [&](const std::vector<Time>& t, Time until, int n) {
    return n == 0 && now > until && (t.empty() || now - t.back() > kFailWindow);
  };
  return idle(times, locked_until, inflight) && idle(local.times, local.locked_until, local.inflight);
}

template <typename R>
bool Throttle::AddFail(R& r, int limit, std::chrono::minutes lock, Time now) {
  // A failure exactly ten minutes old is already out, as in Begin's recent().
  std::erase_if(r.times, [&](const auto& t) { return now - t >= kFailWindow; });
  r.times.push_back(now);
  if (static_cast<int>(r.times.size()) < limit) return false;
  r.locked_until = now + lock;
  // The lock takes the place of the failures behind it, so counting restarts from zero.
  r.times.clear();
  return true;
}

milliseconds Throttle::Locked(const ipx::Addr& a, Time now) {
  if (Shared(a)) return milliseconds(0);
  sync::MutexLock lock(mu_);
  auto it = fails_.find(LoginKey(a));
  if (it == fails_.end() || now >= it->second.locked_until) return milliseconds(0);
  return Ms(it->second.locked_until - now);
}

std::string Throttle::NameKeyLocked(const std::string& user, bool exists) const {
  if (exists) return user;
  if (user.size() > kNameBytes) return "";
  // A name already in the map keeps its record when the map is full. Accounts get past the cap, so
  // the map can outgrow kNameRecords.
  if (names_.size() >= kNameRecords && !names_.contains(user)) return "";
  return user;
}

Throttle::Admission Throttle::Begin(const ipx::Addr& a, const Try& t, Time now) {
  const ipx::Prefix key = LoginKey(a);
  auto recent = [&](const std::vector<Time>& times) {
    int n = 0;
    for (const auto& x : times) n += now - x < kFailWindow ? 1 : 0;
    return n;
  };
  // Where the name signed in from, asked before the failures' lock.
  const bool known = t.counts && !Shared(a) && places_->Known(t.user, a, now);
  Admission adm;
  adm.first = t.trusted;
  sync::MutexLock lock(mu_);
  if (Shared(a)) {
    // Every local user comes from here: the address's limits hold per name,
    // and a request that checks no password counts for nothing.
    if (t.trusted || !t.counts) return adm;
    adm.name = NameKeyLocked(t.user, t.exists);
    FailRec& l = names_[adm.name].local;
    if (now < l.locked_until) {
      adm.refused = Ms(l.locked_until - now);
    } else if (recent(l.times) + l.inflight >= kFailsToLock) {
      adm.refused = Ms(kBusyWait);
    }
    if (adm.refused) {
      adm.account = true;
      return adm;
    }
    ++l.inflight;
    adm.local = true;
    return adm;
  }
  FailRec& f = fails_[key];
  if (now < f.locked_until) {
    adm.refused = Ms(f.locked_until - now);
    return adm;
  }
  // Two recent failures and three checks in flight make 5, so a sixth attempt waits even if no
  // lock is set.
  if (recent(f.times) + f.inflight >= kFailsToLock) {
    adm.refused = Ms(kBusyWait);
    return adm;
  }
  adm.first = t.trusted || known;
  adm.strange = t.counts && !adm.first;
  if (adm.strange) {
    adm.name = NameKeyLocked(t.user, t.exists);
    NameRec& n = names_[adm.name];
    if (now < n.locked_until) {
      adm.refused = Ms(n.locked_until - now);
    } else if (recent(n.times) + n.inflight >= kNameFailsToLock) {
      adm.refused = Ms(kBusyWait);
    }
    if (adm.refused) {
      adm.account = true;
      return adm;
    }
    // Slots are taken only once both the address and the name have passed, so a refusal leaves
    // nothing for End to undo.
    ++n.inflight;
  }
  ++f.inflight;
  adm.addr = true;
  return adm;
}

void Throttle::End(const ipx::Addr& a, const Admission& adm) {
  if (adm.refused) return;
  sync::MutexLock lock(mu_);
  if (adm.addr) {
    auto it = fails_.find(LoginKey(a));
    // SignedIn may have erased the record while other attempts were in flight, so it can be
    // missing, or new with a count of zero.
    if (it != fails_.end() && it->second.inflight > 0) --it->second.inflight;
  }
  if (!adm.strange && !adm.local) return;
  auto n = names_.find(adm.name);
  if (n == names_.end()) return;
  int& inflight = adm.local ? n->second.local.inflight : n->second.inflight;
  if (inflight > 0) --inflight;
}

bool Throttle::RecordNameFail(const Admission& adm, Time now) {
  if (!adm.strange && !adm.local) return false;
  sync::MutexLock lock(mu_);
  NameRec& n = names_[adm.name];
  if (adm.local) return AddFail(n.local, kFailsToLock, kLockTime, now);
  return AddFail(n, kNameFailsToLock, kNameLockTime, now);
}

bool Throttle::RecordFail(const ipx::Addr& a, Time now) {
  if (Shared(a)) return false;
  sync::MutexLock lock(mu_);
  return AddFail(fails_[LoginKey(a)], kFailsToLock, kLockTime, now);
}

void Throttle::SignedIn(const ipx::Addr& a, const std::string& user, Time now) {
  const ipx::Prefix key = LoginKey(a);
  {
    sync::MutexLock lock(mu_);
    if (Shared(a)) {
      auto n = names_.find(user);
      // Clears failures and lock but keeps the count in flight, which other attempts' End calls
      // still have to lower.
      if (n != names_.end()) n->second.local = FailRec{.inflight = n->second.local.inflight};
    } else {
      fails_.erase(key);
    }
  }
  // Loopback is never remembered, or every local user would pass as coming from the name's own
  // place.
  if (!Shared(a) && a.valid()) places_->Remember(user, key, now);
}

void Throttle::Opened(const ipx::Addr& a, Time now) {
  if (!a.valid()) return;
  sync::MutexLock lock(mu_);
  opened_[LoginKey(a)] = now;
  // The map is ordered by prefix, not time, so the oldest opening is found by a scan, short
  // because the size is capped.
  while (opened_.size() > kOpenedRecords) {
    auto oldest = opened_.begin();
    for (auto it = opened_.begin(); it != opened_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    opened_.erase(oldest);
  }
}

bool Throttle::OpenedHere(const ipx::Addr& a, Time now) {
  sync::MutexLock lock(mu_);
  auto it = opened_.find(LoginKey(a));
  return it != opened_.end() && now - it->second <= kOpenedFor;
}

void Throttle::Sweep(Time now) {
  sync::MutexLock lock(mu_);
  std::erase_if(fails_, [&](const auto& kv) {
    const FailRec& f = kv.second;
    // A record with attempts in flight stays, or their slots would be forgotten and more checks
    // could start.
    return f.inflight == 0 && now > f.locked_until && (f.times.empty() || now - f.times.back() > kFailWindow);
  });
  std::erase_if(names_, [&](const auto& kv) { return kv.second.Stale(now); });
  std::erase_if(opened_, [&](const auto& kv) { return now - kv.second > kOpenedFor; });
}

CheckQueue::CheckQueue(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

void CheckQueue::Post(bool first, std::function<void()> job) {
  sync::MutexLock lock(mu_);
  if (stop_) return;
  (first ? first_ : rest_).push_back(std::move(job));
  cv_.Signal();
}

void CheckQueue::Stop() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
    cv_.SignalAll();
  }
  // Joined without mu_, which Run needs to see stop_. The joinable test lets the destructor call
  // Stop again after an explicit one.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // The jobs' captures go outside the lock.
  std::deque<std::function<void()>> a, b;
  // Declared after a and b, the lock is released before they are destroyed, so a capture's
  // destructor may take mu_.
  sync::MutexLock lock(mu_);
  a.swap(first_);
  b.swap(rest_);
}

void CheckQueue::Run() {
  for (;;) {
    std::function<void()> job;
    {
      sync::MutexLock lock(mu_);
      while (!stop_ && first_.empty() && rest_.empty()) cv_.Wait(mu_);
      // Tested before the queues, so jobs still waiting at Stop are not started.
      if (stop_) return;
      auto& q = first_.empty() ? rest_ : first_;
      job = std::move(q.front());
      q.pop_front();
    }
    // Runs without mu_, so other threads can take jobs meanwhile and the job itself may Post. An
    // exception leaving it would end the process.
    job();
  }
}

}  // namespace kelbo::webui
