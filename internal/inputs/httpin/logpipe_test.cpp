#include "httpin/logpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpin/parse.h"
#include "sys/unixaddr.h"
#include "testkit/testkit.h"

namespace kelbo::httpin {
namespace {

using namespace std::chrono_literals;

// The daemon's side: a bound unix datagram socket.
class Receiver {
 public:
  explicit Receiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
    if (!addr) {
      ADD_FAILURE() << addr.error().message();
      return;
    }
    ::unlink(path.c_str());
    if (::bind(fd_, addr->get(), addr->len) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
  }
  ~Receiver() { ::close(fd_); }

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf_.data(), static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
};

// Standard input as Apache gives it: the read end of a pipe.
struct InputPipe {
  InputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~InputPipe() {
    CloseWriter();
    ::close(read_fd);
  }
  void CloseWriter() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  // Blocks like Apache would while the reader does not keep up.
  void Write(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(write_fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "write: " << std::strerror(errno);
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Waits until the reader has taken everything written so far.
  void WaitDrained() const {
    EXPECT_TRUE(testkit::WaitFor([&] {
      int queued = 0;
      return ::ioctl(read_fd, FIONREAD, &queued) == 0 && queued == 0;
    })) << "input not read";
  }

  int read_fd = -1;
  int write_fd = -1;
};

// Waits until the reader waits for input with all it read handed over,
// and after that the sender waits for a batch: every batch so far has been
// sent or dropped.
void WaitIdle() {
  EXPECT_TRUE(testkit::WaitFor([] { return testkit::ThreadsIn({SYS_poll}) >= 1; })) << "the reader never waited";
  EXPECT_TRUE(testkit::WaitFor([] { return testkit::ThreadsIn({SYS_futex}) >= 1; })) << "the sender never waited";
}

// Waits until a thread blocked in poll has woken and blocked again. With
// no input coming and a receiver that is not read, only the end of a
// send's wait for room wakes one: a send has timed out.
void WaitSendTimedOut() {
  std::vector<testkit::ThreadState> before;
  ASSERT_TRUE(testkit::WaitFor([&] {
    before = testkit::OtherThreads();
    std::erase_if(before, [](const testkit::ThreadState& t) { return t.syscall != SYS_poll; });
    return before.size() >= 2;
  })) << "reader and sender never both waited";
  EXPECT_TRUE(testkit::WaitForRewait(before)) << "no send timed out";
}

class LogPipeTest : public ::testing::Test {
 protected:
  std::future<Result<void>> Start(const InputPipe& in, PipeOptions options = {}) {
    return std::async(std::launch::async, [fd = in.read_fd, path = path_, token = stop_.get_token(),
                                           options] { return Pipe(fd, path, token, options); });
  }

  static void ExpectEnds(std::future<Result<void>>& done) {
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "Pipe did not return";
    Result<void> r = done.get();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }

  testkit::TempDir dir_{"kelbo-logpipe"};
  const std::string path_ = dir_.Path("http.sock");
  std::stop_source stop_;
};

// Lines of n bytes each (LF included), numbered so that a lost or repeated
// line would show.
std::string Lines(int count, size_t n, int first = 0) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string line = "t\t192.0.2.1\t-\th\tGET\t/" + std::to_string(i) + "\t200\tua";
    line.resize(n - 1, 'x');
    out += line;
    out += '\n';
  }
  return out;
}

// The count of a "#drops" control line, or nullopt for a datagram of
// requests.
std::optional<uint64_t> DropsCount(const std::string& datagram) {
  if (!datagram.starts_with(kDropsPrefix)) return std::nullopt;
  return std::stoull(datagram.substr(kDropsPrefix.size()));
}

TEST_F(LogPipeTest, LinesThatArriveTogetherShareADatagram) {
  Receiver rx(path_);
  InputPipe in;
  auto done = Start(in);
  in.Write("a\nb\n");
  EXPECT_EQ(rx.Recv(), "a\nb\n");
  in.Write("c\n");
  EXPECT_EQ(rx.Recv(), "c\n");
  // The last line of the input gets its LF.
  in.Write("x\ny");
  in.CloseWriter();
  EXPECT_EQ(rx.Recv(), "x\ny\n");
  ExpectEnds(done);
  EXPECT_EQ(rx.Recv(200ms), std::nullopt) << "nothing was dropped, nothing to report";
}

TEST_F(LogPipeTest, LongLines) {
  std::string digits(300 * 1024, '\0');
  for (size_t i = 0; i < digits.size(); ++i) digits[i] = static_cast<char>('0' + i % 10);
  const std::string big(70000, 'b');
  struct Row {
    std::string name;
    std::string input;
    std::vector<std::string> want;  // datagrams in order
  };
  const std::vector<Row> rows = {
      {"a line longer than the buffer is cut",
       digits + "\nnext\n",
       {digits.substr(0, kPipeCutLine) + "\nnext\n"}},
      {"a line cut at the end of input",
       "first\n" + digits,
       {"first\n", digits.substr(0, kPipeCutLine) + "\n"}},
      {"a line longer than a batch goes alone",
       "short\n" + big + "\nshort2\n",
       {"short\n", big + "\n", "short2\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receiver rx(path_);
    InputPipe in;
    auto done = Start(in);
    std::thread writer([&] {
      in.Write(row.input);
      in.CloseWriter();
    });
    // How the cut line and its successor are batched depends on how the
    // reads fall; the bytes and the batches with a long line do not.
    std::string got;
    std::vector<std::string> datagrams;
    size_t want_bytes = 0;
    for (const std::string& d : row.want) want_bytes += d.size();
    while (got.size() < want_bytes) {
      std::optional<std::string> d = rx.Recv();
      if (!d) break;
      got += *d;
      datagrams.push_back(*d);
    }
    writer.join();
    ExpectEnds(done);
    std::string want;
    for (const std::string& d : row.want) want += d;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "content differs";
    if (row.want.size() == 3) {
      ASSERT_EQ(datagrams.size(), 3u);
      EXPECT_EQ(datagrams[1].size(), big.size() + 1);
    }
  }
}

TEST_F(LogPipeTest, AbsentReceiverDropsAndReportsLater) {
  struct Row {
    std::string name;
    std::chrono::milliseconds report_every;
    bool report_at_once;  // else only in the last report at the end
  };
  const std::vector<Row> rows = {
      {"report pause over", 0ms, true},
      {"report pause not over", 1h, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InputPipe in;
    PipeOptions options;
    options.retry_every = 0ms;
    options.report_every = row.report_every;
    auto done = Start(in, options);
    // More than the pipe holds: the input keeps being read with nobody
    // listening.
    in.Write(Lines(20000, 100));
    in.WaitDrained();
    WaitIdle();  // the sender has failed them

    Receiver rx(path_);
    in.Write("after\n");
    EXPECT_EQ(rx.Recv(), "after\n");
    if (row.report_at_once) {
      EXPECT_EQ(rx.Recv(), "#drops\t20000\n");
      in.CloseWriter();
      ExpectEnds(done);
      EXPECT_EQ(rx.Recv(200ms), std::nullopt) << "reported twice";
    } else {
      EXPECT_EQ(rx.Recv(300ms), std::nullopt) << "reported before the pause was over";
      in.CloseWriter();
      EXPECT_EQ(rx.Recv(), "#drops\t20000\n");
      ExpectEnds(done);
    }
  }
}

TEST_F(LogPipeTest, ReconnectsAfterTheDaemonRestarts) {
  InputPipe in;
  PipeOptions options;
  options.retry_every = 0ms;
  options.report_every = 0ms;
  auto done = Start(in, options);
  {
    Receiver first(path_);
    in.Write("one\n");
    EXPECT_EQ(first.Recv(), "one\n");
  }
  in.Write("two\n");  // the old connection is refused and dropped
  in.WaitDrained();
  WaitIdle();
  Receiver second(path_);
  in.Write("three\n");
  EXPECT_EQ(second.Recv(), "three\n");
  EXPECT_EQ(second.Recv(), "#drops\t1\n");
  in.CloseWriter();
  ExpectEnds(done);
}

// A daemon restarted between two lines: its new socket at the same path
// gets the next line at once, without waiting for the retry pause, and
// nothing is counted as dropped.
TEST_F(LogPipeTest, ANewSocketAtThePathGetsTheNextLine) {
  InputPipe in;
  PipeOptions options;
  options.retry_every = 1h;
  options.report_every = 0ms;
  auto done = Start(in, options);
  std::optional<Receiver> rx(std::in_place, path_);
  in.Write("one\n");
  EXPECT_EQ(rx->Recv(), "one\n");
  rx.reset();
  rx.emplace(path_);
  in.Write("two\n");
  EXPECT_EQ(rx->Recv(), "two\n");
  in.CloseWriter();
  ExpectEnds(done);
  EXPECT_EQ(rx->Recv(200ms), std::nullopt) << "a drop reported";
}

// A receiver that does not read fills up after a few datagrams. Whatever
// the sender does then, the input is read on, and every line is either
// delivered or counted in a "#drops" line.
TEST_F(LogPipeTest, FullReceiverNeverBlocksTheInput) {
  struct Row {
    std::string name;
    std::chrono::milliseconds send_timeout;
    int lines;
    // Else the full queue drops batches while the input is read.
    bool drops_by_timeout;
  };
  const std::vector<Row> rows = {
      {"sends time out", 250ms, 20000, true},
      {"sender stuck, queue overflows", 60s, 300000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receiver rx(path_);
    InputPipe in;
    PipeOptions options;
    options.send_timeout = row.send_timeout;
    options.report_every = 0ms;
    options.flush_wait = 30s;
    auto done = Start(in, options);

    auto written = std::async(std::launch::async, [&] { in.Write(Lines(row.lines, 100)); });
    ASSERT_EQ(written.wait_for(60s), std::future_status::ready) << "input blocked";
    in.WaitDrained();
    if (row.drops_by_timeout) WaitSendTimedOut();

    // Drained from now on; the last report must find room within the
    // send time-out, or its count is lost by design.
    uint64_t delivered = 0;
    uint64_t reported = 0;
    std::atomic<bool> quit{false};
    std::thread drain([&] {
      while (true) {
        std::optional<std::string> d = rx.Recv(50ms);
        if (!d) {
          if (quit) return;
          continue;
        }
        if (std::optional<uint64_t> n = DropsCount(*d)) {
          reported += *n;
        } else {
          delivered += std::count(d->begin(), d->end(), '\n');
        }
      }
    });
    in.CloseWriter();
    ExpectEnds(done);
    quit = true;
    drain.join();
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(delivered + reported, static_cast<uint64_t>(row.lines))
        << "delivered " << delivered << ", reported dropped " << reported;
  }
}

TEST_F(LogPipeTest, EndOfInputWithNothingQueuedSendsNothing) {
  Receiver rx(path_);
  InputPipe in;
  auto done = Start(in);
  in.CloseWriter();
  ExpectEnds(done);
  EXPECT_EQ(rx.Recv(200ms), std::nullopt);
}

TEST_F(LogPipeTest, StopEndsAWaitingRead) {
  Receiver rx(path_);
  InputPipe in;
  auto done = Start(in);
  in.Write("one\n");
  EXPECT_EQ(rx.Recv(), "one\n");
  stop_.request_stop();  // the input stays open
  ExpectEnds(done);
}

TEST_F(LogPipeTest, StopWithAStuckSenderWaitsOnlyTheFlushTime) {
  Receiver rx(path_);  // never read
  InputPipe in;
  PipeOptions options;
  options.send_timeout = 1h;
  options.flush_wait = 100ms;
  auto done = Start(in, options);
  // One datagram each: every line is read before the next is written.
  for (int i = 0; i < 40; ++i) {
    in.Write(Lines(1, 100, i));
    in.WaitDrained();
  }
  stop_.request_stop();
  ExpectEnds(done);
}

TEST_F(LogPipeTest, ReadErrorIsReturned) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  Result<void> r = Pipe(dir, path_, {}, {});
  ::close(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read /dev/stdin: Is a directory");
}

}  // namespace
}  // namespace kelbo::httpin
