/*
 * Registers recording fakes with a Registry and checks the three things it decides: the order in
 * which parts start and reload, which part serves a control word, and which parts it refuses. The
 * fakes push their names into one shared vector on Reload, so that vector is the reload order;
 * their routes answer with the same name, so a reply tells which part handled it.
 */
#include "daemon/registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelbo::daemon {
namespace {

// A part that records its calls and serves the words it is given.
class Fake : public service::Service {
 public:
  Fake(std::string name, std::vector<std::string>* calls, std::vector<control::Word> words = {})
      : name_(std::move(name)), calls_(calls), words_(std::move(words)) {}
  std::string_view Name() const override { return name_; }
  void Reload(const config::Config&) override { calls_->push_back(name_); }
  std::vector<control::Route> Routes() override {
    std::vector<control::Route> out;
    for (const control::Word& w : words_) {
      // The handler captures this, so a Fake must outlive each route taken from it.
      out.push_back({w, [this](const control::Request&) { return control::Value(name_); }});
    }
    return out;
  }

 private:
  std::string name_;
  // Not owned; the fakes of a test share one vector, so calls are ordered across parts.
  std::vector<std::string>* calls_;
  std::vector<control::Word> words_;
};

// The daemon's reload order: the inputs, the guard's challenge settings,
// the feed trigger, the WAF manager, the panel; start order otherwise.
TEST(Registry, ReloadOrderMovesAPartBehindTheOneItNames) {
  std::vector<std::string> calls;
  Fake web("web", &calls), logs("log", &calls), feeds("feeds", &calls), waf("waf", &calls), panel("panel", &calls),
      guard("guard", &calls);
  Registry r;
  ASSERT_TRUE(r.Add(&web));
  ASSERT_TRUE(r.Add(&logs));
  ASSERT_TRUE(r.Add(&feeds));
  ASSERT_TRUE(r.Add(&waf));
  ASSERT_TRUE(r.Add(&panel));
  // Added last and so started last, yet reloaded third, right behind logs; the parts after logs
  // each move back one place.
  ASSERT_TRUE(r.Add(&guard, {.reload_after = &logs}));
  std::vector<std::string> started;
  for (service::Service* s : r.Parts()) started.emplace_back(s->Name());
  EXPECT_EQ(started, (std::vector<std::string>{"web", "log", "feeds", "waf", "panel", "guard"}));
  for (service::Service* s : r.ReloadOrder()) s->Reload(config::Config{});
  EXPECT_EQ(calls, (std::vector<std::string>{"web", "log", "guard", "feeds", "waf", "panel"}));
}

TEST(Registry, RoutesExactFirstThenPrefixAndEachWordOnce) {
  std::vector<std::string> calls;
  // The prefix stands before the exact word, so "waf_status" finding the exact one is not down to
  // list order.
  Fake waf("waf", &calls, {{.word = "waf_", .prefix = true}, {.word = "waf_status"}});
  Fake core("core", &calls, {{.word = "status"}});
  Registry r;
  ASSERT_TRUE(r.Add(&core));
  ASSERT_TRUE(r.Add(&waf));
  struct Row {
    const char* cmd;
    const char* served_by;  // "" for none
    const char* word;
  };
  // "waf_apply" fits only by prefix; "waf" is shorter than "waf_", "Status" differs in case, and
  // the empty command fits nothing.
  const Row rows[] = {{"status", "core", "status"}, {"waf_status", "waf", "waf_status"}, {"waf_apply", "waf", "waf_"},
                      {"waf", "", ""},             {"Status", "", ""},                   {"", "", ""}};
  for (const Row& row : rows) {
    const control::Route* route = r.Find(row.cmd);
    if (*row.served_by == '\0') {
      EXPECT_EQ(route, nullptr) << row.cmd;
      continue;
    }
    ASSERT_NE(route, nullptr) << row.cmd;
    EXPECT_EQ(route->word.word, row.word) << row.cmd;
    EXPECT_EQ(route->handle(control::Request{.cmd = row.cmd})->Encode().value(), "\"" + std::string(row.served_by) + "\"")
        << row.cmd;
  }

  Fake again("again", &calls, {{.word = "status"}});
  Result<void> twice = r.Add(&again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "kontrolnu reč \"status\" služe dva dela daemona");
  Fake stray("stray", &calls, {{.word = "nepoznata_rec"}});
  Result<void> unlisted = r.Add(&stray);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message(), "kontrolna reč \"nepoznata_rec\" (stray) nije u spisku reči daemona");
  EXPECT_EQ(r.Parts().size(), 2u) << "a refused part is not registered";
}

}  // namespace
}  // namespace kelbo::daemon
