#include "control/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "control/client.h"
#include "testkit/control.h"

namespace kelbo::control {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::Exchange;
using testing::ReadAll;
using testing::TempDir;

struct Echo {
  std::string cmd;
  int64_t limit;
  std::vector<int64_t> rules;
  std::string reason;
  std::string data;
};
BOOST_DESCRIBE_STRUCT(Echo, (), (cmd, limit, rules, reason, data))

// A gate that threads wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Serve(Handler handler, const ServeOptions& options = {}) {
    Result<std::unique_ptr<Listener>> l = control::Serve(path_, std::move(handler), log_.logger(), options);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }

  // Answers by command word.
  Result<Value> Handle(const Request& r) {
    calls_++;
    if (r.cmd == "none") return Value();
    if (r.cmd == "fail") return Error("odbijeno: \"x\" <y>");
    if (r.cmd == "nan") return Value(std::vector<double>{1, std::nan("")});
    if (r.cmd == "throw") throw std::runtime_error("kvar");
    if (r.cmd == "throw-other") throw 7;
    if (r.cmd == "text") return Value(r.reason);
    return Value(Echo{r.cmd, r.limit, r.rules, r.reason, r.data.text});
  }
  Handler Handlers() {
    return [this](const Request& r) { return Handle(r); };
  }

  std::string Logs() { return log_.Text(); }

  TempDir dir_;
  std::string path_ = dir_.Path("run/kelbo/control.sock");
  std::atomic<int> calls_{0};
  // Before the listener, so the server's threads are gone before the log.
  testkit::CapturedLog log_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ServerTest, RoundTrip) {
  Serve(Handlers());
  Request r{.cmd = "list", .reason = "<b> & \u2028", .limit = 3, .rules = {1, 2}, .data = {"{ \"k\" : [1, 2] }"}};
  Result<std::string> data = Call(path_, r);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data,
            "{\"cmd\":\"list\",\"limit\":3,\"rules\":[1,2],\"reason\":\"\\u003cb\\u003e \\u0026 \\u2028\","
            "\"data\":\"{\\\"k\\\":[1,2]}\"}");

  Result<std::string> refused = Call(path_, Request{.cmd = "fail"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "odbijeno: \"x\" <y>");

  Result<std::string> none = Call(path_, Request{.cmd = "none"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
}

TEST_F(ServerTest, Replies) {
  Serve(Handlers());
  const std::string internal = "unutrašnja greška u komandi throw (detalji u journalctl -u kelbo)";
  struct Case {
    const char* name;
    std::string sent;
    bool shut;
    std::string want;
    int calls;
  };
  std::vector<Case> cases = {
      {"no value", "{\"cmd\":\"none\"}\n", false, "{\"ok\":true}\n", 1},
      {"no trailing line feed", "{\"cmd\":\"none\"}", false, "{\"ok\":true}\n", 1},
      {"bytes after the value are not read", "{\"cmd\":\"none\"} {\"cmd\":\"none\"}\n", false, "{\"ok\":true}\n",
       1},
      {"bytes that are no UTF-8", "{\"cmd\":\"text\",\"reason\":\"a\xff" "b\xed\xa0\x80\"}\n", false,
       "{\"ok\":true,\"data\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}\n", 1},
      {"value over lines", "{\n\"cmd\":\n\"text\",\n\"reason\": \"a<b\"\n}", false,
       "{\"ok\":true,\"data\":\"a\\u003cb\"}\n", 1},
      {"handler error", "{\"cmd\":\"fail\"}\n", false,
       "{\"ok\":false,\"error\":\"odbijeno: \\\"x\\\" \\u003cy\\u003e\"}\n", 1},
      {"value that cannot be written", "{\"cmd\":\"nan\"}\n", false,
       "{\"ok\":false,\"error\":\"json: vrednost nije konačan broj\"}\n", 1},
      {"handler throws", "{\"cmd\":\"throw\"}\n", false, "{\"ok\":false,\"error\":\"" + internal + "\"}\n", 1},
      {"not JSON", "hello\n", false, "{\"ok\":false,\"error\":\"neispravan zahtev: neispravan JSON na bajtu 1\"}\n",
       0},
      {"limit of the wrong type", "{\"cmd\":\"list\",\"limit\":\"5\"}\n", false,
       "{\"ok\":false,\"error\":\"neispravan zahtev: na bajtu 23: \\\"limit\\\" mora biti ceo broj\"}\n", 0},
      {"not an object", "[\"list\"]\n", false,
       "{\"ok\":false,\"error\":\"neispravan zahtev: na bajtu 1: očekivan JSON objekat\"}\n", 0},
      {"closed before a request", "", true,
       "{\"ok\":false,\"error\":\"neispravan zahtev: veza zatvorena pre poruke\"}\n", 0},
      {"closed inside a request", "{\"cmd\":", true,
       "{\"ok\":false,\"error\":\"neispravan zahtev: nepotpun JSON (veza zatvorena posle 7 bajtova)\"}\n", 0},
      {"oversize", "{\"cmd\":\"" + std::string(2 << 20, 'a') + "\"}\n", false,
       "{\"ok\":false,\"error\":\"neispravan zahtev: poruka je duža od 1048576 bajtova\"}\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_ = 0;
    EXPECT_EQ(Exchange(path_, c.sent, c.shut), c.want);
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(ServerTest, HandlerFailureIsLoggedAndServingGoesOn) {
  Serve(Handlers());
  for (const char* cmd : {"throw", "throw-other"}) {
    Result<std::string> r = Call(path_, Request{.cmd = cmd});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("unutrašnja greška u komandi {} (detalji u journalctl -u kelbo)", cmd));
  }
  std::string logs = Logs();
  EXPECT_NE(logs.find("level=ERROR msg=\"control: greška u komandi\" komanda=throw panic=kvar stack="),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("komanda=throw-other panic=\"nepoznat izuzetak\" stack="), std::string::npos) << logs;
  Result<std::string> after = Call(path_, Request{.cmd = "none"});
  EXPECT_TRUE(after) << after.error().message();
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  Gate gate;
  std::latch slow_started(1);
  Serve([&](const Request& r) -> Result<Value> {
    if (r.cmd == "slow") {
      slow_started.count_down();
      gate.Wait();
    }
    return Value(r.cmd);
  });
  auto slow = std::async(std::launch::async, [&] { return CallTimeout(path_, 20s, Request{.cmd = "slow"}); });
  slow_started.wait();
  // The slow handler is held until the fast exchange is over, so a server
  // that served one connection at a time would time this out.
  Result<std::string> fast = CallTimeout(path_, 5s, Request{.cmd = "fast"});
  gate.Open();
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(*fast, "\"fast\"");
  Result<std::string> s = slow.get();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "\"slow\"");
}

TEST_F(ServerTest, ConcurrentClientsAllAnswered) {
  constexpr int kClients = 50;
  // Every handler waits until all are running at once: handlers that ran
  // one after another, or on a pool smaller than the load, never get there.
  std::latch all_in(kClients);
  Serve([&](const Request& r) -> Result<Value> {
    all_in.arrive_and_wait();
    return Value(r.reason);
  });
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < kClients; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return CallTimeout(path_, 20s, Request{.cmd = "c", .reason = std::to_string(i)});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    Result<std::string> r = calls[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    const std::string n = std::to_string(i);  // named: g++ 12 -O3 warns falsely (-Wrestrict) on "x" + temporary
    EXPECT_EQ(*r, "\"" + n + "\"");
  }
}

TEST_F(ServerTest, CloseEndsWaitingConnectionAndRemovesSocket) {
  Serve(Handlers());
  int silent = Dial(path_);
  ASSERT_GE(silent, 0);
  // The connection is accepted and waits for its request.
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"none\"}\n"), "{\"ok\":true}\n");
  auto closed = std::async(std::launch::async, [&] { listener_->Close(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ReadAll(silent), "");
  close(silent);
  struct stat st;
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
  EXPECT_LT(Dial(path_), 0);
  listener_->Close();  // again: nothing happens
}

// A command running when serving stops still gets its reply: Close stops
// accepting at once, then waits for the handler and the reply.
TEST_F(ServerTest, CloseDeliversReplyOfRunningHandlerAndWaitsForIt) {
  Gate gate;
  std::latch started(1);
  std::atomic<bool> returned = false;
  Serve([&](const Request&) -> Result<Value> {
    started.count_down();
    gate.Wait();
    returned = true;
    return Value(1);
  });
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"cmd\":\"x\"}\n", 12), 12);
  started.wait();
  auto closed = std::async(std::launch::async, [&] { listener_->Close(); });
  // No new connection once Close has begun.
  EXPECT_TRUE(testkit::WaitFor([&] {
    int other = Dial(path_);
    if (other >= 0) close(other);
    return other < 0;
  }));
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(returned);
  gate.Open();
  EXPECT_EQ(ReadAll(fd), "{\"ok\":true,\"data\":1}\n");
  close(fd);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(returned);
}

// A running command whose deadline passes during the stop loses its reply
// as at any other time, and the stop does not wait past the handler.
TEST_F(ServerTest, CloseDuringHandlerKeepsTheDeadline) {
  Gate gate;
  std::latch started(1);
  Serve(
      [&](const Request&) -> Result<Value> {
        started.count_down();
        gate.Wait();
        return Value(1);
      },
      {.deadline = 200ms});
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"cmd\":\"x\"}\n", 12), 12);
  started.wait();
  auto closed = std::async(std::launch::async, [&] { listener_->Close(); });
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
  gate.Open();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
}

