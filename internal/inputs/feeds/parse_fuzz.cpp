// Fuzz target: a downloaded block list, text lines or JSON lines, through
// Parse and Filter as the feed scheduler uses them.
#include <cstdint>
#include <string_view>

#include "feeds/feeds.h"
#include "ipx/set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = kelbo::feeds::Parse(in);
  (void)kelbo::feeds::Filter(std::move(list), nullptr);
  return 0;
}
