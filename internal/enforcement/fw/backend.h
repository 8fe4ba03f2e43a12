// The firewall backend interface and the records that describe the table.
//
// The engine never talks to the kernel firewall directly: it writes the whole
// table from a Spec when the table must be built from scratch and sends Op
// element changes for everything else. Nft (nftables), Dry (in memory) and
// Switch (on/off around either) implement Backend.
//
// Every implementation must accept calls from several threads at once: the
// batcher's thread (Apply), the engine with its lock held (Init, SetStatic),
// the network guard (Offenders, Exists) and the status report (Counters).
// Each backend serialises its own operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::fw {

// Firewall lists hold prefixes and exist once per address family inside the
// backend; the names here carry no family:
//   static lists, replaced whole:  "allow", "proxy", "feedblock", "feedgrey"
//   timed lists, per element:      "block", "grey", "passed"
//   offender lists, kernel-filled: "net_syn", "net_conn", "net_scan"

// One change of one element of a timed list.
struct Op {
  bool Del = false;  // true removes the element, false adds it
  // "block", "grey" or "passed"; a backend refuses any other name.
  std::string List;
  ipx::Prefix Prefix;
  // Time-out of an added element; zero or less means none (the element stays
  // until removed). Unused by a removal.
  std::chrono::nanoseconds TTL{0};

  friend bool operator==(const Op&, const Op&) = default;
};

// Local ports of the challenge server to which grey-listed web traffic goes.
struct ChallengeSpec {
  int HTTPPort = 0;
  int HTTPSPort = 0;
};

// Network protection: per-address meters whose offenders the kernel records.
struct NetSpec {
  bool Enforce = false;      // drop (true) or only record offenders
  std::string SynRate;       // "150/second", "20/minute"
  int64_t SynBurst = 0;
  int64_t ConnLimit = 0;        // simultaneous connections per address
  std::string ScanRate;
  int64_t ScanBurst = 0;
  std::vector<std::string> ScanPorts;  // "3306" or "1-1023"
  std::vector<int> OpenPorts;          // really open; probes do not count
  int V6Prefix = 0;                    // grouping of IPv6 sources in meters
  // Count scans without per-port de-duplication; only the nftables backend
  // sets it, for a reduced table.
  bool NoScanDedupe = false;
};

// The whole desired content of the firewall table.
struct Spec {
  // Mode "enforce": the feed block list drops and the feed grey list acts
  // like the grey list; otherwise both only count.
  bool Enforce = false;
  // The four static lists by name.
  std::map<std::string, std::vector<ipx::Prefix>> Static;
  // Additions to the timed lists; the table starts with exactly these.
  std::vector<Op> Entries;
  // Ports on which the grey lists act.
  std::vector<int> GreyPorts;
  std::optional<ChallengeSpec> Challenge;  // present when the challenge is on
  std::optional<NetSpec> Net;              // present when network protection is on
};

// How the warning of Init begins when the table went in without the network
// part (a kernel without the meters' features): the offender and open-port
// sets are then missing.
inline constexpr std::string_view kNoNetWarning = "mrežna zaštita nije uključena";

// Packet counts by rule comment.
using CounterMap = std::map<std::string, uint64_t>;
// Offender addresses by list name ("net_syn", "net_conn", "net_scan").
using OffenderMap = std::map<std::string, std::vector<ipx::Addr>>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Applies the element changes in list order.
  virtual Result<void> Apply(const std::vector<Op>& ops) = 0;

  // The packet counters of the table's rules.
  virtual Result<CounterMap> Counters() = 0;

  // Whether the table is in place; false when somebody removed it.
  virtual Result<bool> Exists() = 0;

  // Replaces the whole table with the content of spec. Returns the warnings
  // that name kernel features which were missing and left out.
  virtual Result<std::vector<std::string>> Init(const Spec& spec) = 0;

  // Reads the offender lists into *out (replacing its content) and empties
  // them. *out holds whatever was read even when an error is returned: the
  // lists are emptied as they are read, so a partial read must not be lost.
  virtual Result<void> Offenders(OffenderMap* out) = 0;

  // Removes the whole table; a missing table is no error.
  virtual Result<void> Remove() = 0;

  // Replaces the open-port list.
  virtual Result<void> SetOpenPorts(const std::vector<int>& ports) = 0;

  // Replaces one static list whole.
  virtual Result<void> SetStatic(const std::string& name,
                                 const std::vector<ipx::Prefix>& prefixes) = 0;

  // For the daemon's stop, from any thread: every run of an outside program
  // that the backend makes is bounded by deadline from now on (one still
  // going then is killed, later ones fail at once). A backend without such
  // runs does nothing.
  virtual void StopBy(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

}  // namespace kelbo::fw
