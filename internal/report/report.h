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
