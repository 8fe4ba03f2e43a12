/*
 * Checks when the cached probe runs again and when its answer is kept, using a process table on
 * disk, a clock moved by hand and a probe that counts its runs. One test takes a single cache
 * through ordered steps, so each step starts from the state the last one left. Another holds a
 * probe open to show that a second caller waits for the lock.
 */
#include "integrate/cache.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "testkit/testkit.h"

namespace kelbo::integrate {
namespace {

using namespace std::chrono_literals;

// A process table with nginx running, a clock the test moves and a probe
// that counts its runs.
struct Host {
  testkit::TempDir proc;
  timex::Time now = timex::Time::FromUnix(1'700'000'000);
  int probes = 0;
  std::string probed;  // the server of the last run
  // Declared last because its callbacks use the members above through this; they must be built
  // before it and outlive it.
  EnvCache cache{{.proc_root = proc.path(),
                  .probe =
                      [this](const std::string& server) {
                        ++probes;
                        probed = server;
                        // Two different answers, so that a change of server shows in modsec as
                        // well as in the count.
                        return server == "nginx" ? std::string("ne") : std::string("da");
                      },
                  .now = [this] { return now; }}};

  Host() { Process("10", "nginx"); }
  void Process(const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc.Path(pid));
    std::ofstream(proc.Path(pid + "/comm")) << comm << "\n";
  }
};

TEST(EnvCache, ProbesWhenStaleForcedForgottenOrForAnotherServer) {
  Host h;
  struct Step {
    std::string what;
    std::function<void()> before;
    bool force;
    int probes;
    std::string modsec;
  };
  // probes is the running total. The third probe runs at 30 s. Another 600 s later its answer is
  // exactly 600 s old and stays; one more second makes 601 and brings the fourth.
  const std::vector<Step> steps = {
      {"first call", [] {}, false, 1, "ne"},
      {"30 s later: the cached answer", [&] { h.now = h.now.Add(30s); }, false, 1, "ne"},
      {"forced", [] {}, true, 2, "ne"},
      {"forgotten", [&] { h.cache.Forget(); }, false, 3, "ne"},
      {"600 s after the probe: still kept", [&] { h.now = h.now.Add(600s); }, false, 3, "ne"},
      {"601 s after the probe", [&] { h.now = h.now.Add(1s); }, false, 4, "ne"},
      {"Apache starts: the WAF server changes", [&] { h.Process("11", "httpd"); }, false, 5, "da"},
      {"the same server again: kept", [] {}, false, 5, "da"},
      {"the clock set back", [&] { h.now = h.now.Add(-1h); }, false, 6, "da"},
  };
  for (const Step& s : steps) {
    s.before();
    const Env env = h.cache.Environment(s.force);
    EXPECT_EQ(h.probes, s.probes) << s.what;
    EXPECT_EQ(env.modsec, s.modsec) << s.what;
    // The last run must have been for the server detected now, or the answer would belong to
    // another one.
    EXPECT_EQ(h.probed, env.waf_server) << s.what;
  }
  EXPECT_EQ(h.cache.Environment(false).running, (std::vector<std::string>{"apache", "nginx"}))
      << "the process table is read on every call";
}

TEST(EnvCache, WithoutProbeTheAnswerIsEmpty) {
  testkit::TempDir proc;
  std::filesystem::create_directories(proc.Path("10"));
  std::ofstream(proc.Path("10/comm")) << "lshttpd\n";
  EnvCache cache({.proc_root = proc.path()});
  // Even a forced call leaves modsec empty, while the server is still detected.
  const Env env = cache.Environment(true);
  EXPECT_EQ(env.waf_server, "litespeed");
  EXPECT_EQ(env.modsec, "");
}

TEST(EnvCache, ConcurrentCallsProbeOneAfterTheOther) {
  testkit::TempDir proc;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside = 0, most = 0, runs = 0;
  EnvCache cache({.proc_root = proc.path(), .probe = [&](const std::string&) {
                    // Counts this call in before it blocks, so an overlapping probe would raise
                    // most to 2.
                    most = std::max(most.load(), ++inside);
                    ++runs;
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return release; });
                    --inside;
                    return std::string("da");
                  }});

  std::jthread first([&] { (void)cache.Environment(true); });
  ASSERT_TRUE(testkit::WaitFor([&] { return runs == 1 && testkit::ThreadsIn({SYS_futex}) >= 1; }));
  // The baseline with the first probe parked; the second caller's wait on the lock has to raise
  // the count above it.
  const int blocked = testkit::ThreadsIn({SYS_futex});
  std::atomic<bool> second_done = false;
  std::jthread second([&] {
    (void)cache.Environment(true);
    second_done = true;
  });
  // The second caller waits on the environment lock, not in the probe.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ThreadsIn({SYS_futex}) > blocked; }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(second_done);
  {
    // Set under mu, so the waiting probe cannot miss it between testing the condition and going to
    // sleep. It stays true, so the second probe passes straight through.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // Both calls were forced, so the second one probes too once it gets the lock.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(most, 1) << "two probes ran at once";
}

}  // namespace
}  // namespace kelbo::integrate
