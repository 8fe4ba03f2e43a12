// Element changes of interval sets written to the kernel over netlink.
//
// nft 1.0.6 reads every element of an interval set before it runs an "add
// element" or "delete element" command, so at 200,000 elements a handful of
// replacements costs seconds. Replacements and deletions of elements that may
// be in the set go here instead: the same set-element messages that nft sends
// for those commands, built directly, in one nf_tables transaction, without
// reading the set. Additions of elements that cannot be in the set stay nft
// scripts (the set-declaration form does not read the set).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"

namespace kelbo::nft {

// One change of one element of an interval set of the inet family.
struct ElemChange {
  std::string set;        // with its family suffix: "block4"
  ipx::Prefix prefix;     // masked; its family matches the set's
  bool del = false;       // true: remove; false: add, replacing what is there
  std::chrono::seconds timeout{0};  // of an addition; zero: none
  // An addition of an element known not to be there: written once, without
  // the addition and deletion in front.
  bool fresh = false;
};

// Writes the changes into table (family inet) as one transaction: every
// deletion as an addition followed by a deletion, then every addition as
// addition, deletion and addition with the time-out, so each succeeds
// whether the element is there or not and an addition's time-out starts
// afresh; a fresh addition as the addition with the time-out alone.
// Deletions come first; sets keep the order of their first change.
// The kernel refusing any change (a missing table or set, an element that
// overlaps another) commits nothing; the error names the set and the
// kernel's reason. Safe to call from any thread; opens its own socket in the
// caller's network namespace. Needs CAP_NET_ADMIN.
[[nodiscard]] Result<void> WriteElements(const std::string& table, const std::vector<ElemChange>& changes);

}  // namespace kelbo::nft
