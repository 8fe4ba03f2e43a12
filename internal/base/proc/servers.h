// Which of the servers kelbo knows run on this host, told by the program
// each process runs and never by the name it gives itself: any local user
// can start a copy of some program named "litespeed" or "nginx", but only
// root can put a program at a server's own path.
//
// Reads the process table afresh on every call; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelbo::proc {

// Where to look. Tests put a layout behind `root` (joined in front of every
// known path) and may point `proc` at a table of their own, whose entries
// are directories PID holding an `exe` link (and for a script `status` and
// `cmdline`) as the kernel's do.
struct Where {
  std::string root;
  std::string proc = "/proc";
};

// Whether root+path is a regular file (dir: a directory) owned by root that
// neither its group nor others may write, and so is every directory above
// it below root (with root empty: up to "/"). Links are followed.
bool RootOnly(const std::string& root, const std::string& path, bool dir = false);

// The names of the servers that run, each once, in this order: "httpd",
// "apache2", "nginx", "litespeed", "lshttpd", "openlitespeed" (LiteSpeed's
// three names go together), "firewalld". A web server runs when some
// process's /proc/PID/exe names a program in one of its directories
// (/usr/sbin, /usr/local/apache/bin, /usr/local/nginx/sbin,
// /usr/local/lsws/bin) whose base name begins with one of its names, the
// program it runs being a file owned by root that neither group nor others
// may write, in a directory that RootOnly takes (a running program replaced
// on disk, "... (deleted)", still counts). firewalld, a script, runs when a
// Python interpreter's process all of whose user ids are root names
// /usr/sbin/firewalld, a file RootOnly takes, among its first arguments. Unreadable entries are
// skipped; none when the table cannot be listed.
std::vector<std::string> RunningServers(const Where& where = {});

}  // namespace kelbo::proc