TEST_F(ServerTest, DeadlineEndsSilentConnection) {
  Serve(Handlers(), {.deadline = 200ms});
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"none\"}\n"), "{\"ok\":true}\n");
}

// A connection gets a few seconds for its request, then its end; once the
// request is in, a command has the whole deadline.
TEST_F(ServerTest, RequestDeadlineEndsSilentConnectionNotACommand) {
  // Dialed just before the slow command: once the server has ended it, the
  // command has run past the request's time.
  int probe = -1;
  Serve(
      [&](const Request& r) -> Result<Value> {
        if (r.cmd == "slow") {
          EXPECT_EQ(ReadAll(probe), "");
        }
        return Value(r.cmd);
      },
      {.deadline = 20s, .request_deadline = 300ms});
  const auto start = std::chrono::steady_clock::now();
  int silent = Dial(path_);
  ASSERT_GE(silent, 0);
  // Half a request is no request.
  int half = Dial(path_);
  ASSERT_GE(half, 0);
  ASSERT_EQ(write(half, "{\"cmd\":", 7), 7);
  EXPECT_EQ(ReadAll(silent), "");
  EXPECT_EQ(ReadAll(half), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(silent);
  close(half);
  probe = Dial(path_);
  ASSERT_GE(probe, 0);
  Result<std::string> slow = CallTimeout(path_, 20s, Request{.cmd = "slow"});
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(*slow, "\"slow\"");
  close(probe);
}

// More connections than the bound: the oldest ones that have not sent
// their request make room, so a command still gets in and is answered;
// while every connection runs a command, the next waits for one to end.
TEST_F(ServerTest, BoundedConnectionsMakeRoomForACommand) {
  Gate gate;
  std::atomic<int> running{0};
  Serve(
      [&](const Request& r) -> Result<Value> {
        if (r.cmd == "hold") {
          ++running;
          gate.Wait();
        }
        return Value(r.cmd);
      },
      {.request_deadline = 20min, .max_connections = 4});
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(Dial(path_));
    ASSERT_GE(silent.back(), 0);
  }
  Result<std::string> status = CallTimeout(path_, 10s, Request{.cmd = "status"});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, "\"status\"");
  EXPECT_TRUE(log_.WaitForLine("msg=\"control: previše veza, zatvorene najstarije koje ćute\" zatvoreno="));
  // The oldest were closed without a word.
  EXPECT_EQ(ReadAll(silent[0]), "");
  for (int fd : silent) close(fd);

  // Four running commands fill it: a fifth waits, then is answered.
  std::vector<std::future<Result<std::string>>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return CallTimeout(path_, 20s, Request{.cmd = "hold"}); }));
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return running == 4; }));
  auto next = std::async(std::launch::async, [this] { return CallTimeout(path_, 20s, Request{.cmd = "next"}); });
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  gate.Open();
  for (auto& h : held) EXPECT_TRUE(h.get());
  Result<std::string> n = next.get();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, "\"next\"");
}

