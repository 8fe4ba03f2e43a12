// The staged apply: puts a generated ModSecurity configuration into
// service without ever leaving the web server with one it refuses. The
// text is skipped when unchanged against the last text the server accepted
// (recorded beside the live file as ".accepted" once an apply ends well;
// the live file must hold it too), written atomically, tested by the web
// server before it becomes live (beside the live file when the server's
// include loads a ".new" copy under -D KELBO_WAF_TEST, otherwise in place
// with the old bytes put back on refusal), and the server is reloaded only
// while it runs.
//
// The WAF manager owns one Applier per configured file and the offline
// `kelbo waf apply` makes its own. Apply and SetServer may be called from
// any thread; the Applier's lock is held through a whole apply, its
// commands included (up to 300 s each), so two applies never interleave.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "errs/error.h"
#include "jsonw/encode.h"
#include "logx/log.h"
#include "sync/mutex.h"
#include "waf/waf.h"

namespace kelbo::waf {

// What an apply did (the reply of "waf_apply").
struct ApplyResult {
  bool changed = false;   // the file at the path was written
  bool tested = false;    // the web server's test accepted the new text
  bool reloaded = false;  // the reload ran and succeeded
  std::string note;       // a remark for the operator
  // The CRS version of the text, in the daemon's reply to "waf_apply" only.
  std::string crs;
};
BOOST_DESCRIBE_STRUCT(ApplyResult, (), (changed, tested, reloaded, note, crs))
KELBO_JSON_OMIT_EMPTY(ApplyResult, note, crs)

// An apply's result and its error; with an error the result says what had
// happened before the failure.
struct [[nodiscard]] Applied {
  ApplyResult result;
  std::optional<Error> error;
};

class Applier {
 public:
  struct Options {
    std::string path;  // the generated configuration (absolute)
    Runner run;        // empty: runCmd
    Host host;         // where Running looks for the server's processes
    logx::Logger* log = nullptr;
  };
  explicit Applier(Options opts);

  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  const std::string& Path() const { return opts_.path; }

  // The server of the next applies (its kind, commands, include, staging).
  void SetServer(Server server) KELBO_EXCLUDES(mu_);

  // Applies text; force applies an unchanged text again.
  Applied Apply(std::string_view text, bool force) KELBO_EXCLUDES(mu_);

 private:
  // Whether the test command loads the ".new" file under the define: a
  // canary directive that only that file holds must show in its output.
  // Cached by command, include and the include's modification time.
  bool stagingWorks(const Runner& run, const std::vector<std::string>& test) KELBO_REQUIRES(mu_);
  Ran run(const std::vector<std::string>& argv) const;
  // Records text as the one the server accepted (Path + ".accepted").
  void Accepted(std::string_view text) KELBO_REQUIRES(mu_);

  const Options opts_;
  sync::Mutex mu_;
  Server server_ KELBO_GUARDED_BY(mu_);
  std::map<std::string, bool> stage_ok_ KELBO_GUARDED_BY(mu_);
};

// `kelbo waf apply` without the daemon: generates from the configuration
// at config_path, detects the server and applies through an Applier of
// waf.config_file, whether or not waf.enabled is set. Returns the text to
// print.
[[nodiscard]] Result<std::string> ApplyLocal(const std::string& config_path, bool force);

// The printed form of an apply: the CRS version and the server kind go
// into the line of a change without a note.
std::string PrintApply(const ApplyResult& r, std::string_view crs, std::string_view kind);

}  // namespace kelbo::waf
