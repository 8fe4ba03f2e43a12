// The updater as this build holds it: its outer shape only. It answers the
// "update_" control words and contributes the `update` member of every
// status. Checking for, downloading and installing releases is not part of
// this build, so its words say so and its record shows no check.
//
// Start, Reload and Stop come from the daemon's one thread; Status and the
// word handlers may be called from any thread at any time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "control/route.h"
#include "jsonw/encode.h"
#include "service/service.h"
#include "timex/time.h"
#include "update/source.h"

namespace kelbo::update {

// One update run.
struct Run {
  std::string to;
  std::string state;  // "running", "failed", ...
  timex::Time started;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Run, (), (to, state, started, error))

// The updater's status record.
struct Status {
  std::string current;  // the program's version
  std::optional<Release> latest;
  bool available = false;
  timex::Time checked;  // zero: never checked
  timex::Time next;
  std::string error;
  bool auto_ = false;  // key "auto"
  std::string url;
  bool running = false;
  std::optional<Run> last;
};
BOOST_DESCRIBE_STRUCT(Status, (), (current, latest, available, checked, next, error, auto_, url, running, last))

class Updater : public service::Service {
 public:
  // `version` is the running program's.
  explicit Updater(std::string version) : version_(std::move(version)) {}

  std::string_view Name() const override { return "update"; }

  // Every word beginning with "update_" ("update_install" changes state).
  static std::span<const control::Word> Words();
  std::vector<control::Route> Routes() override;
  // `update`, always.
  void Status(const config::Config& cfg, service::StatusMembers& out) const override;

  update::Status StatusOf(const config::Config& cfg) const;

 private:
  static Result<control::Value> Handle(const control::Request& req);

  const std::string version_;
};

}  // namespace kelbo::update
