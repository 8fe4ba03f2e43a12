#include "control/deadline.h"

#include "config/decode.h"
#include "control/client.h"
#include "files/files.h"

namespace kelbo::control {

using namespace std::chrono_literals;

std::chrono::milliseconds Timeout(std::string_view word) {
  if (word == "reload" || word == "module_set" || word == "setup_apply") return 1200s;
  if (word.starts_with("waf_")) {
    if (word == "waf_status" || word == "waf_rules" || word == "waf_events") return 30s;
    return 1200s;
  }
  if (word.starts_with("update_")) return 180s;
  return 30s;
}

Result<std::string> CallWord(const std::string& socket, const Request& request) {
  return CallTimeout(socket, Timeout(request.cmd), request);
}

Result<std::string> ConfiguredSocket(const std::string& config_path, std::string config::Config::*member) {
  Result<std::string> text = files::Read(config_path);
  if (!text) return text.error();
  config::Config c = config::Default();
  if (Result<void> r = config::DecodeLenient(*text, c); !r) return errs::Wrap(config_path, r.error());
  return c.*member;
}

std::string SocketFromConfig(const std::string& config_path, std::string config::Config::*member,
                             const std::string& fallback) {
  Result<std::string> value = ConfiguredSocket(config_path, member);
  return value && !value->empty() ? *value : fallback;
}

}  // namespace kelbo::control
