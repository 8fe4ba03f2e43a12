#include "masterd/store.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonr/reader.h"
#include "jsonw/encode.h"
#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::masterd {

namespace {

// master.json as read back; written member by member in Save.
struct SavedRemoval {
  uint64_t version = 0;
  std::string node;
};
BOOST_DESCRIBE_STRUCT(SavedRemoval, (), (version, node))

struct SavedStore {
  uint64_t version = 0;
  std::map<std::string, master::Shared> entries;
  std::map<std::string, SavedRemoval> removed;
  uint64_t oldest_removal = 0;
};
BOOST_DESCRIBE_STRUCT(SavedStore, (), (version, entries, removed, oldest_removal))

// An address in the strict notation of a prefix: no blanks, brackets or
// zone; an IPv4-mapped IPv6 address stays IPv6.
std::optional<ipx::Addr> StrictAddr(std::string_view text) {
  // inet_pton reads up to a NUL: "203.0.113.51\0x" is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    return ipx::Addr::V4((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[i];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[i];
    return ipx::Addr::V6(hi, lo);
  }
  return std::nullopt;
}

// The host bits of p set: the last address inside it.
std::pair<uint64_t, uint64_t> LastOf(const ipx::Prefix& p) {
  if (p.is4()) {
    const int host = 32 - p.bits();
    const uint64_t mask = host >= 32 ? 0xffffffffull : ((uint64_t{1} << host) - 1);
    return {p.hi(), p.lo() | mask};
  }
  const int host = 128 - p.bits();
  uint64_t hi = p.hi(), lo = p.lo();
  if (host >= 64) {
    lo = ~uint64_t{0};
    hi |= host >= 128 ? ~uint64_t{0} : ((uint64_t{1} << (host - 64)) - 1);
  } else if (host > 0) {
    lo |= (uint64_t{1} << host) - 1;
  }
  return {hi, lo};
}

std::string SubjectText(const ipx::Prefix& p) { return p.addr().String() + "/" + std::to_string(p.bits()); }

bool Expired(const timex::Time& expires, const timex::Time& now) { return !expires.IsZero() && expires <= now; }

}  // namespace

std::optional<ipx::Prefix> ParseSubject(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::optional<ipx::Addr> a = StrictAddr(text.substr(0, slash));
    const std::string_view digits = text.substr(slash + 1);
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const bool plain = !digits.empty() && digits.size() <= 3 && (digits.size() == 1 || digits[0] != '0');
    if (!a || !plain || ec != std::errc() || end != digits.data() + digits.size() || n < 0 || n > a->BitLen()) {
      return std::nullopt;
    }
    const ipx::Prefix p = ipx::Prefix(*a, n).Masked();
    // A mapped prefix of /96 or longer holds IPv4 addresses only, and every
    // node reads it as that IPv4 prefix: it is that prefix here too, or the
    // group's own networks could be blocked under the other family's name.
    if (n >= 96 && p.addr().Is4In6()) return ipx::Prefix(p.addr().Unmap(), n - 96);
    return p;
  }
  // A single address: a zone is dropped, an IPv4-mapped one is IPv4.
  std::string_view addr = text;
  const size_t pct = addr.find('%');
  if (pct != std::string_view::npos && pct + 1 < addr.size()) addr = addr.substr(0, pct);
  std::optional<ipx::Addr> a = StrictAddr(addr);
  if (!a || (pct != std::string_view::npos && !a->is6())) return std::nullopt;
  return ipx::Prefix::Single(a->Unmap());
}

Result<ipx::Prefix> CanonicalPrefix(std::string_view text) {
  std::optional<ipx::Prefix> parsed = ParseSubject(text);
  if (!parsed) return Fail(Error("nije adresa ni prefiks"));
  const ipx::Prefix p = *parsed;
  if ((p.is4() && p.bits() < 16) || (!p.is4() && p.bits() < 32)) {
    return Fail(errs::Error(msg::F(msg::kJePresirokZaDeljenje, text)));
  }
  return p;
}

