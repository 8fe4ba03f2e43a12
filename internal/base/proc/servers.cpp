/*
 * Walks the process table and reports which known servers run, judging each process by the file
 * behind its exe link. RunningServers passes each numeric entry to Runs, which matches the link
 * against Table and checks who may write the program and its directories. Only when that gives no
 * match and the program is a Python interpreter does RunsFirewalld look at the command line. Names
 * are gathered in the order processes turn up, then put out in kOrder. No state outlives a call
 * but constant tables.
 */
#include "proc/servers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace kelbo::proc {
namespace {

// A server's programs: every file in dir whose base name begins with one
// of bases.
struct Known {
  // Reported together when one process matches: a single lshttpd process yields all three
  // LiteSpeed names.
  std::vector<std::string_view> names;
  std::string_view dir;
  std::vector<std::string_view> bases;
};

const std::vector<Known>& Table() {
  static const std::vector<Known> table = {
      {{"httpd"}, "/usr/sbin", {"httpd"}},
      {{"httpd"}, "/usr/local/apache/bin", {"httpd"}},
      {{"apache2"}, "/usr/sbin", {"apache2"}},
      {{"nginx"}, "/usr/sbin", {"nginx"}},
      {{"nginx"}, "/usr/local/nginx/sbin", {"nginx"}},
      {{"litespeed", "lshttpd", "openlitespeed"}, "/usr/local/lsws/bin", {"litespeed", "lshttpd", "openlitespeed"}},
  };
  return table;
}

constexpr std::string_view kFirewalld = "/usr/sbin/firewalld";
// The interpreter's options may stand before the script.
constexpr size_t kScriptArgs = 4;

// Also the filter for the result: a name added to Table but not here would be found and then
// dropped.
const std::array<std::string_view, 7> kOrder = {"httpd",   "apache2",       "nginx",    "litespeed",
                                                "lshttpd", "openlitespeed", "firewalld"};

// Mode 0755 passes, since 0755 & 0022 is 0; 0775 leaves 0020 and fails.
bool OnlyRootWrites(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Up to n bytes of a small /proc file; "" when it cannot be read.
std::string ReadSmall(const std::string& path, size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(n, '\0');
  size_t got = 0;
  // A read may return less than asked, so it goes on until n bytes, end of file or an error; what
  // came before an error is kept.
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Whether every user id of the process's status record is 0.
bool AllRoot(const std::string& entry) {
  const std::string text = ReadSmall(entry + "/status", 4096);
  // The leading newline ties the match to the start of a line.
  const size_t at = text.find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view rest(text);
  rest = rest.substr(at + 5, rest.find('\n', at + 1) - (at + 5));
  int seen = 0;
  while (true) {
    const size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    unsigned long id = 1;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || id != 0) return false;
    ++seen;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  // A line without any id proves nothing, so it counts as not root. "0 0 0 0" gives seen = 4,
  // while "0 1000 0 0" has already failed at the second id.
  return seen > 0;
}

bool RunsFirewalld(const Where& where, const std::string& entry) {
  const std::string args = ReadSmall(entry + "/cmdline", 4096);
  const std::string script = where.root + std::string(kFirewalld);
  // Arguments are separated by NUL bytes, and start stands on the one before the argument to be
  // compared. For "python3", "-s", "/usr/sbin/firewalld" the first pass compares "-s" and the
  // second matches.
  size_t start = args.find('\0');  // past the interpreter
  for (size_t i = 0; i < kScriptArgs && start != std::string::npos && start + 1 < args.size(); ++i) {
    const size_t end = args.find('\0', start + 1);
    if (std::string_view(args).substr(start + 1, end - start - 1) == script) {
      return AllRoot(entry) && RootOnly(where.root, std::string(kFirewalld));
    }
    start = end;
  }
  return false;
}

// The known entry whose program the process runs, or null; *python tells
// whether that program is a Python interpreter, which may run firewalld.
const Known* Runs(const Where& where, const std::string& entry, bool* python) {
  *python = false;
  const std::string link = entry + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target silently, so a full buffer may hold only part of a path and is
  // refused.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return nullptr;
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const std::string_view last = path.substr(path.rfind('/') + 1);
  *python = last.starts_with("python") || last.starts_with("platform-python");
  // Comes after *python is set, so an interpreter outside root still counts as one. Past this
  // point the path is as in Table: with root "/t", "/t/usr/sbin/nginx" becomes "/usr/sbin/nginx".
  if (!path.starts_with(where.root)) return nullptr;
  path.remove_prefix(where.root.size());
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::string_view dir = path.substr(0, slash), base = path.substr(slash + 1);
  for (const Known& k : Table()) {
    if (k.dir != dir) continue;
    if (std::none_of(k.bases.begin(), k.bases.end(), [&](std::string_view b) { return base.starts_with(b); })) {
      continue;
    }
    // The file the process runs, through the link: also one replaced since.
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OnlyRootWrites(st)) return nullptr;
    return RootOnly(where.root, std::string(dir), true) ? &k : nullptr;
  }
  return nullptr;
}

}  // namespace

bool RootOnly(const std::string& root, const std::string& path, bool dir) {
  std::string at = path;
  // Climbs one component a round: "/usr/sbin/nginx", "/usr/sbin", "/usr", then "" which stands for
  // "/". Only the first may be a regular file.
  for (bool first = true;; first = false) {
    struct stat st;
    const std::string full = root + (at.empty() ? "/" : at);
    if (::stat(full.c_str(), &st) != 0 || !OnlyRootWrites(st)) return false;
    if (first && !(dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return false;
    if (!first && !S_ISDIR(st.st_mode)) return false;
    if (at.empty()) return true;
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) return false;  // not absolute
    at.resize(slash);
    // The test root itself is the test's own directory, not the host's.
    if (at.empty() && !root.empty()) return true;
  }
}

std::vector<std::string> RunningServers(const Where& where) {
  // Views suffice here, as they point into the static table or a literal.
  std::vector<std::string_view> found;
  auto note = [&found](std::string_view name) {
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  };
  DIR* d = ::opendir(where.proc.c_str());
  if (d == nullptr) return {};
  std::string entry;
  while (const dirent* e = ::readdir(d)) {
    // Processes are the entries named by a number; this passes over "self", "." and the like.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    entry.assign(where.proc).append("/").append(e->d_name);
    bool python = false;
    if (const Known* k = Runs(where, entry, &python); k != nullptr) {
      for (std::string_view name : k->names) note(name);
    } else if (python && RunsFirewalld(where, entry)) {
      note("firewalld");
    }
  }
  ::closedir(d);
  std::vector<std::string> out;
  for (std::string_view name : kOrder) {
    if (std::find(found.begin(), found.end(), name) != found.end()) out.emplace_back(name);
  }
  return out;
}

}  // namespace kelbo::proc
