// The engine's records: decisions (Entry), runtime allow entries, feed
// descriptions and the answers of `check` and `status`.
//
// Plain values; copy them freely and use copies from any thread. Their
// descriptions give the JSON forms of the state file and the control
// replies (jsonw::Write, jsonr::Decode): keys as the members are named.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "fw/backend.h"
#include "ipx/addr.h"
#include "ipx/set.h"
#include "jsonw/encode.h"
#include "engine/text.h"
#include "report/report.h"
#include "timex/time.h"

namespace kelbo::engine {

// One block or grey decision about one subject.
struct Entry {
  // An automatic entry holds an IPv4 /32, an IPv6 network of ipv6_prefix
  // bits or a single IPv6 address; manual and shared ones may be wider.
  ipx::Prefix subject;
  // Shared texts: a table of one flood holds each of them once.
  Text source;  // "http", "log", "net", "waf", "web", "challenge", "manual", "shared"
  Text rule;    // "ručno" for a command
  Text reason;
  timex::Time created;
  timex::Time expires;  // zero: permanent
  // Offences of the subject inside the escalation window when it was made.
  int64_t offense = 0;
  // The small members last, so they share one word (the JSON order is that
  // of the description below).
  report::List list = report::List::block;
  // The subject is an element of the firewall list named by list.
  bool enforced = false;
  // The offence came through a listed proxy; never enforced in the firewall.
  bool proxied = false;

  // Permanent, or t earlier than the expiry (an expiry equal to t has ended).
  bool ActiveAt(timex::Time t) const { return expires.IsZero() || t < expires; }
};
BOOST_DESCRIBE_STRUCT(Entry, (),
                      (subject, list, source, rule, reason, created, expires, enforced, proxied, offense))
// A permanent entry's "expires" is "0001-01-01T00:00:00Z".
KELBO_JSON_OMIT_EMPTY(Entry, rule, reason, proxied)

// A runtime allow entry, made by command.
struct AllowEntry {
  ipx::Prefix prefix;
  std::string comment;
  timex::Time created;
  timex::Time expires;  // zero: no expiry
};
BOOST_DESCRIBE_STRUCT(AllowEntry, (), (prefix, comment, created, expires))
KELBO_JSON_OMIT_EMPTY(AllowEntry, comment)

// One decision of another server, received from the master; no JSON form.
struct SharedItem {
  ipx::Prefix subject;  // masked before use
  std::string list;     // "block" or "grey"; anything else is ignored
  timex::Time expires;  // zero: permanent
  std::string node;     // the server that made it
  std::string rule;     // the rule as that server reported it
};

// One feed as the engine keeps it for the status report and `check`.
struct FeedInfo {
  std::string name;
  std::string action;  // "block" or "grey"
  int64_t entries = 0;
  timex::Time updated;
  std::string error;
  // The feed's filtered prefixes; not written. Null counts as empty.
  ipx::SetPtr set;
};
BOOST_DESCRIBE_STRUCT(FeedInfo, (), (name, action, entries, updated, error))
KELBO_JSON_OMIT_EMPTY(FeedInfo, error)

// The answer of Check.
struct CheckResult {
  std::string addr;
  std::string subject;
  std::optional<Entry> entry;
  bool allowed = false;
  bool local = false;
  bool proxy = false;
  int64_t offenses = 0;
  std::string bot;
  std::string exemption;
  std::string feed;
  std::string feed_list;
  std::string passed;
  std::string allow_entry;
};
BOOST_DESCRIBE_STRUCT(CheckResult, (),
                      (addr, subject, entry, allowed, local, proxy, offenses, bot, exemption, feed, feed_list,
                       passed, allow_entry))
KELBO_JSON_OMIT_EMPTY(CheckResult, bot, exemption, feed, feed_list, passed, allow_entry)

// The engine's part of the status answer.
struct StatusInfo {
  std::string mode;
  std::string uptime;  // "0s", "3m7s", "26h0m5s"
  int64_t block = 0;
  int64_t grey = 0;
  int64_t enforced = 0;
  int64_t log_only = 0;
  int64_t proxied = 0;
  int64_t allow = 0;
  int64_t proxies = 0;
  uint64_t reports = 0;
  uint64_t decisions = 0;
  uint64_t exempt = 0;
  uint64_t verified_bots = 0;
  uint64_t safety_held = 0;
  // Absent when the backend's Counters failed.
  std::optional<fw::CounterMap> dropped_packets;
  uint64_t heals = 0;
  int64_t passed = 0;
  uint64_t challenges_passed = 0;
  uint64_t net_reports = 0;
  int64_t shared = 0;
  std::vector<FeedInfo> feeds;
  bool challenge = false;
  bool network = false;
  bool firewall = false;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(StatusInfo, (),
                      (mode, uptime, block, grey, enforced, log_only, proxied, allow, proxies, reports, decisions,
                       exempt, verified_bots, safety_held, dropped_packets, heals, passed, challenges_passed,
                       net_reports, shared, feeds, challenge, network, firewall, warnings))
KELBO_JSON_OMIT_EMPTY(StatusInfo, dropped_packets, feeds, warnings)

// "0s", "45s", "3m7s", "26h0m5s": the span rounded to whole seconds (halves
// away from zero), no day unit, leading zero units left out.
std::string FormatUptime(std::chrono::nanoseconds d);

// UTC RFC 3339 with whole seconds: "2026-12-15T07:32:06Z".
std::string UTCSeconds(timex::Time t);
// The same text appended to out.
void AppendUTCSeconds(std::string& out, timex::Time t);

}  // namespace kelbo::engine