Result<std::string> Canonical(std::string_view text) {
  Result<ipx::Prefix> p = CanonicalPrefix(text);
  if (!p) return Fail(p.error());
  return SubjectText(*p);
}

void KeepLargeBlocks() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::string EncodeChanges(const master::Changes& c) {
  jsonw::Writer w;
  size_t size = 64;
  for (const master::Shared& e : c.upserts) {
    size += 140 + e.subject.size() + e.rule.size() + e.node.size();
    for (const std::string& r : e.reporters) size += r.size() + 3;
  }
  for (const std::string& r : c.removals) size += r.size() + 3;
  w.Reserve(size);
  jsonw::Write(w, c);
  return w.Take();
}

Store::Store(int min_reports, std::chrono::nanoseconds max_ttl, Clock now) : now_(std::move(now)) {
  sync::MutexLock lock(mu_);
  min_reports_ = std::max(1, min_reports);
  max_ttl_ = max_ttl;
}

void Store::SetLimits(int min_reports, std::chrono::nanoseconds max_ttl) {
  sync::MutexLock lock(mu_);
  min_reports_ = std::max(1, min_reports);
  max_ttl_ = max_ttl;
}

void Store::SetBounds(size_t per_node, size_t page) {
  sync::MutexLock lock(mu_);
  per_node_ = std::max<size_t>(1, per_node);
  page_ = std::max<size_t>(1, page);
}

void Store::ForgetLocked(const master::Shared& e) {
  for (const std::string& r : e.reporters) {
    auto it = held_.find(r);
    if (it == held_.end()) continue;
    if (--it->second == 0) held_.erase(it);
  }
}

ApplyResult Store::Apply(std::string_view node, const std::vector<master::Decision>& decisions,
                         const std::vector<std::string>& unblocks) {
  ApplyResult out;
  std::vector<Error> notes;
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  for (const master::Decision& d : decisions) {
    Result<ipx::Prefix> p = CanonicalPrefix(d.subject);
    if (!p) {
      notes.push_back(errs::Error(msg::F(msg::kOdbaceno, d.subject, p.error().message())));
      continue;
    }
    if (d.list != "block" && d.list != "grey") {
      notes.push_back(errs::Errorf("odbačeno {}: nepoznata lista {} (block ili grey)", quote::Quote(d.subject),
                                   quote::Quote(d.list)));
      continue;
    }
    timex::Time expires = d.expires;
    if (max_ttl_.count() > 0) {
      const timex::Time cap = now.Add(max_ttl_);
      if (expires.IsZero() || expires > cap) expires = cap;
    }
    if (Expired(expires, now)) continue;
    const Key key = KeyOf(*p);
    auto it = entries_.find(key);
    // An entry past its end is gone, even before Expire has dropped it: a
    // new decision must not inherit its list or its reporters.
    if (it != entries_.end() && Expired(it->second.expires, now)) {
      ForgetLocked(it->second);
      entries_.erase(it);
      it = entries_.end();
    }
    const bool new_reporter =
        it == entries_.end() ||
        std::find(it->second.reporters.begin(), it->second.reporters.end(), node) == it->second.reporters.end();
    if (new_reporter) {
      auto h = held_.find(node);
      if (h != held_.end() && h->second >= per_node_) {
        ++out.over_quota;
        continue;
      }
    }
    ++version_;
    if (it == entries_.end()) {
      master::Shared s;
      s.subject = SubjectText(*p);
      s.list = d.list;
      s.rule = d.rule;
      s.node = std::string(node);
      it = entries_.emplace(key, std::move(s)).first;
    }
    master::Shared& e = it->second;
    if (new_reporter) {
      e.reporters.emplace_back(node);
      ++held_[std::string(node)];
    }
    if (d.list == "block") e.list = "block";
    // The zero time is the earliest of all here: no end never replaces an end.
    if (!expires.IsZero() && (e.expires.IsZero() || expires > e.expires)) e.expires = expires;
    e.version = version_;
    removed_.erase(e.subject);
    ++out.accepted;
  }
  for (const std::string& u : unblocks) {
    Result<ipx::Prefix> p = CanonicalPrefix(u);
    if (!p) continue;
    const auto [last_hi, last_lo] = LastOf(*p);
    auto it = entries_.lower_bound(Key{!p->is4(), p->hi(), p->lo(), 0});
    const auto end = entries_.upper_bound(Key{!p->is4(), last_hi, last_lo, 128});
    while (it != end) {
      auto next = std::next(it);
      if (std::get<3>(it->first) >= p->bits()) RemoveLocked(it, node);
      it = next;
    }
  }
  if (out.over_quota > 0) {
    notes.push_back(errs::Error(msg::F(msg::kCvorDrziNajviseOdluka, out.over_quota, static_cast<int64_t>(per_node_))));
  }
  if (!notes.empty()) out.refused = errs::Join(std::move(notes));
  return out;
}

