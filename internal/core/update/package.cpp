#include "update/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "dynlib/archive.h"
#include "files/files.h"
#include "quote/quote.h"
#include "sys/fd.h"
#include "update/source.h"
#include "msg/msg.h"

namespace kelbo::update {
namespace {

constexpr size_t kChunk = 1 << 16;

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::SysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Error Refused(const char* name) {
  return errs::Error(msg::F(msg::kPaketSadrziVezuIli, name != nullptr ? name : ""));
}

// The tar headers of the stream as it passes to libarchive, each entry's
// type letter and name in order. libarchive reads a contiguous file ('7')
// as a regular one and a GNU dump directory ('D') as a directory and says
// neither, so the letters are read here. Names follow ustar (with its
// prefix), GNU long names ('L') and pax paths, sizes the header's octal or
// base-256 field and a pax size; an entry whose name libarchive reads
// otherwise is refused, so the two readings never drift apart unseen.
class TarScan {
 public:
  struct Header {
    char type = 0;
    std::string name;
  };

  void Feed(const unsigned char* p, size_t n) {
    while (n > 0 && !bad_) {
      if (skip_ > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
        if (meta_left_ > 0) {
          const size_t keep = static_cast<size_t>(std::min<uint64_t>(meta_left_, take));
          meta_.append(reinterpret_cast<const char*>(p), keep);
          meta_left_ -= keep;
        }
        skip_ -= take;
        p += take;
        n -= take;
        if (skip_ == 0 && meta_type_ != 0) EndMeta();
        continue;
      }
      const size_t take = std::min(n, sizeof hdr_ - have_);
      std::copy(p, p + take, hdr_ + have_);
      have_ += take;
      p += take;
      n -= take;
      if (have_ == sizeof hdr_) {
        have_ = 0;
        OnHeader();
      }
    }
  }

  // The next entry's header; none when the scan has none left or lost its
  // way (the entry is then refused).
  std::optional<Header> Next() {
    if (bad_ || entries_.empty()) return std::nullopt;
    Header h = std::move(entries_.front());
    entries_.pop_front();
    return h;
  }

 private:
  static constexpr uint64_t kMaxMeta = 1 << 20;

  static std::string Field(const unsigned char* f, size_t n) {
    const auto* c = reinterpret_cast<const char*>(f);
    return std::string(c, strnlen(c, n));
  }
  // Octal (spaces and NULs around it), or base-256 with the high bit set.
  static std::optional<uint64_t> Size(const unsigned char* f) {
    uint64_t v = 0;
    if (f[0] & 0x80) {
      if ((f[0] & 0x7f) != 0 || f[1] != 0 || f[2] != 0 || f[3] != 0) return std::nullopt;
      for (int i = 4; i < 12; ++i) v = (v << 8) | f[i];
      return v;
    }
    int i = 0;
    while (i < 12 && (f[i] == ' ' || f[i] == 0)) ++i;
    for (; i < 12 && f[i] >= '0' && f[i] <= '7'; ++i) v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
    return v;
  }

  void OnHeader() {
    if (std::all_of(hdr_, hdr_ + sizeof hdr_, [](unsigned char b) { return b == 0; })) return;  // end blocks
    const char type = static_cast<char>(hdr_[156]);
    std::optional<uint64_t> size = Size(hdr_ + 124);
    if (!size) {
      bad_ = true;
      return;
    }
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (*size > kMaxMeta) {
        bad_ = true;
        return;
      }
      meta_type_ = type;
      meta_.clear();
      meta_left_ = *size;
      skip_ = (*size + 511) / 512 * 512;
      if (skip_ == 0) EndMeta();
      return;
    }
    Header h;
    h.type = type;
    if (!pax_path_.empty()) {
      h.name = pax_path_;
    } else if (!long_name_.empty()) {
      h.name = long_name_;
    } else {
      h.name = Field(hdr_, 100);
      // POSIX ustar ("ustar\0") has a prefix; GNU's ("ustar  ") does not.
      if (std::equal(hdr_ + 257, hdr_ + 263, reinterpret_cast<const unsigned char*>("ustar\0"))) {
        const std::string prefix = Field(hdr_ + 345, 155);
        if (!prefix.empty()) h.name = prefix + "/" + h.name;
      }
    }
    const uint64_t data = pax_size_ ? *pax_size_ : *size;
    pax_path_.clear();
    long_name_.clear();
    pax_size_.reset();
    entries_.push_back(std::move(h));
    // Links and directories carry no data in what libarchive reads.
    const bool has_data = type != '1' && type != '2' && type != '5';
    skip_ = has_data ? (data + 511) / 512 * 512 : 0;
  }

