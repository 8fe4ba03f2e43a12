/*
 * Checks how Path joins its two parts, and runs MakeDirOf on real temporary directories, reading
 * the resulting modes back from the disk. Paths for MakeDirOf mostly come from Path, as the two
 * are meant to be used together.
 */
#include "statedir/statedir.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::statedir {
namespace {

TEST(StateDir, Path) {
  struct Case {
    std::string dir, name, want;
  };
  const std::vector<Case> cases = {
      {"/var/lib/kelbo", "state.json", "/var/lib/kelbo/state.json"},
      {"/var/lib/kelbo/", "stats.json", "/var/lib/kelbo/stats.json"},  // no second '/'
      {"/", "l7.txt", "/l7.txt"},
      {"lib", "feeds/drop.txt", "lib/feeds/drop.txt"},
      {"", "stats.json", "stats.json"},  // relative to the working directory
  };
  for (const Case& c : cases) EXPECT_EQ(Path(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// The permission bits without the file type. A failed stat gives 0, so a missing directory cannot
// pass for one of mode 0700.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StateDir, MakeDirOfMakesTheParentsPrivate) {
  const testkit::TempDir tmp("kelbo-statedir");
  const std::string dir = tmp.path() + "/lib/kelbo";
  // Neither lib, kelbo nor feeds exists yet, so this one call has to make all three levels.
  ASSERT_TRUE(MakeDirOf(Path(dir, "feeds/drop.txt")).has_value());
  EXPECT_EQ(Mode(tmp.path() + "/lib"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/feeds"), 0700u);
  // Made already: nothing to do, and the mode the operator set stays.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_TRUE(MakeDirOf(Path(dir, "state.json")).has_value());
  EXPECT_EQ(Mode(dir), 0750u);
  // No directory part, or right under the root: nothing to make.
  EXPECT_TRUE(MakeDirOf("stats.json").has_value());
  EXPECT_TRUE(MakeDirOf("/stats.json").has_value());
}

TEST(StateDir, MakeDirOfUnderAFileFails) {
  const testkit::TempDir tmp("kelbo-statedir");
  // A regular file now stands where a parent directory is needed; the error must name it.
  std::ofstream(tmp.path() + "/lib") << "x";
  Result<void> r = MakeDirOf(tmp.path() + "/lib/kelbo/state.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(tmp.path() + "/lib"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace kelbo::statedir
