/*
 * Runs CRSVersion over small made-up CRS directories, one for each way it can succeed or fail.
 * Each row says which of the two files it looks for exist and what the version or the start of the
 * error must be.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"
#include "waf/waf.h"

namespace kelbo::waf {
namespace {

// Creates the parent directories first, since an ofstream does not, and "rules" does not exist
// yet.
void Write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CRSVersion, Table) {
  struct Row {
    std::string name;
    std::string setup;  // empty: no crs-setup.conf.example
    bool blocking;      // rules/REQUEST-949-BLOCKING-EVALUATION.conf present
    std::string want;   // the version, or the start of the error after the directory
    bool ok;
  };
  const std::vector<Row> rows = {
      {"complete", "# OWASP CRS ver.4.7.0\n# Copyright\n", true, "4.7.0", true},
      {"later mark", "# OWASP CRS ver.x\n# OWASP CRS ver.3.3.5 \n", true, "3.3.5", true},
      {"no setup file", "", true,
       "CRS nije pronađen u DIR: tu nema crs-setup.conf.example; postavi OWASP CRS u taj direktorijum ili u "
       "waf.crs_dir upiši gde jeste",
       false},
      {"no version", "# OWASP CRS ver.4.x\n", true, "DIR: nepoznata verzija CRS-a", false},
      {"incomplete", "# OWASP CRS ver.4.7.0\n", false,
       "CRS u DIR je nepotpun: stat DIR/rules/REQUEST-949-BLOCKING-EVALUATION.conf: ", false},
  };
  for (const Row& row : rows) {
    // A new directory for each row, so no file of an earlier row can make a later one pass.
    testkit::TempDir tmp;
    const std::filesystem::path dir = std::filesystem::path(tmp.path()) / "crs";
    std::filesystem::create_directories(dir);
    if (!row.setup.empty()) Write(dir / "crs-setup.conf.example", row.setup);
    if (row.blocking) Write(dir / "rules" / "REQUEST-949-BLOCKING-EVALUATION.conf", "");
    Result<std::string> v = CRSVersion(dir.string());
    std::string want = row.want;
    // The directory is known only at run time, so each DIR in the expected text is replaced by its
    // real path.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir.string());
    if (row.ok) {
      ASSERT_TRUE(v.has_value()) << row.name << ": " << v.error().message();
      EXPECT_EQ(*v, want) << row.name;
    } else {
      ASSERT_FALSE(v.has_value()) << row.name;
      // Only the start is compared: the "incomplete" row ends where the system's own error text
      // begins.
      EXPECT_TRUE(v.error().message().starts_with(want)) << row.name << ": " << v.error().message();
    }
  }
}

}  // namespace
}  // namespace kelbo::waf
