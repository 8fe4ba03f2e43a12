// IP addresses and prefixes as kelbo reads, prints and compares them.
//
// Addr and Prefix are small value types; copy them freely and use them from
// any thread. The parsers are lenient in the ways that people and logs write
// addresses (brackets, zones, IPv4-mapped IPv6) and strict about the rest.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::ipx {

enum class Family : uint8_t { kInvalid = 0, kV4 = 4, kV6 = 6 };

// An IPv4 or IPv6 address, or invalid (the default). An IPv6 address may
// carry a zone ("fe80::1%eth0"). An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// stays IPv6 until Unmap.
class Addr {
 public:
  Addr() = default;
  static Addr V4(uint32_t bits);
  // hi: the first 64 bits, lo: the last 64 bits.
  static Addr V6(uint64_t hi, uint64_t lo, std::string zone = {});

  Family family() const { return family_; }
  bool valid() const { return family_ != Family::kInvalid; }
  bool is4() const { return family_ == Family::kV4; }
  bool is6() const { return family_ == Family::kV6; }
  bool Is4In6() const;
  // 0, 32 or 128.
  int BitLen() const;

  // IPv4: the 32 bits in the low word of lo(); IPv6: all 128 bits.
  uint64_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }
  uint32_t v4() const { return static_cast<uint32_t>(lo_); }
  const std::string& zone() const { return zone_; }

  // An IPv4-mapped address as IPv4; any other address unchanged.
  Addr Unmap() const;
  Addr WithoutZone() const;
  bool IsLinkLocalUnicast() const;
  bool IsLoopback() const;

  // Dotted decimal; RFC 5952 for IPv6 (::ffff:a.b.c.d for a mapped address),
  // then "%zone". Invalid: "invalid IP".
  std::string String() const;

  // IPv4 before IPv6, then by the bits; zones last.
  friend std::strong_ordering operator<=>(const Addr&, const Addr&);
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  Family family_ = Family::kInvalid;
  std::string zone_;
};

// An address without zone and a bit count, or invalid (the default).
class Prefix {
 public:
  Prefix() = default;
  // Requires addr without zone and 0 <= bits <= addr.BitLen(); otherwise the
  // result is invalid. The address is kept as given (see Masked).
  Prefix(const Addr& addr, int bits);
  // The single-address prefix: /32 or /128.
  static Prefix Single(const Addr& addr);

  bool valid() const { return family_ != Family::kInvalid; }
  Family family() const { return family_; }
  bool is4() const { return family_ == Family::kV4; }
  int bits() const { return bits_; }
  Addr addr() const;
  uint64_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }

  Prefix Masked() const;
  bool IsMasked() const;
  // A single address: bits equal to the address's bit length.
  bool IsSingle() const;
  // False for an invalid prefix, a zoned address or another family.
  bool Contains(const Addr& addr) const;
  // False when either is invalid or the families differ.
  bool Overlaps(const Prefix& other) const;

  // Address text, "/", bits. Invalid: "invalid Prefix".
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  Family family_ = Family::kInvalid;
  int16_t bits_ = 0;
};

// Lenient address reader for configuration values, command arguments and log
// fields: trims blanks, drops one leading "[" and one trailing "]", drops a
// zone and unmaps an IPv4-mapped address.
[[nodiscard]] Result<Addr> ParseAddr(std::string_view text);

// An address (as ParseAddr, giving /32 or /128) or CIDR text "addr/bits"
// (no brackets or zone), returned masked. A mapped IPv6 prefix is unmapped
// (::ffff:10.0.0.0/104 is 10.0.0.0/8); one shorter than /96 fails with
// "neispravan prefiks %q".
[[nodiscard]] Result<Prefix> ParsePrefix(std::string_view text);

// The subject of an address: IPv4 (also mapped) as /32, IPv6 masked to v6bits
// (64 when v6bits is outside 1..128). Invalid address: invalid prefix.
Prefix Subject(const Addr& addr, int v6bits);

// The text of a subject everywhere in kelbo: a single address bare
// ("192.0.2.7"), anything else as a prefix ("10.0.0.0/8").
std::string String(const Prefix& p);

}  // namespace kelbo::ipx
