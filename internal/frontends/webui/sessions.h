// Sessions: the panel's signed-in browsers, and the places each account
// signed in from, kept in one file (web-sessions.json) by the SHA-256 of
// each session's token. One Sessions lives as long as the daemon's panel
// holder and is shared by every server it starts in turn, so that a server
// replaced by a reload never writes an older view of the file over a newer
// one (a logout coming back, a new session lost).
//
// Thread safety: every method from any thread. Lock order: the file lock,
// then the lock over sessions and places, then the users cache's lock.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "ipx/addr.h"
#include "logx/log.h"
#include "sync/mutex.h"
#include "webui/users.h"

namespace kelbo::webui {

struct Session {
  std::string user;
  std::string csrf;
  std::string stamp;  // Users::Stamp at creation
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point seen;
};

class Sessions {
 public:
  using Time = std::chrono::system_clock::time_point;
  // How long an account's place is remembered after its last sign-in, and
  // how many it keeps (the oldest go first).
  static constexpr std::chrono::hours kPlaceFor{24 * 30};
  static constexpr size_t kPlacesPerUser = 16;
  // A session unused this long ends.
  static constexpr std::chrono::hours kIdle{2};

  // file empty: kept in memory only.
  explicit Sessions(std::string file) : file_(std::move(file)) {}
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  const std::string& file() const { return file_; }

  // Reads the file the first time it is called, later calls do nothing.
  // Keeps the sessions valid at now (Valid) and the places not yet
  // forgotten. A file that does not parse loads nothing; one others may
  // have written is refused with a warning and replaced by the next save.
  void LoadOnce(Users* users, std::chrono::seconds ttl, Time now, logx::Logger& log) KELBO_EXCLUDES(mu_);
  // Writes the file when its text changed since the last write.
  void Save(logx::Logger& log) KELBO_EXCLUDES(mu_, save_mu_);

  // The key of a cookie's token: its SHA-256 in hex, so that neither the
  // map nor the file holds a token that signs anyone in.
  static std::string Key(std::string_view token);
  // A new session of user from now, stamped with the user's password
  // (none without users): its token for the cookie, which is kept nowhere,
  // and its CSRF token. Fails only when the random source does.
  struct Issued {
    std::string token;
    std::string csrf;
  };
  [[nodiscard]] Result<Issued> Create(const std::string& user, Users* users, Time now) KELBO_EXCLUDES(mu_);

  // The valid session of key, its seen time set to now; an invalid one is
  // removed.
  std::optional<Session> Lookup(const std::string& key, Users* users, std::chrono::seconds ttl, Time now)
      KELBO_EXCLUDES(mu_);
  void Put(const std::string& key, Session s) KELBO_EXCLUDES(mu_);
  void Erase(const std::string& key) KELBO_EXCLUDES(mu_);
  // Removes the sessions past their life or idle limit and the places
  // older than kPlaceFor.
  void Sweep(std::chrono::seconds ttl, Time now) KELBO_EXCLUDES(mu_);

  // An account signed in from key (a login throttling key).
  void Remember(const std::string& user, const ipx::Prefix& key, Time now) KELBO_EXCLUDES(mu_);
  // Whether the account signed in lately from a at or near: its key, or for
  // an address off loopback, the same IPv4 /24 or IPv6 /48.
  bool Known(const std::string& user, const ipx::Addr& a, Time now) KELBO_EXCLUDES(mu_);

  static bool Valid(const Session& s, Users* users, std::chrono::seconds ttl, Time now);

 private:
  const std::string file_;
  std::once_flag loaded_;
  sync::Mutex save_mu_;  // before mu_
  std::string saved_json_ KELBO_GUARDED_BY(save_mu_);
  sync::Mutex mu_;
  std::map<std::string, Session> sessions_ KELBO_GUARDED_BY(mu_);
  // Per user: its places as prefix text, and the last sign-in from each.
  std::map<std::string, std::map<std::string, Time>> places_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::webui
