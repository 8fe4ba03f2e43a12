// The refill of the day statistics from the events file and its rotated
// copies: plain files read directly, ".gz" copies through the gzip reader,
// each line checked as one JSON object of which only "time", "action",
// "source" and "rule" are taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "daystats/local.h"
#include "daystats/store.h"
#include "gzin/reader.h"
#include "sys/fd.h"

namespace kelbo::daystats {
namespace {

namespace json = boost::json;

constexpr size_t kMaxLine = size_t{1} << 20;
constexpr size_t kChunk = size_t{256} << 10;
// Rotated copies compressed by number: ".1.gz" to ".12.gz".
constexpr int kMaxRotated = 12;
// How many lines go by between looks at the stop request.
constexpr uint64_t kStopEvery = 4096;

// A byte stream: Read gives the count read, 0 at the end, -1 on an error.
class Input {
 public:
  virtual ~Input() = default;
  virtual ssize_t Read(char* buf, size_t n) = 0;
};

class FileInput final : public Input {
 public:
  explicit FileInput(int fd) : fd_(fd) {}
  ssize_t Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? -1 : r;
    }
  }

 private:
  int fd_;
};

// The decompressed bytes of a gzip copy; a copy cut short still yields
// what came before the cut.
class GzipInput final : public Input {
 public:
  explicit GzipInput(gzin::Reader rd) : rd_(std::move(rd)) {}
  ssize_t Read(char* buf, size_t n) override {
    Result<size_t> got = rd_.Read(buf, n);
    return got ? static_cast<ssize_t>(*got) : -1;
  }

 private:
  gzin::Reader rd_;
};

// The members of an event line that the statistics need, gathered by
// Boost.JSON's event parser without building the value.
class LineHandler {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  std::string time, action, source, rule;
  bool has_time = false;
  // The line is no object, or a wanted member has a value of another type.
  bool bad = false;

