/*
 * Reduces the list of servers found running to one yes or no: whether the exact name "litespeed"
 * is in it.
 */
#include "filein/litespeed.h"

#include <algorithm>
#include <vector>

#include "proc/servers.h"

namespace kelbo::filein {

bool LiteSpeedRunning(const std::string& proc_root, const std::string& root) {
  const std::vector<std::string> running = proc::RunningServers({.root = root, .proc = proc_root});
  return std::find(running.begin(), running.end(), "litespeed") != running.end();
}

}  // namespace kelbo::filein
