#include "logwatch/watchers.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testkit/testkit.h"

namespace kelbo::logwatch {
namespace {

using namespace std::chrono_literals;

class Collector : public report::Reporter {
 public:
  void Report(report::Event) override { n_.fetch_add(1); }
  std::atomic<int> n_{0};
};

config::LogRule Rule(std::string name, std::string file) {
  config::LogRule r;
  r.name = std::move(name);
  r.file = std::move(file);
  r.pattern = R"(FAIL (?P<ip>\S+))";
  r.Re = std::make_shared<const RE2>(r.pattern);
  r.limit = 1;
  r.window = 10min;
  r.action = "block";
  r.duration = 1h;
  return r;
}

// Totals run across reloads under the rule's name; a renamed rule starts
// from zero; no rules (or a stopped service) give no list at all.
TEST(Watchers, StatusCarriesTotalsOverReload) {
  testkit::TempDir dir("kelbo-watchers");
  const std::string a = dir.Path("a"), b = dir.Path("b");
  testkit::CapturedLog log;
  auto rep = std::make_shared<Collector>();
  Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 20ms});
  config::Config c;
  EXPECT_EQ(ws.Status(), std::nullopt) << "before start";
  ASSERT_TRUE(ws.Start(c).has_value());
  EXPECT_EQ(ws.Status(), std::nullopt) << "no rules, no watcher";

  c.log_rules = {Rule("one", a), Rule("two", b), Rule("three", a)};
  ws.Reload(c);
  ASSERT_TRUE(log.WaitForLines("log fajl nije dostupan", 2)) << log.Text();
  std::ofstream(a) << "FAIL 192.0.2.1\nFAIL 192.0.2.1\n";
  auto hits = [&](size_t i) { return ws.Status()->at(i).hits; };
  ASSERT_TRUE(testkit::WaitFor([&] { return hits(0) == 1 && hits(1) == 1; }));
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 2, 1}, {"three", a, 2, 1}, {"two", b, 0, 0}}));
  EXPECT_EQ(rep->n_.load(), 2);

  c.log_rules = {Rule("one", a), Rule("renamed", a)};
  ws.Reload(c);
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 2, 1}, {"renamed", a, 0, 0}}));
  // The fresh tables count the address again; the file is followed from
  // its end, so the old lines are not read twice.
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 2)) << log.Text();
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\nFAIL 192.0.2.1\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return hits(0) == 2 && hits(1) == 1; }));
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 4, 2}, {"renamed", a, 2, 1}}));

  ws.Stop();
  EXPECT_EQ(ws.Status(), std::nullopt);
  ws.Stop();
}

// Lines written while a reload swaps the watchers are read by the new ones,
// an unfinished line whole once it ends; what the old ones read is not read
// again. A slow poll keeps the old watcher from reading anything after its
// first read.
TEST(Watchers, ReloadGoesOnWhereTheOldWatcherStopped) {
  testkit::TempDir dir("kelbo-watchers");
  const std::string a = dir.Path("a");
  std::ofstream(a) << "FAIL 192.0.2.9\n";
  testkit::CapturedLog log;
  auto rep = std::make_shared<Collector>();
  Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 1h});
  config::Config c;
  c.log_rules = {Rule("one", a)};
  ASSERT_TRUE(ws.Start(c).has_value());
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 1)) << log.Text();
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\nFAIL 192.0.2.1\nFAIL 192.0";
  ws.Reload(c);
  auto matches = [&] { return ws.Status()->at(0).matches; };
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 2; })) << log.Text();
  EXPECT_EQ(rep->n_.load(), 1);

  // The reload reads the unfinished line from its start: only the whole
  // line matches.
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 2)) << log.Text();
  std::ofstream(a, std::ios::app) << ".3\n";
  ws.Reload(c);
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 3; })) << log.Text();

  // A new file under the name since: the new watcher takes it from its end.
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 3)) << log.Text();
  ASSERT_EQ(std::rename(a.c_str(), (a + ".1").c_str()), 0);
  std::ofstream(a) << "FAIL 192.0.2.4\n";
  ws.Reload(c);
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 4)) << log.Text();
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.5\n";
  ws.Reload(c);
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 4; })) << log.Text();
  EXPECT_EQ(matches(), 4u);
  ws.Stop();
}

// A line written as soon as Start has returned (when the daemon answers) is
// read, though the watcher's thread may open the file only later; the lines
// before Start are not.
TEST(Watchers, StartTakesTheEndOfTheFileAtOnce) {
  testkit::TempDir dir("kelbo-watchers");
  const std::string a = dir.Path("a");
  std::ofstream(a) << "FAIL 192.0.2.9\nFAIL 192.0.2.9\n";
  auto rep = std::make_shared<Collector>();
  Watchers ws({.reporter = rep, .poll = 20ms});
  config::Config c;
  c.log_rules = {Rule("one", a)};
  ASSERT_TRUE(ws.Start(c).has_value());
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return ws.Status()->at(0).matches == 1; })) << ws.Status()->at(0).matches;
  EXPECT_EQ(rep->n_.load(), 0);
  ws.Stop();
}

}  // namespace
}  // namespace kelbo::logwatch
