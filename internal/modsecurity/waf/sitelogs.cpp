// The error logs a web server's own configuration names: Apache's
// ErrorLog (a virtual host's too) and nginx's error_log (a server block's
// or a location's too). A request's ModSecurity lines go to the log of the
// context that served it, so a site with a log of its own is seen only
// when that log is followed as well.
#include <glob.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "strs/strs.h"
#include "waf/waf.h"

namespace kelbo::waf {
namespace {

// Bounds against a configuration that includes itself or a huge tree.
constexpr int kMaxDepth = 6;
constexpr size_t kMaxFiles = 4000;

struct Walk {
  const Host& host;
  std::string base;  // where relative paths start: ServerRoot, or /etc/nginx
  std::map<std::string, std::string> vars;  // Apache's ${NAME}
  // Relative log paths start at the base too (Apache's); nginx's start at
  // its build's prefix, which differs between builds: left out.
  bool relative_logs = true;
  std::set<std::string> seen;
  std::vector<std::string> logs;
};

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Absolute(const Walk& w, std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  return w.base + "/" + std::string(path);
}

// ${NAME} replaced from the variables; an unknown one leaves the path
// unusable (empty).
std::string Expand(const Walk& w, std::string_view path) {
  std::string out;
  for (size_t at = 0; at < path.size();) {
    const size_t open = path.find("${", at);
    if (open == std::string_view::npos) {
      out.append(path.substr(at));
      break;
    }
    const size_t close = path.find('}', open);
    if (close == std::string_view::npos) return "";
    out.append(path.substr(at, open - at));
    auto it = w.vars.find(std::string(path.substr(open + 2, close - open - 2)));
    if (it == w.vars.end()) return "";
    out += it->second;
    at = close + 1;
  }
  return out;
}

// The host paths a pattern names (a directory stands for its files), in
// order, without the root in front.
std::vector<std::string> Matches(const Walk& w, const std::string& pattern) {
  std::vector<std::string> out;
  const std::string full = w.host.root + pattern;
  if (IsDir(full)) return Matches(w, (pattern.ends_with("/") ? pattern : pattern + "/") + "*");
  glob_t g{};
  if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string p = g.gl_pathv[i];
      if (IsFile(p)) out.push_back(p.substr(w.host.root.size()));
    }
  }
  ::globfree(&g);
  return out;
}

void AddLog(Walk& w, std::string_view raw) {
  // Piped, syslog and standard-error logs are no files to follow.
  if (raw.empty() || raw.starts_with("|") || raw.starts_with("syslog:") || raw == "stderr" ||
      raw.starts_with("memory:") || raw == "/dev/null") {
    return;
  }
  if (!raw.starts_with("/") && !w.relative_logs) return;
  const std::string path = Absolute(w, raw);
  if (path.empty() || path.find("..") != std::string::npos) return;
  for (const std::string& l : w.logs) {
    if (l == path) return;
  }
  w.logs.push_back(path);
}

void File(Walk& w, const std::string& path, int depth, const RE2& include, const RE2& log) {
  if (depth > kMaxDepth || w.seen.size() >= kMaxFiles || !w.seen.insert(path).second) return;
  std::ifstream in(w.host.root + path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    const std::string_view t = strs::Trim(line);
    if (t.starts_with("#")) continue;
    re2::StringPiece rest(t.data(), t.size());
    std::string value;
    if (RE2::PartialMatch(rest, include, &value)) {
      const std::string pattern = Expand(w, value);
      if (pattern.empty()) continue;
      for (const std::string& f : Matches(w, Absolute(w, pattern))) File(w, f, depth + 1, include, log);
      continue;
    }
    while (RE2::FindAndConsume(&rest, log, &value)) AddLog(w, Expand(w, value));
  }
}

// Debian's envvars: the "export NAME=value" lines, $SUFFIX taken as empty.
std::map<std::string, std::string> EnvVars(const Host& host, const std::string& path) {
  static const RE2 kExport(R"re(^\s*export\s+([A-Z_][A-Z0-9_]*)=["']?([^"'\s]*)["']?\s*$)re");
  std::map<std::string, std::string> out;
  std::ifstream in(host.root + path);
  std::string line, name, value;
  while (in && std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    if (!RE2::FullMatch(line, kExport, &name, &value)) continue;
    for (const char* suffix : {"${SUFFIX}", "$SUFFIX"}) {
      if (size_t at = value.find(suffix); at != std::string::npos) value.erase(at, std::string_view(suffix).size());
    }
    if (value.find('$') == std::string::npos) out[name] = value;
  }
  return out;
}

}  // namespace

std::vector<std::string> SiteErrorLogs(std::string_view kind, const Host& host) {
  if (kind == "nginx") {
    static const RE2 kInclude(R"re(^include\s+['"]?([^'";\s]+)['"]?\s*;)re");
    static const RE2 kLog(R"re((?:^|[\s;{])error_log\s+['"]?([^'";\s]+))re");
    Walk w{.host = host, .base = "/etc/nginx", .relative_logs = false};
    File(w, "/etc/nginx/nginx.conf", 0, kInclude, kLog);
    return w.logs;
  }
  if (kind != "apache" && kind != "litespeed") return {};
  static const RE2 kInclude(R"re((?i)^Include(?:Optional)?\s+"?([^"\s]+)"?\s*$)re");
  static const RE2 kLog(R"re((?i)^ErrorLog\s+"?([^"\s]+)"?)re");
  // Debian's, Red Hat's and cPanel's main files with their ServerRoot.
  for (const auto& [root, main] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/apache2", "/etc/apache2/apache2.conf"},
           {"/etc/httpd", "/etc/httpd/conf/httpd.conf"},
           {"/etc/apache2", "/etc/apache2/conf/httpd.conf"}}) {
    if (!IsFile(host.root + main)) continue;
    Walk w{.host = host, .base = root, .vars = EnvVars(host, root + "/envvars"), .relative_logs = true};
    File(w, main, 0, kInclude, kLog);
    return w.logs;
  }
  return {};
}

}  // namespace kelbo::waf
