// sync: the project's mutex, its scoped lock and condition variable, with
// clang's thread-safety annotations, so the lock rules written beside the
// data are checked by the compiler (the tsa build tree: clang with
// -Wthread-safety -Werror). Under g++ the annotations expand to nothing and
// the types cost what std::mutex and std::condition_variable cost.
//
// How to use it:
//
//   class Queue {
//    public:
//     void Push(int v) KELBO_EXCLUDES(mu_) {
//       sync::MutexLock lock(mu_);
//       items_.push_back(v);
//       ready_.Signal();
//     }
//     int Pop() KELBO_EXCLUDES(mu_) {
//       sync::MutexLock lock(mu_);
//       while (items_.empty()) ready_.Wait(mu_);
//       return PopLocked();
//     }
//    private:
//     int PopLocked() KELBO_REQUIRES(mu_);
//     sync::Mutex mu_;
//     sync::CondVar ready_;  // Push signals, Pop waits
//     std::vector<int> items_ KELBO_GUARDED_BY(mu_);
//   };
//
// Condition variables: wait with CondVar::Wait(mu) in a loop that tests the
// condition in the waiting function itself. A predicate lambda handed to a
// wait is analysed as a function of its own that holds no lock; give such a
// lambda KELBO_REQUIRES(mu_) after its parameter list if one is needed.
// Mutex is also BasicLockable (lowercase lock/unlock/try_lock), so
// std::unique_lock<sync::Mutex> and std::condition_variable_any accept it,
// but the analysis does not see through those: prefer MutexLock and CondVar.
//
// Every type here may be used from any number of threads at once, as the
// std types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELBO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELBO_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex").
#define KELBO_CAPABILITY(x) KELBO_THREAD_ANNOTATION(capability(x))
// On a type: an object of it holds a lock from construction to destruction.
#define KELBO_SCOPED_CAPABILITY KELBO_THREAD_ANNOTATION(scoped_lockable)
// On a member: read or written only with the lock held.
#define KELBO_GUARDED_BY(x) KELBO_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is used only with the lock held.
#define KELBO_PT_GUARDED_BY(x) KELBO_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex member: the lock order between mutexes.
#define KELBO_ACQUIRED_BEFORE(...) KELBO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KELBO_ACQUIRED_AFTER(...) KELBO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the lock(s).
#define KELBO_REQUIRES(...) KELBO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold the lock(s); the function takes them.
#define KELBO_EXCLUDES(...) KELBO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes, releases or tries to take the lock(s) and returns
// with that done (no argument: the object itself).
#define KELBO_ACQUIRE(...) KELBO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELBO_RELEASE(...) KELBO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KELBO_TRY_ACQUIRE(...) KELBO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: when it returns, the lock is held (it checks or knows so).
#define KELBO_ASSERT_CAPABILITY(x) KELBO_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to this lock.
#define KELBO_RETURN_CAPABILITY(x) KELBO_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed. Only with a comment saying why the analysis
// cannot follow it.
#define KELBO_NO_THREAD_SAFETY_ANALYSIS KELBO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kelbo::sync {

// A non-recursive exclusive lock: std::mutex with annotations.
class KELBO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KELBO_ACQUIRE() { mu_.lock(); }
  void Unlock() KELBO_RELEASE() { mu_.unlock(); }
  // True when the lock was free and is now held by the caller.
  bool TryLock() KELBO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock where it cannot see
  // that for itself (a callback run by a function that holds it). Checks
  // nothing at run time: std::mutex does not know its owner.
  void AssertHeld() const KELBO_ASSERT_CAPABILITY(this) {}

  // The standard Lockable spelling, for std::unique_lock, std::scoped_lock
  // and std::condition_variable_any.
  void lock() KELBO_ACQUIRE() { mu_.lock(); }
  void unlock() KELBO_RELEASE() { mu_.unlock(); }
  bool try_lock() KELBO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction, as std::unique_lock does; it
// may be released early and taken again (Unlock, Lock) to run a slow call
// outside the lock. Not to be shared between threads.
class KELBO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KELBO_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // The analysis cannot follow a lock held on some paths only; held_ does.
  ~MutexLock() KELBO_RELEASE() KELBO_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.Unlock();
  }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the lock before the end of the scope; Lock takes it again.
  void Unlock() KELBO_RELEASE() KELBO_NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() KELBO_ACQUIRE() KELBO_NO_THREAD_SAFETY_ANALYSIS {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex: std::condition_variable on the wrapped
// std::mutex, so it costs no more than the std one. Every wait releases mu
// while it sleeps and holds it again when it returns; it may return without
// a signal, so waits go in a loop on the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) KELBO_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // mu stays held, as the caller's lock says
  }
  // False when the deadline passed (a wake-up may have come at the same time).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) KELBO_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();  // mu stays held, as the caller's lock says
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) KELBO_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  // Wakes one waiter, or all of them.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelbo::sync
