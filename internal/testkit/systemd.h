// A mount namespace that looks like a host systemd runs, for the fixtures
// whose systemctl stand-in plays systemd: the web servers' detection
// reloads through systemctl only where /run/systemd/system is a directory.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace kelbo::testkit {

// Only inside a private mount namespace: mounts a tmpfs over /run/systemd,
// or /run where that is missing, and makes the directory there.
inline void PlaySystemdHost() {
  if (std::filesystem::is_directory("/run/systemd/system")) return;
  const char* at = std::filesystem::is_directory("/run/systemd") ? "/run/systemd" : "/run";
  if (::mount("tmpfs", at, "tmpfs", 0, "mode=0755") != 0) ADD_FAILURE() << "mount tmpfs " << at << ": " << errno;
  std::filesystem::create_directories("/run/systemd/system");
}

}  // namespace kelbo::testkit
