/*
 * Finds the running web servers by reading the comm file of the entries under a process root, and
 * picks the one server the WAF goes into. Names become ids, the ids gather in a set, and two fixed
 * lists then put them in order.
 */
#include "integrate/env.h"

#include <dirent.h>

#include <array>
#include <cctype>
#include <set>
#include <string_view>

#include "files/files.h"

namespace kelbo::integrate {

// The match is exact after trimming, so "httpd-helper" gives "".
std::string WebServerOf(std::string_view comm) {
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.remove_suffix(1);
  if (comm == "httpd" || comm == "apache2") return "apache";
  if (comm == "nginx" || comm == "angie") return "nginx";
  // LiteSpeed names its workers "litespeed" and its main process "lshttpd"
  // ("openlitespeed" for the open edition).
  if (comm == "litespeed" || comm == "lshttpd" || comm == "openlitespeed") return "litespeed";
  return "";
}

Env Detect(const std::string& proc_root) {
  std::set<std::string> found;
  // A root that cannot be opened leaves the set empty, and so the result.
  if (DIR* dir = ::opendir(proc_root.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      // A process that ended meanwhile has no comm any more: skipped.
      Result<std::string> comm = files::Read(proc_root + "/" + std::string(name) + "/comm");
      if (!comm) continue;
      if (std::string id = WebServerOf(*comm); !id.empty()) found.insert(std::move(id));
    }
    ::closedir(dir);
  }
  Env env;
  for (std::string_view id : std::array<std::string_view, 3>{"apache", "nginx", "litespeed"}) {
    if (found.contains(std::string(id))) env.running.emplace_back(id);
  }
  // This order is a preference: with apache and nginx both found, apache wins.
  for (std::string_view id : std::array<std::string_view, 3>{"litespeed", "apache", "nginx"}) {
    if (found.contains(std::string(id))) {
      env.waf_server = id;
      break;
    }
  }
  return env;
}

}  // namespace kelbo::integrate
