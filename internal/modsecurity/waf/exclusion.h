// WAF exclusions: which CRS rules, or the whole CRS, a site or a path of a
// site does without.
//
// Plain values; Normalize, Key and the JSON functions are pure and safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "jsonw/writer.h"
#include "timex/time.h"

namespace kelbo::waf {

// One exclusion. Exactly one of Rules, Off and Detect is given in a valid
// one.
struct Exclusion {
  std::string ID;    // eight hexadecimal digits for a runtime exclusion; empty for kelbo.conf's
  std::string Host;  // site name, "*." and a site name, or "*" for every site
  std::string Path;  // path prefix; empty for the whole site
  std::vector<int64_t> Rules;  // CRS rule ids, ascending after Normalize
  std::string Target;          // with Rules only: just this variable
  bool Off = false;            // no CRS here
  bool Detect = false;         // the CRS only logs here
  std::string Comment;         // at most 200 bytes after Normalize
  std::string By;              // who added it
  timex::Time Created;         // when; always written, zero as "0001-01-01T00:00:00Z"

  // Brings the record into canonical form in place and validates it; the
  // error is one Serbian sentence. The record may be partly changed when it
  // fails.
  [[nodiscard]] Result<void> Normalize();

  // The identity: equal keys are duplicates.
  // "*|/wp-admin/|ARGS:content|[941100] false false"
  std::string Key() const;

  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

// The JSON object of the runtime exclusions file and the replies: keys in
// the order above, all but "host" and "created" left out when empty.
void ToJson(jsonw::Writer& w, const Exclusion& e);

// A JSON array of such objects, as the runtime exclusions file holds it.
[[nodiscard]] Result<std::vector<Exclusion>> DecodeExclusions(std::string_view json);

}  // namespace kelbo::waf
