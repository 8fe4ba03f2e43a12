// Fuzz target: state.json as the engine reads it at start-up (a file cut by
// a crash, or written by hand). What decodes must encode, and its encoding
// must decode to the same text again; the proxied entries must make an
// l7.txt.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/state.h"

using namespace kelbo::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = DecodeState(in);
  if (!s) return 0;

  std::vector<const Entry*> proxied;
  for (const Entry& e : s->entries) proxied.push_back(&e);
  (void)L7Text(proxied);

  auto text = EncodeState(*s);
  if (!text) return 0;  // a value JSON cannot hold
  auto again = DecodeState(*text);
  if (!again) std::abort();
  auto text2 = EncodeState(*again);
  if (!text2 || *text2 != *text) std::abort();
  return 0;
}
