/*
 * Finds out how a host is set up: which packages are installed, which Imunify product is present,
 * what else may load ModSecurity rules, whether the web server has the module, and which
 * SecRuleEngine value its configuration sets. File paths are looked up below host.root, and
 * commands can be replaced through host.run_output or a Runner. Imunify() keeps its answer in one
 * cache for the process. The configuration readers overwrite their result at each directive found,
 * so the order in which files are read decides which value wins.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "files/files.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "waf/internal.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::waf {
namespace {

// An answer exactly this old is already stale and is looked up again.
constexpr std::chrono::minutes kImunifyKept{10};

// The root is put in front as plain text, so the path needs its leading slash. Any failure of stat
// counts as absent, be it a dangling link or a directory that may not be searched.
bool Exists(const Host& host, const std::string& path) {
  struct stat st;
  return ::stat((host.root + path).c_str(), &st) == 0;
}

// Tells only that a unit file is there, not that the service is enabled or running.
bool unitExists(const Host& host, const std::string& name) {
  for (const char* dir : {"/usr/lib/systemd/system/", "/lib/systemd/system/", "/etc/systemd/system/"}) {
    if (Exists(host, dir + name)) return true;
  }
  return false;
}

Ran RunOutput(const Host& host, const std::vector<std::string>& argv) {
  return host.run_output ? host.run_output(argv) : runOutput(argv);
}

}  // namespace

// Asks rpm first and then dpkg. A yes from rpm ends the search; otherwise dpkg's answer counts,
// and rpm's stands only if dpkg is missing or fails. When known is false neither gave an answer,
// which callers must keep apart from "not installed".
Installed installed(const Host& host, const std::string& pkg) {
  Installed rpm_says;
  const std::string rpm = firstExisting({"/usr/bin/rpm", "/bin/rpm"}, host);
  if (!rpm.empty()) {
    // One name per line, since rpm can hold several versions of a package. Whole lines are
    // compared, so a longer name that contains pkg does not count.
    const Ran r = RunOutput(host, {rpm, "-q", "--qf", "%{NAME}\n", pkg});
    if (r.ok()) {
      std::string_view rest = r.out;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        if (strs::Trim(rest.substr(0, nl)) == pkg) return {.yes = true, .known = true};
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      rpm_says.known = true;
    } else if (r.out.find("not installed") != std::string::npos || r.status == 1) {
      // rpm exits with 1 for a package it does not have, which is a definite no. Other failures
      // leave known false.
      rpm_says.known = true;
    }
  }
  const std::string dpkg = firstExisting({"/usr/bin/dpkg-query", "/bin/dpkg-query"}, host);
  if (dpkg.empty()) return rpm_says;
  const Ran d = RunOutput(host, {dpkg, "-W", "-f=${Status}", pkg});
  // Status 1 is dpkg-query's answer for a package it does not know, so it goes on to the definite
  // no below.
  if (!d.ok() && d.status != 1) return rpm_says;
  // An installed package reads "install ok installed". One removed with its configuration kept
  // reads "deinstall ok config-files" and does not match.
  return {.yes = d.out.find("ok installed") != std::string::npos, .known = true};
}

// A package manager's answer about imunify360-firewall is final. Files are looked at only when
// there is none, and the agent's binary, the weakest sign, counts only if no sign of the antivirus
// was found.
ImunifyFlags detectImunify(const Host& host) {
  const Installed fw = installed(host, "imunify360-firewall");
  const bool av = installed(host, "imunify-antivirus").yes || Exists(host, "/usr/bin/imunify-antivirus") ||
                  unitExists(host, "imunify-antivirus.service");
  bool i360 = false;
  if (fw.known) {
    i360 = fw.yes;
  } else if (unitExists(host, "imunify360-webshield.service") || Exists(host, "/etc/imunify360-webshield")) {
    i360 = true;
  } else {
    i360 = Exists(host, "/usr/bin/imunify360-agent") && !av;
  }
  // At most one flag is set: with both packages installed the result is imunify360 alone.
  return {.imunify360 = i360, .av = !i360 && av};
}

// The lock is held during detection, so callers at the same moment wait for one answer instead of
// each running the commands. The host is not part of what is remembered, so one cache must serve
// one host.
ImunifyFlags ImunifyCache::Get(const Host& host, timex::Time now) {
  sync::MutexLock lock(mu_);
  const std::chrono::nanoseconds age = now.Sub(at_);
  // A negative age means that the clock went back; the answer is then looked up again, or it could
  // be kept far too long.
  if (!at_.IsZero() && age >= std::chrono::nanoseconds::zero() && age < kImunifyKept) return flags_;
  flags_ = detectImunify(host);
  at_ = now;
  return flags_;
}

ImunifyFlags Imunify() {
  static ImunifyCache cache;
  return cache.Get({}, timex::Time::Now());
}

// An empty list means that nothing was found. A missing cPanel file only skips the vendors.
std::vector<std::string> Conflicts(const Host& host) {
  std::vector<std::string> out;
  // Only the real host has Imunify's packages to ask.
  if (host.root.empty() && Imunify().imunify360) {
    out.emplace_back(
        std::string(msg::kImunify360JeInstaliranIIma));
  }
  if (Result<std::string> text = files::Read(host.root + "/etc/apache2/conf.d/modsec/modsec2.cpanel.conf")) {
    // Only blanks may stand before Include, so a commented-out line does not match. The captured
    // part is the vendor's directory, and seen keeps a vendor with several included files to one
    // message.
    static const RE2 kVendor(R"((?m)^\s*Include\s+"?/etc/apache2/conf\.d/modsec_vendor_configs/([^/"]+)/)");
    std::set<std::string> seen;
    re2::StringPiece in(*text);
    std::string vendor;
    while (RE2::FindAndConsume(&in, kVendor, &vendor)) {
      if (!seen.insert(vendor).second) continue;
      out.push_back(msg::F(msg::kAktivanModSecurityVendorIskljuci, vendor));
    }
  }
  for (const char* p : {"/etc/httpd/modsecurity.d/activated_rules", "/etc/modsecurity/crs",
                        "/usr/share/modsecurity-crs/owasp-crs.load"}) {
    if (!Exists(host, p)) continue;
    out.push_back(msg::F(msg::kPronadjenDrugiOWASPCRS, p));
  }
  return out;
}

// Returns "da" if the module is listed, "ne" if it is not, and an empty string when that cannot be
// told. The command is the server's own configuration test with its last argument changed from -t
// to -M, so a test that ends otherwise cannot be used.
std::string ModuleLoaded(const Runner& run, const Server& server) {
  if (server.kind != "apache" && server.kind != "litespeed") return "";
  if (server.test.empty() || server.test.back() != "-t") return "";
  std::vector<std::string> argv = server.test;
  argv.back() = "-M";
  const Ran r = run ? run(argv) : runCmd(argv);
  if (!r.ok()) return "";
  return r.out.find("security2_module") != std::string::npos ? "da" : "ne";
}

namespace {

// Built at the first call and never deleted, so no destructor runs at exit. The value is captured
// in the case the file uses.
const RE2& EnginePattern() {
  static const RE2* re = new RE2(R"re((?i)^\s*SecRuleEngine\s+"?(On|Off|DetectionOnly)"?)re");
  return *re;
}

// The lines of a configuration file, each at most 64 KiB: a longer one is
// no configuration, and the rest of the file is not read.
template <typename F>
void EachLine(const std::string& path, F f) {
  // A file that cannot be opened gives no lines, so callers may pass paths that do not exist.
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    f(line);
  }
}

// A ModSecurity file and, one level deep, the plain files it includes. The
// engine reads directive names in any case and takes a relative include
// from the including file's directory (Debian's modsecurity_includes.conf
// holds "include modsecurity.conf").
void ModSecFile(const Host& host, const std::string& file, const std::string& own, int depth, RuleEngine* found) {
  // Keeps the caller's own file from being reported as the server's setting. The paths are
  // compared as text, without host.root.
  if (file == own) return;
  // A path with * or ? does not match, so wildcard includes are not followed.
  static const RE2 kInclude(R"re((?i)^\s*Include\s+"?([^"\s*?]+)"?\s*$)re");
  EachLine(host.root + file, [&](const std::string& line) {
    std::string value;
    if (RE2::PartialMatch(line, EnginePattern(), &value)) {
      *found = {value, file};
    } else if (depth > 0 && RE2::FullMatch(line, kInclude, &value)) {
      if (!value.starts_with('/')) value = std::filesystem::path(file).parent_path().string() + "/" + value;
      // Each level lowers depth, so a file that includes itself cannot recurse without end.
      // Normalizing works on the text alone: /etc/nginx/a/../b.conf becomes /etc/nginx/b.conf, in
      // the form compared with own.
      ModSecFile(host, std::filesystem::path(value).lexically_normal().string(), own, depth - 1, found);
    }
  });
}

// The files of nginx's configuration that may hold the http block's
// directives: nginx.conf, then conf.d/*.conf in order, but kelbo's own.
std::vector<std::string> NginxFiles(const Host& host) {
  std::vector<std::string> out = {"/etc/nginx/nginx.conf"};
  std::vector<std::string> more;
  // With an error code a missing conf.d gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(host.root + "/etc/nginx/conf.d", ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".conf") && name != "kelbo-modsec.conf") more.push_back("/etc/nginx/conf.d/" + name);
  }
  // A directory is listed in no fixed order, and the last directive found wins, so the result
  // would vary without sorting.
  std::sort(more.begin(), more.end());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// What nginx really loads: the ModSecurity text of its modsecurity_rules
// directives and the files of its modsecurity_rules_file directives, in
// the order its configuration names them.
RuleEngine NginxRuleEngine(const Host& host, const std::string& own) {
  static const RE2 kInline(R"re((?i)^\s*modsecurity_rules\s+['"](.*)$)re");
  // Not tied to the start of the line, because one quoted string can hold several directives; the
  // loop below keeps the last of them.
  static const RE2 kInlineEngine(R"re((?i)SecRuleEngine\s+"?(On|Off|DetectionOnly)\b)re");
  static const RE2 kFile(R"re(^\s*modsecurity_rules_file\s+['"]?([^'";\s]+)['"]?\s*;)re");
  RuleEngine found;
  for (const std::string& conf : NginxFiles(host)) {
    EachLine(host.root + conf, [&](const std::string& line) {
      std::string text, value;
      if (RE2::PartialMatch(line, kInline, &text)) {
        re2::StringPiece in(text);
        while (RE2::FindAndConsume(&in, kInlineEngine, &value)) found = {value, conf};
      } else if (RE2::PartialMatch(line, kFile, &text)) {
        ModSecFile(host, text, own, 1, &found);
      }
    });
  }
  return found;
}

}  // namespace

// For servers other than nginx a fixed list of files is read in this order, and a later file
// overrides an earlier one. Includes are not followed here. The result stays empty if no file sets
// the engine, and the file is named without host.root.
RuleEngine ServerRuleEngine(const Host& host, std::string_view kind, const std::string& own) {
  if (kind == "nginx") return NginxRuleEngine(host, own);
  RuleEngine found;
  for (const char* file : {"/etc/apache2/apache2.conf", "/etc/httpd/conf/httpd.conf", "/etc/apache2/conf.d/modsec2.conf",
                           "/etc/apache2/conf.d/modsec/modsec2.cpanel.conf", "/etc/httpd/conf.d/mod_security.conf",
                           "/etc/modsecurity/modsecurity.conf"}) {
    EachLine(host.root + file, [&](const std::string& line) {
      std::string value;
      if (RE2::PartialMatch(line, EnginePattern(), &value)) found = {value, file};
    });
  }
  return found;
}

// Off stops every engine, DetectionOnly stops only "block". An empty server value, when no
// directive was found, stops nothing.
bool EngineActs(std::string_view server, std::string_view engine) {
  if (strs::EqualFold(server, "off")) return false;
  return !(strs::EqualFold(server, "detectiononly") && engine == "block");
}

}  // namespace kelbo::waf
