// Pipe: the sender behind `kelbo logpipe`, Apache's piped global log.
//
// Apache writes one native request record per line to the program's
// standard input; Pipe forwards the lines, batched into datagrams of up to
// 60000 bytes, to the daemon's HTTP socket. Its one overriding rule is that
// it never makes Apache wait: reading the input never waits for the daemon.
// When the daemon is slow, restarting or absent, batches are dropped, their
// lines counted, and the count reaches the daemon later as a "#drops"
// control line (see kDropsPrefix in parse.h).
//
// Pipe reads on the calling thread and sends from a thread of its own, the
// two joined by a bounded queue of batches. Independent calls (on different
// descriptors) may run at once; nothing is shared between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "errs/error.h"

namespace kelbo::httpin {

// Input is read in blocks of this size; a line that does not fit (no LF in
// it) is cut to its first kPipeCutLine bytes and a LF, the rest of it
// skipped.
inline constexpr size_t kPipeReadBuffer = 262144;
inline constexpr size_t kPipeCutLine = 30000;
// Lines are batched up to this many bytes per datagram; a longer line goes
// alone in a datagram of its own.
inline constexpr size_t kPipeBatch = 60000;
// Batches waiting for the sender; beyond this the newest batch is dropped.
inline constexpr size_t kPipeQueue = 256;
// Socket send buffer asked for, to absorb bursts.
inline constexpr int kPipeSendBuffer = 16777216;

struct PipeOptions {
  // How long one datagram may wait for room at the receiver before its
  // batch is dropped; the connection stays.
  std::chrono::milliseconds send_timeout{2000};
  // Least time between two connection attempts.
  std::chrono::milliseconds retry_every{2000};
  // Dropped lines are reported once more than this has passed since the
  // last report.
  std::chrono::milliseconds report_every{10000};
  // How long the end of input waits for the sender to flush the queue.
  std::chrono::milliseconds flush_wait{5000};
};

// Reads lines from in_fd (normally standard input; not closed) until its end
// and sends them to the unix datagram socket at socket_path. The socket
// need not exist: while it cannot be reached, lines are dropped and counted.
// A stop request ends reading like the end of input. In both cases the
// sender gets up to options.flush_wait to send what is queued (and a last
// drop report) before Pipe returns. Returns an error only for a failed read
// of the input ("read /dev/stdin: ...") or when it cannot set itself up.
Result<void> Pipe(int in_fd, const std::string& socket_path, std::stop_token stop = {},
                  const PipeOptions& options = {});

}  // namespace kelbo::httpin
