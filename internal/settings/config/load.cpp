/*
 * Turns a configuration file into a Config and a prefix file into a list of prefixes. Load goes
 * through LoadRaw, which decodes the text over the defaults, and then validates the record;
 * validation comes back to ReadPrefixFile for the files the record names.
 */
#include "config/load.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/decode.h"
#include "files/files.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "sys/fd.h"
#include "msg/msg.h"

namespace kelbo::config {

template Result<void> DecodeStrict<Config>(std::string_view text, Config& target);
template Result<void> DecodeLenient<Config>(std::string_view text, Config& target);

namespace {

// One read(2), retried on EINTR: bytes read, 0 at the end, -1 on error.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

Result<Config> LoadRaw(const std::string& path) {
  Result<std::string> text = files::Read(path);
  if (!text) return Fail(text.error());
  Config c = Default();
  // Rules come from the file alone; without this, one that names no rules would keep those of
  // Default().
  c.http_rules.clear();
  c.log_rules.clear();
  if (Result<void> r = DecodeStrict(*text, c); !r) return Fail(errs::Wrap(path, r.error()));
  c.Path = path;
  return c;
}

Result<Config> Load(const std::string& path) { return Load(path, nullptr); }

Result<Config> Load(const std::string& path, Config* raw) {
  Result<Config> c = LoadRaw(path);
  if (!c) return c;
  // Copied before Validate, which rewrites the record: it drops disabled rules and respells
  // scan_ports.
  if (raw != nullptr) *raw = *c;
  if (Result<void> r = c->Validate(); !r) return Fail(errs::Wrap(path, r.error()));
  return c;
}

Result<void> ReadPrefixFile(const std::string& path, std::vector<ipx::Prefix>* out) {
  constexpr size_t kMaxLine = 64 << 10;  // with its line feed
  Result<sys::Fd> opened = files::OpenRegular(path);
  if (!opened) return Fail(opened.error());
  const sys::Fd fd = std::move(*opened);

  int line_no = 0;
  // Counts blank and comment lines too, so that line_no matches the file.
  auto take = [&](std::string_view line) -> Result<void> {
    ++line_no;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = strs::Trim(line);
    if (line.empty()) return Ok();
    Result<ipx::Prefix> p = ipx::ParsePrefix(line);
    if (!p) return Fail(errs::Error(msg::F(msg::kFajlLinijaNijeIPIliCIDR, path, line_no, line)));
    out->push_back(*p);
    return Ok();
  };

  // Holds the unfinished last line between two reads.
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ReadSome(fd.get(), buf, sizeof buf);
    if (got < 0) return Fail(errs::SysError("read", path, errno));
    if (got == 0) break;
    pending.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The length includes the line feed; take has not counted this line yet, hence line_no + 1.
      if (nl - start + 1 > kMaxLine) return Fail(errs::Errorf("{}:{}: red je duži od 64 KiB", path, line_no + 1));
      if (Result<void> r = take(std::string_view(pending).substr(start, nl - start)); !r) return r;
    }
    pending.erase(0, start);
    // Bounds the memory used for a file without line feeds.
    if (pending.size() > kMaxLine) return Fail(errs::Errorf("{}:{}: red je duži od 64 KiB", path, line_no + 1));
  }
  // The last line may lack its line feed.
  if (!pending.empty()) return take(pending);
  return Ok();
}

}  // namespace kelbo::config