TEST_F(ServerTest, DeadlinePassingDuringHandlerLosesReply) {
  Gate gate;
  Serve(
      [&](const Request&) -> Result<Value> {
        gate.Wait();
        return Value();
      },
      {.deadline = 100ms});
  int fd = Dial(path_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "{\"cmd\":\"x\"}\n", 12), 12);
  EXPECT_EQ(ReadAll(fd), "");
  close(fd);
  gate.Open();
  // The failed write is logged once the handler has returned.
  const std::string want = "level=DEBUG msg=\"control: slanje odgovora\" err=";
  EXPECT_TRUE(log_.WaitForLine(want)) << Logs();
}

TEST_F(ServerTest, ReplacesStaleSocket) {
  Serve(Handlers());
  listener_.reset();
  // A socket file left behind, as by a daemon that was killed.
  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path_);
  ASSERT_TRUE(addr) << addr.error().message();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, addr->get(), addr->len), 0);
  close(fd);
  Serve(Handlers());
  EXPECT_EQ(Exchange(path_, "{\"cmd\":\"none\"}\n"), "{\"ok\":true}\n");
}

TEST_F(ServerTest, RefusesPathHoldingOtherFile) {
  std::filesystem::create_directories(dir_.Path("run/kelbo"));
  std::ofstream(path_) << "keep";
  logx::Logger log(-1);
  Result<std::unique_ptr<Listener>> l = control::Serve(path_, Handlers(), log);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "bind " + path_ + ": Address already in use");
  std::ifstream in(path_);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

