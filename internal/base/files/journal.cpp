// Checked lines: the hash, the framing, and the few file calls an
// appender needs.
#include "files/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

namespace kelbo::files {

namespace {

// A 64-bit hash at four bits a digit.
constexpr size_t kHashDigits = 16;

// FNV-1a: the xor comes before the multiplication, which wraps modulo 2^64. The unsigned char
// keeps bytes above 0x7f from being sign-extended.
uint64_t Fnv64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Takes only what AppendCheckedLine writes: exactly 16 digits, lower case. Sixteen shifts of four
// bits fill v without losing any.
std::optional<uint64_t> ParseHex(std::string_view s) {
  if (s.size() != kHashDigits) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

void AppendCheckedLine(std::string& out, std::string_view text) {
  out += fmt::format("{:016x} ", Fnv64(text));
  out += text;
  out += '\n';
}

LineScan ScanCheckedLines(std::string_view journal, const std::function<bool(std::string_view)>& each) {
  LineScan scan;
  size_t at = 0;
  while (at < journal.size()) {
    const size_t nl = journal.find('\n', at);
    if (nl == std::string_view::npos) {
      // Torn: the write of the last record did not finish.
      ++scan.dropped;
      break;
    }
    const std::string_view line = journal.substr(at, nl - at);
    // Moved on before the checks, so a damaged line costs only itself.
    at = nl + 1;
    bool taken = false;
    // A line of 17 bytes or fewer has no text and is dropped.
    if (line.size() > kHashDigits + 1 && line[kHashDigits] == ' ') {
      const std::string_view text = line.substr(kHashDigits + 1);
      const std::optional<uint64_t> hash = ParseHex(line.substr(0, kHashDigits));
      // The order matters: each sees a text only after its hash has matched.
      taken = hash && *hash == Fnv64(text) && each(text);
    }
    if (!taken) {
      ++scan.dropped;
      continue;
    }
    ++scan.records;
    // Advances only past accepted lines: a 20-byte good line and 5 torn bytes give whole 20. A
    // damaged line before a good one stays inside whole.
    scan.whole = at;
  }
  return scan;
}

Result<int> OpenAppend(const std::string& path) {
  // O_RDWR lets ReadAt use the same descriptor, which the caller must close.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(errs::SysError("open", path, errno));
  return fd;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errs::SysError("write", path, errno));
    }
    // A short write is no error; the rest goes in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> SyncDirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // \"a/b\" gives \"a\", \"/b\" gives \"/\" and \"b\" gives \".\".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errs::SysError("open", dir, errno));
  const int r = ::fsync(fd);
  // Saved because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (r != 0) return Fail(errs::SysError("fsync", dir, err));
  return Ok();
}

Result<void> AppendSynced(int& fd, uint64_t size, std::string_view records, const std::string& path,
                          bool& dir_synced) {
  Result<void> r = WriteAll(fd, records, path);
  if (r && ::fdatasync(fd) != 0) r = Fail(errs::SysError("fdatasync", path, errno));
  if (r && !dir_synced) {
    r = SyncDirOf(path);
    // Set only on success, so a failed directory sync is tried again next time.
    if (r) dir_synced = true;
  }
  // Also undoes records fully written but not synced, so a retry does not duplicate them.
  if (!r && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return r;
}

Result<std::string> ReadAt(int fd, uint64_t offset, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file and sets no errno, so EIO is reported.
    if (r <= 0) return Fail(errs::SysError("read", path, r < 0 ? errno : EIO));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace kelbo::files