  void EndMeta() {
    const char type = meta_type_;
    meta_type_ = 0;
    if (type == 'L') {
      long_name_ = std::string(meta_.c_str());
    } else if (type == 'x') {
      // Records "<length> <key>=<value>\n".
      std::string_view rest = meta_;
      while (!rest.empty()) {
        const size_t sp = rest.find(' ');
        size_t len = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min(sp, rest.size()), len);
        if (sp == std::string_view::npos || ec != std::errc() || len <= sp + 1 || len > rest.size()) {
          bad_ = true;
          return;
        }
        std::string_view rec = rest.substr(sp + 1, len - sp - 2);
        rest.remove_prefix(len);
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key == "path") {
          pax_path_ = std::string(value);
        } else if (key == "size") {
          uint64_t v = 0;
          const auto [e2, ec2] = std::from_chars(value.data(), value.data() + value.size(), v);
          if (ec2 != std::errc() || e2 != value.data() + value.size()) {
            bad_ = true;
            return;
          }
          pax_size_ = v;
        }
      }
    }
    meta_.clear();
  }

  unsigned char hdr_[512] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;       // bytes of the current entry's blocks still to pass
  char meta_type_ = 0;      // the metadata entry being read, if any
  std::string meta_;
  uint64_t meta_left_ = 0;  // of its bytes, still to keep
  std::string long_name_, pax_path_;
  std::optional<uint64_t> pax_size_;
  std::deque<Header> entries_;
  bool bad_ = false;
};

// The gzip stream of a package, decompressed for libarchive's tar reader.
// zlib is used here rather than libarchive's gzip filter because that
// filter checks neither the checksum nor the length of a member.
struct GzipFeed {
  const dynlib::Archive* ar = nullptr;
  int fd = -1;
  std::string path;
  z_stream z{};
  bool inited = false;
  bool ended = false;  // the last member's trailer was read and checked
  std::vector<unsigned char> in = std::vector<unsigned char>(kChunk);
  std::vector<unsigned char> out = std::vector<unsigned char>(kChunk);
  std::optional<Error> failure;
  TarScan scan;

  ~GzipFeed() {
    if (inited) inflateEnd(&z);
  }

