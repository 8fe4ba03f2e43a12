/*
 * Turns on the waf section of a configuration file by editing its text, so the user's comments and
 * layout survive. JsonScan walks the text and reports keys with their nesting depth and value
 * offset; EnableWAF uses those offsets, with Matching bounding the waf object, to choose the edit.
 * WafEnable then writes the result to a temporary file, requires config::Load to accept it, saves
 * the old text as a backup and only then renames the temporary file over the original. Until that
 * rename the original is not written to.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "config/load.h"
#include "files/files.h"
#include "timex/time.h"
#include "wafcli/wafcli.h"

namespace kelbo::wafcli {

namespace {

// Goes directly after the opening brace of waf, hence the trailing comma that separates it from
// the members behind it.
constexpr std::string_view kMember = "\n    \"enabled\": true,";
constexpr std::string_view kBlock =
    "\n\n  # WAF (ModSecurity + OWASP CRS), dodao kelbo waf enable; sva podešavanja: kelbo.conf.new\n"
    "  \"waf\": { \"enabled\": true }\n";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the line (without its line feed) is empty, blank or a comment.
bool NoContent(std::string_view line) {
  // The line feed is not skipped here, so callers must pass a line without it.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  if (i == line.size()) return true;
  return line[i] == '#' || line.substr(i).starts_with("//");
}

// Writes data to path with mode 0600 exactly.
Result<void> WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  // The mode given to open applies only to a newly created file and is reduced by the umask;
  // fchmod sets it in both cases.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t off = 0; ok && off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A write may take only part of the data, so the loop resumes at the first unwritten byte.
    off += static_cast<size_t>(n);
  }
  // close can overwrite errno, so the cause of a failed write is kept first.
  const int err = errno;
  if (::close(fd) != 0 && ok) return Errorf("close {}: {}", path, std::strerror(errno));
  if (!ok) return Errorf("write {}: {}", path, std::strerror(err));
  return Ok();
}

// Gives "." for "kelbo.conf", "/" for "/kelbo.conf" and "/etc" for "/etc/kelbo.conf".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Passes fn each key's raw text (escapes not decoded), the depth it sits at and the offset of its
// value; arrays count towards depth too, so in {"a": [{"b": 1}]} a is at 1 and b at 3. When fn
// returns false the scan stops early. A full scan returns the offset of the last brace that closed
// depth 1, and an empty fn serves to find just that.
Result<size_t> JsonScan(std::string_view t, const KeyFn& fn) {
  const size_t n = t.size();
  bool bol = true;
  int depth = 0;
  std::optional<size_t> close;
  size_t i = 0;
  while (i < n) {
    if (bol) {
      size_t j = i;
      while (j < n && (t[j] == ' ' || t[j] == '\t')) ++j;
      // Comments are recognised only as the first thing on a line, so braces and quotes in them
      // affect neither depth nor keys.
      if (j < n && (t[j] == '#' || (t[j] == '/' && j + 1 < n && t[j + 1] == '/'))) {
        const size_t nl = t.find('\n', j);
        i = nl == std::string_view::npos ? n : nl + 1;
        continue;
      }
    }
    const char c = t[i];
    if (c == '\n') {
      bol = true;
      ++i;
      continue;
    }
    bol = false;
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      if (j >= n) return Error("nezatvoren string");
      size_t k = j + 1;
      while (k < n && Blank(t[k])) ++k;
      // A string is a key only if a colon follows, possibly after blanks or line feeds; other
      // strings are stepped over.
      if (k < n && t[k] == ':') {
        ++k;
        while (k < n && Blank(t[k])) ++k;
        if (fn && !fn(t.substr(i + 1, j - i - 1), depth, k)) return close.value_or(0);
      }
      // Moves past the key alone, so that its value is scanned next and nested keys are found.
      i = j + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 1 && c == '}') close = i;
      --depth;
    }
    ++i;
  }
  if (!close) return Error("nema zatvorene glavne vitičaste zagrade");
  return *close;
}

// Returns the offset of the bracket closing the one at pos, or -1 when the text ends first.
// Strings are jumped over, so a brace inside one is not counted.
int64_t Matching(std::string_view t, size_t pos) {
  int depth = 0;
  for (size_t i = pos; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      if (j >= t.size()) return -1;
      i = j;
    } else if (c == '#') {
      const size_t nl = t.find('\n', i);
      if (nl == std::string_view::npos) return -1;
      i = nl;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 1) return static_cast<int64_t>(i);
      --depth;
    }
  }
  return -1;
}

Result<std::string> EnableWAF(std::string_view t) {
  std::optional<size_t> waf, enabled;
  int64_t waf_close = -1;
  Result<size_t> scan = JsonScan(t, [&](std::string_view key, int depth, size_t v) {
    // The offset equals t.size() when nothing follows the colon, so it is checked before t[v] is
    // read.
    if (key == "waf" && depth == 1 && v < t.size() && t[v] == '{') {
      waf = v;
      waf_close = Matching(t, v);
    } else if (key == "enabled" && depth == 2 && waf && !enabled && v > *waf && waf_close >= 0 &&
               v < static_cast<size_t>(waf_close)) {
      enabled = v;
    }
    return true;
  });
  if (!scan) return Fail(scan.error());

  std::string out(t);
  if (enabled) {
    const std::string_view value = t.substr(*enabled);
    if (value.starts_with("true")) return out;
    if (!value.starts_with("false")) return Error("waf.enabled nije true/false");
    // The 5 is the length of "false"; the rest of the text keeps its bytes.
    out.replace(*enabled, 5, "true");
    return out;
  }
  if (waf) {
    out.insert(*waf + 1, kMember);
    return out;
  }
  Result<size_t> close = JsonScan(t, nullptr);
  if (!close) return Fail(close.error());
  // Back from the brace over empty, blank and comment lines to the last
  // line with content.
  size_t end = *close;
  for (;;) {
    // The test for zero keeps end - 1 from wrapping around.
    const size_t nl = end == 0 ? std::string_view::npos : t.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (!NoContent(t.substr(start, end - start)) || start == 0) break;
    end = start - 1;
  }
  size_t cut = end;
  while (cut > 0 && Blank(t[cut - 1])) --cut;
  std::string head(t.substr(0, cut));
  // The comment lines that stood before the brace follow the new member.
  std::string_view between = t.substr(cut, *close - cut);
  const size_t first_nl = between.find('\n');
  between = first_nl == std::string_view::npos ? std::string_view() : between.substr(first_nl + 1);
  if (between.find_first_not_of(" \t\r\n") == std::string_view::npos) between = {};
  // An object with no members must not get a comma after its opening brace.
  if (!head.ends_with('{')) head += ',';
  return head + std::string(kBlock) + std::string(between) + std::string(t.substr(*close));
}

Result<void> WafEnable(const std::string& path, std::FILE* out) {
  Result<std::string> text = files::Read(path);
  if (!text) return Fail(text.error());
  Result<std::string> edited = EnableWAF(*text);
  if (!edited) {
    return Errorf("{}: ne mogu da uključim waf automatski ({}); upiši \"waf\": {{\"enabled\": true}} ručno", path,
                  edited.error().message());
  }
  // EnableWAF returns an unchanged copy when the value is already true, so equality means there is
  // nothing to write.
  if (*edited == *text) {
    fmt::print(out, "WAF je već uključen u {}\n", path);
    return Ok();
  }
  // The temporary file sits beside the target because rename cannot cross file systems.
  const std::string tmp = DirOf(path) + "/.kelbo.conf.waf.tmp";
  if (Result<void> r = WriteFile(tmp, *edited); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // Removes the temporary file on each return from here on. After a successful rename the name no
  // longer exists and the unlink has no effect.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};

  Result<config::Config> loaded = config::Load(tmp);
  // Loading alone is not enough: the loaded configuration must also show waf as enabled.
  if (!loaded || !loaded->waf.enabled) {
    const std::string why = loaded ? "waf.enabled je i dalje false" : loaded.error().message();
    return Errorf("izmenjena konfiguracija nije ispravna ({}); {} nije menjan", why, path);
  }
  const timex::Civil c = timex::CivilLocal(timex::Time::Now());
  const std::string backup = fmt::format("{}.bak-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path, c.year, c.month, c.day,
                                         c.hour, c.minute, c.second);
  if (Result<void> r = WriteFile(backup, *text); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
  }
  fmt::print(out, "WAF uključen u {} (prethodna verzija: {})\n", path, backup);
  return Ok();
}

}  // namespace kelbo::wafcli
