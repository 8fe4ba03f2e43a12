// Throttle: the panel's records of failed logins and setup codes, which
// slow password guessing and then stop it. Per client (an IPv4 address, an
// IPv6 /64; LoginKey) at most a few attempts in flight and a 15-minute
// lock after five failures within ten minutes; per user name, for the
// addresses it has not signed in from, a lock after ten; on the loopback
// address an SSH tunnel uses, which every local user shares, the address's
// limits per name instead of per address. The setup wizard's codes share
// the address's record, except at an address that lately opened the
// wizard's page (the operator mistyping).
//
// CheckQueue: the two password-check slots, trusted clients' checks first.
//
// Neither knows the server: the caller passes the time, so that both are
// tested without a TLS listener or a clock of their own.
//
// Thread safety: every method of both from any thread. Throttle takes its
// own lock alone; the places of a Sessions are asked before it or after it,
// never under it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ipx/addr.h"
#include "sync/mutex.h"
#include "webui/sessions.h"

namespace kelbo::webui {

// The throttling key of an address: IPv4 itself, IPv6 its /64.
ipx::Prefix LoginKey(const ipx::Addr& a);
// "1 minut", "15 minuta", "21 minut", "11 minuta": whole minutes, rounded up.
std::string RoundMinutes(std::chrono::milliseconds d);

class Throttle {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr std::chrono::minutes kFailWindow{10};
  static constexpr int kFailsToLock = 5;
  static constexpr std::chrono::minutes kLockTime{15};
  // The wait told when recent failures and attempts in flight fill the
  // limit without a lock yet.
  static constexpr std::chrono::seconds kBusyWait{60};
  // One user name, whatever the address: failures from addresses it has
  // not signed in from lock the name for them alone, so that guesses spread
  // over many addresses stay slow and the name's own places stay open.
  static constexpr int kNameFailsToLock = 10;
  static constexpr std::chrono::minutes kNameLockTime{15};
  static constexpr size_t kNameRecords = 4096;  // further names share one record
  static constexpr size_t kNameBytes = 64;      // longer names share it too
  // The wizard's page was opened from these lately: their wrong codes are
  // the operator's typing, whose address must not end blocked before the
  // wizard offers to keep it off the block lists.
  static constexpr std::chrono::hours kOpenedFor{1};
  static constexpr size_t kOpenedRecords = 256;

  // places: where each account signed in from; not owned, outlives this.
  explicit Throttle(Sessions* places) : places_(places) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // One login's standing: trusted clients (a session of the same account,
  // the allow list off loopback) are never counted against the name, nor
  // is an address near one the name signed in from; a request without a
  // name or a password counts against no name. An existing user always has
  // a record of its own.
  struct Try {
    std::string user;
    bool exists = false;
    bool counts = false;
    bool trusted = false;
  };
  // A login admitted, or refused with the wait to tell.
  struct Admission {
    std::optional<std::chrono::milliseconds> refused;
    bool account = false;  // refused for the name, not the address
    bool addr = false;     // counted in the address's record
    bool strange = false;  // counted against the name from strange addresses
    bool local = false;    // counted against the name on the shared loopback address
    bool first = false;    // its check goes before strangers'
    std::string name;      // the name's record
  };

  // The address's lock left; zero when not locked (never on loopback).
  std::chrono::milliseconds Locked(const ipx::Addr& a, Time now) KELBO_EXCLUDES(mu_);
  // Admits a login from a, counting it in flight, or refuses it. Every
  // admission is ended with End, whatever its outcome.
  Admission Begin(const ipx::Addr& a, const Try& t, Time now) KELBO_EXCLUDES(mu_);
  void End(const ipx::Addr& a, const Admission& adm) KELBO_EXCLUDES(mu_);
  // A failure of the address (a wrong setup code, or a wrong password the
  // admission counted there); whether it has just locked the address.
  bool RecordFail(const ipx::Addr& a, Time now) KELBO_EXCLUDES(mu_);
  // The name's part of a failure; whether it has just locked the name.
  bool RecordNameFail(const Admission& adm, Time now) KELBO_EXCLUDES(mu_);
  // A sign-in: the address's failures go, the account remembers the place.
  void SignedIn(const ipx::Addr& a, const std::string& user, Time now) KELBO_EXCLUDES(mu_);
  // The wizard's page shown in code mode to a, and whether it was lately.
  void Opened(const ipx::Addr& a, Time now) KELBO_EXCLUDES(mu_);
  bool OpenedHere(const ipx::Addr& a, Time now) KELBO_EXCLUDES(mu_);
  // Forgets the records with nothing in flight, no lock and no recent
  // failure, and the wizard's openings past kOpenedFor.
  void Sweep(Time now) KELBO_EXCLUDES(mu_);

 private:
  struct FailRec {
    std::vector<Time> times;
    Time locked_until;
    int inflight = 0;
  };
  // Failures of one user name from strange addresses (those it has not
  // signed in from), and from the loopback address every local user shares.
  struct NameRec {
    std::vector<Time> times;
    Time locked_until;
    int inflight = 0;
    FailRec local;  // from the shared address, the address's limits per name
    bool Stale(Time now) const;
  };
  struct PrefixLess {
    bool operator()(const ipx::Prefix& a, const ipx::Prefix& b) const {
      return std::tuple(a.is4(), a.hi(), a.lo(), a.bits()) < std::tuple(b.is4(), b.hi(), b.lo(), b.bits());
    }
  };
  // One more failure in r's window; whether it has just locked r for lock.
  template <typename R>
  static bool AddFail(R& r, int limit, std::chrono::minutes lock, Time now);
  std::string NameKeyLocked(const std::string& user, bool exists) const KELBO_REQUIRES(mu_);

  Sessions* const places_;
  sync::Mutex mu_;
  std::map<ipx::Prefix, FailRec, PrefixLess> fails_ KELBO_GUARDED_BY(mu_);
  std::map<std::string, NameRec> names_ KELBO_GUARDED_BY(mu_);
  std::map<ipx::Prefix, Time, PrefixLess> opened_ KELBO_GUARDED_BY(mu_);
};

// The password-check slots: a queue worked by a few threads (the panel's
// two). The checks of a client the panel trusts (on the allow list, with
// a valid session, or at an address the name signed in from) go before
// every stranger's, so strangers' guesses never hold the operator up.
class CheckQueue {
 public:
  explicit CheckQueue(int threads);
  ~CheckQueue() { Stop(); }
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Queues job, before every stranger's when first; dropped after Stop.
  void Post(bool first, std::function<void()> job) KELBO_EXCLUDES(mu_);
  // Joins the threads; jobs not started are dropped. Never from a job.
  void Stop() KELBO_EXCLUDES(mu_);

 private:
  void Run() KELBO_EXCLUDES(mu_);

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<std::function<void()>> first_ KELBO_GUARDED_BY(mu_);
  std::deque<std::function<void()>> rest_ KELBO_GUARDED_BY(mu_);
  bool stop_ KELBO_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelbo::webui
