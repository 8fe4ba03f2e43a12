// KernelReader: the backend's readings of its table straight from the
// kernel over netlink (libmnl, libnftnl), without the nft program.
//
// nft 1.0.6 loads every element of every set of the table before any
// listing, so a listing of one chain or of one small set costs time in
// proportion to the block and feed sets (seconds at 200,000 elements).
// These readings ask the kernel only for what they need: the rules of a
// chain (rule dumps carry expressions and comments, and name the sets they
// look up without their elements) and the elements of one small set.
//
// Any number of threads may call at once, each call on a socket of its
// own; no call takes the backend's lock or waits for a run of nft. The
// sockets are kept open for later calls, because the kernel takes its
// transaction lock of the network namespace when a netfilter netlink
// socket closes: a call that closed its socket would wait for the whole
// kernel part of nft's largest write (seconds for a feed of a million
// elements) after all. A socket left in doubt (a receive that timed out,
// an answer cut short) is closed, not kept. A call
// fails with the kind kNoNetlink when netlink cannot be used here at all
// (a kernel without nf_tables over netlink, no permission): the backend
// then reads through nft's listings as before.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.h"
#include "fw/backend.h"
#include "ipx/addr.h"
#include "sync/mutex.h"

struct mnl_socket;

namespace kelbo::nft {

inline constexpr errs::Kind kNoNetlink{"no_netlink"};

class KernelReader {
 public:
  // table: the inet table read. timeout bounds every call (each receive).
  explicit KernelReader(std::string table, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~KernelReader();  // closes the sockets kept

  KernelReader(const KernelReader&) = delete;
  KernelReader& operator=(const KernelReader&) = delete;

  // Adds the packet counts of the rules of chains to *counts by rule
  // comment, as AddRuleCounters does for a listing; a missing chain adds
  // nothing. Fails when the chain required is missing.
  Result<void> AddRuleCounters(std::span<const std::string_view> chains, std::string_view required,
                               fw::CounterMap* counts) const;

  // Whether chain holds a rule with the comment; a missing table or chain
  // is false.
  Result<bool> HasRule(std::string_view chain, std::string_view comment) const;

  // The addresses in an address set (ipv4_addr or ipv6_addr keys); a
  // missing set fails.
  Result<std::vector<ipx::Addr>> Elements(std::string_view set) const;

  // Deletes the given elements of the given sets in one transaction (all
  // or none). Nothing to delete succeeds without a request.
  Result<void> DeleteElements(const std::vector<std::pair<std::string, std::vector<ipx::Addr>>>& sets) const;

 private:
  class Lease;

  std::string table_;
  std::chrono::milliseconds timeout_;
  mutable sync::Mutex idle_mu_;
  // Open sockets no call uses now, with nothing left to read on them.
  mutable std::vector<mnl_socket*> idle_ KELBO_GUARDED_BY(idle_mu_);
};

}  // namespace kelbo::nft
