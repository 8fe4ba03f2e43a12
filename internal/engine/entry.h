// The engine's records: decisions (Entry), detector reports (Event), runtime
// allow entries, feed descriptions and the answers of `check` and `status`.
//
// Plain values; copy them freely and use copies from any thread. The JSON
// forms (ToJson) are those of the state file and the control replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fw/backend.h"
#include "ipx/addr.h"
#include "ipx/set.h"
#include "jsonw/writer.h"
#include "timex/time.h"

namespace kelbo::engine {

// One block or grey decision about one subject.
struct Entry {
  // An automatic entry holds an IPv4 /32, an IPv6 network of ipv6_prefix
  // bits or a single IPv6 address; manual and shared ones may be wider.
  ipx::Prefix Subject;
  std::string List;    // "block" or "grey"
  std::string Source;  // "http", "log", "net", "waf", "web", "challenge", "manual", "shared"
  std::string Rule;    // "ručno" for a command
  std::string Reason;
  timex::Time Created;
  timex::Time Expires;  // zero: permanent
  // The subject is an element of the firewall list named by List.
  bool Enforced = false;
  // The offence came through a listed proxy; never enforced in the firewall.
  bool Proxied = false;
  // Offences of the subject inside the escalation window when it was made.
  int64_t Offense = 0;

  // Permanent, or t earlier than the expiry (an expiry equal to t has ended).
  bool ActiveAt(timex::Time t) const { return Expires.IsZero() || t < Expires; }
};

// Keys "subject", "list", "source", "rule" and "reason" (both left out when
// empty), "created", "expires", "enforced", "proxied" (left out when false),
// "offense". Times in local RFC 3339 with fractions; a permanent entry's
// "expires" is "0001-01-01T00:00:00Z".
void ToJson(jsonw::Writer& w, const Entry& e);

// What a detector reports; no JSON form.
struct Event {
  std::string Source;
  std::string Rule;
  ipx::Addr Addr;
  // Invalid: the engine derives it from Addr.
  ipx::Prefix Subject;
  // The request came through a listed proxy.
  bool Proxied = false;
  std::string Action;  // "block" or "grey"
  // Zero or less: permanent.
  std::chrono::nanoseconds Duration{0};
  // The rule's rate estimate.
  double Count = 0;
  std::string Vhost;
  std::string Method;
  std::string URI;
  std::string UA;
  int Status = 0;
  std::string Line;
};

// A runtime allow entry, made by command.
struct AllowEntry {
  ipx::Prefix Prefix;
  std::string Comment;
  timex::Time Created;
  timex::Time Expires;  // zero: no expiry
};

// Keys "prefix", "comment" (left out when empty), "created", "expires".
void ToJson(jsonw::Writer& w, const AllowEntry& e);

// One feed as the engine keeps it for the status report and `check`.
struct FeedInfo {
  std::string Name;
  std::string Action;  // "block" or "grey"
  int64_t Entries = 0;
  timex::Time Updated;
  std::string Error;
  // The feed's filtered prefixes; not written. Null counts as empty.
  ipx::SetPtr set;
};

// Keys "name", "action", "entries", "updated", "error" (left out when empty).
void ToJson(jsonw::Writer& w, const FeedInfo& f);

// The answer of Check.
struct CheckResult {
  std::string Addr;
  std::string Subject;
  std::optional<engine::Entry> Entry;
  bool Allowed = false;
  bool Local = false;
  bool Proxy = false;
  int64_t Offenses = 0;
  std::string Bot;
  std::string Exemption;
  std::string Feed;
  std::string FeedList;
  std::string Passed;
  std::string AllowEntry;
};

// Keys "addr", "subject", "entry", "allowed", "local", "proxy", "offenses",
// "bot", "exemption", "feed", "feed_list", "passed", "allow_entry"; the
// optional ones left out when empty.
void ToJson(jsonw::Writer& w, const CheckResult& c);

// The engine's part of the status answer.
struct StatusInfo {
  std::string Mode;
  std::string Uptime;  // "0s", "3m7s", "26h0m5s"
  int64_t Block = 0;
  int64_t Grey = 0;
  int64_t Enforced = 0;
  int64_t LogOnly = 0;
  int64_t Proxied = 0;
  int64_t Allow = 0;
  int64_t Proxies = 0;
  uint64_t Reports = 0;
  uint64_t Decisions = 0;
  uint64_t Exempt = 0;
  uint64_t Bots = 0;
  uint64_t SafetyHeld = 0;
  // Absent when the backend's Counters failed.
  std::optional<fw::CounterMap> Dropped;
  uint64_t Heals = 0;
  int64_t Passed = 0;
  uint64_t Challenges = 0;
  uint64_t NetReports = 0;
  int64_t Shared = 0;
  std::vector<FeedInfo> Feeds;
  bool Challenge = false;
  bool Network = false;
  bool Firewall = false;
  std::vector<std::string> Warnings;
};

// Keys in field order: "mode", "uptime", "block", "grey", "enforced",
// "log_only", "proxied", "allow", "proxies", "reports", "decisions",
// "exempt", "verified_bots", "safety_held", "dropped_packets" (left out when
// absent or empty), "heals", "passed", "challenges_passed", "net_reports",
// "shared", "feeds" (left out when empty), "challenge", "network",
// "firewall", "warnings" (left out when empty).
void ToJson(jsonw::Writer& w, const StatusInfo& s);

// "0s", "45s", "3m7s", "26h0m5s": the span rounded to whole seconds (halves
// away from zero), no day unit, leading zero units left out.
std::string FormatUptime(std::chrono::nanoseconds d);

// A time point as entries carry it in JSON: local RFC 3339 with fraction;
// the zero time as "0001-01-01T00:00:00Z".
std::string EntryTime(timex::Time t);

// UTC RFC 3339 with whole seconds: "2026-12-15T07:32:06Z".
std::string UTCSeconds(timex::Time t);

}  // namespace kelbo::engine