void Store::RemoveLocked(std::map<Key, master::Shared>::iterator it, std::string_view node) {
  ++version_;
  Removal& r = removed_[it->second.subject];
  r.version = version_;
  r.node = std::string(node);
  ForgetLocked(it->second);
  entries_.erase(it);
}

void Store::Expire() {
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!Expired(it->second.expires, now)) {
      ++it;
      continue;
    }
    ForgetLocked(it->second);
    it = entries_.erase(it);
  }
  PruneLocked();
}

void Store::PruneLocked() {
  if (removed_.size() <= kMaxRemovals) return;
  std::vector<uint64_t> versions;
  versions.reserve(removed_.size());
  for (const auto& [subject, r] : removed_) versions.push_back(r.version);
  const auto mid = versions.begin() + static_cast<std::ptrdiff_t>(versions.size() / 2);
  std::nth_element(versions.begin(), mid, versions.end());
  const uint64_t median = *mid;
  std::erase_if(removed_, [&](const auto& kv) { return kv.second.version < median; });
  oldest_rem_ = median;
}

master::Changes Store::Changes(std::string_view node, uint64_t since, uint64_t walk) {
  master::Changes c;
  sync::MutexLock lock(mu_);
  const timex::Time now = Now();
  c.version = version_;
  // A page inside a full walk goes on from its cursor: everything at or
  // below it came in the walk's earlier pages, and what was removed before
  // the walk began was in none of them, so no tombstone older than the
  // walk is needed, pruned or not.
  auto known = walks_.find(node);
  if (walk == 0 && known != walks_.end() && known->second.cursor == since) walk = known->second.walk;
  const bool walking = walk != 0 && since != 0 && since <= version_ && walk <= version_;
  if (!walking) walk = 0;
  c.full = !walking && (since == 0 || since < oldest_rem_ || since > version_);
  // Only the page is copied: the rest is found by reference, ordered by
  // version, and left for the next request.
  std::vector<std::pair<uint64_t, const master::Shared*>> found;
  for (const auto& [key, e] : entries_) {
    if (!c.full && e.version <= since) continue;
    if (Expired(e.expires, now)) continue;
    if (static_cast<int64_t>(e.reporters.size()) < min_reports_) continue;
    if (e.reporters.size() == 1 && e.reporters[0] == node) continue;
    found.emplace_back(e.version, &e);
  }
  size_t n = found.size();
  if (n > page_) {
    n = page_;
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n - 1), found.end());
    found.resize(n);
    c.more = true;
  }
  std::sort(found.begin(), found.end());
  c.upserts.reserve(n);
  for (const auto& f : found) c.upserts.push_back(*f.second);
  // Versions are unique, so everything up to the page's last version is in
  // this page and the rest comes after it.
  if (c.more) c.version = c.upserts.back().version;
  if (c.full) walk = version_;
  if (c.more && walk != 0) {
    c.walk = walk;
    walks_.insert_or_assign(std::string(node), Walk{c.version, walk});
  } else if (known != walks_.end()) {
    walks_.erase(known);
  }
  if (!c.full) {
    // removed_ is ordered by the subjects' bytes already.
    for (const auto& [subject, r] : removed_) {
      if (r.version > since && r.version <= c.version && r.node != node) c.removals.push_back(subject);
    }
  }
  return c;
}

