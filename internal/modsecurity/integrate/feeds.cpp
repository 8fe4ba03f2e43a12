/*
 * Builds the texts of the request-feed includes and carries out the System transactions that
 * install, refresh and remove them. Connecting checks the paths, writes the files, lets the server
 * test its configuration and then reloads it; disconnecting removes or empties the files and goes
 * through the same test and reload. A write or test that fails is undone before the error is
 * returned, while a failed reload leaves the change in place and is reported beside the paths. So
 * a result can carry both paths and an error, and one with neither means there was nothing to do.
 */
#include "integrate/feeds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "files/files.h"
#include "integrate/env.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::integrate {
namespace {

constexpr std::string_view kDefaultProgram = "/usr/local/kelbo/kelbo";
// ApacheInclude leaves "-c" out for this path.
constexpr std::string_view kDefaultConfig = "/etc/kelbo/kelbo.conf";

// Each "\\t" is Apache's own escape, which it turns into a tab.
constexpr std::string_view kApacheText =
    "# kelbo: Apache šalje svaki zahtev daemonu (cPanel EA4).\n"
    "# Instalira se kao /etc/apache2/conf.d/kelbo.conf (install.sh --apache).\n"
    "#\n"
    "# GlobalLog važi za sve virtuelne hostove, i one koji imaju sopstveni\n"
    "# CustomLog (cPanel domlogs ostaju netaknuti). Ako kelbo ne radi, logpipe\n"
    "# odbacuje linije — Apache nikad ne čeka na kelbo.\n"
    "#\n"
    "# Polja (tab): vreme, IP konekcije, IP klijenta (posle mod_remoteip), vhost,\n"
    "# metod, putanja bez query stringa, status, User-Agent, query string.\n"
    "<IfModule log_config_module>\n"
    "    LogFormat \"%{sec}t\\t%{c}a\\t%a\\t%v\\t%m\\t%U\\t%>s\\t%{User-Agent}i\\t%q\" kelbo\n"
    "    GlobalLog \"||/usr/local/kelbo/kelbo logpipe\" kelbo\n"
    "</IfModule>\n";

// The socket's path stands here once, after "unix:", and NginxHTTPInclude replaces just the first
// match; the same path in a comment above it would take the replacement instead. The format named
// kelbo is defined here and used by the server text too, which nginx refuses without it.
constexpr std::string_view kNginxHTTPText =
    "# kelbo: format zapisa koji nginx šalje kelbo-u (http kontekst).\n"
    "# cPanel ea-nginx: /etc/nginx/conf.d/kelbo.conf\n"
    "#\n"
    "# Polja (tab): vreme, IP konekcije (proxy), IP klijenta (posle real_ip),\n"
    "# vhost, metod, originalni URI (kelbo sam skida query i normalizuje),\n"
    "# status, User-Agent. escape=default escape-uje tab i navodnike.\n"
    "log_format kelbo escape=default "
    "'$msec\\t$realip_remote_addr\\t$remote_addr\\t$server_name\\t$request_method\\t$request_uri\\t$status\\t$http_"
    "user_agent';\n"
    "#\n"
    "# Server blokovi bez svog access_log nasleđuju ovaj (pored access_log-a iz nginx.conf).\n"
    "# Blokovi sa svojim access_log-om ga ne nasleđuju; zato kelbo-server.conf (cPanel:\n"
    "# server-includes) dodaje isti zapis i u njih, pa se nijedan zahtev ne broji dvaput.\n"
    "access_log syslog:server=unix:/run/kelbo/nginx.sock,tag=kelbo,nohostname kelbo;\n";

// Has no log_format of its own, so it works only together with the http text.
constexpr std::string_view kNginxServerText =
    "# kelbo: svaki zahtev ide i kelbo-u (server kontekst).\n"
    "# cPanel ea-nginx: /etc/nginx/conf.d/server-includes/kelbo.conf (uključuje se u svaki server blok).\n"
    "# Drugi nginx: include /etc/nginx/kelbo-server.conf; u svaki server blok.\n"
    "#\n"
    "# Samo u server blokove koji imaju svoj access_log (oni ne nasleđuju onaj iz conf.d/kelbo.conf);\n"
    "# njihovi postojeći access_log fajlovi ostaju, ovo je dodatni zapis. U bloku bez svog\n"
    "# access_log-a ovaj include bi zamenio nasleđene (i access.log iz nginx.conf).\n"
    "# Socket drži systemd (kelbo-nginx.socket), pa restart kelbo-a ne puni nginx error log.\n"
    "access_log syslog:server=unix:/run/kelbo/nginx.sock,tag=kelbo,nohostname kelbo;\n";

// text with the first `from` replaced by `to` (the text unchanged without one).
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  if (const size_t at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

constexpr std::string_view kNginxHTTP = "/etc/nginx/conf.d/kelbo.conf";
// Whether this directory exists decides where the server part goes: into it, or into the
// hand-included file.
constexpr std::string_view kNginxServerIncludes = "/etc/nginx/conf.d/server-includes";
constexpr std::string_view kNginxEA = "/etc/nginx/conf.d/server-includes/kelbo.conf";
constexpr std::string_view kNginxManual = "/etc/nginx/kelbo-server.conf";

// The first `user NAME` directive at a line start of nginx -T's dump
// (blanks and line feeds may stand before and after the word); "" when none.
std::string WorkerUser(std::string_view dump) {
  // The casts matter for bytes above 0x7f: a negative char is not a valid argument for isspace or
  // isalnum.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-'; };
  // line moves from one line start to the next, whatever the scan below did; i may run past empty
  // lines, which only means that a later line is looked at twice.
  for (size_t line = 0; line < dump.size();) {
    size_t i = line;
    while (i < dump.size() && blank(dump[i])) ++i;
    // "username x;" passes this test too and is dropped below, because no blank follows "user". A
    // commented "# user x;" fails here, as "#" is no blank.
    if (dump.substr(i).starts_with("user")) {
      size_t j = i + 4;
      const size_t gap = j;
      while (j < dump.size() && blank(dump[j])) ++j;
      size_t end = j;
      while (end < dump.size() && name(dump[end])) ++end;
      // Both parts are required, a gap and a name. From "   user   www-data  adm;" this returns
      // "www-data"; the group after it is not read.
      if (j > gap && end > j) return std::string(dump.substr(j, end - j));
    }
    const size_t nl = dump.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return "";
}

// Writes data over path in place with mode 0644: the file stays the one
// the server blocks include (its inode, its owner). Nothing is cut before
// the new bytes are whole: they are written over the old ones from the
// start and the file is shortened only then; a write or shortening that
// fails puts back the old bytes it had overwritten and the old length, so
// the file keeps its old text (the error says when even that failed).
Result<void> WriteInPlace(const std::string& path, std::string_view data) {
  // No O_TRUNC, as the old bytes are still to be read through this descriptor, hence O_RDWR.
  // O_NOFOLLOW makes the open fail when path itself is a symbolic link, so its target is not
  // overwritten.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(errs::SysError("open", path, errno));
  // Returns 0 or the errno of the failed write. done grows with each piece written, so after a
  // failure it tells how many old bytes may have been overwritten.
  auto put = [fd](std::string_view bytes, size_t* done) -> int {
    while (*done < bytes.size()) {
      // Writes at an explicit offset, so the same lambda can start again from 0 for the way back,
      // and a short write just leads to another round.
      const ssize_t n = ::pwrite(fd, bytes.data() + *done, bytes.size() - *done, static_cast<off_t>(*done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      *done += static_cast<size_t>(n);
    }
    return 0;
  };
  // The whole old text is held in memory before the first write; it is what a failure puts back. A
  // file just created gives "".
  std::string old;
  {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(old.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept aside because close may change errno.
        const int e = errno;
        ::close(fd);
        return Fail(errs::SysError("read", path, e));
      }
      if (n == 0) break;
      old.append(buf, static_cast<size_t>(n));
    }
  }
  size_t done = 0;
  int err = put(data, &done);
  const char* op = "write";
  // Needed when the new text is shorter; otherwise the end of the old one would remain behind it.
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    err = errno;
    op = "ftruncate";
  }
  if (err != 0) {
    size_t back = 0;
    // Only what was overwritten is written back. With 100 old bytes and 30 written, the first 30
    // return; with 10 old bytes and 30 written, those 10 return and the shortening cuts off the
    // other 20.
    const bool restored = put(std::string_view(old).substr(0, std::min(done, old.size())), &back) == 0 &&
                          ::ftruncate(fd, static_cast<off_t>(old.size())) == 0;
    ::close(fd);
    // The error reported is the one that stopped the write, not one met on the way back.
    Error e = errs::SysError(op, path, err);
    if (!restored) e = Error(e.message() + "; " + std::string(msg::kPrethodniSadrzajNijeVracen));
    return Fail(e);
  }
  (void)::fchmod(fd, 0644);
  if (::close(fd) != 0) return Fail(errs::SysError("close", path, errno));
  return Ok();
}

}  // namespace

// Puts the command into the GlobalLog line, the first place where the default program is followed
// by "logpipe". "/opt/k/kelbo" with "/srv/k.conf" becomes "/opt/k/kelbo -c /srv/k.conf logpipe".
// Nothing is quoted here, so both paths must have passed CheckDirectivePath.
std::string ApacheInclude(const std::string& program, const std::string& cfg_path) {
  std::string pipe = program;
  if (!cfg_path.empty() && cfg_path != kDefaultConfig) pipe += " -c " + cfg_path;
  pipe += " logpipe";
  return ReplaceFirst(kApacheText, "/usr/local/kelbo/kelbo logpipe", pipe);
}

// Derived from the current text by taking out the last field and its mention in the comment.
// RefreshApache compares installed files with this result byte for byte, so changing any other
// part of kApacheText would stop older files from being recognized.
std::string OldApacheInclude(const std::string& program, const std::string& cfg_path) {
  const std::string now = ApacheInclude(program, cfg_path);
  return ReplaceFirst(ReplaceFirst(now, "\\t%q\" kelbo", "\" kelbo"), ", User-Agent, query string.", ", User-Agent.");
}

std::string NginxHTTPInclude(const std::string& socket) {
  return ReplaceFirst(kNginxHTTPText, "unix:/run/kelbo/nginx.sock", "unix:" + socket);
}

std::string NginxServerInclude(const std::string& socket) {
  return ReplaceFirst(kNginxServerText, "unix:/run/kelbo/nginx.sock", "unix:" + socket);
}

// An empty path passes, which ConnectApache needs for a configuration path that is not given.
// Bytes from 0x80 up pass as well, so UTF-8 names are accepted.
Result<void> CheckDirectivePath(std::string_view what, const std::string& path) {
  for (const char c : path) {
    // Where char is signed, such a byte would be negative and would count as a control character
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ';' || c == ',' || c == '{' ||
        c == '}' || c == '#') {
      return Error(msg::F(msg::kPutanjaNeMozeUKonfiguraciju, what, path));
    }
  }
  return Ok();
}

std::string ExeFile() {
  std::error_code ec;
  // The error_code form does not throw; a failure ends in the default path below.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || self.empty()) return std::string(kDefaultProgram);
  // A program replaced while it runs (an update) reads "PATH (deleted)":
  // the new one at PATH is the one to name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (self.ends_with(kDeleted)) self.resize(self.size() - kDeleted.size());
  // canonical needs the file to exist. When it does not, the path with any suffix cut off is still
  // returned.
  const std::filesystem::path resolved = std::filesystem::canonical(self, ec);
  return ec ? self : resolved.string();
}

Connected System::ConnectApache(const std::string& program, const std::string& cfg_path) const {
  if (Result<void> r = CheckDirectivePath(msg::kPutanjaPrograma, program); !r) return {.error = r.error()};
  if (Result<void> r = CheckDirectivePath(msg::kPutanjaKonfiguracije, cfg_path); !r) return {.error = r.error()};
  Result<File> place = ApacheFiles("kelbo");
  if (!place) return {.error = place.error()};
  // Restore gets the same list that WriteFiles worked on, also when the writing stopped part of
  // the way.
  std::vector<File> list{*place};
  const std::string text = ApacheInclude(program, cfg_path);
  if (Result<void> w = WriteFiles(list, [&](const File&) { return text; }); !w) {
    Restore(list);
    return {.error = w.error()};
  }
  // The server reads its configuration from disk, so the test can only come after the writing.
  if (Result<void> t = Test("apache"); !t) {
    Restore(list);
    return {.error = t.error()};
  }
  Connected out{.paths = {list[0].path}};
  // The text has passed the test, so a failed reload does not undo it: out keeps the path and
  // carries the error as well.
  if (Result<bool> r = Reload("apache"); !r) out.error = r.error();
  return out;
}

// Replaces an include only if it is exactly the earlier text for this program and configuration. A
// missing file, a hand edit, another path or the current form gives an empty result, which is no
// error.
Connected System::RefreshApache(const std::string& program, const std::string& cfg_path) const {
  Result<File> place = ApacheFiles("kelbo");
  if (!place) return {};
  Result<std::string> text = files::Read(root + place->path);
  if (!text || *text != OldApacheInclude(program, cfg_path)) return {};
  // A Debian include whose enabled link was removed by hand stays disabled.
  struct stat st;
  // lstat looks at the link itself, so a link whose target is missing still counts as enabled.
  if (!place->link.empty() && ::lstat((root + place->link).c_str(), &st) != 0) return {};
  return ConnectApache(program, cfg_path);
}

Removed System::DisconnectApache() const {
  // The places of all layouts are tried, so it does not matter which one was used. The enabled
  // link comes before the file it points to.
  Result<std::vector<Gone>> gone =
      Remove({"/etc/apache2/conf.d/kelbo.conf", "/etc/httpd/conf.d/kelbo.conf", "/etc/apache2/conf-enabled/kelbo.conf",
              "/etc/apache2/conf-available/kelbo.conf"});
  if (!gone) return {.error = gone.error()};
  // Without a change there is nothing to test or to reload.
  if (gone->empty()) return {};
  if (Result<void> t = Test("apache"); !t) {
    PutBack(*gone);
    return {.error = Error(msg::F(msg::kIncludeJeVracen, t.error().message()))};
  }
  Removed out;
  for (const Gone& g : *gone) out.paths.push_back(g.path);
  if (Result<bool> r = Reload("apache"); !r) out.error = r.error();
  return out;
}

Connected System::ConnectNginx(const std::string& socket) const {
  if (Result<void> r = CheckDirectivePath("nginx_socket", socket); !r) return {.error = r.error()};
  struct stat st;
  // Anything but a directory at that place, a plain file included, means the manual layout.
  const bool manual = !(::stat((root + std::string(kNginxServerIncludes)).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  std::vector<File> list{{.path = std::string(kNginxHTTP)},
                         {.path = std::string(manual ? kNginxManual : kNginxEA)}};
  const std::string http = NginxHTTPInclude(socket);
  const std::string server = NginxServerInclude(socket);
  auto content = [&](const File& f) { return f.path == kNginxHTTP ? http : server; };
  if (Result<void> w = WriteFiles(list, content); !w) {
    Restore(list);
    return {.error = w.error(), .manual = manual};
  }
  if (Result<void> t = Test("nginx"); !t) {
    Restore(list);
    return {.error = t.error(), .manual = manual};
  }
  Connected out{.paths = {list[0].path, list[1].path}, .manual = manual};
  // Runs after the test has accepted the configuration. A failing dump is not an error of the
  // connection; it only leaves the user unknown.
  if (const waf::Ran dump = Run({"/usr/sbin/nginx", "-T"}); dump.ok()) out.user = WorkerUser(dump.out);
  // The user nginx itself falls back to without a user directive, unless it was built with
  // another.
  if (out.user.empty()) out.user = "nobody";
  if (Result<bool> r = Reload("nginx"); !r) out.error = r.error();
  return out;
}

Removed System::DisconnectNginx() const {
  // The server part goes first because it uses the log format that the http part defines.
  Result<std::vector<Gone>> gone = Remove({std::string(kNginxEA), std::string(kNginxHTTP)});
  if (!gone) return {.error = gone.error()};
  Removed out;
  for (const Gone& g : *gone) out.paths.push_back(g.path);
  // Server blocks include the hand-included file, and nginx refuses an
  // include of a missing file: it stays, emptied to the marker line.
  const std::string manual = root + std::string(kNginxManual);
  // A missing file and one already emptied are left alone, so disconnecting twice changes nothing
  // the second time.
  if (Result<std::string> old = files::Read(manual); old && *old != kNginxMarker) {
    if (Result<void> w = WriteInPlace(manual, kNginxMarker); !w) {
      PutBack(*gone);
      return {.error = w.error()};
    }
    // Added only after the write succeeded, with the old text, so that PutBack also refills this
    // file if the test refuses the change.
    gone->push_back({.path = std::string(kNginxManual), .data = std::move(*old)});
    out.paths.push_back(msg::F(msg::kIspraznjen, kNginxManual));
  }
  // Checked only here, since emptying the manual file alone is a change that needs the test and
  // the reload.
  if (gone->empty()) return {};
  if (Result<void> t = Test("nginx"); !t) {
    PutBack(*gone);
    return {.error = Error(msg::F(msg::kFajloviSuVraceni, t.error().message()))};
  }
  if (Result<bool> r = Reload("nginx"); !r) out.error = r.error();
  return out;
}

}  // namespace kelbo::integrate
