// Fuzz target: stats.json as the statistics store reads it at start-up,
// then every report query over what it read, on a fixed clock.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daystats/store.h"
#include "timex/time.h"

namespace daystats = kelbo::daystats;

namespace {

// One directory per process, emptied after every input: the store also
// moves a damaged file aside beside it, under a name of its own.
const std::string& Dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelbo-stats-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  // Registered once dir is built, so that it runs before dir is destroyed.
  static const bool removed_at_exit = std::atexit([] { ::rmdir(Dir().c_str()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

const std::string& Path() {
  static const std::string path = Dir() + "/stats.json";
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
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) std::filesystem::remove(e.path(), ec);
  return 0;
}
