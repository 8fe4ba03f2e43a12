// Fuzz target: nft's JSON listings as the backend reads them back (set
// elements for the offenders, rule counters for the status).
#include <cstdint>
#include <string>

#include "ipx/addr.h"
#include "nft/nft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (const std::string& text : kelbo::nft::ListedElements(in)) (void)kelbo::ipx::ParseAddr(text);
  kelbo::fw::CounterMap counts;
  (void)kelbo::nft::AddRuleCounters(in, &counts);
  return 0;
}
