// The panel's offline commands: `web-user` (the accounts of the users
// file), `web-info` (how the panel is reached and secured) and
// `setup-link` (the address with the one-time setup code, or the login
// addresses once an account exists) and `setup-done` (the first-run
// wizard is no longer offered by itself, for a server set up before it). They read the configuration file
// without the daemon (the built-in defaults, with a warning, when it does
// not load); `web-user` only asks a running daemon to reload afterwards.
//
// Called from the command line's one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "errs/error.h"

namespace kelbo::webcmd {

// The configuration, or the defaults after a warning on err.
config::Config LoadOrDefault(const std::string& path, FILE* err);

[[nodiscard]] Result<void> WebUser(const std::string& cfg_path, const std::vector<std::string>& args, FILE* in,
                                   FILE* out, FILE* err);
// Never fails: a certificate problem is part of the listing.
void WebInfo(const std::string& cfg_path, FILE* out, FILE* err);
[[nodiscard]] Result<void> SetupLink(const std::string& cfg_path, const std::vector<std::string>& args, FILE* out,
                                     FILE* err);
// Writes the first-run marker of state_dir with the actor "nadogradnja"
// unless it exists; an existing one, the wizard's, keeps its actor.
[[nodiscard]] Result<void> SetupDone(const std::string& cfg_path, FILE* err);

// The hosts of the setup and login addresses for the host part of
// web.listen: that host alone, or for every address (empty, "0.0.0.0",
// "::") the server's IPv4 addresses, public ones first, at most three,
// then the host name when it holds a dot; "127.0.0.1" when none.
std::vector<std::string> UrlHosts(const std::string& host);

// A new password: at a terminal asked twice with echo off (echo back on
// however the prompt ends, also by SIGINT, SIGTERM or SIGHUP); from a pipe
// one line without prompts.
[[nodiscard]] Result<std::string> ReadNewPassword(FILE* in, FILE* out);

}  // namespace kelbo::webcmd
