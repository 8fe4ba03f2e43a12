/*
 * Runs the client against real Unix sockets in temporary directories and compares whole error
 * texts, not just failure. FakeDaemon plays the other end: it listens from its constructor, hands
 * one connection to a handler on its own thread, and joins that thread when destroyed. Tests that
 * share a variable with the handler must therefore let the FakeDaemon go out of scope before
 * reading it. Other tests have no listener, or one that never accepts, to reach the failures that
 * come before a reply.
 */
#include "control/client.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "sys/unixaddr.h"
#include "testkit/control.h"
#include "testkit/testkit.h"
#include "timex/span.h"

namespace kelbo::control {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::ReadAll;
using testing::TempDir;

// A socket at `path` whose single connection `serve` handles on a thread.
class FakeDaemon {
 public:
  // Binds and listens on the caller's thread before starting its own, so a client may connect as
  // soon as the constructor returns. With an empty `serve` no thread starts and connections stay
  // in the queue.
  FakeDaemon(const std::string& path, std::function<void(int fd)> serve, int backlog = 8) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
    EXPECT_TRUE(addr) << addr.error().message();
    if (addr) {
      EXPECT_EQ(bind(fd_, addr->get(), addr->len), 0);
    }
    EXPECT_EQ(listen(fd_, backlog), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        int c = accept(fd_, nullptr, nullptr);
        // Reached when the destructor shuts the socket down before a client has come.
        if (c < 0) return;
        serve(c);
        close(c);
      });
    }
  }
  ~FakeDaemon() {
    // Wakes a thread still blocked in accept, which would otherwise make the join hang. It does
    // not touch an accepted connection, so `serve` has to end by itself. The close comes last, so
    // the thread never uses a closed or reused descriptor.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

 private:
  int fd_;
  std::thread thread_;
};

// Reads the request line, then sends `reply`.
std::function<void(int)> Replying(std::string reply, std::string* request = nullptr) {
  // The reply is copied into the handler, but `request` is a bare pointer: its string must outlive
  // the daemon's thread.
  return [reply, request](int fd) {
    std::string got;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') got += c;
    // Stored before the reply is sent and without the newline that ended the line.
    if (request) *request = got;
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  };
}

