#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::daemon {
namespace {

constexpr uid_t kNobody = 65534;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process of user nobody that opens path read-only and holds a flock on
// it until killed. Returns its pid once the lock is held, or -1 when the
// open or the lock failed (the errno of the open in *open_errno).
pid_t HoldAsNobody(const std::string& path, int* open_errno) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    int reply = 0;
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      reply = -1;
    } else {
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        reply = errno;
      } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        reply = -1;
      }
    }
    if (write(p[1], &reply, sizeof reply) < 0) _exit(1);
    if (reply != 0) _exit(1);
    for (;;) pause();
  }
  close(p[1]);
  int reply = -1;
  const bool got = read(p[0], &reply, sizeof reply) == sizeof reply;
  close(p[0]);
  if (got && reply == 0) return pid;
  *open_errno = reply;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct Killer {
  pid_t pid;
  ~Killer() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as user nobody";
    // nobody must reach the file for the open to say anything about it.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }
  const testkit::TempDir tmp_{"kelbo-lock"};
  const std::string sock_ = tmp_.path() + "/control.sock";
  const std::string lock_ = sock_ + ".lock";
};

// An older daemon's 0644 file, held by another user, does not keep the
// daemon from starting; the file it makes is one that user cannot open.
TEST_F(InstanceLockTest, ForeignHolderOfAnOpenFileDoesNotStopTheStart) {
  {
    std::ofstream(lock_) << "999999\n";
  }
  ASSERT_EQ(chmod(lock_.c_str(), 0644), 0);
  int err = 0;
  Killer holder{HoldAsNobody(lock_, &err)};
  ASSERT_GT(holder.pid, 0) << err;

  Result<sys::Fd> fd = LockInstance(sock_);
  ASSERT_TRUE(fd) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Slurp(lock_), std::to_string(getpid()) + "\n");

  Killer again{HoldAsNobody(lock_, &err)};
  EXPECT_EQ(again.pid, -1);
  EXPECT_EQ(err, EACCES);
}

// Whatever another user left at the path gives way to a fresh file; a link's
// target is not touched.
TEST_F(InstanceLockTest, WhatIsNotOursIsReplaced) {
  const std::string target = tmp_.path() + "/target";
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Row> rows = {
      {"link", [&] { ASSERT_EQ(symlink(target.c_str(), lock_.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0666), 0); }},
      {"nobody's file",
       [&] {
         std::ofstream(lock_) << "1\n";
         ASSERT_EQ(chown(lock_.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chmod(lock_.c_str(), 0600), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream(target) << "keep\n";
    }
    row.make();
    {
      Result<sys::Fd> fd = LockInstance(sock_);
      ASSERT_TRUE(fd) << fd.error().message();
      struct stat st {};
      ASSERT_EQ(lstat(lock_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(Slurp(target), "keep\n");
    ASSERT_EQ(unlink(lock_.c_str()), 0);
  }

  ASSERT_EQ(mkdir(lock_.c_str(), 0700), 0);
  Result<sys::Fd> fd = LockInstance(sock_);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), lock_ + " nije običan fajl");
}

// The refusal names the holder's pid only while that process is alive.
TEST_F(InstanceLockTest, RefusalNamesOnlyALivePid) {
  Result<sys::Fd> first = LockInstance(sock_);
  ASSERT_TRUE(first) << first.error().message();

  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

  struct Row {
    std::string written;
    std::string want;
  };
  const std::string held = " je zaključan";
  const std::vector<Row> rows = {
      {std::to_string(getpid()) + "\n", "drugi kelbo daemon već radi (pid " + std::to_string(getpid()) + "): " + lock_ + held},
      {std::to_string(dead) + "\n", "drugi kelbo daemon već radi: " + lock_ + held},
      {"", "drugi kelbo daemon već radi: " + lock_ + held},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    ASSERT_EQ(ftruncate(first->get(), 0), 0);
    ASSERT_EQ(pwrite(first->get(), row.written.data(), row.written.size(), 0),
              static_cast<ssize_t>(row.written.size()));
    Result<sys::Fd> second = LockInstance(sock_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), row.want);
    EXPECT_EQ(Slurp(lock_), row.written);
  }
}

}  // namespace
}  // namespace kelbo::daemon
