/*
 * Looks up how long a client waits for a control word and reads a socket path from the
 * configuration file. CallWord takes its wait from Timeout; SocketFromConfig turns a failure of
 * ConfiguredSocket into the fallback.
 */
#include "control/deadline.h"

#include "config/decode.h"
#include "control/client.h"
#include "control/words.h"
#include "files/files.h"

namespace kelbo::control {

std::chrono::milliseconds Timeout(std::string_view word) {
  const Descriptor* d = FindDescriptor(word);
  return d != nullptr ? d->timeout : Descriptor{}.timeout;
}

Result<std::string> CallWord(const std::string& socket, const Request& request) {
  return CallTimeout(socket, Timeout(request.cmd), request);
}

Result<std::string> ConfiguredSocket(const std::string& config_path, std::string config::Config::*member) {
  Result<std::string> text = files::Read(config_path);
  if (!text) return text.error();
  // Decoding starts from the built-in defaults, so a member the file leaves out comes back with
  // its default, not empty.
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
