// Fuzz target: the configuration file, written by hand and changed by the
// settings commands. The text goes through the strict decoder over the
// built-in defaults and, when it decodes, through validation (with the
// allow and proxy files left out, so that no input names a file to read);
// and through the lenient decoder over fresh defaults.
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/decode.h"

using namespace kelbo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  config::Config strict = config::Default();
  if (config::DecodeStrict(in, strict)) {
    strict.allow_files.clear();
    strict.proxy_files.clear();
    (void)strict.Validate();
  }

  config::Config lenient = config::Default();
  (void)config::DecodeLenient(in, lenient);
  return 0;
}
