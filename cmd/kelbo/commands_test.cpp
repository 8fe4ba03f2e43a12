#include "commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "daemon/version.h"
#include "usage.h"

namespace kelbo::cli {
namespace {

using namespace std::chrono_literals;

TEST(Commands, ControlTimeouts) {
  struct Row {
    const char* word;
    std::chrono::milliseconds want;
  };
  const Row rows[] = {
      {"reload", 1200s},      {"module_set", 1200s},    {"setup_apply", 1200s}, {"waf_apply", 1200s},
      {"waf_exclude", 1200s}, {"waf_", 1200s},          {"waf_status", 30s},    {"waf_rules", 30s},
      {"waf_events", 30s},    {"update_check", 180s},   {"update_install", 180s}, {"update_", 180s},
      {"status", 30s},        {"block", 30s},           {"", 30s},              {"WAF_apply", 30s},
      {"reload2", 30s},
  };
  for (const Row& r : rows) EXPECT_EQ(ControlTimeout(r.word), r.want) << r.word;
}

// Every word is declared once, and every command-line word but the three
// the usage text leaves out has its line there.
TEST(Commands, EachWordOnceAndInTheUsage) {
  std::set<std::string_view> words;
  for (const Command& c : Commands()) {
    EXPECT_TRUE(words.insert(c.word).second) << "twice: " << c.word;
    EXPECT_TRUE(c.run != nullptr || c.handle != nullptr) << "does nothing: " << c.word;
    EXPECT_TRUE(!c.prefix || c.run == nullptr) << "a prefix is no command-line word: " << c.word;
  }
  const std::string usage = UsageText(kVersion);
  for (const Command& c : Commands()) {
    if (c.run == nullptr) continue;
    const std::string word(c.word);
    if (word == "whm-cgi" || word == "modules" || word == "help") {
      EXPECT_EQ(usage.find("  " + word), std::string::npos) << word;
      continue;
    }
    EXPECT_NE(usage.find("  " + word), std::string::npos) << "not in the usage: " << word;
  }
}

// The WHM plug-in's changing commands are exactly the ones logged.
TEST(Commands, ChangingWords) {
  std::set<std::string_view> changing;
  for (const daemon::Route& r : Routes()) {
    if (r.changes) changing.insert(r.word);
  }
  EXPECT_EQ(changing, (std::set<std::string_view>{"grey", "allow", "block", "reload", "unallow", "unblock",
                                                  "module_set", "setup_apply", "waf_exclude", "waf_unexclude",
                                                  "update_install"}));
}

TEST(Commands, Lookups) {
  struct Row {
    const char* word;
    bool cli;
    const char* control;  // the row serving it, "" for none
  };
  const Row rows[] = {
      {"block", true, "block"},          {"module", true, ""},        {"modules", true, "modules"},
      {"module_set", false, "module_set"}, {"waf_apply", false, "waf_"}, {"waf_status", false, "waf_status"},
      {"update_x", false, "update_"},    {"waf", true, ""},           {"config-test", true, ""},
      {"Block", false, ""},              {"", false, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FindWord(r.word) != nullptr, r.cli) << r.word;
    const Command* c = FindControl(r.word);
    EXPECT_EQ(c != nullptr ? std::string(c->word) : "", r.control) << r.word;
  }
}

}  // namespace
}  // namespace kelbo::cli
