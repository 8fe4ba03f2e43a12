#include "sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace kelbo::sys {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhenItEnds) {
  int raw;
  {
    Fd fd(OpenNull());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(Fd().valid());
  EXPECT_EQ(Fd().get(), -1);
}

TEST(Fd, MovesOwnership) {
  Fd a(OpenNull());
  const int raw = a.get();
  Fd b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(b.get(), raw);

  // Assignment closes what the target held.
  Fd c(OpenNull());
  const int old = c.get();
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_FALSE(b.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(IsOpen(old));
  EXPECT_TRUE(IsOpen(raw));

  Fd& self = c;
  c = std::move(self);
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(IsOpen(raw));
}

TEST(Fd, ReleaseAndReset) {
  Fd fd(OpenNull());
  const int raw = fd.Release();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(IsOpen(raw));  // the caller's now

  fd.Reset(raw);
  EXPECT_EQ(fd.get(), raw);
  fd.Reset(raw);  // the same number again: kept, not closed
  EXPECT_TRUE(IsOpen(raw));

  const int other = OpenNull();
  fd.Reset(other);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(fd.get(), other);
  fd.Reset();
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(IsOpen(other));
}

TEST(EventFd, WakesABlockedPollAndStaysReadable) {
  Result<EventFd> e = EventFd::Make();
  ASSERT_TRUE(e) << e.error().message();
  const int flags = ::fcntl(e->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(e->fd(), F_GETFL) & O_NONBLOCK);

  pollfd p{e->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0);  // not signalled yet

  std::thread waiter([&] {
    pollfd w{e->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&w, 1, -1), 1);
  });
  e->Signal();
  waiter.join();

  // Nobody reads it, so every later poll finds it ready, also after a
  // second signal.
  e->Signal();
  for (int i = 0; i < 2; ++i) {
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 1) << i;
    EXPECT_TRUE(p.revents & POLLIN) << i;
  }
}

}  // namespace
}  // namespace kelbo::sys
