// The feed lists against the real kernel (nft in a private network
// namespace): a whole-table write that comes while a feed list is being
// written must leave the kernel holding the list the engine counts as
// written.
#include <sys/syscall.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "nft/nft.h"
#include "nft/testns.h"
#include "proc/run.h"
#include "testkit/engine.h"

namespace kelbo::engine {
namespace {

using namespace std::chrono_literals;
using testing::P;

// The real nft backend whose feed-list writes can be held after the kernel
// took them, before the engine hears back.
class HeldNft : public fw::Backend {
 public:
  nft::Nft real{nft::Nft::Options{.binary = "/usr/sbin/nft", .table = "kelbo", .priority = -10}};

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitWritten() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return written_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  Result<void> SetStatic(const std::string& name, const std::vector<ipx::Prefix>& prefixes) override {
    Result<void> r = real.SetStatic(name, prefixes);
    std::unique_lock lock(mu_);
    if (name == "feedblock" && hold_) {
      written_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    return r;
  }
  Result<void> Apply(const std::vector<fw::Op>& ops) override { return real.Apply(ops); }
  Result<fw::CounterMap> Counters() override { return real.Counters(); }
  Result<bool> Exists() override { return real.Exists(); }
  Result<std::vector<std::string>> Init(const fw::Spec& spec) override { return real.Init(spec); }
  Result<void> Offenders(fw::OffenderMap* out) override { return real.Offenders(out); }
  Result<void> Remove() override { return real.Remove(); }
  Result<void> SetOpenPorts(const std::vector<int>& ports) override { return real.SetOpenPorts(ports); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool written_ = false;
};

std::string FeedBlock4() {
  auto out = proc::Output("nft", {"/usr/sbin/nft", "list", "set", "inet", "kelbo", "feedblock4"}, {.timeout = 30s});
  return out ? *out : "error: " + out.error().message();
}

TEST(FeedsKernel, ReloadDuringAFeedWriteKeepsKernelAndEngineAgreeing) {
  KELBO_NFT_KERNEL_TEST();
  testkit::CapturedLog log;
  HeldNft fw;
  config::Config cfg = testing::TestConfig();
  Engine eng(cfg, fw, nullptr, log.logger());
  eng.SetLocalSource([] { return std::vector<ipx::Prefix>{}; });
  ASSERT_TRUE(eng.Start());

  fw.Hold();
  std::thread feeds([&] { EXPECT_TRUE(eng.SetFeeds({P("198.51.100.0/24")}, {}, {})); });
  ASSERT_TRUE(fw.WaitWritten());
  ASSERT_NE(FeedBlock4().find("198.51.100.0/24"), std::string::npos);

  // The reload's whole-table write comes while the feed write is held: it
  // either waits for it or (the fault) writes the table with the old lists.
  std::atomic<bool> reloaded{false};
  const int waiting = testkit::ThreadsIn({SYS_futex});
  std::thread reload([&] {
    EXPECT_TRUE(eng.Reload(cfg));
    reloaded = true;
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return reloaded.load() || testkit::ThreadsIn({SYS_futex}) > waiting; }));
  fw.Release();
  feeds.join();
  reload.join();

  EXPECT_NE(FeedBlock4().find("198.51.100.0/24"), std::string::npos) << "after the reload";
  // The same lists again change nothing, so the kernel must already hold them.
  ASSERT_TRUE(eng.SetFeeds({P("198.51.100.0/24")}, {}, {}));
  EXPECT_NE(FeedBlock4().find("198.51.100.0/24"), std::string::npos) << "the kernel lost the feed list";
  eng.Stop();
  EXPECT_TRUE(fw.real.Remove());
}

}  // namespace
}  // namespace kelbo::engine
