#include "httpin/logpipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "httpin/parse.h"
#include "sync/mutex.h"
#include "sys/fd.h"
#include "sys/unixaddr.h"

namespace kelbo::httpin {
namespace {

using Clock = std::chrono::steady_clock;

using sys::EventFd;
using sys::Fd;

size_t CountLines(std::string_view batch) {
  return static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
}

// The queue between the reading loop and the sender. Push never waits.
class BatchQueue {
 public:
  // False when the queue is full; the batch is then left to the caller.
  bool TryPush(std::string&& batch) {
    {
      sync::MutexLock lock(mu_);
      if (closed_ || q_.size() >= kPipeQueue) return false;
      q_.push_back(std::move(batch));
    }
    ready_.Signal();
    return true;
  }

  // The oldest batch; waits for one. nullopt once the queue is closed and
  // empty, or at once after Abandon.
  std::optional<std::string> Pop() {
    sync::MutexLock lock(mu_);
    while (!abandoned_ && !closed_ && q_.empty()) ready_.Wait(mu_);
    if (abandoned_ || q_.empty()) return std::nullopt;
    std::string batch = std::move(q_.front());
    q_.pop_front();
    return batch;
  }

  void Close() {
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
    }
    ready_.SignalAll();
  }

  void Abandon() {
    {
      sync::MutexLock lock(mu_);
      abandoned_ = true;
    }
    ready_.SignalAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar ready_;
  std::deque<std::string> q_ KELBO_GUARDED_BY(mu_);
  bool closed_ KELBO_GUARDED_BY(mu_) = false;
  bool abandoned_ KELBO_GUARDED_BY(mu_) = false;
};

// The sender task: one datagram per batch over a connected socket that it
// (re)connects at most once per retry_every.
class Sender {
 public:
  Sender(std::string path, BatchQueue& queue, std::atomic<uint64_t>& dropped,
         const PipeOptions& options, int abort_fd)
      : path_(std::move(path)),
        queue_(queue),
        dropped_(dropped),
        options_(options),
        abort_fd_(abort_fd) {}

  void Run() {
    Clock::time_point last_report = Clock::now();
    while (std::optional<std::string> batch = queue_.Pop()) {
      if (!Write(*batch)) dropped_ += CountLines(*batch);
      const uint64_t n = dropped_.load();
      if (n > 0 && Clock::now() - last_report > options_.report_every) {
        last_report = Clock::now();
        // Lines dropped meanwhile stay counted for the next report.
        if (Write(DropsLine(n))) dropped_ -= n;
      }
    }
    if (conn_.valid()) {
      if (const uint64_t n = dropped_.load(); n > 0) Write(DropsLine(n));
      conn_.Reset();
    }
  }

 private:
  static std::string DropsLine(uint64_t n) {
    return std::string(kDropsPrefix) + std::to_string(n) + "\n";
  }

