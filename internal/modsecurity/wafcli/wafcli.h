// The offline WAF tools of the command line: `kelbo waf enable`, a text
// edit that switches waf.enabled on in the configuration file and keeps
// everything else of it as written, and `kelbo waf probe`, which runs the
// last lines of the web servers' error logs through the daemon's parser
// and collector and prints what it understood.
//
// One call at a time; no threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::wafcli {

// Called with every object key as written (escapes not decoded), its
// nesting depth (1 for the top-level object's members) and the index of
// its value; false ends the scan.
using KeyFn = std::function<bool(std::string_view key, int depth, size_t value)>;

// The index of the top-level object's closing brace. Whole-line comments
// ("#" or "//" first on a line) are skipped. Errors: "nezatvoren string",
// "nema zatvorene glavne vitičaste zagrade".
[[nodiscard]] Result<size_t> JsonScan(std::string_view text, const KeyFn& fn);

// The index of the bracket or brace that closes the one at pos; -1 when
// none does.
int64_t Matching(std::string_view text, size_t pos);

// The text with waf.enabled true; unchanged when it already is.
[[nodiscard]] Result<std::string> EnableWAF(std::string_view text);

// `kelbo waf enable`: edits the file at path, checked with the loader and
// with a backup beside it, and prints the result to out.
[[nodiscard]] Result<void> WafEnable(const std::string& path, std::FILE* out);

// `kelbo waf probe [broj_linija]`: prints to out.
[[nodiscard]] Result<void> WafProbe(const std::string& cfg_path, int64_t lines, std::FILE* out);

}  // namespace kelbo::wafcli
