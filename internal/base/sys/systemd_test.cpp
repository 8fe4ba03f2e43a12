#include "sys/systemd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "sys/unixaddr.h"
#include "testkit/testkit.h"

namespace kelbo::sys {
namespace {

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    Result<UnixAddr> a = MakeUnixAddr(name, At::kAbstract);
    EXPECT_TRUE(a) << a.error().message();
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), a->get(), a->len), 0) << name;
  }
  ~NotifySocket() {
    if (name_.starts_with('/')) ::unlink(name_.c_str());
  }
  // The next datagram; "<none>" when none comes for a long while.
  std::string Next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "<none>";
    char buf[256];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  Fd fd_;
};

TEST(Notify, ReachesPathAndAbstractSocketsAndIsSilentWhenUnset) {
  const std::string pid = std::to_string(::getpid());
  const std::string names[] = {"/tmp/kelbo-sys-notify-" + pid + ".sock", "@kelbo-sys-notify-" + pid};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    // Unset and empty send nothing: the first datagram that arrives is the
    // one sent with the variable set.
    ::unsetenv("NOTIFY_SOCKET");
    Notify("UNSET=1");
    ::setenv("NOTIFY_SOCKET", "", 1);
    Notify("EMPTY=1");
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    Notify("READY=1");
    Notify("STOPPING=1");
    EXPECT_EQ(sock.Next(), "READY=1");
    EXPECT_EQ(sock.Next(), "STOPPING=1");
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), name.c_str());  // kept for later notifications
  }
  // A socket nobody listens on is no error for the caller.
  ::setenv("NOTIFY_SOCKET", "/nonexistent/kelbo.sock", 1);
  Notify("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
}

// ListenFds takes descriptors 3 and up and changes the environment, so
// each case runs in a child (testkit::InChild).
using testkit::InChild;

bool Unset() { return !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_FDNAMES"); }

// Puts n fresh sockets (not close-on-exec, as systemd passes them) at 3 on.
bool PassSockets(int n) {
  for (int i = 0; i < n; ++i) {
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (s < 0) return false;
    if (s != 3 + i && (::dup2(s, 3 + i) != 3 + i || ::close(s) != 0)) return false;
  }
  return true;
}

TEST(ListenFds, Table) {
  struct Case {
    const char* name;
    std::function<int()> body;
  };
  const Case cases[] = {
      {"unset", [] { return ListenFds() == std::nullopt ? 0 : 1; }},
      {"another process's: left alone",
       [] {
         ::setenv("LISTEN_PID", "1", 1);
         ::setenv("LISTEN_FDS", "2", 1);
         if (ListenFds() != std::nullopt) return 1;
         const char* pid = std::getenv("LISTEN_PID");
         const char* fds = std::getenv("LISTEN_FDS");
         return pid && std::string(pid) == "1" && fds && std::string(fds) == "2" ? 0 : 2;
       }},
      {"two sockets",
       [] {
         if (!PassSockets(2)) return 1;
         ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
         ::setenv("LISTEN_FDS", "2", 1);
         ::setenv("LISTEN_FDNAMES", "a:b", 1);
         std::optional<std::vector<Fd>> got = ListenFds();
         if (!got || got->size() != 2) return 2;
         if (!Unset()) return 3;
         for (int i = 0; i < 2; ++i) {
           if ((*got)[i].get() != 3 + i) return 4;
           if ((::fcntl(3 + i, F_GETFD) & FD_CLOEXEC) == 0) return 5;
         }
         got.reset();
         return ::fcntl(3, F_GETFD) == -1 && ::fcntl(4, F_GETFD) == -1 ? 0 : 6;  // owned: closed with them
       }},
      {"none passed",
       [] {
         ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
         ::setenv("LISTEN_FDS", "0", 1);
         std::optional<std::vector<Fd>> got = ListenFds();
         return got && got->empty() && Unset() ? 0 : 1;
       }},
      {"malformed count",
       [] {
         if (!PassSockets(1)) return 1;
         ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
         ::setenv("LISTEN_FDS", "1x", 1);
         std::optional<std::vector<Fd>> got = ListenFds();
         return got && got->empty() && Unset() ? 0 : 2;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InChild(c.body), 0) << c.name;
  }
}

}  // namespace
}  // namespace kelbo::sys
