#include "replay/replay.h"

#include <gtest/gtest.h>

namespace kelbo::replay {
namespace {

TEST(Escape, ControlBytesOnly) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"/wp-login.php?x=1", "/wp-login.php?x=1"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"t\tn\nr\r", "t\\tn\\nr\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"čć \xff ok", "čć \xff ok"},  // above 0x7F stays: the table counts it as one character
      {"back\\slash", "back\\slash"},
  };
  for (const Row& r : rows) EXPECT_EQ(Escape(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace kelbo::replay
