// Whether a LiteSpeed web server runs on this host; the web input manager
// follows the access-log files only while one does (mode "auto").
//
// Reads /proc afresh on every call; safe from any thread.
#pragma once

#include <string>

namespace kelbo::filein {

// True when some process of proc_root runs LiteSpeed's own program:
// proc::RunningServers names "litespeed" (a root-only file in
// /usr/local/lsws/bin, under root), never a process that only calls itself
// so. False when proc_root cannot be listed.
bool LiteSpeedRunning(const std::string& proc_root = "/proc", const std::string& root = "");

}  // namespace kelbo::filein
