#include "update/state.h"

#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::update {
namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Two checks that overlap (the timed one and one asked for) each write the
// whole check file; a reader meanwhile always finds one of the records
// whole, never a torn or empty file, and no temporary file is left.
TEST(StateFileTest, OverlappingWritesNeverTearTheFile) {
  testkit::TempDir dir;
  const std::string path = dir.Path(std::string(kCheckFile));
  Check first;
  first.seen_version = "1.2.3";
  first.first_seen = timex::Time::FromUnix(1'800'000'000);
  ASSERT_TRUE(WriteState(path, first).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      Check c = first;
      // Large enough that a write takes more than one system call.
      c.error = std::string(256 * 1024 + w * 4096, static_cast<char>('a' + w));
      for (int i = 0; i < 60; ++i) {
        if (!WriteState(path, c)) ++torn;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      std::optional<Check> c = ReadState<Check>(path);
      if (!c || c->seen_version != "1.2.3" || c->first_seen.IsZero()) ++torn;
    }
  });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::optional<Check> last = ReadState<Check>(path);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first_seen.UnixNanos(), first.first_seen.UnixNanos());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{std::string(kCheckFile)});
}

}  // namespace
}  // namespace kelbo::update
