#include "gzin/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "dynlib/archive.h"

namespace kelbo::gzin {
namespace {

// How much of the compressed file one read takes.
constexpr size_t kInChunk = size_t{256} << 10;

}  // namespace

struct Reader::State {
  State(const dynlib::Archive& lib, sys::Fd f, std::string p)
      : ar(lib), fd(std::move(f)), path(std::move(p)), in(kInChunk), a(ar.read_new()) {}
  ~State() {
    if (a != nullptr) ar.read_free(a);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // libarchive's read callback: the next piece of the compressed file.
  static la_ssize_t Fill(struct archive*, void* self, const void** buf) {
    State& s = *static_cast<State*>(self);
    *buf = s.in.data();
    for (;;) {
      const ssize_t got = ::read(s.fd.get(), s.in.data(), s.in.size());
      if (got > 0) return got;
      if (got == 0) {
        s.input_ended = true;
        return 0;
      }
      if (errno != EINTR) {
        s.read_errno = errno;
        return -1;
      }
    }
  }

  // The error for a failure libarchive reported: the system's when a read
  // failed, the cut when the file had ended, else damage.
  Error Failure() const {
    if (read_errno != 0) return errs::SysError("read", path, read_errno);
    if (input_ended) return Error(kTruncated, "gzip: neočekivan kraj fajla");
    return Error("gzip: oštećen sadržaj");
  }

  const dynlib::Archive& ar;
  sys::Fd fd;
  std::string path;
  std::vector<char> in;
  struct archive* a;
  bool input_ended = false;
  int read_errno = 0;
  const char* data = nullptr;  // the rest of the current block
  size_t left = 0;
  bool at_end = false;
  std::optional<Error> err;
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::Open(sys::Fd fd, std::string path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errs::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("nije običan fajl");
  Result<const dynlib::Archive*> lib = dynlib::LoadArchive();
  if (!lib) return Fail(lib.error());
  const dynlib::Archive& ar = **lib;
  auto s = std::make_unique<State>(ar, std::move(fd), std::move(path));
  if (s->a == nullptr) return Error("gzip: nema memorije");
  // Only the gzip filter and the raw format: the file is the one stream
  // of bytes the members decompress to.
  if (ar.read_support_filter_gzip(s->a) != ARCHIVE_OK || ar.read_support_format_raw(s->a) != ARCHIVE_OK) {
    return Error("gzip: nema memorije");
  }
  // Opening chooses the filter and the format, which already decompresses
  // the start of the first member. The raw format takes any stream of at
  // least one byte, so it finds none in an empty file (the filter chain
  // then holds no gzip) and in members that hold nothing (it does). A file
  // cut or damaged there fails in the filter, which takes the chain down.
  if (ar.read_open(s->a, s.get(), nullptr, &State::Fill, nullptr) != ARCHIVE_OK) {
    if (s->read_errno != 0) return s->Failure();
    const int code = ar.filter_count(s->a) > 0 ? ar.filter_code(s->a, 0) : -1;
    if (code == ARCHIVE_FILTER_NONE) return Error(kBadHeader, "gzip: neispravno zaglavlje");
    // The header was good: the damage is the first read's to tell.
    if (code != ARCHIVE_FILTER_GZIP) s->err = s->Failure();
    s->at_end = true;
    return Reader(std::move(s));
  }
  // Without a gzip header the filter does not take the file and the raw
  // format reads it as it is.
  if (ar.filter_code(s->a, 0) != ARCHIVE_FILTER_GZIP) return Error(kBadHeader, "gzip: neispravno zaglavlje");
  struct archive_entry* entry = nullptr;
  const int r = ar.read_next_header(s->a, &entry);
  if (r != ARCHIVE_OK) {
    if (s->read_errno != 0) return s->Failure();
    if (r != ARCHIVE_EOF) s->err = s->Failure();
    s->at_end = true;
  }
  return Reader(std::move(s));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (s.err) return *s.err;
  while (s.left == 0) {
    if (s.at_end) return size_t{0};
    const void* p = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = s.ar.read_data_block(s.a, &p, &size, &offset);
    if (r == ARCHIVE_EOF) {
      s.at_end = true;
      return size_t{0};
    }
    if (r != ARCHIVE_OK) {
      s.err = s.Failure();
      return *s.err;
    }
    s.data = static_cast<const char*>(p);
    s.left = size;
  }
  const size_t k = std::min(n, s.left);
  std::memcpy(buf, s.data, k);
  s.data += k;
  s.left -= k;
  return k;
}

}  // namespace kelbo::gzin
