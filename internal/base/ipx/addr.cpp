/*
 * Reads IPv4 and IPv6 addresses and prefixes from text, prints them back, and does the mask
 * arithmetic behind containment, overlap and subjects. Both families share two 64-bit words, with
 * IPv4 in the low 32 bits of the second, so prefix code adds 96 to an IPv4 bit count and uses the
 * same masks for both. ParseAddr and ParsePrefix read through ParseExact, which keeps zone and
 * mapping, and then drop or refuse them. Failed parsing gives an error; a Prefix built from unfit
 * arguments is just invalid.
 */
#include "ipx/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "quote/quote.h"
#include "strs/strs.h"
#include "msg/msg.h"

namespace kelbo::ipx {
namespace {

constexpr uint64_t kMappedHi = 0;
constexpr uint64_t kMappedLoPrefix = 0x0000ffff00000000ULL;

// Four decimal fields 0..255 without leading zeros.
bool ParseV4(std::string_view s, uint32_t* out) {
  uint32_t bits = 0;
  int fields = 0;
  size_t i = 0;
  while (fields < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked before i moves on, so a fourth digit fails even in "0000", and v never gets past
      // 2559, far from overflow.
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    // A lone 0 is a field, but 01 is refused, since some readers take a leading zero as octal.
    if (i - start > 1 && s[start] == '0') return false;
    bits = (bits << 8) | v;
    ++fields;
    if (fields < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  if (i != s.size()) return false;
  *out = bits;
  return true;
}

bool ParseV6(std::string_view s, uint64_t* hi, uint64_t* lo) {
  // inet_pton needs a terminated string and s is only a view, hence the copy. The cap, the longest
  // IPv6 text, keeps copy and terminator inside buf.
  if (s.empty() || s.size() > 45) return false;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char b[16];
  if (inet_pton(AF_INET6, buf, b) != 1) return false;
  uint64_t h = 0, l = 0;
  for (int i = 0; i < 8; ++i) h = (h << 8) | b[i];
  for (int i = 8; i < 16; ++i) l = (l << 8) | b[i];
  *hi = h;
  *lo = l;
  return true;
}

// Reads an address as written, zone and mapping kept.
Result<Addr> ParseExact(std::string_view s) {
  if (s.empty()) return Errorf("prazna IP adresa");
  if (s.find(':') == std::string_view::npos) {
    uint32_t v4;
    if (!ParseV4(s, &v4)) return Errorf("neispravna IP adresa {}", quote::Quote(s));
    return Addr::V4(v4);
  }
  std::string_view zone;
  size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Errorf("prazna zona u IPv6 adresi {}", quote::Quote(s));
  }
  uint64_t hi, lo;
  if (!ParseV6(s, &hi, &lo)) return Errorf("neispravna IPv6 adresa {}", quote::Quote(s));
  return Addr::V6(hi, lo, std::string(zone));
}

// The first half of a 128-bit network mask; MaskLo gives the second. The guards keep both shifts
// below 64, as shifting by the full width is undefined. MaskHi(48) is 0xffffffffffff0000.
uint64_t MaskHi(int bits) {  // bits of 128
  if (bits <= 0) return 0;
  if (bits >= 64) return ~0ULL;
  return ~0ULL << (64 - bits);
}
uint64_t MaskLo(int bits) {
  if (bits <= 64) return 0;
  if (bits >= 128) return ~0ULL;
  return ~0ULL << (128 - bits);
}

}  // namespace

Addr Addr::V4(uint32_t bits) {
  Addr a;
  a.family_ = Family::kV4;
  a.lo_ = bits;
  return a;
}

Addr Addr::V6(uint64_t hi, uint64_t lo, std::string zone) {
  Addr a;
  a.family_ = Family::kV6;
  a.hi_ = hi;
  a.lo_ = lo;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::Is4In6() const {
  return is6() && hi_ == kMappedHi && (lo_ >> 32) == (kMappedLoPrefix >> 32);
}

int Addr::BitLen() const {
  switch (family_) {
    case Family::kV4: return 32;
    case Family::kV6: return 128;
    default: return 0;
  }
}

Addr Addr::Unmap() const { return Is4In6() ? V4(static_cast<uint32_t>(lo_)) : *this; }

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

bool Addr::IsLinkLocalUnicast() const {
  if (is4()) return (v4() >> 16) == 0xa9fe;  // 169.254.0.0/16
  if (is6()) return (hi_ >> 54) == (0xfe80ULL >> 6);  // fe80::/10
  return false;
}

bool Addr::IsLoopback() const {
  if (is4()) return (v4() >> 24) == 127;
  if (is6()) return hi_ == 0 && lo_ == 1;
  return false;
}

namespace {

// Dotted decimal by hand: every events-file and log line of a decision
// carries two or three addresses.
void AppendDotted(std::string& out, uint32_t v) {
  char buf[15];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned b = (v >> shift) & 0xff;
    if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
    *p++ = static_cast<char>('0' + b % 10);
    if (shift > 0) *p++ = '.';
  }
  out.append(buf, p);
}

void AppendHex16(std::string& out, uint16_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  bool any = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // Leading zeros are skipped, but the last digit is written even when it is 0: 0x0db8 gives
    // "db8", 0 gives "0".
    if (d == 0 && !any && shift > 0) continue;
    any = true;
    out += kHex[d];
  }
}

}  // namespace

std::string Addr::String() const {
  if (family_ == Family::kInvalid) return "invalid IP";
  std::string out;
  if (is4()) {
    AppendDotted(out, v4());
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendDotted(out, static_cast<uint32_t>(lo_));
  } else {
    uint16_t w[8];
    for (int i = 0; i < 4; ++i) w[i] = static_cast<uint16_t>(hi_ >> (48 - 16 * i));
    for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<uint16_t>(lo_ >> (48 - 16 * i));
    // RFC 5952: compress the longest run of two or more zero groups, the
    // first one on a tie.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (w[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && w[j] == 0) ++j;
      // 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5; the strict > keeps best at 2,
      // giving 2001:db8::1:0:0:1.
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      AppendHex16(out, w[i]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// Covers the same four fields as the defaulted ==, so the two agree on equality. A new field would
// join == by itself but must be added here.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  auto rank = [](Family f) { return f == Family::kV4 ? 1 : f == Family::kV6 ? 2 : 0; };
  if (auto c = rank(a.family_) <=> rank(b.family_); c != 0) return c;
  if (auto c = a.hi_ <=> b.hi_; c != 0) return c;
  if (auto c = a.lo_ <=> b.lo_; c != 0) return c;
  return a.zone_.compare(b.zone_) <=> 0;
}

Prefix::Prefix(const Addr& addr, int bits) {
  // On unfit arguments the members keep their defaults, so valid() is the only sign of failure. A
  // zone is refused because Prefix has no place for it.
  if (!addr.valid() || !addr.zone().empty() || bits < 0 || bits > addr.BitLen()) return;
  hi_ = addr.hi();
  lo_ = addr.lo();
  family_ = addr.family();
  bits_ = static_cast<int16_t>(bits);
}

Prefix Prefix::Single(const Addr& addr) { return Prefix(addr, addr.BitLen()); }

Addr Prefix::addr() const {
  if (family_ == Family::kV4) return Addr::V4(static_cast<uint32_t>(lo_));
  if (family_ == Family::kV6) return Addr::V6(hi_, lo_);
  return Addr();
}

Prefix Prefix::Masked() const {
  if (!valid()) return *this;
  Prefix p = *this;
  int b = is4() ? bits_ + 96 : bits_;
  p.hi_ &= MaskHi(b);
  p.lo_ &= is4() ? (MaskLo(b) & 0xffffffffULL) : MaskLo(b);
  return p;
}

bool Prefix::IsMasked() const { return *this == Masked(); }

bool Prefix::IsSingle() const { return valid() && bits_ == (is4() ? 32 : 128); }

bool Prefix::Contains(const Addr& a) const {
  if (!valid() || !a.zone().empty() || a.family() != family_) return false;
  int b = is4() ? bits_ + 96 : bits_;
  // XOR leaves a 1 where the two differ and the mask keeps the network bits, so host bits in an
  // unmasked prefix do not matter.
  return ((a.hi() ^ hi_) & MaskHi(b)) == 0 && ((a.lo() ^ lo_) & MaskLo(b)) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!valid() || !o.valid() || o.family_ != family_) return false;
  int bits = std::min(bits_, o.bits_);
  int b = is4() ? bits + 96 : bits;
  return ((o.hi_ ^ hi_) & MaskHi(b)) == 0 && ((o.lo_ ^ lo_) & MaskLo(b)) == 0;
}

std::string Prefix::String() const {
  if (!valid()) return "invalid Prefix";
  std::string out = addr().String();
  out += '/';
  char buf[4];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, static_cast<int>(bits_)).ptr);
  return out;
}

