// What the rest of the program knows of the web application firewall so
// far: the version of the OWASP Core Rule Set installed in a directory and
// the web server the firewall would configure. The WAF manager itself is
// not part of this build.
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <string>

#include <boost/describe/class.hpp>

#include "config/config.h"
#include "errs/error.h"

namespace kelbo::waf {

// The web server the firewall configures.
struct Server {
  std::string kind;     // the server's id ("apache", "nginx", "litespeed"); empty when none is known
  std::string include;  // the include file the server loads; empty when it loads none
};
BOOST_DESCRIBE_STRUCT(Server, (), (kind, include))

// The x.y.z after "OWASP CRS ver." in dir's crs-setup.conf.example, when
// the directory also holds rules/REQUEST-949-BLOCKING-EVALUATION.conf.
// Errors: "CRS nije pronađen u DIR: ...", "DIR: nepoznata verzija CRS-a",
// "CRS u DIR je nepotpun: ...".
Result<std::string> CRSVersion(const std::string& dir);

// The server of the configuration: `waf.server` unless it is "auto"
// (detection by the WAF comes with the WAF itself), and `waf.include_file`
// when that file exists.
Server DetectServer(const config::Config& cfg);

}  // namespace kelbo::waf
