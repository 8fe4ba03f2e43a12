// Tokens of the challenge page and the tables the server keeps per client:
// the HMAC-bound token that a page carries and its answer returns, the set
// of tokens already used, and the flood counters.
//
// A token is 27 characters of payload (expiry in Unix seconds, 8 bytes big
// endian, then 12 random bytes, URL-safe base64 without padding), a dot and
// 24 characters of MAC: the first 18 bytes of HMAC-SHA256 with the run's
// secret over the client key, "|" and the payload text. It binds the answer
// to the client and to this run of the server and is stored nowhere.
//
// Thread safety: Tokens is immutable after construction (any thread).
// UsedTokens and FloodTable lock themselves; no callback runs under their
// locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errs/error.h"
#include "ipx/addr.h"
#include "sync/mutex.h"

namespace kelbo::challenge {

// URL-safe base64 without "=" padding.
std::string Base64Url(const unsigned char* data, size_t n);
// False for any character outside the URL-safe alphabet (a "=" included),
// a length no encoding has or bits after the last byte that are not zero.
bool DecodeBase64Url(std::string_view text, std::string* out);

// n random bytes from the secure source as URL-safe base64 cut to n
// characters.
std::string RandomString(size_t n);

// The key a client is counted and bound under: the IPv4 address text (a
// mapped address counts as IPv4), or the IPv6 address's /64 network.
// Empty for an invalid address.
std::string BindKey(const ipx::Addr& addr);

inline constexpr int64_t kTokenLife = 600;  // seconds
inline constexpr size_t kMaxTracked = 200000;

class Tokens {
 public:
  // A fresh random secret.
  Tokens();

  // A token for the client key, expiring kTokenLife after now.
  std::string Issue(std::string_view key, int64_t now) const;

  // Why the token does not pass for the key: "neispravan token" or
  // "provera je istekla". The used check is UsedTokens'.
  Result<void> Check(std::string_view key, std::string_view token, int64_t now) const;

 private:
  std::string Mac(std::string_view key, std::string_view payload) const;

  std::array<unsigned char, 32> secret_;
};

// The MAC part of a token (after its first dot) with its expiry.
std::string_view MacPart(std::string_view token);
// The expiry a token's payload carries, or now + kTokenLife when it cannot
// be read.
int64_t TokenExpiry(std::string_view token, int64_t now);

class UsedTokens {
 public:
  bool Contains(std::string_view mac) const KELBO_EXCLUDES(mu_);
  // Remembers the token until its expiry. False when it was remembered
  // already (a second answer with the same token); a full table remembers
  // nothing new and says true.
  bool Use(std::string_view token, int64_t now) KELBO_EXCLUDES(mu_);
  // Forgets the tokens expired before now.
  void Sweep(int64_t now) KELBO_EXCLUDES(mu_);
  size_t size() const KELBO_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, int64_t> used_ KELBO_GUARDED_BY(mu_);
};

class FloodTable {
 public:
  struct Hit {
    bool over = false;   // the key is over the limit this minute
    bool first = false;  // and this request took it over: report it
  };

  // Adds weight to the key's count for the minute; over when the count
  // exceeds limit × 10. A key not counted yet while kMaxTracked keys are
  // counted is not counted and not over.
  Hit Add(const std::string& key, int weight, int64_t limit, int64_t minute) KELBO_EXCLUDES(mu_);
  // Marks the key as over the limit for the minute without counting a
  // request (a client holding too many connections). True when this took it
  // over, so that it is reported; bounded like Add.
  bool Fire(const std::string& key, int64_t minute) KELBO_EXCLUDES(mu_);
  // Forgets the counters older than the previous minute.
  void Sweep(int64_t minute) KELBO_EXCLUDES(mu_);
  size_t size() const KELBO_EXCLUDES(mu_);

 private:
  struct Count {
    int64_t minute = 0;
    int64_t n = 0;
    bool fired = false;
  };
  mutable sync::Mutex mu_;
  std::unordered_map<std::string, Count> hits_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::challenge
