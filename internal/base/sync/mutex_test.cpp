#include "sync/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::sync {
namespace {

// Whether another thread finds mu free; it leaves mu as it was.
bool FreeElsewhere(Mutex& mu) {
  bool got = false;
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

// Many threads adding under MutexLock lose no update.
TEST(Mutex, MutexLockSerialises) {
  Mutex mu;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mu);
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 40000);
}

TEST(Mutex, TryLockSeesTheHolder) {
  Mutex mu;
  mu.Lock();
  EXPECT_FALSE(FreeElsewhere(mu)) << "TryLock took a held lock";
  mu.Unlock();
  EXPECT_TRUE(FreeElsewhere(mu)) << "TryLock failed on a free lock";
  if (mu.TryLock()) {
    EXPECT_FALSE(FreeElsewhere(mu));
    mu.Unlock();
  } else {
    ADD_FAILURE() << "TryLock failed on a free lock";
  }
}

// Unlock frees the lock inside the scope, Lock takes it again, and the
// destructor releases only what is held.
TEST(Mutex, MutexLockUnlockAndRelock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();
  }  // must not unlock a second time
  EXPECT_TRUE(FreeElsewhere(mu));
}

// A waiter sleeps until the condition it tests under the lock holds, and
// holds the lock again when Wait returns.
TEST(CondVar, WaitUntilSignalled) {
  Mutex mu;
  CondVar cv;
  int stage = 0;
  std::thread waiter([&] {
    MutexLock lock(mu);
    stage = 1;
    cv.SignalAll();
    while (stage != 2) cv.Wait(mu);
    stage = 3;
    cv.SignalAll();
  });
  {
    MutexLock lock(mu);
    while (stage != 1) cv.Wait(mu);
    stage = 2;
    cv.Signal();
    while (stage != 3) cv.Wait(mu);
  }
  waiter.join();
  EXPECT_EQ(stage, 3);
}

TEST(CondVar, DeadlinePassed) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(cv.WaitFor(mu, std::chrono::seconds(0)));
  EXPECT_FALSE(FreeElsewhere(mu)) << "a wait returned without the lock";
}

// The lowercase spelling serves the std lock types and the std condition
// variable for any lock. Not analysed: the std lock types carry no
// annotations, so the analysis cannot see them take and release mu.
bool HandOverWithStdTypes(Mutex& mu) KELBO_NO_THREAD_SAFETY_ANALYSIS {
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<Mutex> lock(mu);
    ready = true;
    cv.notify_one();
  });
  {
    std::unique_lock<Mutex> lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  t.join();
  std::unique_lock<Mutex> lock(mu, std::try_to_lock);
  return ready && lock.owns_lock();
}

TEST(Mutex, StdLockable) {
  Mutex mu;
  EXPECT_TRUE(HandOverWithStdTypes(mu));
  EXPECT_TRUE(FreeElsewhere(mu)) << "a std lock type left mu held";
}

}  // namespace
}  // namespace kelbo::sync
