// What detectors tell the engine: one Event per firing rule, handed to a
// Reporter. Detectors link only this package, not the engine.
//
// Event is a plain value. A Reporter's callers say from which threads they
// call it; the engine's Report may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "ipx/addr.h"

namespace kelbo::report {

// The list a decision puts its subject on; in JSON and in the firewall by
// its name, "block" or "grey".
enum class List { block, grey };
BOOST_DESCRIBE_ENUM(List, block, grey)

constexpr std::string_view Name(List l) { return l == List::grey ? "grey" : "block"; }
// The list of a validated name: "grey", else block.
constexpr List ListNamed(std::string_view name) { return name == "grey" ? List::grey : List::block; }

// The actions of the events file beside the lists' names and "log:" with a
// name: codes, which every view translates. Files written before the codes
// hold Serbian words for them; ActionCode reads those as the codes.
inline constexpr std::string_view kExempt = "exempt";  // a report of an exempted subject
inline constexpr std::string_view kPassed = "passed";  // a solved challenge
inline constexpr std::string_view kHealed = "healed";  // the firewall's table put back

constexpr std::string_view ActionCode(std::string_view action) {
  if (action == "izuzeto") return kExempt;
  if (action == "prošao proveru") return kPassed;
  if (action == "vraćeno") return kHealed;
  return action;
}
// The Serbian word of an action for the terminal's tables; the lists' names
// and other actions as they are.
constexpr std::string_view ActionWord(std::string_view action) {
  action = ActionCode(action);
  if (action == kExempt) return "izuzeto";
  if (action == kPassed) return "prošao proveru";
  if (action == kHealed) return "vraćeno";
  return action;
}

// What a detector reports; no JSON form.
struct Event {
  std::string source;
  std::string rule;
  ipx::Addr addr;
  // Invalid: the engine derives it from addr.
  ipx::Prefix subject;
  // The request came through a listed proxy.
  bool proxied = false;
  List action = List::block;
  // Zero or less: permanent.
  std::chrono::nanoseconds duration{0};
  // The rule's rate estimate.
  double count = 0;
  std::string vhost;
  std::string method;
  std::string uri;
  std::string ua;
  int status = 0;
  std::string line;
};

// Where firing rules go: the engine in the daemon, an aggregation offline.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(Event ev) = 0;
};

}  // namespace kelbo::report
