// Reading whole files, creating directories and replacing files atomically.
//
// Stateless functions; any thread may call them. Two writers of the same
// target at once each leave a whole file, the later rename winning.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sys/fd.h"

namespace kelbo::files {

// The kind of OpenRegular's refusal of a file that is no regular file.
inline constexpr errs::Kind kNotRegular{"not_regular"};

// Opens a file named from outside (the configuration, allow and proxy
// lists, watched logs, the offline tools' inputs) for reading. Only a
// regular file is taken: a FIFO, a device, a socket or a directory put in
// its place is refused with "<path> nije običan fajl (<what it is>)" (kind
// kNotRegular), and since the file is opened without blocking, a FIFO with
// no writer cannot hang the caller in open(). The descriptor returned
// blocks as usual. Other errors are the system's ("open <path>: ..."); a
// missing file gives kind errs::kNotExist.
Result<sys::Fd> OpenRegular(const std::string& path);

// The kind of OpenLog's refusal of a path that goes through a link that
// neither root nor this process owns.
inline constexpr errs::Kind kForeignLink{"foreign_link"};

// Opens a watched log (a web server's error log, a system log) as
// OpenRegular does, but follows only links that root or this process owns:
// a log in a directory that a site's user can write could otherwise be
// replaced by that user's link to a file they may not read (/etc/shadow).
// Such a path is refused with "<path> vodi kroz vezu <link> koja nije
// root-ova; takav log se ne čita" (kind kForeignLink). The path that the
// links resolve to is opened without following any further link, so a link
// put in between the check and the open fails the open.
Result<sys::Fd> OpenLog(const std::string& path);

// The kind of OpenRootLog's refusal of a log that is not root's alone.
inline constexpr errs::Kind kNotRootLog{"not_root_log"};

// OpenLog for a log whose lines decide about clients, where a file a site's
// user owns or may write would let that user forge them: the file must also
// be owned by root and writable by neither its group nor others, else
// "<path>: log nije samo root-ov (vlasnik <uid>, prava <mode>), ne čitam
// ga" (kind kNotRootLog). OpenLog's errors otherwise.
Result<sys::Fd> OpenRootLog(const std::string& path);

// An error of OpenRegular or Read for a caller that shows the path itself
// ("<path>: <reason>"): the refusal of a file that is no regular file
// without its leading path ("nije običan fajl (imenovana cev)"); any other
// error's whole message.
std::string Reason(const Error& err, const std::string& path);

// The whole content of a regular file, opened with OpenRegular. Errors are
// OpenRegular's and "read <path>: ...".
Result<std::string> Read(const std::string& path);

// Creates dir and every missing parent with exactly `mode` (the umask does
// not apply); directories that exist keep their mode. A path element that
// exists but is not a directory is an error.
Result<void> EnsureDir(const std::string& dir, mode_t mode = 0700);

// EnsureDir, and then the directory itself must be one the program may
// trust with its state: owned by the process's user (root in service) and
// writable by no one else. Otherwise "<dir>: direktorijum nije samo
// programov (...): popravi sa chown root:root <dir> i chmod 700 <dir>"
// (kind kNotOwn); nothing is changed.
inline constexpr errs::Kind kNotOwn{"not_own"};
Result<void> EnsureOwnDir(const std::string& dir, mode_t mode = 0700);

// Read, for a file the program wrote for itself and trusts when it reads
// it back (codes, sessions, keys): refused, with kind kNotOwn and the fix,
// unless it is owned by the process's user and no one else may read or
// write it.
Result<std::string> ReadOwn(const std::string& path);

struct WriteOptions {
  // Mode of the new file, set exactly (the umask does not apply).
  mode_t mode = 0600;
  // Flush the file to disk before the rename and the directory after it.
  bool sync = true;
  // The temporary file's name is this stem (in the target's directory,
  // e.g. the target plus ".tmp"; empty: ".tmp" in that directory), "-" and
  // a random decimal number, always created new (never through a link, an
  // existing file is never opened), so writers of one target may run at
  // once and nothing planted beside the target is written through.
  std::string temp_path;
};

// Writes data to a temporary file beside path and renames it over path, so
// readers see the old or the new content, never a mix. The directory must
// exist. On any failure before the rename the temporary file is removed and
// the old target is untouched; the error names the step and the path
// ("write /var/lib/kelbo/.tmp-123: No space left on device"). A failure to
// flush the directory after the rename is reported too, with the new
// content already in place.
Result<void> WriteAtomic(const std::string& path, std::string_view data,
                         const WriteOptions& options = {});

// Removes what WriteAtomic calls that were killed left behind: the regular
// files named `stem` (the WriteOptions::temp_path of the owner's writes, or
// "<dir>/.tmp" for those without one) followed by "-" and decimal digits,
// last changed before `before`, so a write that began after the caller's
// start is left alone. Only the owner of the files calls it, under its
// instance lock, before its first write. Returns the paths removed; a
// directory that does not exist is no error, others are the system's
// ("open <dir>: ...", "unlink <file>: ..."), after the rest are removed.
Result<std::vector<std::string>> RemoveStaleTemps(const std::string& stem,
                                                  std::chrono::system_clock::time_point before);

// Moves a file that could not be used out of the way of the next write:
// renames path to path + ".bad-" + stamp (the caller's time, e.g.
// "20261215-093000"), adding "-1", "-2", ... while that name is taken, so an
// earlier copy is never replaced. Returns the new path. Errors are the
// system's ("rename <path>: ...").
Result<std::string> MoveAside(const std::string& path, std::string_view stamp);

}  // namespace kelbo::files
