#include "masterd/store.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/describe/class.hpp>
#include <fmt/format.h>

#include "files/files.h"
#include "files/journal.h"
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

// Copies of the table taken under the lock at a time while a compaction
// writes master.json: each hold of the lock stays short beside reports.
constexpr size_t kSlice = 4096;

// One journal record as read back: a subject's state, or the store's.
struct Record {
  std::string subject;  // empty: a store record
  std::optional<master::Shared> entry;
  std::optional<SavedRemoval> removal;
  uint64_t version = 0;  // a store record's
  uint64_t oldest = 0;   // a store record's
};

std::optional<Record> DecodeRecord(std::string_view json) {
  tl::expected<jsonr::Tree, jsonr::Failure> tree = jsonr::ReadChecked(json);
  if (!tree || !tree->root().is_object()) return std::nullopt;
  const jsonr::Value root = tree->root();
  Record r;
  if (std::optional<jsonr::Value> k = root.Find("k")) {
    if (!k->is_string() || k->String().empty()) return std::nullopt;
    r.subject = std::string(k->String());
    if (auto v = root.Find("e"); v && !v->is_null()) {
      auto e = jsonr::Decode<master::Shared>(*v, "e");
      if (!e) return std::nullopt;
      e->subject = r.subject;
      r.entry = std::move(*e);
    }
    if (auto v = root.Find("r"); v && !v->is_null()) {
      auto rem = jsonr::Decode<SavedRemoval>(*v, "r");
      if (!rem) return std::nullopt;
      r.removal = std::move(*rem);
    }
    return r;
  }
  auto v = root.Find("v");
  auto o = root.Find("o");
  if (!v || !o) return std::nullopt;
  auto version = jsonr::Decode<uint64_t>(*v, "v");
  auto oldest = jsonr::Decode<uint64_t>(*o, "o");
  if (!version || !oldest) return std::nullopt;
  r.version = *version;
  r.oldest = *oldest;
  return r;
}

// Sets what the record names in the saved store; *top is raised to every
// version the record holds.
void ApplyRecord(SavedStore& s, Record r, uint64_t* top) {
  if (r.subject.empty()) {
    *top = std::max(*top, r.version);
    // A prune: the tombstones it dropped were those below its horizon.
    if (r.oldest > s.oldest_removal) {
      std::erase_if(s.removed, [&](const auto& kv) { return kv.second.version < r.oldest; });
      s.oldest_removal = r.oldest;
    }
    return;
  }
  if (r.entry) {
    *top = std::max(*top, r.entry->version);
    s.entries.insert_or_assign(r.subject, std::move(*r.entry));
  } else {
    s.entries.erase(r.subject);
  }
  if (r.removal) {
    *top = std::max(*top, r.removal->version);
    s.removed.insert_or_assign(r.subject, std::move(*r.removal));
  } else {
    s.removed.erase(r.subject);
  }
}

std::string StoreDirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One tombstone of master.json's "removed" object.
void WriteRemoval(jsonw::Writer& w, const std::string& subject, const Removal& r) {
  w.Key(subject);
  w.BeginObject();
  w.Key("version");
  w.Uint(r.version);
  w.Key("node");
  w.String(r.node);
  w.EndObject();
}

}  // namespace

std::string JournalPathOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(kJournalName);
}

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
  // The subjects whose state changed, recorded once each at the end.
  std::vector<std::string> touched;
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
      if (journal_on_) touched.push_back(it->second.subject);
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
    if (journal_on_) touched.push_back(e.subject);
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
      if (std::get<3>(it->first) >= p->bits()) {
        if (journal_on_) touched.push_back(it->second.subject);
        RemoveLocked(it, node);
      }
      it = next;
    }
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::string& subject : touched) JournalLocked(subject);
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
  JournalStoreLocked();
}

