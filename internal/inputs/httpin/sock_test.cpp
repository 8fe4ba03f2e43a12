#include "httpin/sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpin/backlog.h"
#include "sys/unixaddr.h"
#include "testkit/testkit.h"

namespace kelbo::httpin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

bool SendTo(const std::string& path, std::string_view data) {
  const Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  if (!a) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const ssize_t n = ::sendto(fd, data.data(), data.size(), 0, a->get(), a->len);
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
}

// Run as a copy of this binary by the sender tests: sends one datagram,
// then waits for its standard input to close so that its /proc record
// stays readable while the datagram is checked.
TEST(SockHelper, Send) {
  const char* to = std::getenv("KELBO_TEST_SEND_TO");
  if (to == nullptr) GTEST_SKIP() << "only as a sending child";
  SendTo(to, std::getenv("KELBO_TEST_SEND_TEXT"));
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// Run as a copy of this binary in the place of an nginx master: forks the
// worker, which takes the worker's user and sends (in this same file, or
// in the one named by KELBO_TEST_WORKER_EXE), and waits for it.
TEST(SockHelper, Master) {
  const char* uid_text = std::getenv("KELBO_TEST_WORKER_UID");
  if (uid_text == nullptr) GTEST_SKIP() << "only as a sending master";
  const uid_t uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  const pid_t worker = ::fork();
  if (worker == 0) {
    if (::getuid() != uid && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    const std::string exe = std::getenv("KELBO_TEST_WORKER_EXE");
    if (!exe.empty()) {
      ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=SockHelper.Send", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    SendTo(std::getenv("KELBO_TEST_SEND_TO"), std::getenv("KELBO_TEST_SEND_TEXT"));
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Open to the unprivileged senders.
struct Dir {
  Dir() { tmp.Chmod(0755); }
  testkit::TempDir tmp{"kelbo-sock"};
  const std::string path = tmp.path();
};

std::string Record(std::string_view peer = "203.0.113.7", std::string_view path = "/") {
  return "1765785600\t" + std::string(peer) + "\t-\th\tGET\t" + std::string(path) + "\t200\tua";
}

using testkit::WaitFor;

class NullReporter : public report::Reporter {
 public:
  void Report(report::Event) override { ++count; }
  std::atomic<int> count{0};
};

config::Config Cfg() {
  config::Config c = config::Default();
  c.bot_verify.enabled = false;
  c.state_dir = "";
  config::HTTPRule r;
  r.name = "r";
  r.limit = 1000;
  r.window = std::chrono::minutes(1);
  r.key = "ip";
  r.action = "block";
  c.http_rules = {r};
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

// One receive loop on a fresh socket with a processor and stats of its own.
struct Loop {
  explicit Loop(const std::string& path, mode_t mode = 0600) {
    auto s = Listen(path, mode);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (s) fd = std::move(*s);
    proc = NewProcessor(Cfg(), rep, stats);
    opts.processor = [this] { return proc; };
    opts.source = &stats->Nginx;
  }
  void Start() {
    thread = std::jthread([this](std::stop_token st) { result = Serve(st, fd.get(), opts); });
  }
  ~Loop() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  Fd fd;
  std::shared_ptr<NullReporter> rep = std::make_shared<NullReporter>();
  std::shared_ptr<Stats> stats = NewStats();
  std::shared_ptr<Processor> proc;
  ServeOptions opts;
  std::jthread thread;
  Result<void> result;
};

TEST(Listen, CreatesReplacesAndRefuses) {
  Dir d;
  const std::string path = d.path + "/a/b/http.sock";
  {
    auto s = Listen(path, 0600);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((d.path + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // The socket file left behind is replaced.
  auto again = Listen(path, 0666);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_TRUE(SendTo(path, "x"));

  const std::string plain = d.path + "/plain";
  std::ofstream(plain) << "keep";
  auto bad = Listen(plain, 0600);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bind " + plain + ": Address already in use");
  EXPECT_TRUE(fs::is_regular_file(plain));
}

// Under umask 000 a socket bound plainly appears as 0777 until its mode is
// set, and a sender that connects in that moment keeps sending afterwards.
// An unprivileged observer connects as fast as it can while the socket is
// made again and again; it must never get in.
TEST(Listen, NeverOpenToOthersUnderUmask000) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to observe as another user";
  Dir d;
  const std::string path = d.path + "/http.sock";
  int stop[2], report[2], ready[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t observer = ::fork();
  if (observer == 0) {
    ::close(stop[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
    if (!a) ::_exit(4);
    // The rounds start once the observer runs: a slow child (a loaded
    // machine, a sanitizer) must not miss all of them.
    if (::write(ready[1], "r", 1) != 1) ::_exit(6);
    uint64_t got_in = 0, refused = 0;
    pollfd p{stop[0], POLLIN, 0};
    for (uint64_t i = 0;; ++i) {
      if (i % 64 == 0 && ::poll(&p, 1, 0) != 0) break;
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, a->get(), a->len) == 0) {
        ++got_in;
      } else if (errno == EACCES) {
        ++refused;
      }
      ::close(fd);
    }
    const uint64_t counts[2] = {got_in, refused};
    ::_exit(::write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 5);
  }
  ::close(stop[0]);
  ::close(report[1]);
  ::close(ready[1]);
  char r = 0;
  EXPECT_EQ(::read(ready[0], &r, 1), 1) << "the observer did not start";
  ::close(ready[0]);
  const mode_t saved = ::umask(0);
  // Failures only end the loop, so the umask and the observer are restored.
  for (int i = 0; i < 500; ++i) {
    auto s = Listen(path, 0600);
    struct stat st {};
    if (!s || ::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
      ADD_FAILURE() << "round " << i << ": " << (s ? "" : s.error().message()) << " mode " << std::oct
                    << st.st_mode;
      break;
    }
  }
  ::close(stop[1]);
  uint64_t counts[2] = {0, 0};
  EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  ::close(report[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(observer, &status, 0), observer);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(counts[0], 0u) << "the observer connected";
  EXPECT_GT(counts[1], 0u) << "the observer never saw the socket";

  // A umask narrower than the mode leaves it exactly the mode all the same.
  ::umask(0277);
  {
    auto s = Listen(path, 0666);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << std::oct << st.st_mode;
  }
  ::umask(saved);
}

// sun_path holds 107 bytes and a NUL: the longest path binds, one more is
// refused in the system's words.
TEST(Listen, PathLengthLimit) {
  Dir d;
  for (const size_t len : {size_t{107}, size_t{108}}) {
    const std::string path = d.path + "/" + std::string(len - d.path.size() - 1, 's');
    ASSERT_EQ(path.size(), len);
    auto s = Listen(path, 0600);
    if (len == 107) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_TRUE(SendTo(path, "x"));
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), "bind " + path + ": File name too long");
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(Sock, NginxExe) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/usr/sbin/nginx", true},     {"/usr/sbin/nginx-debug", true}, {"/usr/local/bin/angie", true},
      {"nginx", true},               {"/usr/bin/php-fpm", false},     {"/usr/sbin/Nginx", false},
      {"/opt/nginx/bin/php", false}, {"/usr/bin/ngin", false},        {"", false},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(NginxExe(path), want) << path;
}

TEST(Sock, SenderCred) {
  alignas(cmsghdr) unsigned char buf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_control = buf;
  msg.msg_controllen = sizeof buf;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c = CMSG_NXTHDR(&msg, c);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred u{1234, 1000, 1001};
  std::memcpy(CMSG_DATA(c), &u, sizeof u);
  EXPECT_EQ(SenderCred(buf, sizeof buf), (Cred{1234, 1000, 1001}));
  EXPECT_EQ(SenderCred(buf, CMSG_SPACE(sizeof(int))), std::nullopt);
  EXPECT_EQ(SenderCred(nullptr, 0), std::nullopt);
}

TEST(Serve, NativeLinesAndCut) {
  Dir d;
  Loop loop(d.path + "/http.sock");
  loop.opts.source = &loop.stats->Apache;
  loop.Start();
  ASSERT_TRUE(SendTo(d.path + "/http.sock", Record() + "\n" + Record() + "\n" + Record() + "\n"));
  ASSERT_TRUE(WaitFor([&] { return loop.stats->Apache.Lines == 3; }));
  // 70000 bytes: the last record loses its status field at byte 64096.
  const std::string first = Record() + "\n";
  std::string last = "1765785600\t203.0.113.7\t-\th\tGET\t/" + std::string(70000 - first.size() - 40, 'x');
  last += "\t200";
  ASSERT_TRUE(SendTo(d.path + "/http.sock", first + last));
  // A bad line is counted as a line first, then as bad: wait for both.
  ASSERT_TRUE(WaitFor([&] { return loop.stats->Apache.Lines == 5 && loop.stats->Apache.BadLines == 1; }));
  EXPECT_EQ(loop.stats->Apache.BadLines, 1u);
  EXPECT_EQ(loop.stats->Apache.Rejected, 0u);
}

TEST(Serve, StopsPromptly) {
  Dir d;
  Loop loop(d.path + "/http.sock");
  loop.Start();
  ASSERT_TRUE(WaitFor([] { return testkit::ThreadsIn({SYS_poll}) >= 1; })) << "never blocked in its wait";
  const auto t0 = std::chrono::steady_clock::now();
  loop.thread.request_stop();
  loop.thread.join();
  // Well inside the 1 s wait a closed socket alone would need.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(loop.result.has_value());
}

// Processor time of thread tid of this process so far.
std::chrono::milliseconds ThreadCPU(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Sends records to path at about `rate` a second until stopped, catching up
// after a late turn; a full queue drops the record, as nginx does.
void SendAtRate(std::stop_token stop, const std::string& path, int rate) {
  const Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  ASSERT_TRUE(a.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, a->get(), a->len), 0);
  const std::string r = Record();
  const auto start = std::chrono::steady_clock::now();
  int64_t sent = 0;
  while (!stop.stop_requested()) {
    const auto due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate;
    for (; sent < due; ++sent) (void)!::send(fd, r.data(), r.size(), 0);
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
}

// Datagrams the loop refuses keep it sleeping: any local user may send to
// the nginx socket, and could otherwise keep a processor busy with cheap
// sends. Refusing them costs a few microseconds each.
TEST(Serve, RefusedFloodKeepsTheLoopSleeping) {
  Dir d;
  const std::string path = d.path + "/nginx.sock";
  Loop loop(path);
  const auto nobody = std::make_shared<const std::set<uint32_t>>(std::set<uint32_t>{65534});
  loop.opts.allowed_uids = [nobody] { return nobody; };
  loop.Start();
  std::string receiver;
  ASSERT_TRUE(WaitFor([&] {
    for (const testkit::ThreadState& t : testkit::OtherThreads()) {
      if (t.syscall == SYS_poll) receiver = t.tid;
    }
    return !receiver.empty();
  }));

  const uint64_t rejected0 = loop.stats->Nginx.Rejected;
  const std::chrono::milliseconds cpu0 = ThreadCPU(receiver);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::jthread sender([&path](std::stop_token st) { SendAtRate(st, path, 3 * static_cast<int>(kGatherRate) / 2); });
    // Two seconds' worth at a rate that makes the loop gather.
    ASSERT_TRUE(WaitFor([&] { return loop.stats->Nginx.Rejected - rejected0 >= 2 * static_cast<uint64_t>(kGatherRate); }));
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::chrono::milliseconds cpu = ThreadCPU(receiver) - cpu0;
  // A loop that spun on the socket would be on a processor most of the span.
  EXPECT_LT(cpu * 4, wall) << "receiving thread used " << cpu.count() << " ms in " << wall.count() << " ms";
}

// Sends records to path one at a time, evenly spaced at `rate` a second,
// until stopped; a full queue drops the record, as nginx does. Spacing
// them shows a loop that wakes for each datagram.
void SendEvenly(std::stop_token stop, const std::string& path, int rate) {
  const Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  ASSERT_TRUE(a.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, a->get(), a->len), 0);
  const std::string r = Record();
  const auto step = std::chrono::nanoseconds(1000000000 / rate);
  auto due = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    (void)!::send(fd, r.data(), r.size(), 0);
    due += step;
    while (std::chrono::steady_clock::now() < due) {
    }
  }
  ::close(fd);
}

// The receiving thread's voluntary context switches so far: each is one
// wait it went into.
int64_t ThreadWaits(const std::string& tid) {
  std::ifstream f("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
  }
  return -1;
}

// A steady stream above the gathering rate, one datagram at a time as
// nginx sends them, is taken many datagrams a wake-up, and the receiving
// thread sleeps most of the time: neither spinning on the socket nor
// waking for every datagram. The socket is made in a network namespace
// whose datagram queue is a systemd host's (512), from which the pause
// is sized.
TEST(Serve, BusyStreamIsTakenInBatches) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Dir d;
  const std::string path = d.path + "/http.sock";
  std::shared_ptr<NullReporter> rep = std::make_shared<NullReporter>();
  std::shared_ptr<Stats> stats = NewStats();
  std::shared_ptr<Processor> proc = NewProcessor(Cfg(), rep, stats);
  ServeOptions opts;
  opts.processor = [proc] { return proc; };
  opts.source = &stats->Apache;
  std::promise<std::string> started;  // the receiving thread's id, "" on failure
  Result<void> result;
  std::jthread receiver([&](std::stop_token st) {
    Fd fd;
    if (::unshare(CLONE_NEWNET) == 0 && (std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << 512).flush()) {
      if (auto s = Listen(path, 0600)) fd = std::move(*s);
    }
    started.set_value(fd.valid() ? std::to_string(::gettid()) : "");
    if (fd.valid()) result = Serve(st, fd.get(), opts);
  });
  const std::string tid = started.get_future().get();
  ASSERT_FALSE(tid.empty()) << "no socket in a namespace of its own";
  ASSERT_TRUE(WaitFor([&] {
    for (const testkit::ThreadState& t : testkit::OtherThreads()) {
      if (t.tid == tid) return t.syscall == SYS_poll;
    }
    return false;
  }));

  constexpr int kRate = 2 * static_cast<int>(kGatherRate);
  const std::chrono::milliseconds cpu0 = ThreadCPU(tid);
  const int64_t waits0 = ThreadWaits(tid);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::jthread sender([&path](std::stop_token st) { SendEvenly(st, path, kRate); });
    ASSERT_TRUE(WaitFor([&] { return stats->Apache.Lines >= static_cast<uint64_t>(kRate); }));
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const std::chrono::milliseconds cpu = ThreadCPU(tid) - cpu0;
  const int64_t waits = ThreadWaits(tid) - waits0;
  const uint64_t records = stats->Apache.Lines;
  // A thread that spun on the socket would be on a processor all along.
  EXPECT_LT(cpu * 3, wall) << "receiving thread used " << cpu.count() << " ms in " << wall.count() << " ms";
  // One woken for each datagram would wait about once a record.
  EXPECT_LT(static_cast<uint64_t>(waits) * 4, records) << waits << " waits for " << records << " records";
  receiver.request_stop();
  receiver.join();
  EXPECT_TRUE(result.has_value());
}

TEST(Serve, GCWhileIdleOnlyWhenAsked) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc" : "no gc");
    Dir d;
    Loop loop(d.path + "/http.sock");
    std::atomic<int64_t> now{1797328800000};
    loop.opts.now_ms = [&now] { return now.load(); };
    loop.opts.gc = gc;
    loop.Start();
    ASSERT_TRUE(SendTo(d.path + "/http.sock", Record()));
    ASSERT_TRUE(WaitFor([&] { return loop.stats->Nginx.Lines == 1; }));
    now += 10001;  // the next turn (at most 1 s away) is due for GC
    // Without GC, well past that turn nothing has changed; with it, the
    // turn comes whenever the loaded machine lets it.
    const bool tracked =
        WaitFor([&] { return loop.proc->RuleStats()[0].tracked == 1; }, gc ? testkit::kWaitTimeout : 2500ms);
    EXPECT_EQ(tracked, gc);
  }
}

// Holds the processing thread inside Report until Release.
class StallingReporter : public report::Reporter {
 public:
  void Report(report::Event) override {
    ++reports;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> reports{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A rule that fires on a subject's second request.
config::Config SecondFiresCfg() {
  config::Config c = Cfg();
  c.http_rules[0].limit = 1;
  EXPECT_TRUE(c.Validate().has_value());
  return c;
}

// Sends records of count distinct addresses (198.18.0.0 on, none firing
// the rule above) through one connected non-blocking socket, as nginx
// does; a record that finds the queue full is tried again while the socket
// becomes writable within `patience`. The number the socket took.
size_t SendRecords(const std::string& path, size_t count, std::chrono::milliseconds patience) {
  const Result<sys::UnixAddr> a = sys::MakeUnixAddr(path);
  if (!a) return 0;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, a->get(), a->len) != 0) {
    ::close(fd);
    return 0;
  }
  size_t sent = 0;
  for (; sent < count; ++sent) {
    const std::string r = Record("198.18." + std::to_string(sent / 256 % 256) + "." + std::to_string(sent % 256));
    ssize_t n;
    while ((n = ::send(fd, r.data(), r.size(), 0)) < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(patience.count())) == 0) break;
    }
    if (n < 0) break;
  }
  ::close(fd);
  return sent;
}

// While the processor is held up (here in the engine's place), the socket
// is still emptied: a sender that never waits loses nothing. Stopping then
// processes what was received before Serve returns.
TEST(Serve, DrainsWhileProcessorStalls) {
  Dir d;
  const std::string path = d.path + "/http.sock";
  Loop loop(path);
  auto rep = std::make_shared<StallingReporter>();
  loop.proc = NewProcessor(SecondFiresCfg(), rep, loop.stats);
  loop.opts.source = &loop.stats->Apache;
  loop.Start();
  ASSERT_TRUE(SendTo(path, Record()));
  ASSERT_TRUE(SendTo(path, Record()));
  ASSERT_TRUE(testkit::WaitFor([&] { return rep->reports == 1; }));

  // Ten times the queue of a systemd host, a thousand times this kernel's
  // default: received only while the processing thread waits.
  constexpr size_t kRecords = 5000;
  EXPECT_EQ(SendRecords(path, kRecords, testkit::kWaitTimeout), kRecords);
  EXPECT_EQ(loop.stats->Apache.Lines, 2u) << "processed while the reporter held it";

  // Once the kernel's queue is empty, everything is in the backlog.
  ASSERT_TRUE(testkit::WaitFor([&] {
    int queued = -1;
    return ::ioctl(loop.fd.get(), FIONREAD, &queued) == 0 && queued == 0;
  }));
  loop.thread.request_stop();
  rep->Release();
  loop.thread.join();
  EXPECT_TRUE(loop.result.has_value());
  EXPECT_EQ(loop.stats->Apache.Lines, 2 + kRecords);
  EXPECT_EQ(loop.stats->Apache.BadLines, 0u);
}

// A full backlog stops the receiving, so the kernel's queue fills and the
// sender sees it: nothing the socket took is dropped inside.
TEST(Serve, FullBacklogHoldsBackWithoutLoss) {
  Dir d;
  const std::string path = d.path + "/http.sock";
  Loop loop(path);
  auto rep = std::make_shared<StallingReporter>();
  loop.proc = NewProcessor(SecondFiresCfg(), rep, loop.stats);
  loop.opts.source = &loop.stats->Apache;
  // Room for some 3,500 records besides the reservation of a largest
  // datagram.
  loop.opts.backlog_bytes = 2 * (kRecvBuffer + Backlog::kOverhead) + 160000;
  loop.Start();
  ASSERT_TRUE(SendTo(path, Record()));
  ASSERT_TRUE(SendTo(path, Record()));
  ASSERT_TRUE(testkit::WaitFor([&] { return rep->reports == 1; }));

  constexpr size_t kRecords = 40000;
  const size_t sent = SendRecords(path, kRecords, 500ms);
  EXPECT_LT(sent, kRecords) << "the socket took everything: the backlog does not hold back";
  rep->Release();
  ASSERT_TRUE(testkit::WaitFor([&] { return loop.stats->Apache.Lines == 2 + sent; }))
      << loop.stats->Apache.Lines << " of " << 2 + sent;
}

// The parent of a Sender.
struct Parent {
  enum Kind {
    kTest,        // this test, as root
    kRootMaster,  // exe run by root, which forks the sender
    kUserMaster,  // exe run as the sender's user, which forks the sender
  } kind = kTest;
  std::string exe;
};

// A forked sender: runs as uid with exe (empty: this binary, not exec'd),
// sends text to path and stays alive until Release. Under a master, the
// master runs parent.exe and forks the sender, which goes on in the same
// file when exe is parent.exe and otherwise executes exe.
class Sender {
 public:
  Sender(uint32_t uid, const std::string& exe, const std::string& path, const std::string& text,
         const Parent& parent = {}) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[1]);
      if (parent.kind != Parent::kTest) {
        if (parent.kind == Parent::kUserMaster && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
        ::dup2(p[0], 0);
        ::setenv("KELBO_TEST_SEND_TO", path.c_str(), 1);
        ::setenv("KELBO_TEST_SEND_TEXT", text.c_str(), 1);
        ::setenv("KELBO_TEST_WORKER_UID", std::to_string(uid).c_str(), 1);
        ::setenv("KELBO_TEST_WORKER_EXE", exe == parent.exe ? "" : exe.c_str(), 1);
        const char* master = parent.exe.c_str();
        ::execl(master, master, "--gtest_filter=SockHelper.Master", static_cast<char*>(nullptr));
        ::_exit(4);
      }
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      if (exe.empty()) {
        SendTo(path, text);
        char c;
        while (::read(p[0], &c, 1) > 0) {
        }
        ::_exit(0);
      }
      ::dup2(p[0], 0);
      ::setenv("KELBO_TEST_SEND_TO", path.c_str(), 1);
      ::setenv("KELBO_TEST_SEND_TEXT", text.c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=SockHelper.Send", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(p[0]);
    release_ = p[1];
  }
  ~Sender() { Release(); }
  // The forked process: the sender, or under a master the master.
  pid_t pid() const { return pid_; }
  // Lets the sender exit and reaps it.
  int Release() {
    if (release_ < 0) return status_;
    ::close(release_);
    release_ = -1;
    ::waitpid(pid_, &status_, 0);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int status_ = 0;
};

// Copies this test binary to dir/name, owned by owner with mode.
std::string CopySelf(const std::string& dir, const std::string& name, uid_t owner, mode_t mode) {
  const std::string to = dir + "/" + name;
  fs::copy_file("/proc/self/exe", to, fs::copy_options::overwrite_existing);
  EXPECT_EQ(::chown(to.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(to.c_str(), mode), 0);
  return to;
}

TEST(Serve, NginxSenders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  Dir d;
  const std::string sock = d.path + "/nginx.sock";
  Loop loop(sock, 0666);
  std::mutex allowed_mu;
  std::shared_ptr<const std::set<uint32_t>> uids = std::make_shared<const std::set<uint32_t>>(std::set<uint32_t>{0});
  loop.opts.framing = Framing::kSyslog;
  loop.opts.allowed_uids = [&] {
    std::lock_guard lock(allowed_mu);
    return uids;
  };
  loop.opts.exe_check = NginxExe;
  auto set_uids = [&](std::set<uint32_t> s) {
    std::lock_guard lock(allowed_mu);
    uids = std::make_shared<const std::set<uint32_t>>(std::move(s));
  };
  loop.Start();
  Source& src = loop.stats->Nginx;
  const std::string text = "<190>Dec 15 10:00:00 h kelbo: " + Record();

  const std::string good = CopySelf(d.path, "nginx-debug", 0, 0755);
  const std::string renamed = CopySelf(d.path, "nginx", kNobody, 0755);
  const std::string writable = CopySelf(d.path, "angie", 0, 0775);
  const std::string other = CopySelf(d.path, "php-fpm", 0, 0755);

  const Parent root_good{Parent::kRootMaster, good};
  struct Row {
    std::string name;
    uint32_t uid;
    std::string exe;
    Parent parent;
    bool nobody_allowed;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"root, no executable check", 0, "", {}, false, true},
      {"user not allowed", kNobody, good, root_good, false, false},
      {"worker of a root master on nginx-debug owned by root", kNobody, good, root_good, true, true},
      {"nginx-debug, but no master's worker", kNobody, good, {}, true, false},
      {"worker of a master the user started", kNobody, good, {Parent::kUserMaster, good}, true, false},
      {"root parent on another program", kNobody, good, {Parent::kRootMaster, other}, true, false},
      {"the test binary's own name", kNobody, "", {}, true, false},
      {"other program", kNobody, other, {Parent::kRootMaster, other}, true, false},
      {"copy owned by the web user", kNobody, renamed, {Parent::kRootMaster, renamed}, true, false},
      {"group-writable copy", kNobody, writable, {Parent::kRootMaster, writable}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_uids(row.nobody_allowed ? std::set<uint32_t>{0, kNobody} : std::set<uint32_t>{0});
    const uint64_t lines = src.Lines, rejected = src.Rejected;
    Sender s(row.uid, row.exe, sock, text, row.parent);
    ASSERT_TRUE(WaitFor([&] { return src.Lines != lines || src.Rejected != rejected; }));
    EXPECT_EQ(src.Lines - lines, row.accepted ? 1u : 0u);
    EXPECT_EQ(src.Rejected - rejected, row.accepted ? 0u : 1u);
    EXPECT_EQ(WEXITSTATUS(s.Release()), 0);
  }

  // A sender that exited before its datagram was checked: dropped, nothing
  // counted. The loop is paused by sending while it is stopped.
  loop.thread.request_stop();
  loop.thread.join();
  {
    Sender s(kNobody, good, sock, text);
    // Wait until the datagram is queued, then let the sender go.
    ASSERT_TRUE(WaitFor([&] {
      int pending = 0;
      return ::ioctl(loop.fd.get(), FIONREAD, &pending) == 0 && pending > 0;
    }));
    s.Release();
  }
  const uint64_t lines = src.Lines, rejected = src.Rejected;
  loop.Start();
  ASSERT_TRUE(SendTo(sock, text));  // from root: a marker that the first was handled
  ASSERT_TRUE(WaitFor([&] { return src.Lines == lines + 1; }));
  EXPECT_EQ(src.Rejected, rejected);
}

// Datagrams queued together reach one receive call: each is checked and
// cut on its own, whatever its neighbours are. A sender that is not
// allowed is refused between two that are, and a datagram longer than the
// receive buffer is cut there without touching the next.
TEST(Serve, MixedBatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  Dir d;
  const std::string sock = d.path + "/nginx.sock";
  Loop loop(sock, 0666);
  loop.opts.framing = Framing::kSyslog;
  const auto root_only = std::make_shared<const std::set<uint32_t>>(std::set<uint32_t>{0});
  loop.opts.allowed_uids = [root_only] { return root_only; };
  loop.opts.exe_check = NginxExe;
  const std::string text = "<190>Dec 15 10:00:00 h kelbo: " + Record();
  // Its status field lies past the receive buffer.
  const std::string longest =
      "<190>Dec 15 10:00:00 h kelbo: 1765785600\t203.0.113.7\t-\th\tGET\t/" + std::string(150000, 'x') + "\t200\tua";

  // Queued before the loop runs, in this order; with the credentials that
  // the loop asks for.
  const int on = 1;
  ASSERT_EQ(::setsockopt(loop.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  ASSERT_TRUE(SendTo(sock, text));
  {
    Sender refused(kNobody, "", sock, text);
    EXPECT_EQ(WEXITSTATUS(refused.Release()), 0);
  }
  ASSERT_TRUE(SendTo(sock, longest));
  ASSERT_TRUE(SendTo(sock, text));
  ASSERT_TRUE(SendTo(sock, text));
  loop.Start();
  Source& src = loop.stats->Nginx;
  ASSERT_TRUE(WaitFor([&] { return src.Lines + src.Rejected == 5 && src.BadLines == 1; }))
      << src.Lines << " lines, " << src.Rejected << " refused, " << src.BadLines << " bad";
  EXPECT_EQ(src.Lines, 4u);
  EXPECT_EQ(src.Rejected, 1u);
  EXPECT_EQ(src.BadLines, 1u) << "only the cut record is bad";
}

constexpr uid_t kTenant = 54321;

// The one child of a process (a master's worker), or 0.
pid_t OnlyChild(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

// The arguments of clone3 (the kernel's struct clone_args, to set_tid_size).
struct CloneArgs {
  uint64_t flags = 0, pidfd = 0, child_tid = 0, parent_tid = 0, exit_signal = 0, stack = 0, stack_size = 0, tls = 0,
           set_tid = 0, set_tid_size = 0;
};

// A process forked onto pid, when that is free (clone3's set_tid, which
// root may ask for), that sends data to addr as uid and stays until the
// write end of the pipe `release` is closed; the forked process, or -1. The child makes
// system calls only: this process has other threads, and a fork made past
// the C library never hears that they do not exist in the child.
pid_t ForkOnto(pid_t pid, uid_t uid, const sys::UnixAddr& addr, std::string_view data, const int release[2]) {
  pid_t tid[1] = {pid};
  CloneArgs args;
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(tid);
  args.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got != 0) return static_cast<pid_t>(got);
  ::syscall(SYS_close, release[1]);
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
      ::syscall(SYS_setuid, uid) != 0) {
    ::syscall(SYS_exit_group, 3);
  }
  const long fd = ::syscall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::syscall(SYS_sendto, fd, data.data(), data.size(), 0, addr.get(), addr.len);
  char c;
  while (::syscall(SYS_read, release[0], &c, 1) > 0) {
  }
  ::syscall(SYS_exit_group, 0);
  return -1;
}

// A tenant's process that forks onto the pid of an nginx worker that has
// exited, while the worker's verdict is still kept, is checked for itself.
TEST(Serve, NewProcessOnAnExitedWorkersPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user and to choose a pid";
  Dir d;
  const std::string sock = d.path + "/nginx.sock";
  Loop loop(sock, 0666);
  loop.opts.framing = Framing::kSyslog;
  const auto uids = std::make_shared<const std::set<uint32_t>>(std::set<uint32_t>{0, kTenant});
  loop.opts.allowed_uids = [uids] { return uids; };
  loop.opts.exe_check = NginxExe;
  // One instant throughout: no verdict is forgotten for its age here.
  loop.opts.now_ms = [] { return int64_t{1765785600000}; };
  loop.Start();
  Source& src = loop.stats->Nginx;
  const std::string text = "<190>Dec 15 10:00:00 h kelbo: " + Record();
  const std::string good = CopySelf(d.path, "nginx-debug", 0, 0755);

  pid_t worker = 0;
  {
    Sender s(kTenant, good, sock, text, {Parent::kRootMaster, good});
    ASSERT_TRUE(WaitFor([&] { return src.Lines == 1; }));
    worker = OnlyChild(s.pid());
    ASSERT_GT(worker, 0);
    // The worker exits and its master reaps it: its pid is free.
    EXPECT_EQ(WEXITSTATUS(s.Release()), 0);
  }
  EXPECT_EQ(src.Rejected, 0u);

  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(sock);
  ASSERT_TRUE(addr.has_value());
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t forger = ForkOnto(worker, kTenant, *addr, text, release);
  const int err = errno;
  ::close(release[0]);
  ASSERT_EQ(forger, worker) << std::strerror(err);
  ASSERT_TRUE(WaitFor([&] { return src.Rejected != 0 || src.Lines != 1; }));
  EXPECT_EQ(src.Lines, 1u) << "the forger's record was taken on the worker's verdict";
  EXPECT_EQ(src.Rejected, 1u);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(forger, &status, 0), forger);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Activation takes over descriptors 3 and up and changes the environment,
// so it runs in a child (testkit::InChild).
using testkit::InChild;

TEST(Activated, OtherProcess) {
  ::setenv("LISTEN_PID", "1", 1);
  ::setenv("LISTEN_FDS", "1", 1);
  EXPECT_EQ(Activated(), std::nullopt);
  EXPECT_STREQ(std::getenv("LISTEN_PID"), "1");
  EXPECT_STREQ(std::getenv("LISTEN_FDS"), "1");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  EXPECT_EQ(Activated(), std::nullopt);
}

TEST(Activated, TakesUnixDatagramSocketsByPath) {
  Dir d;
  const std::string path = d.path + "/http.sock";
  const int code = InChild([&] {
    // 3: a unix datagram socket bound to path, 4: UDP, 5: an unbound unix
    // datagram socket.
    auto s = Listen(path, 0600);
    if (!s) return 10;
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int unbound = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    const int fds[] = {s->Release(), udp, unbound};
    int tmp[3];
    for (int i = 0; i < 3; ++i) tmp[i] = ::fcntl(fds[i], F_DUPFD, 100);
    for (int i = 0; i < 3; ++i) ::close(fds[i]);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(tmp[i], 3 + i) != 3 + i) return 11;
      ::close(tmp[i]);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "3", 1);
    ::setenv("LISTEN_FDNAMES", "a:b:c", 1);
    auto got = Activated();
    if (!got) return 12;
    if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) return 13;
    if (got->size() != 1 || !got->contains(path)) return 14;
    const int fd = got->at(path).get();
    if (fd == 3 || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 15;
    for (int passed = 3; passed <= 5; ++passed) {
      if (::fcntl(passed, F_GETFD) != -1) return 16;  // every passed number closed
    }
    // The adopted socket still receives.
    if (!SendTo(path, "hi")) return 17;
    char buf[8];
    if (::recv(fd, buf, sizeof buf, 0) != 2) return 18;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// systemd's own tool passes the socket when it is installed.
TEST(Activated, UnderSystemdSocketActivate) {
  if (::system("command -v systemd-socket-activate >/dev/null 2>&1") != 0) GTEST_SKIP();
  if (std::getenv("KELBO_TEST_ACTIVATED")) GTEST_SKIP() << "inside the child";
  Dir d;
  const std::string path = d.path + "/nginx.sock";
  const std::string out = d.path + "/out";
  const std::string cmd = "systemd-socket-activate -E KELBO_TEST_ACTIVATED=" + out + " --datagram -l " + path +
                          " /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=ActivatedHelper.Child >/dev/null 2>&1 & "
                          "for i in $(seq 100); do [ -S " + path + " ] && break; sleep 0.05; done";
  ASSERT_EQ(::system(cmd.c_str()), 0);
  // systemd-socket-activate starts the program at the first datagram.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(path); }));
  ASSERT_TRUE(SendTo(path, "wake"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out) && fs::file_size(out) > 0; }));
  std::string got;
  std::getline(std::ifstream(out), got);
  EXPECT_EQ(got, path + " wake");
}

TEST(ActivatedHelper, Child) {
  const char* out = std::getenv("KELBO_TEST_ACTIVATED");
  if (out == nullptr) GTEST_SKIP() << "only under systemd-socket-activate";
  auto got = Activated();
  std::string line = "none";
  if (got && got->size() == 1) {
    char buf[16];
    const ssize_t n = ::recv(got->begin()->second.get(), buf, sizeof buf, 0);
    line = got->begin()->first + " " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::ofstream(std::string(out) + ".tmp") << line << "\n";
  fs::rename(std::string(out) + ".tmp", out);
}

}  // namespace
}  // namespace kelbo::httpin
