// Whether a LiteSpeed web server runs on this host; the web input manager
// follows the access-log files only while one does (mode "auto").
//
// Reads /proc afresh on every call; safe from any thread.
#pragma once

#include <string>

namespace kelbo::filein {

// True when a process is named exactly "litespeed", "lshttpd" or
// "openlitespeed": the content of <proc_root>/<pid>/comm, white space
// trimmed, for every entry whose name begins with a digit. Unreadable
// entries are skipped; false when proc_root cannot be listed.
bool LiteSpeedRunning(const std::string& proc_root = "/proc");

}  // namespace kelbo::filein
