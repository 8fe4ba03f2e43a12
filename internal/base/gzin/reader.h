// The one gzip reader: the decompressed bytes of a gzip file, every member
// of a file made by joining gzip files one after another (as `gzip -d`
// reads it), through libarchive's gzip filter (the library opened by the
// first Open, see dynlib/archive.h).
//
// Bytes come block by block as the filter decompresses them, so a file cut
// short yields what came before the cut, up to the last whole block of
// 64 KiB the filter finished, and then the error kTruncated.
//
// libarchive does not check a member's CRC or length, nor does it take
// bytes after the last member that begin no new member for an error: they
// end the file.
//
// A Reader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "errs/error.h"
#include "sys/fd.h"

namespace kelbo::gzin {

// The file does not begin with a gzip header (an empty file neither):
// "gzip: neispravno zaglavlje".
inline constexpr errs::Kind kBadHeader{"gzip_bad_header"};
// The file ended inside a member: "gzip: neočekivan kraj fajla".
inline constexpr errs::Kind kTruncated{"gzip_truncated"};

class Reader {
 public:
  // Takes fd and checks the first member's header. Only a regular file is
  // read ("nije običan fajl" otherwise), so nothing can block on a FIFO or
  // a device; open it with O_NONBLOCK so that open() cannot block either.
  // Fails only when the file is no gzip at all (kBadHeader), or on the
  // system's errors, which name path ("read <path>: ..."), or when
  // libarchive cannot be opened (dynlib's error); damage after a good
  // header is told by Read, after the bytes that came before it.
  static Result<Reader> Open(sys::Fd fd, std::string path);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Up to n decompressed bytes, 0 at the end of the last member. After an
  // error every later call gives the same error. Errors: kTruncated,
  // "gzip: oštećen sadržaj" and the system's "read <path>: ...".
  Result<size_t> Read(char* buf, size_t n);

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kelbo::gzin