TEST(CallTest, DaemonNotThere) {
  TempDir dir;
  std::string path = dir.Path("control.sock");
  Result<std::string> r = Call(path, Request{.cmd = "status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon nije dostupan na " + path +
                                     " (da li radi `systemctl status kelbo`?): connect " + path +
                                     ": No such file or directory");
  // The reworded error still matches its cause, so callers can test for a missing socket without
  // parsing text.
  EXPECT_TRUE(r.error().Is(errs::kNotExist));
}

// A user other than root meets the socket's mode: the daemon runs, and
// the answer says that the socket is root's, not that it may be down.
TEST(CallTest, ANonRootCallerIsToldTheSocketIsRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  const std::string path = dir.Path("control.sock");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
  ASSERT_TRUE(addr.has_value());
  ASSERT_EQ(bind(fd, addr->get(), addr->len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Others must be able to pass through the directory, so that the refusal comes from the socket's
  // 0600 mode and not from the path.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string out = dir.Path("message");
  std::ofstream(out).flush();
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  // Done in a child because dropping root cannot be undone, and the parent needs it for the rest
  // of the run. The codes 3, 4 and 5 tell which step failed; the message itself comes back through
  // the file.
  const int rc = testkit::InChild([&] {
    // The user goes last: once setuid has given up root, the groups could no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(54321) != 0 || setuid(54321) != 0) return 3;
    Result<std::string> r = Call(path, Request{.cmd = "status"});
    if (r) return 4;
    FILE* f = std::fopen(out.c_str(), "w");  // made beforehand: the directory is root's
    if (f == nullptr) return 5;
    std::fputs(r.error().message().c_str(), f);
    std::fclose(f);
    return 0;
  });
  close(fd);
  ASSERT_EQ(rc, 0);
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "nemaš pristup socketu " + path +
                     ": daemon prima komande samo od root-a (pokreni kao root, npr. sudo kelbo ...): connect " + path +
                     ": Permission denied");
}

// sun_path holds 107 bytes and a NUL: the longest path is tried, one more
// is refused before any connect.
TEST(CallTest, PathLengthLimit) {
  TempDir dir;
  const std::string base = dir.Path("");
  const struct {
    size_t len;
    std::string cause;
  } cases[] = {{107, "No such file or directory"}, {108, "File name too long"}};
  for (const auto& c : cases) {
    // Pads the name to the exact length: with a base of 20 bytes, 87 letters make 107. No such
    // file exists, so the 107-byte path gets as far as connect and fails there.
    const std::string path = base + std::string(c.len - base.size(), 'c');
    ASSERT_EQ(path.size(), c.len);
    Result<std::string> r = Call(path, Request{.cmd = "status"});
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(r.error().message(), "daemon nije dostupan na " + path +
                                       " (da li radi `systemctl status kelbo`?): connect " + path + ": " + c.cause)
        << c.len;
  }
}

// Each row sends raw bytes and names the exact result. Replies with and without the final newline
// both count as whole, and a refusal's `data` is dropped. Positions in the errors count from 1: in
// {"ok":"yes"} the wrong value starts at byte 7. The cut reply {"ok":tr is 8 bytes long, which is
// the number its error gives.
TEST(CallTest, Replies) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the data, or the error
    bool ok;
  };
  std::vector<Case> cases = {
      {"data", "{\"ok\":true,\"data\":{\"a\":[1,2]}}\n", "{\"a\":[1,2]}", true},
      {"no data", "{\"ok\":true}\n", "", true},
      {"data compact whatever the spacing", "{ \"data\" : [ 1 , 2 ] , \"ok\" : true }", "[1,2]", true},
      {"less-than sign stays escaped", "{\"ok\":true,\"data\":\"a\\u003cb\"}\n", "\"a\\u003cb\"", true},
      {"refused", "{\"ok\":false,\"error\":\"nepoznata komanda \\\"x\\\"\",\"data\":1}\n",
       "nepoznata komanda \"x\"", false},
      {"refused without text", "{\"ok\":false}\n", "", false},
      {"closed without reply", "", "veza zatvorena pre poruke", false},
      {"part of a reply", "{\"ok\":tr", "nepotpun JSON (veza zatvorena posle 8 bajtova)", false},
      {"not JSON", "<html>", "neispravan JSON na bajtu 1", false},
      {"wrong type", "{\"ok\":\"yes\"}", "na bajtu 7: \"ok\" mora biti true ili false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Path("s");
    std::string request;
    Result<std::string> r;
    {
      // The inner block ends the daemon and joins its thread before `request` is read below, so
      // the two threads never touch the string at once.
      FakeDaemon d(path, Replying(c.reply, &request));
      r = CallTimeout(path, 5s, Request{.cmd = "check", .subject = "192.0.2.1"});
    }
    EXPECT_EQ(request, "{\"cmd\":\"check\",\"subject\":\"192.0.2.1\"}");
    EXPECT_EQ(r.has_value(), c.ok);
    // One comparison serves both outcomes: the data on success, the message on failure.
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(CallTest, EscapedReplyReadsBack) {
  TempDir dir;
  std::string path = dir.Path("s");
  FakeDaemon d(path, Replying("{\"ok\":true,\"data\":{\"t\":\"\\u003cb\\u003e \\u0026\"}}\n"));
  Result<std::string> r = Call(path, Request{.cmd = "status"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(boost::json::parse(*r).at("t").as_string(), "<b> &");
}

TEST(CallTest, SilentDaemon) {
  struct Case {
    std::chrono::milliseconds timeout;
    const char* text;
  };
  // The texts of the longer spans, without waiting for them.
  EXPECT_EQ(timex::FormatSpan(kDefaultTimeout), "30s");
  EXPECT_EQ(timex::FormatSpan(std::chrono::minutes(3)), "3m0s");
  EXPECT_EQ(timex::FormatSpan(std::chrono::minutes(20)), "20m0s");
  for (const Case& c : std::vector<Case>{{200ms, "200ms"}, {1s, "1s"}}) {
    TempDir dir;
    std::string path = dir.Path("s");
    // Reads but never answers. A handler that returned at once would close the connection, and the
    // client would report the close instead of the time-out.
    FakeDaemon d(path, [](int fd) { ReadAll(fd); });
    Result<std::string> r = CallTimeout(path, c.timeout, Request{.cmd = "status"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("daemon ne odgovara ({}); stanje: systemctl status kelbo", c.text));
  }
}

// Each blank makes the socket readable again, so a time-out counted afresh per read would never
// run out. Blanks are allowed between the colon and the value, so the reader has no cause to
// reject the reply early.
TEST(CallTest, SlowDripOfBytesStillMeetsDeadline) {
  TempDir dir;
  std::string path = dir.Path("s");
  // A reply that never ends, one blank at a time (at each look whether the
  // client has hung up, every 20 ms at the latest).
  FakeDaemon d(path, [](int fd) {
    (void)!send(fd, "{\"ok\":", 6, MSG_NOSIGNAL);
    // Ends once a send fails, which happens after the client has given up and closed; the
    // destructor can then join the thread.
    testkit::WaitFor([&] { return send(fd, " ", 1, MSG_NOSIGNAL) != 1; });
  });
  Result<std::string> r = CallTimeout(path, 300ms, Request{.cmd = "status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon ne odgovara (300ms); stanje: systemctl status kelbo");
}

TEST(CallTest, FullBacklogCountsAsUnreachable) {
  TempDir dir;
  std::string path = dir.Path("s");
  // On Linux a backlog of 0 still lets one connection wait, so it takes a second one to find the
  // queue full.
  FakeDaemon d(path, nullptr, 0);  // never accepts
  int first = Dial(path);          // takes the one place in the queue
  ASSERT_GE(first, 0);
  // The 30 s time-out plays no part: the expected text names the 3 s connect limit, which applies
  // whatever the caller passes.
  Result<std::string> r = CallTimeout(path, 30s, Request{.cmd = "status"});
  close(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "daemon nije dostupan na " + path +
                                     " (da li radi `systemctl status kelbo`?): connect " + path +
                                     ": veza nije prihvaćena za 3s");
}

// Nothing listens at this path, so an error about the data and not about the daemon shows that
// encoding comes before connecting. The data is the single byte {, and the fault is put at byte 2,
// where the text breaks off.
TEST(CallTest, BadDataIsNotSent) {
  TempDir dir;
  Result<std::string> r = CallTimeout(dir.Path("s"), 1s, Request{.cmd = "module_set", .data = {"{"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "data: neispravan JSON na bajtu 2");
}

}  // namespace
}  // namespace kelbo::control