void Store::JournalLocked(const std::string& subject) {
  if (!journal_on_) return;
  jsonw::Writer w;
  w.BeginObject();
  w.Key("k");
  w.String(subject);
  w.Key("e");
  std::optional<ipx::Prefix> p = ParseSubject(subject);
  auto it = p ? entries_.find(KeyOf(*p)) : entries_.end();
  if (it != entries_.end()) {
    jsonw::Write(w, it->second);
  } else {
    w.Null();
  }
  w.Key("r");
  if (auto r = removed_.find(subject); r != removed_.end()) {
    w.BeginObject();
    w.Key("version");
    w.Uint(r->second.version);
    w.Key("node");
    w.String(r->second.node);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  files::AppendCheckedLine(jbuf_, w.Take());
  ++jseq_;
}

void Store::JournalStoreLocked() {
  if (!journal_on_) return;
  jsonw::Writer w;
  w.BeginObject();
  w.Key("v");
  w.Uint(version_);
  w.Key("o");
  w.Uint(oldest_rem_);
  w.EndObject();
  files::AppendCheckedLine(jbuf_, w.Take());
  ++jseq_;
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

Result<std::string> Store::EncodeLocked() {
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
  for (const auto& [subject, r] : removed_) WriteRemoval(w, subject, r);
  w.EndObject();
  w.Key("oldest_removal");
  w.Uint(oldest_rem_);
  w.EndObject();
  if (!w.ok()) return Fail(w.error());
  return w.Take();
}

Result<std::string> Store::EncodeSliced() {
  jsonw::Writer w;
  {
    sync::MutexLock lock(mu_);
    w.Reserve(entries_.size() * 200 + removed_.size() * 60 + 64);
    w.BeginObject();
    w.Key("version");
    // Versions handed out while the copy goes on are in the entries and
    // tombstones it takes, and in the journal; a load takes the highest.
    w.Uint(version_);
  }
  w.Key("entries");
  w.BeginObject();
  std::vector<master::Shared> entries;
  entries.reserve(kSlice);
  std::optional<Key> after;
  for (bool more = true; more;) {
    entries.clear();
    {
      sync::MutexLock lock(mu_);
      auto it = after ? entries_.upper_bound(*after) : entries_.begin();
      for (; it != entries_.end() && entries.size() < kSlice; ++it) entries.push_back(it->second);
      if (!entries.empty()) after = std::prev(it)->first;
      more = it != entries_.end();
    }
    for (const master::Shared& e : entries) {
      w.Key(e.subject);
      jsonw::Write(w, e);
    }
  }
  entries = {};
  w.EndObject();
  w.Key("removed");
  w.BeginObject();
  std::vector<std::pair<std::string, Removal>> removed;
  removed.reserve(kSlice);
  std::optional<std::string> after_subject;
  for (bool more = true; more;) {
    removed.clear();
    {
      sync::MutexLock lock(mu_);
      auto it = after_subject ? removed_.upper_bound(*after_subject) : removed_.begin();
      for (; it != removed_.end() && removed.size() < kSlice; ++it) removed.emplace_back(it->first, it->second);
      if (!removed.empty()) after_subject = removed.back().first;
      more = it != removed_.end();
    }
    for (const auto& [subject, r] : removed) WriteRemoval(w, subject, r);
  }
  w.EndObject();
  w.Key("oldest_removal");
  {
    sync::MutexLock lock(mu_);
    w.Uint(oldest_rem_);
  }
  w.EndObject();
  if (!w.ok()) return Fail(w.error());
  return w.Take();
}

Result<void> Store::Save(const std::string& path) {
  sync::MutexLock save_lock(save_mu_);
  std::string data;
  {
    sync::MutexLock lock(mu_);
    Result<std::string> encoded = EncodeLocked();
    if (!encoded) return Fail(encoded.error());
    data = std::move(*encoded);
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Result<void> r = files::EnsureDir(path.substr(0, slash), 0700); !r) return r;
  }
  return files::WriteAtomic(path, data, {.mode = 0600, .sync = true, .temp_path = path + ".tmp"});
}

Result<void> Store::Load(const std::string& path, size_t* dropped) {
  if (dropped != nullptr) *dropped = 0;
  auto damaged = [&](std::string_view why) {
    return Fail(Error(kDamaged, fmt::format("{}: {}", path, why)));
  };
  SavedStore saved;
  Result<std::string> text = files::Read(path);
  const bool snapshot = text.has_value();
  if (text) {
    auto tree = jsonr::ReadWhole(*text, 16);
    if (!tree) return damaged(tree.error().what);
    if (!tree->root().is_object()) return damaged("nije JSON objekat");
    if (Result<void> r = jsonr::Decode(tree->root(), saved, jsonr::kRecord, "master.json"); !r) {
      return damaged(r.error().message());
    }
  } else if (!text.error().Is(errs::kNotExist)) {
    return Fail(text.error());
  }
  text = std::string();
  const std::string jpath = JournalPathOf(path);
  Result<std::string> journal = files::Read(jpath);
  if (!journal && !journal.error().Is(errs::kNotExist)) return Fail(journal.error());
  uint64_t top = saved.version;
  for (const auto& [subject, e] : saved.entries) top = std::max(top, e.version);
  for (const auto& [subject, r] : saved.removed) top = std::max(top, r.version);
  files::LineScan scan;
  if (journal) {
    scan = files::ScanCheckedLines(*journal, [&](std::string_view json) {
      std::optional<Record> r = DecodeRecord(json);
      if (!r) return false;
      ApplyRecord(saved, std::move(*r), &top);
      return true;
    });
    if (dropped != nullptr) *dropped = scan.dropped;
  } else if (!snapshot) {
    return Ok();  // neither file: the store stays as it is
  }
  journal = std::string();
  // The version only grows: one this close to the end would wrap to 0
  // after the jump and hand out versions the nodes have seen.
  if (top > UINT64_MAX - 2 * kVersionJump) {
    return damaged(fmt::format("verzija {} je preblizu najvećoj", top));
  }
  saved.version = top;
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
  {
    sync::MutexLock jlock(jmu_);
    loaded_journal_ = jpath;
    loaded_whole_ = scan.whole;
  }
  sync::MutexLock lock(mu_);
  version_ = saved.version + kVersionJump;
  oldest_rem_ = saved.oldest_removal;
  held_ = std::move(held);
  entries_ = std::move(entries);
  removed_ = std::move(removed);
  return Ok();
}

Store::~Store() {
  sync::MutexLock jlock(jmu_);
  if (jfd_ >= 0) ::close(jfd_);
}

Result<void> Store::StartJournal(const std::string& path) {
  {
    sync::MutexLock jlock(jmu_);
    if (jfd_ >= 0) ::close(jfd_);
    jfd_ = -1;
    const std::string jpath = JournalPathOf(path);
    if (Result<void> r = files::EnsureDir(StoreDirOf(path), 0700); !r) return r;
    uint64_t whole = 0;
    if (loaded_journal_ == jpath) {
      whole = loaded_whole_;
    } else if (Result<std::string> text = files::Read(jpath)) {
      whole = files::ScanCheckedLines(*text, [](std::string_view) { return true; }).whole;
    } else if (!text.error().Is(errs::kNotExist)) {
      return Fail(text.error());
    }
    Result<int> fd = files::OpenAppend(jpath);
    if (!fd) return Fail(fd.error());
    // What follows the last whole record goes, so the next record is never
    // read as its end.
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || (static_cast<uint64_t>(st.st_size) > whole &&
                                   ::ftruncate(*fd, static_cast<off_t>(whole)) != 0)) {
      const int err = errno;
      ::close(*fd);
      return Fail(errs::SysError("ftruncate", jpath, err));
    }
    jfd_ = *fd;
    jpath_ = jpath;
    snap_path_ = path;
    jsize_ = std::min<uint64_t>(whole, static_cast<uint64_t>(st.st_size));
    snap_size_ = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    jdir_synced_ = false;
    sync::MutexLock lock(mu_);
    jsynced_ = jseq_;
    journal_on_ = true;
    // The version after the load's jump: a master killed before any report
    // must not hand out the same versions again after its next start.
    JournalStoreLocked();
  }
  Result<void> r = Sync();
  if (!r) {
    sync::MutexLock jlock(jmu_);
    ::close(jfd_);
    jfd_ = -1;
    sync::MutexLock lock(mu_);
    journal_on_ = false;
    jbuf_.clear();
  }
  return r;
}