// sun_path holds 107 bytes and a NUL: the longest path serves, one more is
// refused in the system's words.
TEST_F(ServerTest, PathLengthLimit) {
  const std::string base = dir_.Path("");
  for (const size_t len : {size_t{107}, size_t{108}}) {
    const std::string path = base + std::string(len - base.size(), 'c');
    ASSERT_EQ(path.size(), len);
    logx::Logger log(-1);
    Result<std::unique_ptr<Listener>> l = control::Serve(path, Handlers(), log);
    if (len == 107) {
      ASSERT_TRUE(l) << l.error().message();
      EXPECT_EQ(Exchange(path, "{\"cmd\":\"none\"}\n"), "{\"ok\":true}\n");
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), "bind " + path + ": File name too long");
    }
  }
}

TEST_F(ServerTest, CreatesDirectories) {
  Serve(Handlers());
  for (const char* d : {"run", "run/kelbo"}) {
    struct stat st;
    ASSERT_EQ(stat(dir_.Path(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
}

TEST_F(ServerTest, SocketIsOwnerOnlyFromFirstMoment) {
  // With no umask a socket bound plainly would appear as 0777.
  mode_t saved = umask(0);
  std::atomic<bool> stop = false, running = false;
  std::atomic<int> seen = 0;
  std::atomic<unsigned> wrong = 0;
  std::thread observer([&] {
    running = true;
    while (!stop) {
      struct stat st;
      if (lstat(path_.c_str(), &st) != 0) continue;
      seen++;
      if ((st.st_mode & 07777 & ~0600u) != 0) wrong = st.st_mode & 07777;
    }
  });
  // The rounds start once the observer runs, and the first waits until it
  // has seen the socket: on a loaded machine the thread may otherwise get
  // no time while any socket exists.
  EXPECT_TRUE(testkit::WaitFor([&] { return running.load(); }));
  for (int i = 0; i < 50; ++i) {
    Serve(Handlers());
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (i == 0) {
      EXPECT_TRUE(testkit::WaitFor([&] { return seen > 0; }));
    }
    listener_.reset();
  }
  // A umask narrower than 0600 leaves it exactly 0600 all the same.
  umask(0277);
  Serve(Handlers());
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  listener_.reset();
  stop = true;
  observer.join();
  umask(saved);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(wrong, 0u) << std::oct << wrong;
}

}  // namespace
}  // namespace kelbo::control
