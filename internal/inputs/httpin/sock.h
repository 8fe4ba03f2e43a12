// The unix datagram sockets through which web servers hand their request
// records to the daemon: creating one (Listen) or taking it over from
// systemd socket activation (Activated), and the receive loop (Serve) that
// checks each datagram's sender, cuts it into records and feeds the
// current Processor.
//
// Listen and Activated are called once at start-up (Activated changes the
// process environment, so no other thread may read it meanwhile). Each
// socket has one Serve loop, on a thread of its own, which receives and
// checks senders, and hands the datagrams through a Backlog to a second
// thread of its own that feeds the processor; its buffers and executable
// cache belong to it alone. The processor and the allowed users are read
// through getters on every datagram, so their owner may swap them at any
// time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "httpin/processor.h"
#include "sys/fd.h"

namespace kelbo::httpin {

// The descriptor type of the sockets below.
using Fd = sys::Fd;

// A datagram is cut to this many bytes by the receive call.
inline constexpr size_t kRecvBuffer = 64096;
// Room for one credentials message.
inline constexpr size_t kControlBuffer = 32;
// The per-process executable verdicts are forgotten this often. A verdict
// is kept by pid and the process's start time, read again for every
// datagram, so it never passes to a new process on the same pid.
inline constexpr int64_t kExeCacheMS = 5000;
// Datagrams received after one wake-up before polling again, so that a
// stop request or a GC turn is never kept waiting by a busy socket.
inline constexpr int kDrainBatch = 256;
// Datagrams taken by one receive call.
inline constexpr int kRecvBatch = 64;
// Serve runs the processor's GC this often, when asked to.
inline constexpr int64_t kServeGCMS = 10000;
// From this many datagrams a second received (measured over
// kGatherWindowMS, refused ones included, as they fill the same queue),
// the receiver lets datagrams gather before it looks at the socket again
// after a pass that emptied it with fewer than kGatherBatch: nginx sends
// one datagram per record, and a thread woken for each spends more on
// waking than on the record. The pause lasts as long as kGatherBatch
// datagrams take at the measured rate, at most kGatherUS, and less when a
// quarter of the kernel's queue (net.unix.max_dgram_qlen, read at start)
// would fill sooner; each sender's own limit (its send buffer, some 160
// records of nginx's) lasts longer. A pass that took kGatherBatch or more
// (the thread was late: a loaded machine) is followed by no pause, and one
// that found nothing ends the gathering until the next datagram wakes the
// blocking wait.
inline constexpr int64_t kGatherRate = 10000;
inline constexpr int64_t kGatherWindowMS = 100;
inline constexpr int64_t kGatherUS = 500;
inline constexpr int kGatherBatch = 32;
// The kernel's default queue limit, assumed when the setting cannot be read.
inline constexpr int64_t kDefaultDgramQlen = 10;
// The memory between receiving and processing: some 30,000 nginx records,
// 300 ms of the processor's pause at 100,000 records/s.
inline constexpr size_t kBacklogBytes = size_t{8} << 20;

// Creates the path's directory (and parents, mode 0755), removes a socket
// left at the path by an earlier run (any other kind of file stays, and
// binding then fails) and binds a unix datagram socket there whose file
// has exactly `mode`, whatever the umask; the file is never wider than
// `mode`, not even for a moment. Errors are the system's
// ("bind /run/kelbo/http.sock: ...").
Result<Fd> Listen(const std::string& path, mode_t mode);

// The unix datagram sockets passed by systemd socket activation, by bound
// path; nullopt when LISTEN_PID is not this process. When it is, LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES are removed from the environment, every
// passed descriptor (3 on) is taken over close-on-exec, and those that are
// not unix sockets bound to a path are closed. A list that systemd's
// library refuses (malformed, naming a descriptor that is not open) passes
// nothing.
std::optional<std::map<std::string, Fd>> Activated();

// A datagram sender as the kernel reports it.
struct Cred {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;

  friend bool operator==(const Cred&, const Cred&) = default;
};

// The first SCM_CREDENTIALS message of received control data (a msghdr's
// msg_control and msg_controllen), or nullopt.
std::optional<Cred> SenderCred(const void* control, size_t len);

// Whether an executable path's last element begins with "nginx" or "angie".
bool NginxExe(std::string_view path);

enum class Framing {
  kNative,  // lines of native records, split at every LF
  kSyslog,  // one syslog-framed record per datagram
};

struct ServeOptions {
  // The current processor; called once per datagram (and per GC turn), on
  // the processing thread (the GC turn on the receiving one).
  std::function<std::shared_ptr<Processor>()> processor;
  // The counters of this input; must outlive Serve.
  Source* source = nullptr;
  Framing framing = Framing::kNative;
  // User ids allowed to send; empty function: no sender check. Called once
  // per datagram; a null set admits nobody.
  std::function<std::shared_ptr<const std::set<uint32_t>>()> allowed_uids;
  // A test of a non-root sender's executable path; empty: none. A sender
  // it admits must also run a root-owned file that others cannot write,
  // and be a child of a process that runs as root (every user id 0) on the
  // same file: the worker of a master that root started. Any other sender
  // is refused and counted in Rejected.
  std::function<bool(std::string_view exe)> exe_check;
  // Run the processor's GC about every kServeGCMS, also while idle.
  bool gc = false;
  // The directory of process records ("/proc"), for tests.
  std::string proc_dir = "/proc";
  // Unix milliseconds now; the system clock when empty. A record is
  // processed with the time it was received.
  std::function<int64_t()> now_ms;
  // Bytes of received datagrams that may wait for the processor (at least
  // twice kRecvBuffer plus Backlog::kOverhead); tests make it small.
  size_t backlog_bytes = kBacklogBytes;
};

// Receives datagrams on fd until stop is requested, then returns without
// an error once the datagrams already received are processed; the wait is
// a blocking poll on the socket and an eventfd that the stop request
// signals (the gathering pause waits on the eventfd alone), so it ends at
// once. While the processor is behind by backlog_bytes, no
// datagram is received, and the kernel's queue fills. A receive error is
// returned ("recvmmsg: ..."), as is a failure to switch on sender
// credentials ("SO_PASSCRED: ..."). fd stays open; the caller closes it.
Result<void> Serve(std::stop_token stop, int fd, const ServeOptions& options);

}  // namespace kelbo::httpin