Result<void> Store::Sync() {
  uint64_t want;
  {
    sync::MutexLock lock(mu_);
    if (!journal_on_) return Ok();
    want = jseq_;
  }
  // One flush at a time: whoever waited here meanwhile finds its records
  // flushed by the one before, or flushes everyone's that came since.
  sync::MutexLock jlock(jmu_);
  if (jsynced_ >= want) return Ok();
  std::string pending;
  uint64_t last;
  {
    sync::MutexLock lock(mu_);
    pending.swap(jbuf_);
    last = jseq_;
  }
  auto keep = [&] {
    sync::MutexLock lock(mu_);
    jbuf_.insert(0, pending);
  };
  if (jfd_ < 0) {
    Result<int> fd = files::OpenAppend(jpath_);
    if (!fd) {
      keep();
      return Fail(fd.error());
    }
    jfd_ = *fd;
  }
  Result<void> r = files::AppendSynced(jfd_, jsize_, pending, jpath_, jdir_synced_);
  if (!r) {
    // Kept for the next write, which starts a line of its own.
    keep();
    return r;
  }
  jsize_ += pending.size();
  jsynced_ = last;
  return Ok();
}

bool Store::CompactDue(const std::string& path) {
  sync::MutexLock jlock(jmu_);
  if (jpath_.empty()) return false;
  return path != snap_path_ || jsize_ > std::max<uint64_t>(snap_size_, kCompactAtLeast);
}

