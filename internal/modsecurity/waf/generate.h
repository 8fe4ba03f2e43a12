// The ModSecurity configuration that the web server loads: the OWASP CRS
// with its setup, kelbo's own rules and settings, the exclusions, the CRS
// plugins and, for Apache, the static-file shortcut and the plugins'
// unconditional exclusions as start-up directives.
//
// Generate reads the CRS and plugin directories and writes nothing; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "errs/error.h"
#include "waf/exclusion.h"
#include "waf/waf.h"

namespace kelbo::waf {

struct GenerateOptions {
  std::string CRSDir;     // holds crs-setup.conf.example and rules/
  std::string PluginDir;  // one sub-directory per plugin
  std::vector<std::string> Plugins;
  std::string Engine;  // "block" or "detect"
  int64_t Paranoia = 1;
  int64_t Inbound = 5;
  int64_t Outbound = 4;
  std::string SkipHosts;  // RE2 expression of the panel's host names; may be empty
  std::vector<Exclusion> Exclusions;  // the position decides the rule id
  std::string Kind;                   // the server kind; only "apache" changes the text
  // The server's own configuration sets no SecRuleEngine: ModSecurity's
  // default, Off, would hold, so the file sets the engine On and request
  // body access On, as the CRS needs of its base configuration.
  bool EngineOn = false;
};

struct Generated {
  std::string text;
  std::string version;  // of the CRS
};

// The configuration text and the CRS version. Every check (directories,
// settings, every exclusion, plugins, the files read for hoisting) runs
// before any text is returned; on error there is neither.
[[nodiscard]] Result<Generated> Generate(const GenerateOptions& opts);

// The generator's options for a configuration: the exclusions of
// waf.exclusions first (comment "kelbo.conf: " and theirs), then `runtime`;
// the server kind as detected for cfg, EngineOn where that server's own
// configuration sets no SecRuleEngine (ServerRuleEngine).
GenerateOptions wafSettings(const config::Config& cfg, std::vector<Exclusion> runtime);
// The same for a server of `kind` whose own configuration sets `engine`,
// for a caller that has read both (the manager's apply, which shows what
// it read in the status).
GenerateOptions wafSettings(const config::Config& cfg, std::vector<Exclusion> runtime, std::string kind,
                            const RuleEngine& engine);

// The runtime exclusions in waf-exclusions.json under cfg's state_dir;
// none, silently, when the file cannot be read or decoded.
std::vector<Exclusion> localExclusions(const config::Config& cfg);

// `kelbo waf generate`: the configuration file at config_path loaded (its
// error as Load words it), the options of it and of the runtime exclusions,
// and the generated text.
[[nodiscard]] Result<std::string> GenerateText(const std::string& config_path);

}  // namespace kelbo::waf