Result<Addr> ParseAddr(std::string_view text) {
  std::string_view s = strs::Trim(text);
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  auto a = ParseExact(s);
  if (!a) return a;
  return a->WithoutZone().Unmap();
}

Result<Prefix> ParsePrefix(std::string_view text) {
  std::string_view s = strs::Trim(text);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseAddr(s);
    if (!a) return Fail(a.error());
    return Prefix::Single(*a);
  }
  std::string_view addr_text = s.substr(0, slash);
  std::string_view bits_text = s.substr(slash + 1);
  // A zone would get through ParseExact, and the Prefix constructor would then yield an invalid
  // value returned as a success.
  if (addr_text.find('%') != std::string_view::npos || addr_text.find('[') != std::string_view::npos ||
      addr_text.find(']') != std::string_view::npos) {
    return Errorf("neispravan CIDR {}", quote::Quote(s));
  }
  auto a = ParseExact(addr_text);
  if (!a) return Errorf("neispravan CIDR {}", quote::Quote(s));
  bool digits = !bits_text.empty() && bits_text.size() <= 3 &&
                !(bits_text.size() > 1 && bits_text[0] == '0');
  // At most three digits are read, so the length of hostile text cannot
  // overflow it.
  int bits = 0;
  for (size_t i = 0; digits && i < bits_text.size(); ++i) {
    const char c = bits_text[i];
    if (c < '0' || c > '9') {
      digits = false;
    } else {
      bits = bits * 10 + (c - '0');
    }
  }
  if (!digits || bits > a->BitLen()) return Errorf("neispravan CIDR {}", quote::Quote(s));
  Addr addr = *a;
  if (addr.Is4In6()) {
    // Shorter than /96, the prefix also covers addresses outside the mapped range, so no IPv4
    // prefix can stand for it.
    if (bits < 96) return Error(msg::F(msg::kNeispravanPrefiks, s));
    addr = addr.Unmap();
    bits -= 96;
  }
  return Prefix(addr, bits).Masked();
}

Prefix Subject(const Addr& addr, int v6bits) {
  // Unmapping comes first, because as IPv6 every mapped address masked to 64 bits would fall into
  // the same ::/64.
  Addr a = addr.Unmap();
  if (a.is4()) return Prefix::Single(a);
  if (!a.is6()) return Prefix();
  if (v6bits < 1 || v6bits > 128) v6bits = 64;
  return Prefix(a.WithoutZone(), v6bits).Masked();
}

std::string String(const Prefix& p) {
  if (p.IsSingle()) return p.addr().String();
  return p.String();
}

}  // namespace kelbo::ipx
