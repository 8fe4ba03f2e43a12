/*
 * Builds the include that makes a web server load the ModSecurity rules, puts it where the
 * server's directory layout wants it, and takes it out again. Files are reached under the System's
 * root, while the texts and links written keep the host's own paths. WriteFiles marks in its list
 * what stood there before, and Restore undoes the write from those marks; Remove and PutBack work
 * the same way over Gone entries. WriteWAFInclude runs neither test nor reload, whereas RemoveWAF
 * removes, tests, and then either puts the files back or reloads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "files/files.h"
#include "integrate/env.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::integrate {
namespace {

constexpr std::string_view kNoApacheDir =
    msg::kNeNalazimDirektorijumZa;

// For messages alone: commands run from the vector itself, so the blanks put in here never split
// an argument.
std::string Words(const std::vector<std::string>& w) { return strs::Join(w, " "); }

// Leaves errno of the last try for the caller's message. A name already taken fails with EEXIST;
// nothing is replaced.
int Symlink(const std::string& target, const std::string& link) {
  int rc;
  do {
    rc = ::symlink(target.c_str(), link.c_str());
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes data over path in place with mode 0644: the undo's way, which
// must work even where a temporary file beside it cannot be made.
void WriteDirect(const std::string& path, const std::string& data) {
  // The mode given here is cut by the umask and has no effect on a file that already exists, hence
  // the fchmod after the writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // write may take less than asked: of 10 bytes with 4 taken, done is 4 and the next call gets the
  // remaining 6.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop as an error does, since done would not move and the loop might never
    // finish.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)::fchmod(fd, 0644);
  ::close(fd);
}

// Whether a rules path can stand unquoted in every include form: Apache
// splits its directive at blanks and reads quotes and backslashes, nginx
// ends its directive at ';'.
bool SafeRulesPath(std::string_view p) {
  for (const char c : p) {
    // Where plain char is signed, the UTF-8 bytes of "ž" (0xC5 0xBE) are negative and would count
    // as control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';') return false;
  }
  // An empty path passes too, so an nginx include without an error log is accepted.
  return true;
}

}  // namespace

// Makes the text and touches no file. A kind other than "nginx" and "litespeed", the empty one
// included, gets the Apache form. Paths go in unquoted, which is why WriteWAFInclude checks them
// first.
std::string WAFInclude(const std::string& kind, const std::string& rules, const NginxWAF& nginx) {
  if (kind == "nginx") {
    std::string out = "# kelbo WAF: ModSecurity v3 + OWASP CRS (sadržaj generiše kelbo).\n";
    out += nginx.modsecurity_on ? "# modsecurity on; već stoji u http bloku servera\n" : "modsecurity on;\n";
    out += "modsecurity_rules_file " + rules + ";\n";
    if (!nginx.error_log.empty()) {
      out += "# ModSecurity beleži poklapanja pravila na nivou info: bez toga bi se videli samo odbijeni zahtevi, bez "
             "ID-jeva pravila\nerror_log " +
             nginx.error_log + " info;\n";
    }
    return out;
  }
  // Without the module Apache skips the whole block, so the rules' directives cannot stop a server
  // that does not know them.
  const std::string head =
      "# kelbo WAF: ModSecurity + OWASP CRS (sadržaj generiše kelbo; uključuje se i isključuje u web interfejsu).\n"
      "<IfModule mod_security2.c>\n";
  if (kind == "litespeed") return head + "  IncludeOptional " + rules + "\n</IfModule>\n";
  // A test run with -D KELBO_WAF_TEST reads the staged rules at ".new", a normal start the live
  // ones; the opposite conditions keep both from loading at once. IncludeOptional accepts a file
  // that is not there yet.
  return head + "  <IfDefine KELBO_WAF_TEST>\n    IncludeOptional " + rules + ".new\n  </IfDefine>\n" +
         "  <IfDefine !KELBO_WAF_TEST>\n    IncludeOptional " + rules + "\n  </IfDefine>\n</IfModule>\n";
}

bool NginxModSecurityOn(const std::string& root) {
  // The statements of one file by their block path: words up to ';',
  // blocks by their first word, comments dropped. Quotes are not read: a
  // brace inside a quoted argument is no place for this directive anyway.
  const auto scan = [](const std::string& text, std::vector<std::string> stack, const std::vector<std::string>& at) {
    std::vector<std::string> words;
    std::string word;
    bool comment = false;
    // Ends the current word, if there is one. The clear is needed because a moved-from string
    // holds an unspecified value.
    const auto flush = [&] {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    };
    for (const char c : text) {
      if (comment) {
        comment = c != '\n';
        continue;
      }
      if (c == '#') {
        flush();
        comment = true;
      } else if (c == '{') {
        flush();
        // "location /a {" pushes "location". A brace with no word before it pushes an empty name,
        // so that its closing brace has an entry of its own to pop.
        stack.push_back(words.empty() ? "" : words.front());
        words.clear();
      } else if (c == '}') {
        flush();
        if (!stack.empty()) stack.pop_back();
        words.clear();
      } else if (c == ';') {
        flush();
        // The whole path must match: in "http { server { modsecurity on; } }" the stack is {http,
        // server}, not {http}, so a directive for one server does not count.
        if (stack == at && words.size() == 2 && words[0] == "modsecurity" && words[1] == "on") return true;
        words.clear();
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // A line break is a blank like the others, so a directive spread over two lines is still
        // one statement.
        flush();
      } else {
        word += c;
      }
    }
    return false;
  };
  if (Result<std::string> main = files::Read(root + "/etc/nginx/nginx.conf")) {
    if (scan(*main, {}, {"http"})) return true;
  }
  std::error_code ec;
  // If conf.d is missing, ec takes the error and the loop has no rounds.
  for (const auto& e : std::filesystem::directory_iterator(root + "/etc/nginx/conf.d", ec)) {
    const std::string name = e.path().filename().string();
    // kelbo's own include must not count: a second write would find the directive of the first,
    // leave it out as already present, and so drop the one line that switched ModSecurity on.
    if (!name.ends_with(".conf") || name == "kelbo-modsec.conf") continue;
    if (Result<std::string> text = files::Read(e.path().string()); text && scan(*text, {}, {})) return true;
  }
  return false;
}

Result<void> System::Test(const std::string& kind) const {
  const Commands c = CommandsFor(kind);
  if (c.test.empty()) return Error(msg::F(msg::kNemaKomandeZaProveruKonfiguracije, kind));
  const waf::Ran r = Run(c.test);
  if (r.ok()) return Ok();
  // The run's own error stays out: a program that cannot start leaves the
  // tail empty.
  return Error(msg::F(msg::kNePrihvataKonfiguraciju, Words(c.test), waf::lastLines(r.out, 3)));
}

Result<bool> System::Reload(const std::string& kind) const {
  const Commands c = CommandsFor(kind);
  // No reload command is not an error, unlike a missing test command in Test: false says that
  // nothing was reloaded.
  if (c.reload.empty()) return false;
  // A server that does not run is not started by its reload.
  if (!c.procs.empty() && !Running(c.procs)) return false;
  const waf::Ran r = Run(c.reload);
  // The callers keep the written change (the test passed): the operator is
  // told so, and what loads it once the server takes a reload again.
  if (!r.ok()) {
    const std::string words = Words(c.reload);
    return Error(msg::F(msg::kServerNijeUcitaoIzmenu, words, waf::lastLines(r.out, 3), words));
  }
  return true;
}

// Stops at the first failure and leaves the earlier files written; the caller undoes them by
// giving the same list to Restore.
Result<void> System::WriteFiles(std::vector<File>& list, const std::function<std::string(const File&)>& content) const {
  for (File& f : list) {
    const std::string path = root + f.path;
    if (Result<std::string> old = files::Read(path)) {
      f.old = std::move(*old);
      f.existed = true;
    }
    if (!f.link.empty()) {
      struct stat st;
      // lstat looks at the link itself, so one that points nowhere still counts as present.
      f.had_link = ::lstat((root + f.link).c_str(), &st) == 0;
    }
    // Set before the first change on disk, so that a step failing below is undone as well. Entries
    // after the failed one stay unmarked, and Restore passes them by.
    f.reached = true;
    if (Result<void> d = files::EnsureDir(std::filesystem::path(path).parent_path().string(), 0755); !d) {
      return Fail(d.error());
    }
    // The temporary name ends in ".kelbo-tmp", so a server that loads "*.conf" meanwhile does not
    // pick it up.
    if (Result<void> w = files::WriteAtomic(path, content(f), {.mode = 0644, .temp_path = path + ".kelbo-tmp"}); !w) {
      return Fail(w.error());
    }
    // A link already there is kept, wherever it points. A new one from conf-enabled/x.conf to its
    // neighbour gets the target "../conf-available/x.conf".
    if (!f.link.empty() && !f.had_link) {
      // Relative, and computed on the host's own paths, so the link holds
      // wherever the tree is mounted.
      const std::string target = std::filesystem::path(f.path)
                                     .lexically_relative(std::filesystem::path(f.link).parent_path())
                                     .string();
      if (Symlink(target, root + f.link) != 0) {
        return Errorf("symlink {} {}: {}", target, f.link, errs::SysText(errno));
      }
    }
  }
  return Ok();
}

// Needs the list that WriteFiles marked, not a copy taken earlier. Directories made by the write
// stay.
void System::Restore(const std::vector<File>& list) const {
  for (const File& f : list) {
    if (!f.reached) continue;
    const std::string path = root + f.path;
    if (f.existed) {
      WriteDirect(path, f.old);
    } else {
      (void)::unlink(path.c_str());
    }
    if (!f.link.empty() && !f.had_link) (void)::unlink((root + f.link).c_str());
  }
}

// A failure puts back what was already removed and returns the error. Paths that do not exist are
// skipped, so one call can name the places of several layouts.
Result<std::vector<Gone>> System::Remove(const std::vector<std::string>& paths) const {
  std::vector<Gone> gone;
  for (const std::string& p : paths) {
    const std::string full = root + p;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    Gone g{.path = p};
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      // The link's text is kept unresolved, so a relative link comes back relative.
      g.link = std::filesystem::read_symlink(full, ec).string();
      if (ec) {
        PutBack(gone);
        return Fail(Errorf("readlink {}: {}", p, ec.message()));
      }
    } else {
      Result<std::string> data = files::Read(full);
      if (!data) {
        PutBack(gone);
        return Fail(data.error());
      }
      g.data = std::move(*data);
    }
    if (::unlink(full.c_str()) != 0) {
      // Saved first, because PutBack makes system calls of its own that can overwrite errno.
      const int e = errno;
      PutBack(gone);
      return Fail(errs::SysError("unlink", p, e));
    }
    // Recorded after the unlink, so PutBack never touches a path that is still in place.
    gone.push_back(std::move(g));
  }
  return gone;
}

void System::PutBack(const std::vector<Gone>& gone) const {
  for (const Gone& g : gone) {
    // A symbolic link's target is never empty, so an empty link field marks a regular file.
    if (!g.link.empty()) {
      (void)Symlink(g.link, root + g.path);
    } else {
      WriteDirect(root + g.path, g.data);
    }
  }
}

Result<File> System::ApacheFiles(const std::string& base) const {
  struct stat st;
  // stat follows links, so a link to a directory counts as that directory.
  auto dir = [&](const char* d) { return ::stat((root + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode); };
  // The first match wins: a host with both conf.d directories gets the file under /etc/apache2.
  if (dir("/etc/apache2/conf.d")) return File{.path = "/etc/apache2/conf.d/" + base + ".conf"};
  if (dir("/etc/httpd/conf.d")) return File{.path = "/etc/httpd/conf.d/" + base + ".conf"};
  if (dir("/etc/apache2/conf-available")) {
    // The one layout with a link; WriteWAFInclude recognises it by that.
    return File{.path = "/etc/apache2/conf-available/" + base + ".conf",
                .link = "/etc/apache2/conf-enabled/" + base + ".conf"};
  }
  return Fail(Error(std::string(kNoApacheDir)));
}

Result<std::string> System::WriteWAFInclude(const std::string& kind, const std::string& rules,
                                            const std::string& error_log) const {
  if (!SafeRulesPath(rules)) return Error(msg::F(msg::kPutanjaModSecurityKonfiguracije, rules));
  File file;
  NginxWAF nginx;
  if (kind == "nginx") {
    if (!SafeRulesPath(error_log)) return Error(msg::F(msg::kPutanjaErrorLogaZaNginx, error_log));
    file.path = "/etc/nginx/conf.d/kelbo-modsec.conf";
    nginx = {.modsecurity_on = NginxModSecurityOn(root), .error_log = error_log};
  } else {
    Result<File> place = ApacheFiles("modsec_kelbo");
    if (!place) return Fail(place.error());
    file = std::move(*place);
    // The Debian layout names its entries with a dash, like its own.
    if (!file.link.empty()) {
      file.path = "/etc/apache2/conf-available/kelbo-modsec.conf";
      file.link = "/etc/apache2/conf-enabled/kelbo-modsec.conf";
    }
  }
  // WriteFiles marks the entries of this list, not the local file, so Restore must get the list.
  std::vector<File> list{file};
  const std::string text = WAFInclude(kind, rules, nginx);
  if (Result<void> w = WriteFiles(list, [&](const File&) { return text; }); !w) {
    Restore(list);
    return Fail(w.error());
  }
  // The host's path, without the root; on the Debian layout it is the file and not its link.
  return list[0].path;
}

Removed System::RemoveWAF(const std::string& kind) const {
  const std::vector<std::string> paths =
      kind == "nginx" ? std::vector<std::string>{"/etc/nginx/conf.d/kelbo-modsec.conf"}
                      : std::vector<std::string>{"/etc/apache2/conf.d/modsec_kelbo.conf",
                                                 "/etc/httpd/conf.d/modsec_kelbo.conf",
                                                 "/etc/apache2/conf-enabled/kelbo-modsec.conf",
                                                 "/etc/apache2/conf-available/kelbo-modsec.conf"};
  Result<std::vector<Gone>> gone = Remove(paths);
  if (!gone) return {.error = gone.error()};
  // Nothing was there, so the server is neither tested nor reloaded.
  if (gone->empty()) return {};
  // Commands are looked up by kind, and an empty kind stands for Apache.
  const std::string k = kind.empty() ? "apache" : kind;
  // LiteSpeed's test (Apache's program) may fail for reasons of its own;
  // the include goes anyway.
  if (Result<void> t = Test(k); !t && k != "litespeed") {
    PutBack(*gone);
    return {.error = Error(msg::F(msg::kIncludeJeVracen, t.error().message()))};
  }
  Removed out;
  for (const Gone& g : *gone) out.paths.push_back(g.path);
  // A failed reload brings nothing back: the caller gets the removed paths and the error together.
  if (Result<bool> r = Reload(k); !r) out.error = r.error();
  return out;
}

}  // namespace kelbo::integrate
