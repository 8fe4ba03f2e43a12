/*
 * Makes and checks short-lived signed tokens bound to a client key, and keeps the two locked
 * tables that stop a token's reuse and count floods. Issue packs an expiry and random bytes into
 * text and signs it through Mac; Check recomputes that MAC and only then reads the expiry. Check
 * doesn't look at used tokens, so a caller needs UsedTokens::Use as well for a token to count
 * once. The callers pass in the time, and both tables shrink only through their Sweep calls.
 */
#include "challenge/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "strs/strs.h"

namespace kelbo::challenge {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The secure source; a failure here means the process cannot make secrets
// at all, which nothing later could put right.
void Fill(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    fmt::print(stderr, "kelbo: nema slučajnih bajtova (RAND_bytes)\n");
    std::abort();
  }
}

// Every page draws three small pieces (nonce, reference, token); each
// RAND_bytes call pays a getpid for its fork check, so a thread draws a
// block at a time and hands it out. The block never leaves the thread, and
// a forked child of this process only execs.
void Random(unsigned char* out, size_t n) {
  constexpr size_t kBlock = 1024;
  struct Pool {
    std::array<unsigned char, kBlock> bytes;
    size_t left = 0;
  };
  thread_local Pool pool;
  // Requests above 256 bytes bypass the pool, so a refill throws away at most 255 unused bytes.
  if (n > kBlock / 4) return Fill(out, n);
  if (pool.left < n) {
    Fill(pool.bytes.data(), kBlock);
    pool.left = kBlock;
  }
  // The unused bytes sit at the block's end: with left at 1024 the offset is 0, and after a
  // 12-byte draw it is 12.
  unsigned char* from = pool.bytes.data() + (kBlock - pool.left);
  std::memcpy(out, from, n);
  OPENSSL_cleanse(from, n);  // handed out once
  pool.left -= n;
}

}  // namespace

std::string Base64Url(const unsigned char* data, size_t n) {
  std::string out;
  // Exact unpadded length: 18 bytes give 24 characters, 20 give 27.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters, two become three. The unused low bits stay zero,
  // which the strict decoder insists on.
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool DecodeBase64Url(std::string_view text, std::string* out) {
  return strs::DecodeBase64(text, *out, strs::Base64::kRawUrl);
}

std::string RandomString(size_t n) {
  std::vector<unsigned char> raw(n);
  Random(raw.data(), n);
  // n bytes encode to at least n characters, so the cut never pads. Each character kept carries 6
  // random bits, 72 for n = 12.
  std::string s = Base64Url(raw.data(), n);
  s.resize(n);
  return s;
}

std::string BindKey(const ipx::Addr& addr) {
  if (!addr.valid()) return "";
  // Unmapping comes before the is4 test so that a mapped address takes the IPv4 branch. Dropping
  // the zone gives one key whatever interface the address names.
  ipx::Addr a = addr.Unmap().WithoutZone();
  if (a.is4()) return a.String();
  return ipx::Prefix(a, 64).Masked().String();
}

Tokens::Tokens() { Random(secret_.data(), secret_.size()); }

std::string Tokens::Mac(std::string_view key, std::string_view payload) const {
  std::string msg;
  msg.reserve(key.size() + 1 + payload.size());
  // The separator keeps key and payload apart: "a" with "bc" signs a different message than "ab"
  // with "c".
  msg.append(key).append("|").append(payload);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len);
  return Base64Url(md, 18);
}

std::string Tokens::Issue(std::string_view key, int64_t now) const {
  unsigned char payload[20];
  const uint64_t exp = static_cast<uint64_t>(now + kTokenLife);
  for (int i = 0; i < 8; ++i) payload[i] = static_cast<unsigned char>(exp >> (56 - 8 * i));
  // The random part makes two tokens of one key and second differ. UsedTokens relies on this, as
  // it tells tokens apart by their MAC.
  Random(payload + 8, 12);
  std::string p = Base64Url(payload, sizeof payload);
  std::string mac = Mac(key, p);
  p += '.';
  p += mac;
  return p;
}

