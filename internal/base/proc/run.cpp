#include "proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "strs/strs.h"
#include "sync/mutex.h"
#include "sys/fd.h"
#include "timex/span.h"

namespace kelbo::proc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDetailLimit = 2000;

using sys::Fd;

// Moves a descriptor above 2, so that no dup2 onto 0, 1 or 2 in the child
// can overwrite another of the child's sources (a daemon may run with its
// standard descriptors closed, and then pipe() hands those numbers out).
Result<void> Above2(Fd& fd) {
  if (fd.get() > 2) return Ok();
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Errorf("fcntl: {}", errs::SysText(errno)));
  fd.Reset(moved);
  return Ok();
}

Result<void> Pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", errs::SysText(errno)));
  r.Reset(p[0]);
  w.Reset(p[1]);
  if (auto a = Above2(r); !a) return a;
  return Above2(w);
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on an error.
bool Drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// SIGPIPE stays blocked in the calling thread while Run writes the child's
// input, so that a child that stops reading gives EPIPE instead of killing a
// caller that has not ignored SIGPIPE. A SIGPIPE this thread raised is taken
// off the pending set before the old mask comes back.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlock() {
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it left its group
}

// What the child needs, prepared by the parent: the child shares the
// parent's memory until it execs and may only read this and make system
// calls.
struct Child {
  std::vector<char*> argv;  // null-terminated
  char** envp = nullptr;
  // Where to look for the program, in order, as execvp would.
  std::vector<std::string> paths;
  // Raw views of the above, set by Spawn: the child calls no library code.
  std::vector<const char*> path_ptrs;
  const char* const* path_list = nullptr;
  size_t path_count = 0;
  char* const* args = nullptr;
  int in = -1, out = -1, err = -1, report = -1;
  pid_t parent = 0;
};

// The program as given when it names a path, else the program in each
// directory of PATH (glibc's default when PATH is unset).
std::vector<std::string> Candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty element is the current directory.
    out.push_back(dir.empty() ? name : std::string(dir) + "/" + name);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

#if defined(__SANITIZE_THREAD__)
#define KELBO_PROC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELBO_PROC_THREAD_SANITIZER 1
#endif
#endif
#ifndef KELBO_PROC_THREAD_SANITIZER
#define KELBO_PROC_THREAD_SANITIZER 0
#endif

// The child between clone and exec. It runs on its own stack in the
// parent's memory with every signal blocked, so it makes raw system calls
// only: no library state of the parent (errno aside, whose thread waits)
// may change, and sanitizer wrappers must not record anything.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  const Child& c = *static_cast<const Child*>(arg);
  // A child of a killed daemon must not go on changing the firewall on its
  // own.
  long err = 0;
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) err = errno;
  if (err == 0 && ::syscall(SYS_getppid) != c.parent) ::syscall(SYS_exit_group, 127);
  // The daemon blocks and ignores some signals; the child starts clean.
  // All zeros is SIG_DFL with no flags and an empty mask, whatever the
  // architecture's layout of the kernel's sigaction.
  const unsigned long dfl[8] = {};
  for (int sig = 1; err == 0 && sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
  }
  if (err == 0 && ::syscall(SYS_setpgid, 0, 0) != 0) err = errno;
  if (err == 0 && (::syscall(SYS_dup3, c.in, 0, 0) < 0 || ::syscall(SYS_dup3, c.out, 1, 0) < 0 ||
                   ::syscall(SYS_dup3, c.err, 2, 0) < 0)) {
    err = errno;
  }
  if (err == 0) {
    // Descriptors that other code opened without O_CLOEXEC stay out as
    // well; the report pipe is kept (it closes at exec).
    const unsigned report = static_cast<unsigned>(c.report);
    if (report > 3) ::syscall(SYS_close_range, 3u, report - 1, 0u);
    ::syscall(SYS_close_range, report + 1, ~0u, 0u);
    const unsigned long none = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, NSIG / 8) != 0) err = errno;
  }
  // As execvp: the first candidate that can be run; EACCES when one was
  // there but not allowed and none could be run, else the last error.
  bool denied = false;
  for (size_t i = 0; err == 0 && i < c.path_count; ++i) {
    ::syscall(SYS_execve, c.path_list[i], c.args, c.envp);
    const int e = errno;
    if (e == EACCES) denied = true;
    if (e != ENOENT && e != ENOTDIR && e != EACCES) err = e;
  }
  if (err == 0) err = denied ? EACCES : ENOENT;
  const int code = static_cast<int>(err);
  if (::syscall(SYS_write, c.report, &code, sizeof code) < 0) {
  }
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Starts the child as vfork does: sharing the parent's memory until it
// execs, with the calling thread suspended meanwhile. A fork would copy the
// page tables of the whole daemon (hundreds of megabytes while it holds a
// flood's decisions) and make every thread fault again on each page it
// writes afterwards. The child's pid, or -1 with errno.
pid_t Spawn(Child& c) {
  c.path_ptrs.clear();
  for (const std::string& p : c.paths) c.path_ptrs.push_back(p.c_str());
  c.path_list = c.path_ptrs.data();
  c.path_count = c.path_ptrs.size();
  c.args = c.argv.data();
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler of the parent may run on the child's stack: everything is
  // blocked, glibc's own signals too, until the child has reset them.
  const unsigned long all = ~0ul;
  unsigned long old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, NSIG / 8);
