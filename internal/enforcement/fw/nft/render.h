// The nftables table of kelbo as one nft script.
//
// The table (family inet) is only ever written whole: the script creates and
// deletes it, then defines every set (with its elements inside the set's
// declaration), chain and rule, as one transaction. The names of
// sets, chains and rule comments are read back by the backend's other
// operations (Exists, Counters, Offenders), so they are a wire format.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fw/backend.h"

namespace kelbo::nft {

// The packet-mark bit that the challenge diversion sets and the input chain
// tests.
inline constexpr unsigned kMarkBit = 0x10000000;

// The timed sets, in the order in which everything per set is written.
inline constexpr std::string_view kTimedSets[] = {"block", "grey", "passed"};
// The static sets, likewise.
inline constexpr std::string_view kStaticSets[] = {"allow", "proxy", "feedblock", "feedgrey"};

struct RenderOptions {
  std::string table = "kelbo";
  int priority = -10;      // of the input chain
  bool challenge = false;  // challenge diversion (needs Spec.Challenge too)
  bool challenge6 = false;  // the diversion for IPv6 as well
  bool elements = true;    // include the timed sets' entries
};

// The whole script for spec.
std::string Render(const fw::Spec& spec, const RenderOptions& opt);

// The additions of `entries` to write into the timed set `name` of one family
// (v4: IPv4, else IPv6) so that an interval set takes them: masked, sorted by
// address and then shorter first, one element per prefix with the longest
// time-out (zero, none, is the longest), and entries inside an earlier kept
// prefix dropped.
std::vector<fw::Op> CleanEntries(const std::vector<fw::Op>& entries, std::string_view name, bool v4);

// One element: the prefix text, then " timeout <s>s" for a positive TTL
// (whole seconds, at least 1, at most 99999999).
std::string Elem(const fw::Op& op);

// The IPv6 key of the meters: "ip6 saddr" masked to v6prefix bits (zero or
// less counts as 64; 128 or more: the whole address).
std::string V6Key(int v6prefix);

// The members of a static list as element texts: compacted, IPv4 joined by
// ", " into *v4, the others into *v6.
void JoinElems(const std::vector<ipx::Prefix>& list, std::string* v4, std::string* v6);

// Integers as decimals joined by ", ".
std::string JoinInts(const std::vector<int>& values);

}  // namespace kelbo::nft
