// Test helpers: runs the real kelbo binary (in targets that define
// KELBO_BINARY) and collects what it printed; a stand-in for systemd's
// notification socket; datagrams and unique file names.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "errs/error.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"

namespace kelbo::testbin {

struct Outcome {
  int status;
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string ShellQuote(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A datagram socket standing in for systemd's notification socket.
class Notify {
 public:
  explicit Notify(std::string path) : path_(std::move(path)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    Result<sys::UnixAddr> a = sys::MakeUnixAddr(path_);
    unlink(path_.c_str());
    if (!a || bind(fd_.get(), a->get(), a->len) != 0) ADD_FAILURE() << "bind " << path_;
    timeval tv{15, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Notify() { unlink(path_.c_str()); }
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  const std::string& path() const { return path_; }
  // The next notification, or "" after 15 s.
  std::string Next() {
    char buf[256];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  sys::Fd fd_;
};

// One datagram to a unix socket path.
inline void SendDatagram(const std::string& path, std::string_view msg) {
  sys::Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(sendto(fd.get(), msg.data(), msg.size(), 0, a->get(), a->len), static_cast<ssize_t>(msg.size()))
      << path;
}

// A fresh file name of its own: tests run in parallel processes.
inline std::string UniqueFile(const std::string& stem) {
  std::string path = testing::TempDir() + stem + "-XXXXXX";
  sys::Fd fd(mkstemp(path.data()));
  EXPECT_TRUE(fd.valid()) << path;
  return path;
}

#ifdef KELBO_BINARY
// Runs the binary with the arguments, standard input from `input` (a file).
inline Outcome Kelbo(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  std::string cmd = KELBO_BINARY;
  for (const std::string& a : args) {
    // Two appends: g++ 12 at -O3 warns falsely (-Wrestrict, an overlap in
    // the insert behind `"literal" + temporary`) and tests build with
    // -Werror.
    cmd += ' ';
    cmd += ShellQuote(a);
  }
  const std::string out = UniqueFile("kelbo-out"), err = UniqueFile("kelbo-err");
  int rc = std::system((cmd + " >" + out + " 2>" + err + " <" + ShellQuote(input)).c_str());
  Outcome o{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return o;
}
#endif  // KELBO_BINARY

}  // namespace kelbo::testbin