Result<void> Store::Save(const std::string& path) {
  sync::MutexLock save_lock(save_mu_);
  std::string data;
  {
    sync::MutexLock lock(mu_);
    jsonw::Writer w;
    w.Reserve(entries_.size() * 200 + removed_.size() * 60 + 64);
    w.BeginObject();
    w.Key("version");
    w.Uint(version_);
    w.Key("entries");
    w.BeginObject();
    for (const auto& [key, e] : entries_) {
      w.Key(e.subject);
      jsonw::Write(w, e);
    }
    w.EndObject();
    w.Key("removed");
    w.BeginObject();
    for (const auto& [subject, r] : removed_) {
      w.Key(subject);
      w.BeginObject();
      w.Key("version");
      w.Uint(r.version);
      w.Key("node");
      w.String(r.node);
      w.EndObject();
    }
    w.EndObject();
    w.Key("oldest_removal");
    w.Uint(oldest_rem_);
    w.EndObject();
    if (!w.ok()) return Fail(w.error());
    data = w.Take();
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Result<void> r = files::EnsureDir(path.substr(0, slash), 0700); !r) return r;
  }
  return files::WriteAtomic(path, data, {.mode = 0600, .sync = true, .temp_path = path + ".tmp"});
}

Result<void> Store::Load(const std::string& path) {
  Result<std::string> text = files::Read(path);
  if (!text) {
    if (text.error().Is(errs::kNotExist)) return Ok();
    return Fail(text.error());
  }
  auto damaged = [&](std::string_view why) {
    return Fail(Error(kDamaged, fmt::format("{}: {}", path, why)));
  };
  auto tree = jsonr::ReadWhole(*text, 16);
  if (!tree) return damaged(tree.error().what);
  if (!tree->root().is_object()) return damaged("nije JSON objekat");
  SavedStore saved;
  if (Result<void> r = jsonr::Decode(tree->root(), saved, jsonr::kRecord, "master.json"); !r) {
    return damaged(r.error().message());
  }
  // The version only grows: one this close to the end would wrap to 0
  // after the jump and hand out versions the nodes have seen.
  if (saved.version > UINT64_MAX - 2 * kVersionJump) {
    return damaged(fmt::format("verzija {} je preblizu najvećoj", saved.version));
  }
  std::map<Key, master::Shared> entries;
  for (auto& [subject, e] : saved.entries) {
    Result<ipx::Prefix> p = CanonicalPrefix(subject);
    // A mapped IPv6 key was kept by an earlier master without the group's
    // test of its IPv4 form; it is left out rather than handed out again.
    if (p && p->is4() && subject.find(':') != std::string::npos) continue;
    if (!p || SubjectText(*p) != subject) return damaged(fmt::format("neispravan subjekat {}", quote::Quote(subject)));
    e.subject = subject;
    entries.emplace(KeyOf(*p), std::move(e));
  }
  std::map<std::string, Removal> removed;
  for (auto& [subject, r] : saved.removed) removed.emplace(subject, Removal{r.version, std::move(r.node)});
  std::map<std::string, size_t, std::less<>> held;
  for (const auto& [key, e] : entries) {
    for (const std::string& r : e.reporters) ++held[r];
  }
  sync::MutexLock lock(mu_);
  version_ = saved.version + kVersionJump;
  oldest_rem_ = saved.oldest_removal;
  held_ = std::move(held);
  entries_ = std::move(entries);
  removed_ = std::move(removed);
  return Ok();
}

uint64_t Store::Version() const {
  sync::MutexLock lock(mu_);
  return version_;
}

size_t Store::Size() const {
  sync::MutexLock lock(mu_);
  return entries_.size();
}

size_t Store::Removals() const {
  sync::MutexLock lock(mu_);
  return removed_.size();
}

}  // namespace kelbo::masterd
