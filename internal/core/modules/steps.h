// The steps of one system change (a module change, the setup wizard's
// apply): what was done, in order, each succeeded, succeeded with a warning
// or failed with its error. The command line and the panel print them.
//
// Plain values; one change builds its list on one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonw/encode.h"

namespace kelbo::modules {

struct Step {
  std::string name;  // what the step did
  bool ok = false;   // also true with a warning
  bool warn = false;
  std::string msg;  // what was changed, the warning, or the failure
};
BOOST_DESCRIBE_STRUCT(Step, (), (name, ok, warn, msg))
KELBO_JSON_OMIT_EMPTY(Step, warn, msg)

struct Steps {
  std::vector<Step> list;

  void Ok(std::string_view name, std::string_view msg) { list.push_back({std::string(name), true, false, std::string(msg)}); }
  void Warn(std::string_view name, std::string_view msg) {
    list.push_back({std::string(name), true, true, std::string(msg)});
  }
  void Failed(std::string_view name, const Error& err) {
    list.push_back({std::string(name), false, false, err.message()});
  }
};

}  // namespace kelbo::modules
