// kelbo_nginx_sender: nginx's side of the nginx socket, for
// scripts/bench-nginx-sock.sh. Each worker process sends one syslog
// datagram per request record, as nginx's access_log syslog:server=unix:
// does: a connected non-blocking unix datagram socket and one send() per
// record; a send that would block loses the record and counts it
// ("send() to syslog failed" in nginx's error log). Records go out at a
// fixed rate in steps of 1 ms.
//
//   kelbo_nginx_sender SOCKET RATE SECONDS [--workers=N] [--user=NAME]
//                      [--clients=N] [--attack-every=N]
//
// --workers   worker processes sharing the rate (default 1), each a child
//             of this process, as nginx's workers are of their master
// --user      the workers switch to this user, the master stays root: with
//             the binary installed as a root-owned file named nginx*, the
//             daemon's sender check passes them as it passes nginx
// --clients   distinct client addresses of the ordinary records (default
//             50000, from 100.64.0.0), each visiting eight pages in turn
// --attack-every  one record in N (default 100; 0: none) is a POST of
//             /wp-login.php from an attacker (from 100.128.0.0) that sends
//             twelve such records in all: the shipped wp_login rule blocks
//             each attacker once
//
// Prints one line when every worker has ended:
//   sent=<records the daemon's queue took> dropped=<records lost to a full
//   queue> seconds=<sending time of the slowest worker>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string socket;
  double rate = 0;
  double seconds = 0;
  int workers = 1;
  std::string user;
  uint64_t clients = 50000;
  uint64_t attack_every = 100;
};

// What the workers report to the master, in memory they share.
struct Counts {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> elapsed_us{0};
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "kelbo_nginx_sender: %s\n"
               "usage: kelbo_nginx_sender SOCKET RATE SECONDS [--workers=N] [--user=NAME] [--clients=N] "
               "[--attack-every=N]\n",
               why);
  std::exit(2);
}

bool Flag(std::string_view arg, std::string_view name, std::string_view* value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *value = arg.substr(name.size() + 1);
  return true;
}

uint64_t Number(std::string_view text, const char* what) {
  char* end = nullptr;
  const std::string s(text);
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0') Usage(what);
  return v;
}

Options Parse(int argc, char** argv) {
  if (argc < 4) Usage("SOCKET, RATE and SECONDS are needed");
  Options o;
  o.socket = argv[1];
  o.rate = std::atof(argv[2]);
  o.seconds = std::atof(argv[3]);
  if (o.rate <= 0 || o.seconds <= 0) Usage("RATE and SECONDS must be above 0");
  for (int i = 4; i < argc; ++i) {
    std::string_view v;
    if (Flag(argv[i], "--workers", &v)) {
      o.workers = static_cast<int>(Number(v, "--workers needs a number"));
    } else if (Flag(argv[i], "--user", &v)) {
      o.user = std::string(v);
    } else if (Flag(argv[i], "--clients", &v)) {
      o.clients = Number(v, "--clients needs a number");
    } else if (Flag(argv[i], "--attack-every", &v)) {
      o.attack_every = Number(v, "--attack-every needs a number");
    } else {
      Usage("unknown option");
    }
  }
  if (o.workers < 1 || o.clients < 1) Usage("--workers and --clients must be at least 1");
  return o;
}

std::string Dotted(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return b;
}