#if KELBO_PROC_THREAD_SANITIZER
  // ThreadSanitizer's wrapper of clone takes every clone for a fork and, in
  // the memory the child shares, forgets the parent's other threads and the
  // locks they hold. Under it the child is a copy made past the wrapper.
  const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (pid == 0) ChildMain(&c);  // execs or exits, never returns
#else
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
#endif
  const int e = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, NSIG / 8);
  ::munmap(stack, kStack);
  errno = e;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

namespace {
// Guards the RunStop in force and the flags of every RunStop.
sync::Mutex g_stop_mu;
}  // namespace

struct RunStop::State {
  explicit State(sys::EventFd fd) : fd(std::move(fd)) {}
  const sys::EventFd fd;  // signalled by Stop; every run under way polls it
  bool stopped KELBO_GUARDED_BY(g_stop_mu) = false;
  bool ended KELBO_GUARDED_BY(g_stop_mu) = false;
};

namespace {
std::shared_ptr<RunStop::State> g_stop KELBO_GUARDED_BY(g_stop_mu);
}  // namespace

Result<std::unique_ptr<RunStop>> RunStop::Begin() {
  Result<sys::EventFd> fd = sys::EventFd::Make();
  if (!fd) return Fail(fd.error());
  auto state = std::make_shared<State>(std::move(*fd));
  sync::MutexLock lock(g_stop_mu);
  g_stop = state;
  return std::unique_ptr<RunStop>(new RunStop(std::move(state)));
}

RunStop::~RunStop() { End(); }

void RunStop::Stop() {
  sync::MutexLock lock(g_stop_mu);
  if (state_->ended) return;
  state_->stopped = true;
  state_->fd.Signal();
}

void RunStop::End() {
  sync::MutexLock lock(g_stop_mu);
  state_->ended = true;
  if (g_stop == state_) g_stop.reset();
}

Error Outcome::Failure(std::chrono::nanoseconds timeout) const {
  if (timed_out) return Errorf("prekoračeno vreme ({}), proces je ubijen", timex::FormatSpan(timeout));
  if (stopped) return Error("prekinuto gašenjem, proces je ubijen");
  if (signal != 0) return Errorf("prekinut signalom {}", signal);
  return Errorf("izlazni status {}", exit_code);
}

Error Outcome::FailureWithDetail(std::chrono::nanoseconds timeout) const {
  Error failure = Failure(timeout);
  const std::string detail = Detail();
  if (detail.empty()) return failure;
  return Error(failure.message() + ": " + detail);
}

std::string Outcome::Detail() const {
  const std::string all = err + out;
  const std::string_view t = strs::Trim(all);
  if (t.size() <= kDetailLimit) return std::string(t);
  size_t cut = kDetailLimit;
  // Do not split a UTF-8 sequence: step back over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "...";
}

