// Package feeds: the mechanics of outside IP block lists. Parse turns a
// downloaded list into prefixes, Filter drops what must never be blocked and
// compacts the rest, Fetch performs one conditional download (or reads a
// local file:// source) and hands back a commit step that stores the bytes as
// the feed's cache file beside a small meta record.
//
// No state apart from the fixed reserved networks and libcurl's table, built
// once and read-only afterwards: every function may be called from any
// thread. The feed
// scheduler is the only user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"
#include "ipx/set.h"

namespace kelbo::feeds {

// A download body above this many bytes is refused; exactly this passes.
inline constexpr size_t kMaxBody = size_t{32} << 20;
// At most this much of an error answer's body is quoted in the error.
inline constexpr size_t kMaxErrorBody = 300;
// A list line longer than this ends the parsing.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// The prefixes of a line list or a JSON-per-line list, in list order,
// duplicates kept; unusable lines are skipped. Never fails.
std::vector<ipx::Prefix> Parse(std::string_view body);

// The networks of `list` that may be enforced, compacted: host bits cleared,
// wider than /8 (IPv4) or /20 (IPv6) dropped, and everything that overlaps a
// reserved network or the protected set dropped whole.
std::vector<ipx::Prefix> Filter(std::vector<ipx::Prefix> list, const ipx::SetPtr& protect);

// The shrink guard's test: the old count is at least 100 and the new one is
// below half of it.
bool Suspicious(size_t old_count, size_t new_count);

// The reserved networks no feed entry may overlap.
const ipx::SetPtr& Reserved();

// Settings of the HTTP client for feed downloads.
struct Client {
  // The whole exchange, body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(90);
  // A PEM bundle of trusted roots; empty: the system trust store.
  std::string ca_file;
};

// The client of the scheduler: 90 s per request, the system trust store.
Client NewClient();

// Cancellation of one download: the stop token and a deadline.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Fetched {
  std::string data;
  bool not_modified = false;
  // Stores the data as the cache with its meta record; does nothing for a
  // 304 or a file:// source. An error leaves the old cache and meta files.
  std::function<Result<void>()> commit;
};

// One conditional GET of url (or the read of a file:// path). The cache at
// cache_path is used for If-None-Match / If-Modified-Since when its meta
// record names this url (or none). An "abuseipdb" feed sends its key only
// over https and follows no redirect.
Result<Fetched> Fetch(const Context& ctx, const Client& client, const std::string& cache_path,
                      std::string_view user_agent, std::string_view url, std::string_view type,
                      std::string_view api_key);

// The "url" of the meta record beside cache_path; empty when missing or bad.
std::string CacheURL(const std::string& cache_path);

// The meta record: its keys are left out when empty.
struct Meta {
  std::string etag;
  std::string last_modified;
  std::string url;
};
// Missing file or bad JSON: empty values.
Meta ReadMeta(const std::string& path);
// Written in place with mode 0600.
Result<void> WriteMeta(const std::string& path, const Meta& m);

// Durable atomic replacement: path + ".tmp" (mode 0600) written, flushed to
// disk and renamed over path; on any failure the temporary file is removed
// and the first error returned.
Result<void> WriteSynced(const std::string& path, std::string_view data);

}  // namespace kelbo::feeds