Result<void> Store::Compact(const std::string& path) {
  {
    sync::MutexLock lock(mu_);
    if (!journal_on_) {
      lock.Unlock();
      return Save(path);
    }
  }
  sync::MutexLock save_lock(save_mu_);
  // The records made up to here are in the file before the copy begins:
  // what the new journal keeps is what follows `cut`.
  if (Result<void> r = Sync(); !r) return r;
  uint64_t cut;
  {
    sync::MutexLock jlock(jmu_);
    cut = jsize_;
  }
  // In slices while reports go on: what changes meanwhile is in the
  // journal after `cut`, and replays over whatever the copy caught.
  Result<std::string> text = EncodeSliced();
  if (!text) return Fail(errs::Wrap(path, text.error()));
  if (Result<void> r = files::EnsureDir(StoreDirOf(path), 0700); !r) return r;
  if (Result<void> r = files::WriteAtomic(path, *text, {.mode = 0600, .sync = true, .temp_path = path + ".tmp"}); !r) {
    return r;
  }
  const uint64_t snap_size = text->size();
  *text = std::string();
  // The records since `cut`, flushed, become the new journal. A crash
  // before its rename leaves the new master.json with the old journal,
  // whose records set each subject to what master.json or a later record
  // holds.
  if (Result<void> r = Sync(); !r) return r;
  sync::MutexLock jlock(jmu_);
  Result<std::string> tail = files::ReadAt(jfd_, cut, jsize_ - cut, jpath_);
  if (!tail) return Fail(tail.error());
  const std::string jpath = JournalPathOf(path);
  if (Result<void> r = files::WriteAtomic(jpath, *tail, {.mode = 0600, .sync = true, .temp_path = jpath + ".tmp"}); !r) {
    return r;
  }
  Result<int> fd = files::OpenAppend(jpath);
  ::close(jfd_);
  jfd_ = fd ? *fd : -1;
  jpath_ = jpath;
  snap_path_ = path;
  jsize_ = tail->size();
  snap_size_ = snap_size;
  jdir_synced_ = true;
  if (!fd) return Fail(fd.error());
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