Result<Outcome> Run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("pokretanje: prazna komanda"));
  // Held for the whole run: the run polls its descriptor.
  std::shared_ptr<const RunStop::State> stop;
  {
    sync::MutexLock lock(g_stop_mu);
    if (g_stop && g_stop->stopped) return Fail(Errorf("pokretanje {}: prekinuto gašenjem", argv[0]));
    stop = g_stop;
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (auto p = Pipe(out_r, out_w); !p) return Fail(p.error());
  if (auto p = Pipe(err_r, err_w); !p) return Fail(p.error());
  if (!opt.input.empty()) {
    if (auto p = Pipe(in_r, in_w); !p) return Fail(p.error());
  } else {
    in_r.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r.valid()) return Fail(errs::SysError("open", "/dev/null", errno));
    if (auto a = Above2(in_r); !a) return Fail(a.error());
  }

  // The child reports a failed exec here; a successful one closes it.
  Fd exec_r, exec_w;
  if (auto p = Pipe(exec_r, exec_w); !p) return Fail(p.error());

  Child c;
  c.argv.reserve(argv.size() + 1);
  for (const std::string& a : argv) c.argv.push_back(const_cast<char*>(a.c_str()));
  c.argv.push_back(nullptr);
  c.envp = environ;
  c.paths = Candidates(argv[0]);
  c.in = in_r.get();
  c.out = out_w.get();
  c.err = opt.combined ? out_w.get() : err_w.get();
  c.report = exec_w.get();
  // Taken before the clone: the child compares it with its parent after
  // asking for the death signal, so a parent already gone is noticed.
  c.parent = ::getpid();

  const Clock::time_point start = Clock::now();
  const pid_t pid = Spawn(c);
  int rc = pid < 0 ? errno : 0;
  exec_w.Reset();
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    do {
      n = ::read(exec_r.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
      rc = err;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (rc != 0) return Fail(errs::SysError("pokretanje", argv[0], rc));

  PipeSignalBlock block;
  Fd pidfd(PidFd(pid));
  NonBlocking(out_r.get());
  NonBlocking(err_r.get());
  if (in_w.valid()) NonBlocking(in_w.get());

  Outcome res;
  size_t written = 0;
  bool exited = false;
  const bool limited = opt.timeout.count() > 0;
  const Clock::time_point deadline = limited ? start + opt.timeout : Clock::time_point::max();
  // A requested stop wakes the poll below.
  Fd stop_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (opt.stop.stop_possible()) {
    stop_fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd.valid()) {
      const int fd = stop_fd.get();
      on_stop.emplace(opt.stop, std::function<void()>([fd] {
                        uint64_t one = 1;
                        (void)!::write(fd, &one, sizeof one);
                      }));
    }
  }

  // The exit ends the run; the pipes get kPipeGrace after it. Without a
  // pidfd the exit is looked for every 100 ms.
  int status = 0;
  bool reaped = false;
  Clock::time_point grace_end = Clock::time_point::max();
  while (!exited || out_r.valid() || err_r.valid()) {
    int wait_ms = -1;
    const Clock::time_point now = Clock::now();
    if (!exited && !pidfd.valid()) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        exited = true;
        in_w.Reset();
        grace_end = now + kPipeGrace;
      } else {
        wait_ms = 100;
      }
    }
    if (exited && now >= grace_end) {
      res.left_behind = true;
      break;
    }
    const Clock::time_point until = exited ? std::min(grace_end, deadline) : deadline;
    if (until != Clock::time_point::max()) {
      auto left = until - now;
      if (left <= Clock::duration::zero()) {
        if (exited) {
          res.left_behind = true;
        } else {
          res.timed_out = true;
        }
        break;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int cap = static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
      wait_ms = wait_ms < 0 ? cap : std::min(wait_ms, cap);
    }
    pollfd fds[6];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_stop = -1, i_token = -1;
    if (stop_fd.valid()) fds[i_token = n++] = {stop_fd.get(), POLLIN, 0};
    if (out_r.valid()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (pidfd.valid() && !exited) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    if (stop) fds[i_stop = n++] = {stop->fd.fd(), POLLIN, 0};
    int got = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      KillGroup(pid);
      Wait(pid);
      return Fail(Errorf("poll: {}", errs::SysText(e)));
    }
    // The RunStop's descriptor is signalled only by Stop, and only while it
    // is in force: End never clears it, but a run that began before End may
    // still be waiting.
    if ((i_stop >= 0 && fds[i_stop].revents != 0) || (i_token >= 0 && fds[i_token].revents != 0)) {
      res.stopped = true;
      break;
    }
    if (i_out >= 0 && fds[i_out].revents != 0) {
      const bool open = Drain(out_r.get(), res.out);
      if (opt.on_output && !res.out.empty()) {
        opt.on_output(res.out);
        res.out.clear();
      }
      if (!open) out_r.Reset();
    }
    if (i_err >= 0 && fds[i_err].revents != 0 && !Drain(err_r.get(), res.err)) err_r.Reset();
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.Reset();
      } else {
        ssize_t w = ::write(in_w.get(), opt.input.data() + written, opt.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno == EPIPE) block.Raised();
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opt.input.size()) in_w.Reset();
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      exited = true;
      grace_end = Clock::now() + kPipeGrace;
      // Nobody is left to read the rest of the input.
      in_w.Reset();
    }
  }
  on_stop.reset();
  in_w.Reset();
  if (res.timed_out || res.stopped) KillGroup(pid);
  out_r.Reset();
  err_r.Reset();

  if (!reaped) status = Wait(pid);
  if (status < 0) return Fail(Errorf("waitpid: {}", errs::SysText(errno)));
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

Result<std::string> Output(std::string_view label, const std::vector<std::string>& argv,
                           const Options& opt) {
  auto res = Run(argv, opt);
  if (!res) return Fail(errs::Wrap(label, res.error()));
  if (!res->ok()) return Fail(errs::Wrap(label, res->FailureWithDetail(opt.timeout)));
  return std::move(res->out);
}

}  // namespace kelbo::proc
