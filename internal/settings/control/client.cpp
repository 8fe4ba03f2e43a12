/*
 * Carries one command to the daemon over a Unix stream socket and turns the reply into its data
 * text or an error. The request is encoded before any socket exists, so bad input costs no
 * connection. Connecting blocks under its own 3 s limit; after that the socket is non-blocking and
 * one deadline covers both sending and reading. Reply bytes go through a Reader until it is done,
 * and only then is the text decoded and a refusal told from a success.
 */
#include "control/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sys/fd.h"
#include "sys/unixaddr.h"
#include "timex/span.h"
#include "msg/msg.h"

namespace kelbo::control {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline: 1 ready, 0 the deadline
// passed, -1 with errno set.
int PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: with 0.4 ms left this waits 1 ms, where truncation would give 0 and report the
    // deadline early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    // A 0 from poll goes round again, so the clock alone decides that the deadline has passed,
    // even after a wait cut to INT32_MAX.
    if (rc != 0) return rc;
  }
}

Error Unreachable(const std::string& path, const Error& cause) {
  return errs::Reword(msg::F(msg::kDaemonNijeDostupanNa, path, cause.message()), cause);
}

}  // namespace

Result<std::string> Call(const std::string& path, const Request& request) {
  return CallTimeout(path, kDefaultTimeout, request);
}

Result<std::string> CallTimeout(const std::string& path, std::chrono::milliseconds timeout,
                                const Request& request) {
  Result<std::string> line = EncodeLine(request);
  if (!line) return line.error();

  const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path);
  // No system call has failed at this point, so the error number is given outright instead of read
  // from errno.
  if (!addr) return Unreachable(path, errs::SysError("connect", path, ENAMETOOLONG));
  sys::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Unreachable(path, errs::SysError("socket", path, errno));
  // A blocking connect to a Unix socket whose backlog is full waits for
  // room as long as the send time-out allows.
  timeval wait{.tv_sec = 3, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  if (connect(fd.get(), addr->get(), addr->len) != 0) {
    int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) {
      return Unreachable(path, Errorf("connect {}: veza nije prihvaćena za 3s", path));
    }
    // The daemon may well run: its socket is root's alone.
    if (err == EACCES || err == EPERM) {
      return errs::Wrap(fmt::format("nemaš pristup socketu {}: daemon prima komande samo od root-a (pokreni kao root, "
                                    "npr. sudo kelbo ...)",
                                    path),
                        errs::SysError("connect", path, err));
    }
    return Unreachable(path, errs::SysError("connect", path, err));
  }

  // The clock starts after connecting, so a 30 s time-out can hold the caller for up to about 33
  // s.
  const Clock::time_point deadline = Clock::now() + timeout;
  int flags = fcntl(fd.get(), F_GETFL);
  // Set only after the connect, which relies on blocking. From here a full or empty socket buffer
  // gives EAGAIN, and the waiting is left to PollUntil.
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errs::SysError("fcntl", path, errno);

  for (size_t off = 0; off < line->size();) {
    // May take only part of the line, hence the offset. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a SIGPIPE that could kill the process.
    ssize_t n = send(fd.get(), line->data() + off, line->size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errs::SysError("write", path, errno);
    int ready = PollUntil(fd.get(), POLLOUT, deadline);
    if (ready < 0) return errs::SysError("poll", path, errno);
    if (ready == 0) return errs::SysError("write", path, ETIMEDOUT);
  }

  Reader reader(SIZE_MAX);
  std::array<char, 64 * 1024> buf;
  while (!reader.done()) {
    // Looked at on every turn: a peer that keeps sending would never let recv reach EAGAIN, and so
    // never reach PollUntil.
    if (Clock::now() >= deadline) break;
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n > 0) {
      Result<bool> fed = reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!fed) return fed.error();
      continue;
    }
    if (n == 0) {
      // A reply may end with the close instead of a newline; End settles whether what came so far
      // is whole.
      Result<void> end = reader.End();
      if (!end) return end.error();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errs::SysError("read", path, errno);
    // A 0 needs no branch here, since the check at the top of the loop then ends it.
    int ready = PollUntil(fd.get(), POLLIN, deadline);
    if (ready < 0) return errs::SysError("poll", path, errno);
  }
  if (!reader.done()) {
    return Error(msg::F(msg::kDaemonNeOdgovaraStanje, timex::FormatSpan(timeout)));
  }

  Result<Response> response = DecodeResponse(reader.text());
  if (!response) return response.error();
  if (!response->ok) return Error(response->error);
  return std::move(response->data.text);
}

}  // namespace kelbo::control
