// Helpers of the control tests: a private temporary directory and raw
// socket exchanges that bypass the client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "sys/unixaddr.h"
#include "testkit/testkit.h"

namespace kelbo::control::testing {

// A fresh directory of the test's, removed with everything in it at the
// end; under /tmp unless TEST_TMPDIR moves it (short, as socket paths must
// be).
class TempDir : public testkit::TempDir {
 public:
  TempDir() : testkit::TempDir("kelbo-ctl") {}
};

// A connected socket, or -1.
inline int Dial(const std::string& path) {
  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
  EXPECT_TRUE(addr) << addr.error().message();
  if (!addr) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, addr->get(), addr->len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes; "<timeout>" after 10 s of
// silence.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 10000) == 0) return out + "<timeout>";
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `bytes` (from a thread of its own, so a peer that stops reading
// cannot block it), optionally shuts the writing side, and returns what the
// peer answers until it closes.
inline std::string Exchange(const std::string& path, const std::string& bytes, bool shut = false) {
  int fd = Dial(path);
  if (fd < 0) return "<no connection>";
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (shut) shutdown(fd, SHUT_WR);
  });
  std::string reply = ReadAll(fd);
  writer.join();
  close(fd);
  return reply;
}

}  // namespace kelbo::control::testing
