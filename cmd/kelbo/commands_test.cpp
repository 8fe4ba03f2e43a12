#include "commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "control/route.h"
#include "daemon/registry.h"
#include "usage.h"
#include "version/version.h"

namespace kelbo::cli {
namespace {

// The word of ServedWords that serves cmd, "" for none.
std::string Serving(std::string_view cmd) {
  const std::vector<control::Word> served = daemon::ServedWords();
  const control::Word* w = control::FindServing(std::span<const control::Word>(served), cmd);
  return w != nullptr ? std::string(w->word) : "";
}

// Every word is declared once, and every command-line word but the three
// the usage text leaves out has its line there.
TEST(Commands, EachWordOnceAndInTheUsage) {
  std::set<std::string_view> words;
  for (const Command& c : Commands()) {
    EXPECT_TRUE(words.insert(c.word).second) << "twice: " << c.word;
    EXPECT_TRUE(c.run != nullptr || !c.asks.empty()) << "does nothing: " << c.word;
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

// The table and the daemon agree: every word a part of the daemon serves
// has a row that sends it, every word a row sends is one the daemon serves
// as it is (no row leans on a prefix), and no prefix is a command-line word.
TEST(Commands, EveryServedWordHasARowAndEveryRowAWord) {
  std::set<std::string_view> asked;
  for (const Command& c : Commands()) {
    if (c.asks.empty()) continue;
    asked.insert(c.asks);
    bool exact = false;
    for (const control::Word& w : daemon::ServedWords()) exact = exact || w.word == c.asks;
    EXPECT_TRUE(exact) << "the daemon does not serve " << c.asks << " (row " << c.word << ")";
  }
  std::set<std::string_view> served;
  for (const control::Word& w : daemon::ServedWords()) {
    EXPECT_TRUE(served.insert(w.word).second) << "served twice: " << w.word;
    EXPECT_TRUE(asked.contains(w.word)) << "no row sends " << w.word;
    if (w.prefix) {
      EXPECT_EQ(FindWord(w.word), nullptr) << "a prefix is no command-line word: " << w.word;
    }
  }
}

// The WHM plug-in's changing commands are exactly the ones logged.
TEST(Commands, ChangingWords) {
  std::set<std::string_view> changing;
  for (const control::Word& w : daemon::ServedWords()) {
    if (w.changes) changing.insert(w.word);
  }
  EXPECT_EQ(changing, (std::set<std::string_view>{"grey", "allow", "block", "reload", "unallow", "unblock",
                                                  "module_set", "setup_apply", "waf_exclude", "waf_unexclude",
                                                  "update_install"}));
}

TEST(Commands, Lookups) {
  struct Row {
    const char* word;
    bool cli;
    const char* control;  // the word serving it, "" for none
  };
  const Row rows[] = {
      {"block", true, "block"},          {"module", true, ""},        {"modules", true, "modules"},
      {"module_set", false, "module_set"}, {"waf_apply", false, "waf_"}, {"waf_status", false, "waf_status"},
      {"update_x", false, "update_"},    {"waf", true, ""},           {"config-test", true, ""},
      {"Block", false, ""},              {"", false, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FindWord(r.word) != nullptr, r.cli) << r.word;
    EXPECT_EQ(Serving(r.word), r.control) << r.word;
  }
}

}  // namespace
}  // namespace kelbo::cli
