// The installation of a release, `update install`: it fetches the newest
// release, checks its signature, proves that its program runs here and
// tells the expected version, backs up the installed program, the systemd
// units and the configuration, runs the release's install.sh and waits for
// the restarted daemon to answer steadily with the new version. When the
// script or the new daemon fails, the old program, units and configuration
// go back and the old version is awaited. The program itself never copies
// the new program over the installed one: install.sh does.
//
// For the command line's one thread (the process of kelbo-update.service or
// a root console); it runs beside the daemon and meets it only through the
// state files and the control socket.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "errs/error.h"
#include "update/source.h"

namespace kelbo::update {

inline constexpr std::string_view kDefaultInstalled = "/usr/local/kelbo/kelbo";
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// The installation's time limits. Their worst case, a roll-back included
// (WorstCase), fits inside kelbo-update.service's TimeoutStartSec, which is
// kUnitLimit, with a margin of at least kUnitMargin, so systemd never kills
// the installer in the middle of a roll-back; the updater calls a run older
// than kUnitLimit "prekinuto".
inline constexpr std::chrono::seconds kLockWait{3};          // for update.lock
inline constexpr std::chrono::seconds kFetchBudget{600};     // version.txt, package and signature together
inline constexpr std::chrono::seconds kProbeLimit{60};       // the package's `kelbo version`
inline constexpr std::chrono::seconds kScriptLimit{1800};    // install.sh
inline constexpr std::chrono::seconds kSystemctlLimit{120};  // each systemctl call
inline constexpr std::chrono::seconds kStatusCall{5};        // one status question of WaitVersion
inline constexpr std::chrono::seconds kUnitLimit{3600};
inline constexpr std::chrono::seconds kUnitMargin{300};

struct InstallOptions {
  std::string version;    // the running program's; empty: kVersion
  std::string installed;  // empty: InstalledBinary()
  std::string unit_dir = std::string(kUnitDir);
  std::string systemctl = "systemctl";  // found through PATH
  Client client;                        // how https requests are made
  FILE* out = stdout;                   // progress; also the log once open
  // How long the new version has to come up and hold, and the same for the
  // old one after a roll-back.
  std::chrono::seconds new_timeout{120}, new_stable{15};
  std::chrono::seconds old_timeout{90}, old_stable{5};
};

// The longest an installation with these options can take: the lock, the
// fetches, the probe, install.sh, the wait for the new version, the
// roll-back's four systemctl calls and the wait for the old one.
std::chrono::seconds WorstCase(const InstallOptions& opt);

// Runs one installation with the configuration at config_path; force
// installs the published release even when it is not newer. Every run past
// the availability test is recorded in "update.json" of state_dir.
Result<void> Install(const std::string& config_path, bool force, const InstallOptions& opt = {});

// "/usr/local/kelbo/kelbo" when that file exists, else the running
// program's file (links resolved), else "/usr/local/kelbo/kelbo".
std::string InstalledBinary();

// Copies source whole to target through target + ".tmp", flushed before
// the rename: a crash leaves the old or the new file, never a short one. A
// new target gets mode 0755; an existing one keeps its permission bits.
Result<void> CopyFile(const std::string& source, const std::string& target);

// Writes bytes to path the same way; an existing path keeps its permission
// bits, a new one gets mode.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Every "kelbo*.service" and "kelbo*.socket" file of dir with its bytes; an
// unreadable one is left out.
std::map<std::string, std::string> SaveUnits(const std::string& dir);

// Puts saved units back: with nothing saved nothing happens; else the
// matching files of dir that were not saved are deleted and the saved ones
// written back (a new one with mode 0644). Errors are ignored.
void RestoreUnits(const std::string& dir, const std::map<std::string, std::string>& saved);

// Polls the daemon's "status" about every second until it has answered with
// wanted on every poll for stable, or fails after timeout with "daemon
// <reason> posle <timeout>".
Result<void> WaitVersion(const std::string& config_path, std::string_view wanted, std::chrono::seconds timeout,
                         std::chrono::seconds stable);

}  // namespace kelbo::update