  // Fills z's input; false at the end of the file.
  Result<bool> Refill() {
    while (true) {
      ssize_t n = read(fd, in.data(), in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errs::SysError("read", path, errno);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      return n > 0;
    }
  }

  // Up to one chunk of decompressed bytes; 0 at the end of the stream.
  Result<size_t> Next() {
    if (ended) return size_t{0};
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    while (z.avail_out == out.size()) {
      if (z.avail_in == 0) {
        auto more = Refill();
        if (!more) return Fail(more.error());
        if (!*more) return Error("gzip: neočekivan kraj fajla");
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another member may follow, as `gzip -d` reads joined files.
        if (z.avail_in == 0) {
          auto more = Refill();
          if (!more) return Fail(more.error());
          if (!*more) {
            ended = true;
            break;
          }
        }
        inflateReset(&z);
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: {}", z.msg != nullptr ? z.msg : "oštećen sadržaj");
      }
    }
    return out.size() - z.avail_out;
  }
};

la_ssize_t GzipRead(struct archive* a, void* user, const void** buf) {
  auto* g = static_cast<GzipFeed*>(user);
  auto n = g->Next();
  if (!n) {
    g->failure = n.error();
    g->ar->set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  g->scan.Feed(g->out.data(), *n);
  *buf = g->out.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveDeleter {
  const dynlib::Archive* ar;
  void operator()(struct archive* a) const { ar->read_free(a); }
};

// Damage of the gzip stream reads the same wherever the tar reader was
// when zlib found it (zlib may check a trailer while the last entries are
// still being read).
Error ArchiveError(const dynlib::Archive& ar, struct archive* a, const GzipFeed* g) {
  if (g != nullptr && g->failure) return errs::Wrap("paket je oštećen", *g->failure);
  const char* text = ar.error_string(a);
  return Error(text != nullptr ? text : "arhiva: nepoznata greška");
}

// Makes every missing directory of rel (a clean relative name) below
// target, with mode 0755.
Result<void> MakeDirs(const std::string& target, std::string_view rel) {
  std::string path = target;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    std::string_view part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    path += "/";
    path += part;
    if (mkdir(path.c_str(), 0755) == 0) {
      if (chmod(path.c_str(), 0755) != 0) return errs::SysError("chmod", path, errno);
    } else if (errno == EEXIST) {
      struct stat st{};
      if (lstat(path.c_str(), &st) != 0) return errs::SysError("lstat", path, errno);
      if (!S_ISDIR(st.st_mode)) return errs::SysError("mkdir", path, ENOTDIR);
    } else {
      return errs::SysError("mkdir", path, errno);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return Ok();
}

// What the entries of one extraction share.
struct Writer {
  std::string target;
  int64_t max_bytes = 0;
  int64_t total = 0;

  Result<void> Entry(const dynlib::Archive& ar, struct archive* a, const GzipFeed* g, const char* raw, mode_t perm,
                     bool dir) {
    const std::string_view name = raw != nullptr ? raw : "";
    if (dir && (name == "./" || name == "." || name.empty())) return Ok();
    std::string clean;
    if (!SafeName(name, clean)) return errs::Error(msg::F(msg::kNedozvoljenaPutanjaUPaketu, name));
    if (dir) return clean == "." ? Ok() : MakeDirs(target, clean);
    if (auto slash = clean.rfind('/'); slash != std::string::npos) {
      if (auto r = MakeDirs(target, std::string_view(clean).substr(0, slash)); !r) return r;
    }
    const std::string dest = target + "/" + clean;
    const mode_t mode = (perm & 0755) | 0600;
    sys::Fd fd(open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return errs::SysError("open", dest, errno);
    if (fchmod(fd.get(), mode) != 0) return errs::SysError("chmod", dest, errno);
    // One byte past the budget is enough to tell "too large"; what the
    // header claims is not trusted.
    int64_t room = max_bytes + 1 - total;
    std::vector<char> buf(kChunk);
    while (room > 0) {
      la_ssize_t n = ar.read_data(a, buf.data(), static_cast<size_t>(std::min<int64_t>(room, kChunk)));
      if (n < 0) return ArchiveError(ar, a, g);
      if (n == 0) break;
      if (auto r = WriteAll(fd.get(), std::string_view(buf.data(), static_cast<size_t>(n)), dest); !r) return r;
      room -= n;
      total += n;
    }
    if (close(fd.Release()) != 0) return errs::SysError("close", dest, errno);
    if (total > max_bytes) return Error(std::string(msg::kPaketJePrevelikKad));
    return Ok();
  }
};

// Walks the entries of an opened archive. Only regular files and
// directories are written; everything else is refused by name.
Result<void> Walk(const dynlib::Archive& ar, struct archive* a, GzipFeed* g, Writer& w) {
  while (true) {
    struct archive_entry* e = nullptr;
    int rc = ar.read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc < ARCHIVE_WARN) return ArchiveError(ar, a, g);
    const char* name = ar.entry_pathname(e);
    // libarchive shows a hard link as a regular file with a link target.
    if (ar.entry_hardlink(e) != nullptr || ar.entry_sparse_count(e) > 0) return Refused(name);
    const mode_t type = ar.entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR) return Refused(name);
    if (g != nullptr) {
      // A tar entry: only '0' (or the old '\0') and '5' are plain files
      // and directories; a name read otherwise means the scan is lost.
      std::optional<TarScan::Header> h = g->scan.Next();
      auto trimmed = [](std::string_view n) {
        while (n.size() > 1 && n.back() == '/') n.remove_suffix(1);
        return n;
      };
      if (!h || (h->type != '0' && h->type != '\0' && h->type != '5') ||
          trimmed(h->name) != trimmed(name != nullptr ? name : "")) {
        return Refused(name);
      }
    }
    if (auto r = w.Entry(ar, a, g, name, ar.entry_perm(e), type == AE_IFDIR); !r) return r;
  }
}

Result<void> ExtractTarGz(const std::string& path, Writer& w) {
  Result<const dynlib::Archive*> lib = dynlib::LoadArchive();
  if (!lib) return Fail(lib.error());
  const dynlib::Archive& ar = **lib;
  auto fd = files::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  GzipFeed g;
  g.ar = &ar;
  g.fd = fd->get();
  g.path = path;
  if (inflateInit2(&g.z, 15 + 16) != Z_OK) return Error("gzip: zlib nije inicijalizovan");
  g.inited = true;
  // The first header is read before the archive opens, so that a file
  // that is no gzip at all says so.
  auto more = g.Refill();
  if (!more) return Fail(more.error());
  if (g.z.avail_in < 2 || g.in[0] != 0x1f || g.in[1] != 0x8b) return Error("gzip: neispravno zaglavlje");

  std::unique_ptr<struct archive, ArchiveDeleter> a(ar.read_new(), ArchiveDeleter{&ar});
  ar.read_support_format_tar(a.get());
  if (ar.read_open(a.get(), &g, nullptr, GzipRead, nullptr) != ARCHIVE_OK) return ArchiveError(ar, a.get(), &g);
  if (auto r = Walk(ar, a.get(), &g, w); !r) return r;
  // The tar reader stops at its end blocks; the rest of the stream is read
  // here so that zlib checks the trailer of every member.
  while (true) {
    auto n = g.Next();
    if (!n) return Fail(errs::Wrap("paket je oštećen", n.error()));
    if (*n == 0) return Ok();
  }
}

Result<void> ExtractZip(const std::string& path, Writer& w) {
  Result<const dynlib::Archive*> lib = dynlib::LoadArchive();
  if (!lib) return Fail(lib.error());
  const dynlib::Archive& ar = **lib;
  auto fd = files::OpenRegular(path);
  if (!fd) return Fail(fd.error());
  std::unique_ptr<struct archive, ArchiveDeleter> a(ar.read_new(), ArchiveDeleter{&ar});
  ar.read_support_format_zip_seekable(a.get());
  if (ar.read_open_fd(a.get(), fd->get(), kChunk) != ARCHIVE_OK) return ArchiveError(ar, a.get(), nullptr);
  return Walk(ar, a.get(), nullptr, w);
}

bool Holds(const std::string& dir) {
  struct stat st{};
  return lstat((dir + "/install.sh").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string PackageExt(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.ends_with(".zip") ? ".zip" : ".tar.gz";
}

std::string_view PackageNameOf(std::string_view local_path) {
  return PackageExt(local_path) == ".zip" ? kPackageNames[1] : kPackageNames[0];
}

bool SafeName(std::string_view name, std::string& cleaned) {
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.empty() || name.starts_with('/') || name.find('\\') != std::string_view::npos) return false;
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (!parts.empty() && parts.front() == "..") return false;
  cleaned.clear();
  for (std::string_view p : parts) {
    if (!cleaned.empty()) cleaned.push_back('/');
    cleaned.append(p);
  }
  if (cleaned.empty()) cleaned = ".";
  return true;
}

Result<std::string> Extract(const std::string& path, const std::string& target, int64_t max_bytes) {
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  if (ec) return Errorf("remove {}: {}", target, ec.message());
  if (auto r = files::EnsureDir(target, 0700); !r) return Fail(r.error());
  Writer w{.target = target, .max_bytes = max_bytes};
  auto r = PackageExt(path) == ".zip" ? ExtractZip(path, w) : ExtractTarGz(path, w);
  if (!r) return Fail(r.error());

  if (Holds(target)) return target;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(target, ec)) {
    if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (Holds(target + "/" + n)) return target + "/" + n;
  }
  return Error(std::string(msg::kUPaketuNemaInstall));
}

Result<std::string> Source::Download(const Context& ctx, const std::string& dir, const Release& release) const {
  if (auto r = files::EnsureDir(dir, 0700); !r) return Fail(r.error());
  for (std::string_view name : kPackageNames) {
    const std::string local = dir + "/kelbo-" + release.version + PackageExt(name);
    const std::string part = local + ".part";
    sys::Fd fd;
    int64_t copied = 0;
    Body body{
        .begin = [&]() -> Result<void> {
          fd = sys::Fd(open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
          if (fd.get() < 0) return errs::SysError("open", part, errno);
          if (fchmod(fd.get(), 0600) != 0) return errs::SysError("chmod", part, errno);
          return Ok();
        },
        .write = [&](std::string_view b) -> Result<void> {
          const size_t room = static_cast<size_t>(kMaxPackage + 1 - copied);
          b = b.substr(0, room);
          if (auto r = WriteAll(fd.get(), b, part); !r) return r;
          copied += static_cast<int64_t>(b.size());
          if (copied > kMaxPackage) return Error(std::string(msg::kPaketJePrevelik));
          return Ok();
        },
    };
    auto opened = Open(ctx, name, body);
    if (!opened && opened.error().Is(kNotFound) && fd.get() < 0) continue;
    bool closed = true;
    if (fd.get() >= 0) closed = close(fd.Release()) == 0;
    if (!opened || !closed) {
      unlink(part.c_str());
      if (!opened) return Fail(opened.error());
      return errs::SysError("close", part, errno);
    }
    if (rename(part.c_str(), local.c_str()) != 0) return errs::SysError("rename", part, errno);
    return local;
  }
  return Errorf("pored {} nema paketa ({} ni {})", kVersionFile, kPackageNames[0], kPackageNames[1]);
}

}  // namespace kelbo::update
