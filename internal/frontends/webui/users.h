// The panel's accounts: the users file (one "name:hash" line per user),
// PBKDF2-HMAC-SHA256 password hashes, and Users, the running panel's cache
// of the file, which notices every rewrite.
//
// Thread safety: SetUser and DeleteUser read, change and write the file
// under its lock file (path + ".lock", flock), so concurrent changes of
// any processes all stay; readers take no lock (a reader never sees half
// of a file);
// Users may be used from any number of request threads, its state under its
// own lock, which comes after the panel's session lock.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "sync/mutex.h"

namespace kelbo::webui {

using UserMap = std::map<std::string, std::string, std::less<>>;

// Whether name is 1 to 32 of a-z, A-Z, 0-9, ".", "_", "-".
bool ValidUserName(std::string_view name);

// "pbkdf2-sha256$600000$<salt>$<key>": a 16-byte random salt, a 32-byte
// key, both standard base64 without padding. An error only when the random
// source fails.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// Whether password matches hash. A hash that does not parse, or whose
// iteration count lies outside 10000..10000000 (refused before any
// derivation), or whose key is empty, never matches. Slow by design.
bool CheckPassword(std::string_view hash, std::string_view password);

// Whether the users file may be trusted: its directory (when there is
// one) owned by the program's user and writable by no one else, the file
// (when there is one) owned by it and neither readable nor writable by
// others (0600). Anyone else who can write either could make an account.
// Refused with kind files::kNotOwn and the fix in the message.
[[nodiscard]] Result<void> CheckUsersFile(const std::string& path);

// The users of the file, under CheckUsersFile's rule (its refusal is the
// error). A missing file is an error of kind errs::kNotExist; a line
// longer than 64 KiB is an error too.
[[nodiscard]] Result<UserMap> ReadUsers(const std::string& path);

// Creates the user or replaces the password. The name and the length of
// the password (12 bytes at least) are checked before any hashing.
[[nodiscard]] Result<void> SetUser(const std::string& path, std::string_view name, std::string_view password);
// Removes the user; a missing file or user is an error.
[[nodiscard]] Result<void> DeleteUser(const std::string& path, std::string_view name);
// Under the users file's lock, removes the temporary files of its writes
// that a kill left behind ("<path>.tmp-<n>"); the daemon calls it at start.
// Errors are those of making the directory or taking the lock.
[[nodiscard]] Result<void> RemoveStaleUserTemps(const std::string& path);
// The names in byte order; a missing file gives none and no error.
[[nodiscard]] Result<std::vector<std::string>> ListUsers(const std::string& path);

// The running panel's view of the users file, read again whenever the
// file's identity (device, inode), size or modification time changes.
class Users {
 public:
  explicit Users(std::string path) : path_(std::move(path)) {}
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  const std::string& path() const { return path_; }

  // The current users; none when the file is missing. A file that cannot
  // be read keeps the users read last.
  std::optional<UserMap> Load() KELBO_EXCLUDES(mu_);
  size_t Count() KELBO_EXCLUDES(mu_);
  bool Exists(std::string_view name) KELBO_EXCLUDES(mu_);
  // 16 characters of base64url over the first 12 bytes of
  // SHA-256("name:hash"); empty for a user not in the file. It changes with
  // the password, which ends the user's sessions.
  std::string Stamp(std::string_view name) KELBO_EXCLUDES(mu_);
  // Whether the password is right. An unknown name costs one check of a
  // dummy hash, as long as a wrong password does. Called without locks:
  // it takes ~600,000 HMAC rounds.
  bool Verify(std::string_view name, std::string_view password) KELBO_EXCLUDES(mu_);

 private:
  const std::string path_;
  sync::Mutex mu_;
  // What the cached map was read from. The inode is part of it: each write
  // renames a new file, and a changed password keeps the size and may keep
  // the modification time within one clock tick.
  dev_t dev_ KELBO_GUARDED_BY(mu_) = 0;
  ino_t ino_ KELBO_GUARDED_BY(mu_) = 0;
  timespec mtime_ KELBO_GUARDED_BY(mu_) = {};
  off_t size_ KELBO_GUARDED_BY(mu_) = 0;
  std::optional<UserMap> users_ KELBO_GUARDED_BY(mu_);
  UserMap stamps_ KELBO_GUARDED_BY(mu_);  // by name, for users_

  // Reads the file again when it is another than the one read last.
  void RefreshLocked() KELBO_REQUIRES(mu_);
};

}  // namespace kelbo::webui
