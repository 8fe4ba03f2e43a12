// Fuzz target: stats.json as the statistics store reads it at start-up,
// then every report query over what it read, on a fixed clock.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daystats/store.h"
#include "timex/time.h"

namespace daystats = kelbo::daystats;

namespace {

// One file per process, rewritten for every input.
const std::string& Path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kelbo-stats-fuzz-" +
           std::to_string(::getpid()) + ".json";
  }();
  return path;
}

}  // namespace

// Local days in a zone with summer time, so that short and long days count.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Belgrade", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  // 2025-03-30 01:30 UTC: the day the clocks go forward in much of Europe.
  const kelbo::timex::Time now = kelbo::timex::Time::FromUnixNanos(int64_t{1743298200} * 1000000000);
  auto store = daystats::Store::Open(Path(), [now] { return now; });
  const std::vector<daystats::Group> groups = {{"a:block"}, {"r:*", "-r:ssh"}, {"*"}};
  for (const auto& g : groups) {
    (void)store->Sum(g);
    (void)store->Prev(g);
  }
  (void)store->Covered();
  (void)store->Hourly(groups);
  (void)store->Series(30, groups);
  (void)store->Top("r:", 10);
  (void)store->Since();
  store->Add("a:block", 1);
  // Gone after every input: a replay or a fuzzer that is killed leaves
  // nothing behind.
  store.reset();
  std::remove(Path().c_str());
  return 0;
}