  bool Connect() {
    if (conn_.valid()) return true;
    const Clock::time_point now = Clock::now();
    if (tried_ && now - last_try_ < options_.retry_every) return false;
    tried_ = true;
    last_try_ = now;

    const Result<sys::UnixAddr> addr = sys::MakeUnixAddr(path_);
    if (!addr) return false;
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), addr->get(), addr->len) != 0) {
      return false;
    }
    // The forced size needs CAP_NET_ADMIN; without it the kernel caps the
    // plain request at its wmem_max.
    const int size = kPipeSendBuffer;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    conn_ = std::move(fd);
    return true;
  }

  // Sends data as one datagram, waiting at most send_timeout for room at
  // the receiver. After a failure other than that time-out the connection
  // is dropped so that a later write connects again.
  bool Write(std::string_view data) {
    if (!Connect()) return false;
    const Clock::time_point deadline = Clock::now() + options_.send_timeout;
    bool reconnected = false;
    for (;;) {
      if (::send(conn_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        return true;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{conn_.get(), POLLOUT, 0}, {abort_fd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (r < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      conn_.Reset();
      // Refused: the socket we were connected to is gone, usually because
      // the daemon restarted and bound a new one at the same path. One
      // connection at once, past the retry pause, saves the batch.
      if (err == ECONNREFUSED && !reconnected) {
        reconnected = true;
        tried_ = false;
        if (Connect()) continue;
      }
      return false;
    }
  }

  const std::string path_;
  BatchQueue& queue_;
  std::atomic<uint64_t>& dropped_;
  const PipeOptions options_;
  const int abort_fd_;
  Fd conn_;
  bool tried_ = false;
  Clock::time_point last_try_;
};

// Buffered line reader over a descriptor that a stop request can
// interrupt.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kStopped, kError };

  LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd), buf_(kPipeReadBuffer) {}

  // The next line with its LF (the last line of the input may lack it),
  // valid until the next call. A line that does not fit the buffer comes
  // as its first kPipeCutLine bytes and a LF.
  Status Next(std::string_view* line) {
    if (pending_ != Status::kLine) return pending_;
    size_t scanned = start_;
    for (;;) {
      const char* base = buf_.data();
      if (const void* lf = std::memchr(base + scanned, '\n', end_ - scanned)) {
        const size_t stop = static_cast<const char*>(lf) - base + 1;
        *line = std::string_view(base + start_, stop - start_);
        start_ = stop;
        return Status::kLine;
      }
      if (eof_) {
        if (end_ == start_) return Status::kEnd;
        *line = std::string_view(base + start_, end_ - start_);
        start_ = end_;
        return Status::kLine;
      }
      if (end_ - start_ == buf_.size()) {
        cut_.assign(base + start_, kPipeCutLine);
        cut_.push_back('\n');
        start_ = end_ = 0;
        pending_ = SkipRestOfLine();
        *line = cut_;
        return Status::kLine;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), base + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      scanned = end_;
      if (Status s = Fill(); s != Status::kLine) return pending_ = s;
    }
  }

  // Whether input that has arrived is still waiting in the buffer.
  bool Buffered() const { return end_ > start_; }
  // errno of a failed read.
  int error() const { return err_; }

 private:
  // One read into the free end of the buffer; kLine for bytes or the end
  // of input (eof_), else why nothing came.
  Status Fill() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return Status::kError;
      }
      if (fds[1].revents != 0) return Status::kStopped;
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return Status::kLine;
      }
      if (n == 0) {
        eof_ = true;
        return Status::kLine;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      err_ = errno;
      return Status::kError;
    }
  }

  // Reads and throws away input up to and including the next LF; what
  // follows it stays buffered.
  Status SkipRestOfLine() {
    for (;;) {
      if (Status s = Fill(); s != Status::kLine) return s;
      if (eof_) return Status::kLine;
      if (const void* lf = std::memchr(buf_.data(), '\n', end_)) {
        start_ = static_cast<const char*>(lf) - buf_.data() + 1;
        return Status::kLine;
      }
      start_ = end_ = 0;
    }
  }

  const int fd_;
  const int stop_fd_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int err_ = 0;
  Status pending_ = Status::kLine;  // a stop or error met while skipping
  std::string cut_;
};

}  // namespace

Result<void> Pipe(int in_fd, const std::string& socket_path, std::stop_token stop,
                  const PipeOptions& options) {
  Result<EventFd> stop_wake = EventFd::Make();
  if (!stop_wake) return Fail(stop_wake.error());
  Result<EventFd> abort_wake = EventFd::Make();
  if (!abort_wake) return Fail(abort_wake.error());
  std::stop_callback on_stop(stop, [&] { stop_wake->Signal(); });

  BatchQueue queue;
  std::atomic<uint64_t> dropped{0};
  Sender sender(socket_path, queue, dropped, options, abort_wake->fd());
  std::promise<void> finished;
  std::future<void> sender_done = finished.get_future();
  std::thread thread;
  try {
    thread = std::thread([&] {
      sender.Run();
      finished.set_value();
    });
  } catch (const std::system_error& e) {
    return Fail(Errorf("logpipe: {}", e.what()));
  }

  LineReader reader(in_fd, stop_wake->fd());
  std::string batch;
  batch.reserve(kPipeBatch);
  auto hand_over = [&] {
    // The copy is the batch's one allocation; a full queue loses the newest
    // batch, never the reading.
    if (!queue.TryPush(std::string(batch))) dropped += CountLines(batch);
    batch.clear();
  };

  LineReader::Status status;
  for (;;) {
    std::string_view line;
    status = reader.Next(&line);
    if (status == LineReader::Status::kLine && !line.empty()) {
      if (!batch.empty() && batch.size() + line.size() > kPipeBatch) hand_over();
      batch.append(line);
      if (line.back() != '\n') batch.push_back('\n');
    }
    // Lines that arrived together go out together.
    if (status == LineReader::Status::kLine && reader.Buffered()) continue;
    if (!batch.empty()) hand_over();
    if (status != LineReader::Status::kLine) break;
  }

  queue.Close();
  if (sender_done.wait_for(options.flush_wait) != std::future_status::ready) {
    abort_wake->Signal();
    queue.Abandon();
  }
  thread.join();

  if (status == LineReader::Status::kError) {
    return Fail(errs::SysError("read", "/dev/stdin", reader.error()));
  }
  return Ok();
}

}  // namespace kelbo::httpin