  void Reset() {
    time.clear();
    action.clear();
    source.clear();
    rule.clear();
    part_.clear();
    has_time = bad = false;
    depth_ = 0;
    field_ = nullptr;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Open(); }
  bool on_object_end(size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code&) {
    if (depth_ == 0) bad = true;
    return Open();
  }
  bool on_array_end(size_t, json::error_code&) { return Close(); }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (depth_ != 1) return true;
    std::string_view key(s.data(), s.size());
    if (!part_.empty()) key = part_.append(s.data(), s.size());
    field_ = key == "time" ? &time : key == "action" ? &action : key == "source" ? &source : key == "rule" ? &rule : nullptr;
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 1 && field_ != nullptr) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    if (depth_ == 0) bad = true;
    if (depth_ != 1 || field_ == nullptr) return true;
    if (part_.empty()) {
      field_->assign(s.data(), s.size());
    } else {
      field_->assign(part_).append(s.data(), s.size());
      part_.clear();
    }
    if (field_ == &time) has_time = true;
    field_ = nullptr;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return Scalar(); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return Scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return Scalar(); }
  bool on_bool(bool, json::error_code&) { return Scalar(); }
  bool on_null(json::error_code&) {
    // null leaves a member as it was.
    if (depth_ == 1) field_ = nullptr;
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Open() {
    if (depth_ == 1 && field_ != nullptr) bad = true;
    field_ = nullptr;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Scalar() {
    if (depth_ == 0 || (depth_ == 1 && field_ != nullptr)) bad = true;
    field_ = nullptr;
    return true;
  }

  int depth_ = 0;
  std::string* field_ = nullptr;  // the wanted member whose value comes next
  std::string part_;              // pieces of a key or value split by the parser
};

json::parse_options LineOptions() {
  json::parse_options o;
  o.max_depth = 10000;
  return o;
}

// Reads the lines of one file and counts those in [start, end).
class FileReader {
 public:
  FileReader(Store& store, timex::Time start, timex::Time end, const std::stop_token& stop)
      : store_(store), start_(start), end_(end), stop_(stop), parser_(LineOptions()),
        buf_(new char[kMaxLine + 1 + kChunk]) {}

  uint64_t count() const { return count_; }
  // False when a stop was requested.
  bool Read(Input& in) {
    constexpr size_t cap = kMaxLine + 1 + kChunk;
    char* const buf = buf_.get();
    size_t begin = 0, end = 0, scan = 0;
    bool eof = false;
    for (;;) {
      if (const void* nl = std::memchr(buf + scan, '\n', end - scan); nl != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf);
        if (at - begin > kMaxLine) return true;
        Line(std::string_view(buf + begin, at - begin));
        begin = scan = at + 1;
        if (++lines_ % kStopEvery == 0 && stop_.stop_requested()) return false;
        continue;
      }
      if (end - begin > kMaxLine) return true;
      if (eof) {
        if (end > begin) Line(std::string_view(buf + begin, end - begin));
        return true;
      }
      if (begin > 0) {
        std::memmove(buf, buf + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      scan = end;
      const ssize_t n = in.Read(buf + end, cap - end);
      if (n < 0) return true;
      if (n == 0) {
        eof = true;
      } else {
        end += static_cast<size_t>(n);
      }
    }
  }

 private:
  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parser_.reset();
    LineHandler& h = parser_.handler();
    h.Reset();
    json::error_code ec;
    const size_t used = parser_.write_some(false, line.data(), line.size(), ec);
    if (ec || !parser_.done() || h.bad) return;
    for (size_t i = used; i < line.size(); ++i) {
      const char c = line[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    }
    if (h.action.empty() || !h.has_time) return;
    Result<timex::Time> t = timex::ParseRFC3339(h.time);
    if (!t || *t < start_ || *t >= end_) return;
    store_.Event(*t, h.action, h.source, h.rule);
    ++count_;
  }

  Store& store_;
  const timex::Time start_, end_;
  const std::stop_token& stop_;
  json::basic_parser<LineHandler> parser_;
  std::unique_ptr<char[]> buf_;
  uint64_t count_ = 0;
  uint64_t lines_ = 0;
};

// The files of a refill, in reading order.
std::vector<std::string> InputFiles(const std::string& events) {
  std::vector<std::string> out = {events, events + ".1"};
  for (int i = 1; i <= kMaxRotated; ++i) out.push_back(events + "." + std::to_string(i) + ".gz");
  // What the shell pattern events + "-[0-9]*" names, sorted.
  const size_t slash = events.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : events.substr(0, slash + 1);
  const std::string lead = slash == std::string::npos ? "" : dir;
  const std::string stem = (slash == std::string::npos ? events : events.substr(slash + 1)) + "-";
  std::vector<std::string> dated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), stop; !ec && it != stop; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > stem.size() && name.starts_with(stem) && name[stem.size()] >= '0' && name[stem.size()] <= '9') {
      dated.push_back(lead + name);
    }
  }
  std::sort(dated.begin(), dated.end());
  out.insert(out.end(), dated.begin(), dated.end());
  return out;
}

}  // namespace

uint64_t Store::Backfill(const std::string& events, int days, timex::Time end, std::stop_token stop) {
  const timex::Time now = Now();
  const int64_t now_ns = now.UnixNanos();
  const int64_t whole = now_ns >= 0 ? now_ns / 1000000000 : (now_ns - 999999999) / 1000000000;
  const timex::Time start =
      timex::Time::FromUnixNanos(local::MinusDays(whole, days) * 1000000000 + (now_ns - whole * 1000000000));
  FileReader reader(*this, start, end, stop);
  if (!events.empty()) {
    for (const std::string& name : InputFiles(events)) {
      if (stop.stop_requested()) return reader.count();
      sys::Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      struct stat st;
      // A FIFO or device at a rotated name would block the refill or
      // never end.
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool go_on = true;
      if (name.ends_with(".gz")) {
        Result<gzin::Reader> gz = gzin::Reader::Open(std::move(fd), name);
        if (!gz) continue;
        GzipInput in(std::move(*gz));
        go_on = reader.Read(in);
      } else {
        FileInput in(fd.get());
        go_on = reader.Read(in);
      }
      if (!go_on) return reader.count();
    }
  }
  sync::MutexLock lock(mu_);
  dirty_ = true;
  pending_ = false;
  return reader.count();
}

}  // namespace kelbo::daystats
