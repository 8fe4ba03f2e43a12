/*
 * Keeps live sessions and recent sign-in places in two maps, and mirrors both to one JSON file.
 * LoadOnce merges the file into the maps; Create, Lookup, Erase and Remember touch memory alone,
 * so a change reaches the disk only when Save runs. Create hands out the token but stores the
 * session under its hash, which is what Lookup expects. Lookup and LoadOnce judge a session by
 * Valid, whereas Sweep goes by age alone, so a session with an outdated stamp can stay in the map
 * until it is looked up or grows too old.
 */
#include "webui/sessions.h"

#include <boost/describe/class.hpp>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "timex/time.h"
#include "webui/b64.h"
#include "webui/setup.h"

namespace kelbo::webui {
namespace {

struct SavedSession {
  std::string user;
  std::string csrf;
  std::string stamp;
  timex::Time created;
  timex::Time seen;
};
BOOST_DESCRIBE_STRUCT(SavedSession, (), (user, csrf, stamp, created, seen))

// The file: the sessions by key and the places by user. A file of the
// sessions' map alone (as earlier versions wrote it) loads as sessions.
struct SavedFile {
  std::map<std::string, SavedSession> sessions;
  std::map<std::string, std::map<std::string, timex::Time>> places;
};
BOOST_DESCRIBE_STRUCT(SavedFile, (), (sessions, places))

// The address's network the place stands for: the key itself on loopback,
// where every local user shares the addresses, else its /24 or /48.
ipx::Prefix Near(const ipx::Prefix& key) {
  const ipx::Addr a = key.addr();
  if (a.IsLoopback()) return key;
  if (a.is4()) return ipx::Prefix(a, std::min(24, key.bits())).Masked();
  // An IPv4-mapped address has 80 leading zero bits, so its /48 would take in every mapped
  // address.
  if (a.Is4In6()) return key;
  return ipx::Prefix(a, std::min(48, key.bits())).Masked();
}

}  // namespace

bool Sessions::Valid(const Session& s, Users* users, std::chrono::seconds ttl, Time now) {
  // Both limits are inclusive: with a ttl of 12 hours a session created exactly 12 hours ago still
  // passes, one second later it does not.
  if (now - s.created > ttl || now - s.seen > kIdle) return false;
  return users != nullptr && users->Stamp(s.user) == s.stamp;
}

void Sessions::LoadOnce(Users* users, std::chrono::seconds ttl, Time now, logx::Logger& log) {
  // An early return from the lambda also counts as done, so a file that failed to load is not
  // tried again by this object.
  std::call_once(loaded_, [&] {
    if (file_.empty()) return;
    auto text = files::ReadOwn(file_);
    if (!text) {
      // Sessions in a file others may have written are no sessions; the
      // next save replaces it.
      if (text.error().Is(files::kNotOwn)) log.Warn("web: sesije nisu učitane", {{"err", text.error()}});
      return;
    }
    auto tree = jsonr::ReadWhole(*text);
    if (!tree || !tree->root().is_object()) return;
    SavedFile saved;
    // A key must be 64 characters long to be kept below, so the name "sessions" cannot be confused
    // with one from a file of the sessions' map alone.
    if (tree->root().Find("sessions")) {
      auto d = jsonr::Decode<SavedFile>(tree->root());
      if (!d) return;
      saved = std::move(*d);
    } else {
      auto d = jsonr::Decode<std::map<std::string, SavedSession>>(tree->root());
      if (!d) return;
      saved.sessions = std::move(*d);
    }
    // Checked entries are gathered first, so that the calls into users are over before mu_ is
    // taken.
    std::vector<std::pair<std::string, Session>> keep;
    for (auto& [key, s] : saved.sessions) {
      // 64 is the length of a SHA-256 in hex, as Key makes it. The empty stamp is what Create
      // stores without users.
      if (key.size() != 64 || s.user.empty() || s.csrf.empty() || s.stamp.empty()) continue;
      Session v{s.user, s.csrf, s.stamp, s.created.ToTimePoint(), s.seen.ToTimePoint()};
      if (!Valid(v, users, ttl, now)) continue;
      keep.emplace_back(key, std::move(v));
    }
    sync::MutexLock lock(mu_);
    for (auto& [k, v] : keep) sessions_[k] = std::move(v);
    for (const auto& [user, places] : saved.places) {
      if (!ValidUserName(user)) continue;
      for (const auto& [text, at] : places) {
        auto p = ipx::ParsePrefix(text);
        if (!p || now - at.ToTimePoint() > kPlaceFor) continue;
        auto& mine = places_[user];
        // Once a user has 16 places the rest are passed over in text order, not by age; evicting
        // the oldest is Remember's work.
        if (mine.size() < kPlacesPerUser) mine[ipx::String(*p)] = at.ToTimePoint();
      }
    }
  });
}

void Sessions::Save(logx::Logger& log) {
  if (file_.empty()) return;
  // Held from the snapshot to the end of the write, so that two saves cannot put an older snapshot
  // over a newer one. mu_ covers only the copying, so lookups do not wait for the disk.
  sync::MutexLock save(save_mu_);
  SavedFile out;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [k, s] : sessions_) {
      // Rounded down so that uses at 10:00:05 and 10:00:59 give the same text and no second write.
      const auto seen = std::chrono::floor<std::chrono::minutes>(s.seen);
      out.sessions[k] = SavedSession{s.user, s.csrf, s.stamp, timex::Time::FromTimePoint(s.created),
                                     timex::Time::FromTimePoint(seen)};
    }
    for (const auto& [user, places] : places_) {
      for (const auto& [text, at] : places) {
        out.places[user][text] = timex::Time::FromTimePoint(std::chrono::floor<std::chrono::minutes>(at));
      }
    }
  }
  auto text = jsonw::Encode(out);
  // The comparison is with this object's last successful write, not with the disk. LoadOnce leaves
  // saved_json_ empty, so the first save after a start writes even when nothing changed.
  if (!text || *text == saved_json_) return;
  Result<void> w = files::WriteAtomic(file_, *text, {.mode = 0600, .temp_path = file_ + ".tmp"});
  if (!w) {
    log.Warn("web: sesije nisu sačuvane", {{"err", w.error()}});
    return;
  }
  // Set only after the write succeeded, so a failed save is tried again by the next call.
  saved_json_ = std::move(*text);
}