// Record n of worker w of nworkers, framed as nginx frames it with
// tag=kelbo,nohostname; `stamp` is the syslog time stamp, `ms` the
// request's end in Unix milliseconds.
size_t Record(char* out, size_t cap, const Options& o, uint64_t n, const char* stamp, int64_t ms) {
  constexpr uint32_t kClients = (100u << 24) | (64u << 16);    // 100.64.0.0
  constexpr uint32_t kAttackers = (100u << 24) | (128u << 16);  // 100.128.0.0
  constexpr uint64_t kAttackRecords = 12;
  const char* method = "GET";
  char path[64];
  std::string who;
  if (o.attack_every > 0 && n % o.attack_every == o.attack_every - 1) {
    who = Dotted(kAttackers + static_cast<uint32_t>((n / o.attack_every / kAttackRecords) % (1u << 22)));
    method = "POST";
    std::snprintf(path, sizeof path, "/wp-login.php");
  } else {
    who = Dotted(kClients + static_cast<uint32_t>(n % o.clients % (1u << 22)));
    std::snprintf(path, sizeof path, "/shop/page-%llu.php?ref=%llu",
                  static_cast<unsigned long long>(n / o.clients % 8), static_cast<unsigned long long>(n % 97));
  }
  const int len = std::snprintf(out, cap, "<190>%s kelbo: %lld.%03lld\t%s\t%s\tshop.test\t%s\t%s\t200\t%s", stamp,
                                static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), who.c_str(),
                                who.c_str(), method, path, "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko Firefox/120.0");
  return len < 0 ? 0 : std::min(static_cast<size_t>(len), cap - 1);
}

// One worker: records w, w + nworkers, w + 2 * nworkers ... at rate /
// nworkers each, so the workers together send the stream in order.
int Worker(const Options& o, int w, Counts* counts) {
  if (!o.user.empty()) {
    const passwd* pw = ::getpwnam(o.user.c_str());
    if (pw == nullptr) {
      std::fprintf(stderr, "kelbo_nginx_sender: no user %s\n", o.user.c_str());
      return 1;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
      std::fprintf(stderr, "kelbo_nginx_sender: cannot switch to %s: %s\n", o.user.c_str(), std::strerror(errno));
      return 1;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || o.socket.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "kelbo_nginx_sender: socket: %s\n", std::strerror(errno));
    return 1;
  }
  std::memcpy(addr.sun_path, o.socket.data(), o.socket.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "kelbo_nginx_sender: connect %s: %s\n", o.socket.c_str(), std::strerror(errno));
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const double rate = o.rate / o.workers;
  const uint64_t total = static_cast<uint64_t>(rate * o.seconds);
  const Clock::time_point start = Clock::now();
  uint64_t done = 0, sent = 0, dropped = 0;
  char buf[1024];
  char stamp[32] = "";
  time_t stamp_at = -1;
  while (done < total) {
    const double since = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t due = std::min(total, static_cast<uint64_t>(since * rate) + 1);
    const auto wall = std::chrono::system_clock::now();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    if (const time_t s = static_cast<time_t>(ms / 1000); s != stamp_at) {
      tm t{};
      ::localtime_r(&s, &t);
      std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t);
      stamp_at = s;
    }
    for (; done < due; ++done) {
      const uint64_t n = done * static_cast<uint64_t>(o.workers) + static_cast<uint64_t>(w);
      const size_t len = Record(buf, sizeof buf, o, n, stamp, ms);
      ssize_t r;
      do {
        r = ::send(fd, buf, len, 0);
      } while (r < 0 && errno == EINTR);
      if (r >= 0) {
        ++sent;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ++dropped;
      } else {
        std::fprintf(stderr, "kelbo_nginx_sender: send: %s\n", std::strerror(errno));
        return 1;
      }
    }
    const timespec step{0, 1000000};  // 1 ms
    ::nanosleep(&step, nullptr);
  }
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  counts->sent.fetch_add(sent);
  counts->dropped.fetch_add(dropped);
  int64_t prev = counts->elapsed_us.load();
  while (prev < us && !counts->elapsed_us.compare_exchange_weak(prev, us)) {
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  void* mem = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    std::perror("kelbo_nginx_sender: mmap");
    return 1;
  }
  Counts* counts = new (mem) Counts;
  std::vector<pid_t> kids;
  for (int w = 0; w < o.workers; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("kelbo_nginx_sender: fork");
      return 1;
    }
    if (pid == 0) ::_exit(Worker(o, w, counts));
    kids.push_back(pid);
  }
  int rc = 0;
  for (const pid_t pid : kids) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
  }
  std::printf("sent=%llu dropped=%llu seconds=%.3f\n", static_cast<unsigned long long>(counts->sent.load()),
              static_cast<unsigned long long>(counts->dropped.load()), counts->elapsed_us.load() / 1e6);
  return rc;
}
