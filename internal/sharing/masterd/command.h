// The command words of the master's machine: `kelbo master` runs the
// service until SIGTERM or SIGINT (READY=1 and STOPPING=1 to systemd,
// SIGHUP reloads master.conf), `kelbo master-node add|del|list` manages
// the nodes in master.conf under its lock file.
//
// For the command line's one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "errs/error.h"
#include "masterd/masterconf.h"

namespace kelbo::masterd {

// The master service on the configuration at path, logging to standard
// error at Info. SIGHUP, SIGTERM and SIGINT are blocked for the whole
// process and taken one by one; an error ends it before it serves.
[[nodiscard]] Result<void> RunMaster(const std::string& path);

// `master-node` with the words after it; output to out. `add` and `del`
// (and an unknown word) hold an exclusive lock on path + ".lock" for the
// whole command.
[[nodiscard]] Result<void> MasterNode(const std::string& path, const std::vector<std::string>& words, std::FILE* out);

// The fingerprint a node pins: that of the self-signed pair in state_dir
// (made when missing); empty when tls_cert is set or the pair fails.
std::string MasterFingerprint(const Config& cfg);

// The host and port of the snippet's URL: an empty or unspecified host is
// the machine's name ("MASTER" without one), a missing port 8545, an IPv6
// host in brackets.
std::string MasterHostPort(const std::string& listen);

}  // namespace kelbo::masterd