Result<void> Tokens::Check(std::string_view key, std::string_view token, int64_t now) const {
  const Error bad("neispravan token");
  const size_t dot = token.find('.');
  if (dot == token.npos) return Fail(bad);
  std::string_view payload = token.substr(0, dot);
  std::string_view mac = token.substr(dot + 1);
  const std::string want = Mac(key, payload);
  // The length test must come first, because CRYPTO_memcmp reads want.size() bytes from both
  // sides. Its running time doesn't show where the first difference lies.
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) return Fail(bad);
  std::string raw;
  if (!DecodeBase64Url(payload, &raw) || raw.size() < 8) return Fail(bad);
  uint64_t exp = 0;
  for (int i = 0; i < 8; ++i) exp = (exp << 8) | static_cast<unsigned char>(raw[i]);
  // The expiry second itself still passes: a token issued at 1000 is good at 1600 and fails at
  // 1601.
  if (static_cast<int64_t>(exp) < now) return Fail(Error("provera je istekla"));
  return Ok();
}

std::string_view MacPart(std::string_view token) {
  const size_t dot = token.find('.');
  return dot == token.npos ? std::string_view() : token.substr(dot + 1);
}

// Reads the expiry without verifying the MAC, so the result is only as good as a preceding Check.
int64_t TokenExpiry(std::string_view token, int64_t now) {
  std::string raw;
  const size_t dot = token.find('.');
  if (dot == token.npos || !DecodeBase64Url(token.substr(0, dot), &raw) || raw.size() < 8) return now + kTokenLife;
  uint64_t exp = 0;
  for (int i = 0; i < 8; ++i) exp = (exp << 8) | static_cast<unsigned char>(raw[i]);
  return static_cast<int64_t>(exp);
}

bool UsedTokens::Contains(std::string_view mac) const {
  sync::MutexLock lock(mu_);
  return used_.contains(std::string(mac));
}

bool UsedTokens::Use(std::string_view token, int64_t now) {
  const int64_t exp = TokenExpiry(token, now);
  std::string mac(MacPart(token));
  sync::MutexLock lock(mu_);
  // Lookup and insert share one lock, so of two simultaneous answers with the same token only one
  // gets true, while the table has room. Looking up before the size test keeps remembered tokens
  // refused even when the table is full.
  if (used_.contains(mac)) return false;
  if (used_.size() >= kMaxTracked) return true;
  used_.emplace(std::move(mac), exp);
  return true;
}

void UsedTokens::Sweep(int64_t now) {
  sync::MutexLock lock(mu_);
  // Strictly less, matching Check: an entry must outlive the last second at which its token still
  // passes.
  std::erase_if(used_, [now](const auto& kv) { return kv.second < now; });
}

size_t UsedTokens::size() const {
  sync::MutexLock lock(mu_);
  return used_.size();
}

FloodTable::Hit FloodTable::Add(const std::string& key, int weight, int64_t limit, int64_t minute) {
  sync::MutexLock lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() >= kMaxTracked) return {};
    it = hits_.emplace(key, Count{.minute = minute}).first;
  } else if (it->second.minute != minute) {
    // The reset clears fired along with the count, so a new minute can report the key again.
    it->second = Count{.minute = minute};
  }
  Count& c = it->second;
  c.n += weight;
  Hit h;
  // With limit 2 the threshold is 20: weights of 10 reach 10 and 20 without being over, and the
  // third makes 30.
  h.over = c.n > limit * 10;
  if (h.over && !c.fired) {
    c.fired = true;
    h.first = true;
  }
  return h;
}

bool FloodTable::Fire(const std::string& key, int64_t minute) {
  sync::MutexLock lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() >= kMaxTracked) return false;
    it = hits_.emplace(key, Count{.minute = minute}).first;
  } else if (it->second.minute != minute) {
    it->second = Count{.minute = minute};
  }
  if (it->second.fired) return false;
  // Add tests the same flag, so whichever of the two sets it first makes the minute's only report.
  // The count stays untouched.
  it->second.fired = true;
  return true;
}

void FloodTable::Sweep(int64_t minute) {
  sync::MutexLock lock(mu_);
  std::erase_if(hits_, [minute](const auto& kv) { return kv.second.minute < minute - 1; });
}

size_t FloodTable::size() const {
  sync::MutexLock lock(mu_);
  return hits_.size();
}

}  // namespace kelbo::challenge
