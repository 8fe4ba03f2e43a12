// The waf package's own helpers, declared for its tests, benchmarks and
// fuzz targets; nothing outside the package calls them.
//
// Pure functions, safe from any thread (hoist and crsRuleIDs read files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errs/error.h"
#include "ipx/addr.h"
#include "sync/mutex.h"
#include "timex/time.h"
#include "waf/waf.h"

namespace kelbo::waf {

// `s` cut to at most `cap` bytes at a UTF-8 character boundary, with "…"
// after it when anything was cut; `s` itself when it fits.
std::string capText(std::string_view s, size_t cap);
// The same without the "…".
std::string cutText(std::string_view s, size_t cap);

// The next bracketed name-and-quoted-value field at or after *pos, as the
// pattern \[([a-z_]+) "((?:[^"\\]|\\.|"+(?:[^"\\\]]|\\.))*"*)"\] finds it: the
// value ends at the first unescaped quote followed by ']'; *pos moves past it.
// The value is raw (escapes kept).
bool nextTag(std::string_view s, size_t* pos, std::string_view* name, std::string_view* value);

// "address:port", split at the last ':' (which must stand at index 1 or
// later); the port is decimal 0..65535. Mapped IPv6 is unmapped.
Result<ipx::Addr> addrWithPort(std::string_view text);

// Whether the collection of a ModSecurity variable (the part before its
// first ':') is one the client controls. Exact, case-sensitive.
bool userTarget(std::string_view variable);

// The RE2 expression the generated rules match the server name against,
// for a normalised host other than "*".
std::string hostPattern(std::string_view host);

// The rule ids that the CRS rule files (CRS/rules/*.conf) define.
using RuleIDs = std::unordered_set<int64_t>;
// The paths of CRS/rules/*.conf in byte order; none when the directory
// cannot be read.
std::vector<std::string> ruleFiles(const std::string& crs_dir);
Result<RuleIDs> crsRuleIDs(const std::string& crs_dir);

// A text split into ModSecurity's logical lines: CRLF as LF, each line
// trimmed, blank and "#" lines dropped outside a continuation, a trailing
// backslash continuing the line (the blanks before it stay).
std::vector<std::string> logicalLines(std::string_view text);

// An action list cut at the commas outside single quotes, each piece
// trimmed; the piece after the last comma always stands, even when empty.
std::vector<std::string> splitActions(std::string_view actions);

// Apache's include of each CRS rule file (sorted paths), with the static
// files' markers before the first file at or after REQUEST-949 and
// RESPONSE-959, or after the last include when none is.
std::string crsIncludes(const std::vector<std::string>& files);

// One rule's actions: whether the rule only removes CRS rules or targets
// at the start of every request, its id and the start-up directives that
// do the same.
struct Hoisted {
  int64_t id = 0;
  std::vector<std::string> directives;
  bool ok = false;
};
Hoisted hoistActions(std::string_view actions, const RuleIDs& crs);

// The hoistable rules of a plugin's "before" file text: their ids and
// directives, in file order.
struct HoistResult {
  std::vector<int64_t> ids;
  std::vector<std::string> directives;
};
HoistResult hoistText(std::string_view text, const RuleIDs& crs);
// The same over the file at `path`; its read error unchanged.
Result<HoistResult> hoist(const std::string& path, const RuleIDs& crs);

// Whether a package is installed, and whether that answer is certain:
// rpm first, then dpkg-query, through host.run_output.
struct Installed {
  bool yes = false;
  bool known = false;
};
Installed installed(const Host& host, const std::string& pkg);

// Imunify's process-wide answer: kept 10 minutes after it was detected
// (a clock that went back detects again). Safe from any thread; one caller
// detects while the others wait.
class ImunifyCache {
 public:
  ImunifyFlags Get(const Host& host, timex::Time now) KELBO_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  ImunifyFlags flags_ KELBO_GUARDED_BY(mu_);
  timex::Time at_ KELBO_GUARDED_BY(mu_);  // zero: never detected
};

}  // namespace kelbo::waf
