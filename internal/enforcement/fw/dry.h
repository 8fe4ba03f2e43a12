// Dry: the in-memory firewall backend ("dry" backend).
//
// Implements every Backend operation without touching the kernel, so the
// engine, the batcher, the commands and the reports run on a machine without
// nftables or root rights. Wipe, AddOffender, Has and StaticList (and the
// read-only accessors) let tests and the demo look into the lists and play
// the kernel's part; the daemon never calls them.
//
// Safe for concurrent use: one lock serialises all operations. Init releases
// it before loading the Spec's elements, so another operation may
// run between the reset of the lists and that load.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fw/backend.h"
#include "sync/mutex.h"
#include "timex/time.h"

namespace kelbo::fw {

// Orders prefixes as given (unmasked) so exact prefixes can key a map.
struct PrefixLess {
  bool operator()(const ipx::Prefix& a, const ipx::Prefix& b) const {
    return std::tuple(a.family(), a.hi(), a.lo(), a.bits()) <
           std::tuple(b.family(), b.hi(), b.lo(), b.bits());
  }
};

class Dry : public Backend {
 public:
  // Element -> expiry; the zero Time means none.
  using Elements = std::map<ipx::Prefix, timex::Time, PrefixLess>;

  // No static lists; the three empty timed lists "block", "grey", "passed".
  Dry();

  // Resets the lists to the Spec's: its static lists, its open
  // ports (when Net is present, else none), empty timed lists; clears the
  // removed mark; then loads Entries with Apply and returns no warnings and
  // the error of that Apply.
  Result<std::vector<std::string>> Init(const Spec& spec) override;

  // Applies the changes in order. A removal of an absent element is fine; an
  // addition stores the element with expiry now + TTL, or none when TTL is
  // not positive, replacing an earlier expiry. A change for a list other than
  // the timed three fails with "nepoznata lista NAME"; the other changes are
  // still made and the failures come back joined, one per line. Expired
  // elements stay.
  Result<void> Apply(const std::vector<Op>& ops) override;

  // Stored unchanged under any name: no check, no compaction.
  Result<void> SetStatic(const std::string& name,
                         const std::vector<ipx::Prefix>& prefixes) override;
  Result<void> SetOpenPorts(const std::vector<int>& ports) override;

  // True unless Wipe was called after the last Init.
  Result<bool> Exists() override;
  // What AddOffender added since the last call; then forgets it.
  Result<void> Offenders(OffenderMap* out) override;
  // Always empty.
  Result<CounterMap> Counters() override;
  // Does nothing: the lists keep their content.
  Result<void> Remove() override;

  // Plays somebody deleting the table: Exists turns false, the static and
  // timed lists empty; open ports, the last Spec and the counts stay.
  void Wipe();
  // Queues an offender address under an offender list name ("net_syn").
  void AddOffender(const std::string& list, const ipx::Addr& addr);
  // Whether the timed list holds exactly this prefix, expired or not; false
  // for an unknown list.
  bool Has(const std::string& list, const ipx::Prefix& prefix) const;
  // A copy of the static list; empty when there is none.
  std::vector<ipx::Prefix> StaticList(const std::string& name) const;

  // Copies of the state, for inspection.
  std::map<std::string, Elements> entries() const;
  std::vector<int> open_ports() const;
  Spec spec() const;
  int64_t inits() const;  // Init calls
  int64_t calls() const;  // Apply calls, those inside Init included

 private:
  void ResetEntriesLocked() KELBO_REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::map<std::string, std::vector<ipx::Prefix>> static_ KELBO_GUARDED_BY(mu_);
  std::map<std::string, Elements> entries_ KELBO_GUARDED_BY(mu_);
  std::vector<int> open_ports_ KELBO_GUARDED_BY(mu_);
  Spec spec_ KELBO_GUARDED_BY(mu_);
  int64_t inits_ KELBO_GUARDED_BY(mu_) = 0;
  int64_t calls_ KELBO_GUARDED_BY(mu_) = 0;
  bool gone_ KELBO_GUARDED_BY(mu_) = false;
  OffenderMap offenders_ KELBO_GUARDED_BY(mu_);
};

}  // namespace kelbo::fw