std::string Sessions::Key(std::string_view token) { return Sha256Hex(token); }

Result<Sessions::Issued> Sessions::Create(const std::string& user, Users* users, Time now) {
  auto token = RandomToken();
  if (!token) return Fail(token.error());
  auto csrf = RandomToken();
  if (!csrf) return Fail(csrf.error());
  const std::string stamp = users != nullptr ? users->Stamp(user) : "";
  Put(Key(*token), Session{user, *csrf, stamp, now, now});
  return Issued{std::move(*token), std::move(*csrf)};
}

std::optional<Session> Sessions::Lookup(const std::string& key, Users* users, std::chrono::seconds ttl, Time now) {
  sync::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  if (!Valid(it->second, users, ttl, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.seen = now;
  // A copy, since the entry may be changed or erased by another thread once mu_ is released.
  return it->second;
}

void Sessions::Put(const std::string& key, Session s) {
  sync::MutexLock lock(mu_);
  sessions_[key] = std::move(s);
}

void Sessions::Erase(const std::string& key) {
  sync::MutexLock lock(mu_);
  sessions_.erase(key);
}

void Sessions::Sweep(std::chrono::seconds ttl, Time now) {
  sync::MutexLock lock(mu_);
  std::erase_if(sessions_,
                [&](const auto& kv) { return now - kv.second.created > ttl || now - kv.second.seen > kIdle; });
  for (auto it = places_.begin(); it != places_.end();) {
    std::erase_if(it->second, [&](const auto& p) { return now - p.second > kPlaceFor; });
    // erase returns the next entry, which keeps the loop valid while users without places are
    // dropped.
    it = it->second.empty() ? places_.erase(it) : std::next(it);
  }
}

void Sessions::Remember(const std::string& user, const ipx::Prefix& key, Time now) {
  sync::MutexLock lock(mu_);
  auto& mine = places_[user];
  mine[ipx::String(key)] = now;
  // The new place is already in, so a 17th pushes out the one with the earliest time; a repeated
  // sign-in only renews its time.
  while (mine.size() > kPlacesPerUser) {
    auto oldest = mine.begin();
    for (auto it = mine.begin(); it != mine.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    mine.erase(oldest);
  }
}

bool Sessions::Known(const std::string& user, const ipx::Addr& a, Time now) {
  if (!a.valid()) return false;
  sync::MutexLock lock(mu_);
  auto it = places_.find(user);
  if (it == places_.end()) return false;
  for (const auto& [text, at] : it->second) {
    // Age is checked here too, because a place past its time stays in the map until Sweep runs.
    if (now - at > kPlaceFor) continue;
    auto p = ipx::ParsePrefix(text);
    if (!p) continue;
    if (p->Contains(a)) return true;
    if (!a.IsLoopback() && Near(*p).Contains(a)) return true;
  }
  return false;
}

}  // namespace kelbo::webui
