// Comment-preserving edits of the configuration text.
//
// The configuration file is JSON with whole-line comments, written and
// commented by people. Get reads one value out of it; Apply changes single
// values and keeps every other byte as it was: comments, blank lines,
// indentation, member order, line ends and a leading byte-order mark.
// The settings and module changes and the configuration migration express
// every change as a list of Edits; they validate, back up and install the
// result themselves, one change at a time.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "confedit/path.h"
#include "errs/error.h"
#include "jsonw/encode.h"
#include "jsonw/writer.h"

namespace kelbo::confedit {

// A value in its JSON form: anything jsonw can encode (texts, flags,
// numbers, lists, maps, described records, durations, parsed JSON values).
// Members of maps and parsed objects come in ascending key order, those of
// records in the record's order; '<', '>' and '&' stay as they are.
class Json {
 public:
  Json() = default;  // null

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Json>)
  Json(const T& v) {  // NOLINT: implicit, so edits read {path, 2}
    jsonw::Writer w(jsonw::Options{.indent = false, .escape_html = false});
    jsonw::Write(w, v);
    if (!w.ok()) {
      error_ = w.error();
    } else if (!w.complete()) {
      error_ = Error("json: nepotpuna vrednost");
    }
    text_ = w.Take();
  }

  // The compact JSON text, or why the value has none (a NaN inside it).
  Result<std::string> Compact() const {
    if (error_) return *error_;
    return text_;
  }

  // The compact text even when it is not to be used: for messages only.
  const std::string& text() const { return text_; }

 private:
  std::string text_ = "null";
  std::optional<Error> error_;
};

struct Edit {
  confedit::Path Path;
  Json Value;
};

// The edit as the configuration change logs it: the path, " = " and the
// value in one line, with a blank after every comma and colon and inside
// non-empty braces outside strings (waf.paranoia = 2,
// web.allow = ["10.0.0.1", "10.0.0.0/8"]).
std::string String(const Edit& edit);

// The bytes of the value at `path` (comment lines inside it turned into
// blanks), or nullopt when a step finds nothing. Fails only when the text
// does not parse ("linija N: ..." or "konfiguracija nije JSON objekat").
Result<std::optional<std::string>> Get(std::string_view text, const Path& path);

// Applies the edits in order, each to the text the one before produced, and
// reads each one back. An existing value has its bytes replaced; a missing
// member is inserted after the last member of its object (nested objects
// are made for missing keys along the path); whole array elements are
// never replaced. A failure is "PATH: cause" with the failing edit's path
// and nothing is returned: the caller keeps its unchanged text.
Result<std::string> Apply(std::string_view text, const std::vector<Edit>& edits);

// The lines of the value at `path` as they stand in the text: from the
// start of its first line (indentation kept) to its last byte, after the
// whole comment lines right above it. Nullopt when a step finds nothing;
// fails only when the text does not parse. Made to carry one array element
// with its comment into another file (Append).
Result<std::optional<std::string>> GetLines(std::string_view text, const Path& path);

// Appends `lines` (as GetLines gives them) as the last element of the
// array at `path`, each line moved to the indentation of the array's last
// element (of the array's line and two more blanks when it is empty), with
// the text's own line ends. Every other byte stays. Fails when the text
// does not parse, a step finds nothing or the value there is no array.
Result<std::string> Append(std::string_view text, const Path& path, std::string_view lines);

}  // namespace kelbo::confedit
