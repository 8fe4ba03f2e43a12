// Compiled with clang -Wthread-safety -Werror by the tsa tree, once per
// fault below: each must be refused with the message the tsa test expects,
// and with no fault chosen the file must compile.
#include "sync/mutex.h"

namespace {

class Counter {
 public:
  void Add() KELBO_EXCLUDES(mu_) {
    kelbo::sync::MutexLock lock(mu_);
    AddLocked();
  }
  void Slow() KELBO_EXCLUDES(mu_) {
    kelbo::sync::MutexLock lock(mu_);
    lock.Unlock();
    lock.Lock();
    ++n_;
    if (p_ != nullptr) *p_ = n_;
  }
  int Wait() KELBO_EXCLUDES(mu_) {
    kelbo::sync::MutexLock lock(mu_);
    while (n_ == 0) cv_.Wait(mu_);
    return n_;
  }
  void Fault();

 private:
  void AddLocked() KELBO_REQUIRES(mu_) { ++n_; }

  kelbo::sync::Mutex mu_;
  kelbo::sync::CondVar cv_;
  int n_ KELBO_GUARDED_BY(mu_) = 0;
  int* p_ KELBO_PT_GUARDED_BY(mu_) = nullptr;
};

void Counter::Fault() {
#if defined(FAULT_WRITE_UNLOCKED)
  n_ = 1;
#elif defined(FAULT_DEREF_UNLOCKED)
  *p_ = 1;
#elif defined(FAULT_CALL_UNLOCKED)
  AddLocked();
#elif defined(FAULT_LOCK_TWICE)
  kelbo::sync::MutexLock lock(mu_);
  Add();
#elif defined(FAULT_USE_AFTER_UNLOCK)
  kelbo::sync::MutexLock lock(mu_);
  lock.Unlock();
  ++n_;
#elif defined(FAULT_WAIT_UNLOCKED)
  cv_.Wait(mu_);
#elif defined(FAULT_LEAVE_LOCKED)
  mu_.Lock();
#endif
}

}  // namespace

int main() {
  Counter c;
  c.Add();
  c.Slow();
  c.Fault();
  return c.Wait() == 2 ? 0 : 1;
}
