// Site names from the names of per-site access-log files.
//
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelbo::filein {

// The site name of an access-log file, from its base name: in this order a
// final ".gz" is removed, then a final month archive suffix ("-Dec-2025",
// the month written Jan to Dec), then a final "-ssl_log", then a final
// ".log". "example.com-ssl_log-Dec-2025.gz" gives "example.com".
std::string VhostFromName(std::string_view base);

}  // namespace kelbo::filein
