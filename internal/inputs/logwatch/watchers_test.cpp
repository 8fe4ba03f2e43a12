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
  // A hit is counted before its report reaches the reporter.
  ASSERT_TRUE(testkit::WaitFor([&] { return hits(0) == 1 && hits(1) == 1 && rep->n_.load() == 2; }))
      << rep->n_.load();
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 2, 1, 1, 0, "file"}, {"three", a, 2, 1, 1, 0, "file"}, {"two", b, 0, 0, 0, 0, "file"}}));

  c.log_rules = {Rule("one", a), Rule("renamed", a)};
  ws.Reload(c);
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 2, 1, 0, 0, "file"}, {"renamed", a, 0, 0, 0, 0, "file"}}))
      << "fresh tables track nothing yet";
  // The fresh tables count the address again; the file is followed from
  // its end, so the old lines are not read twice.
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 2)) << log.Text();
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\nFAIL 192.0.2.1\n";
  ASSERT_TRUE(testkit::WaitFor([&] { return hits(0) == 2 && hits(1) == 1; }));
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"one", a, 4, 2, 1, 0, "file"}, {"renamed", a, 2, 1, 1, 0, "file"}}));

  ws.Stop();
  EXPECT_EQ(ws.Status(), std::nullopt);
  ws.Stop();
}

// A rule's table that is full: the status shows its tracked keys and the
// keys evicted for new ones.
TEST(Watchers, StatusShowsTrackedAndEvictedKeys) {
  testkit::TempDir dir("kelbo-watchers");
  const std::string a = dir.Path("a");
  std::ofstream(a) << "";
  testkit::CapturedLog log;
  auto rep = std::make_shared<Collector>();
  Watchers ws({.reporter = rep, .log = &log.logger(), .poll = 20ms});
  config::Config c;
  c.safety.max_tracked_keys = 3;
  c.log_rules = {Rule("fail", a)};
  c.log_rules[0].limit = 100;
  ASSERT_TRUE(ws.Start(c).has_value());
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 1)) << log.Text();
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\nFAIL 192.0.2.2\nFAIL 192.0.2.3\nFAIL 192.0.2.4\nFAIL 192.0.2.5\n";
  // A line is counted as matched before its hit reaches the table.
  ASSERT_TRUE(testkit::WaitFor([&] { return ws.Status()->at(0).evicted_keys == 2; }));
  EXPECT_EQ(*ws.Status(), (std::vector<RuleStat>{{"fail", a, 5, 0, 3, 2, "file"}}));
  ws.Stop();
}

// Lines written while one set of watchers replaces another are read by
// the new one, once: it goes on where the old one stopped, a line cut at
// the swap included. The polls are an hour apart, so every line here is
// read by the first pass of a new watcher, never by the old one.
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
  size_t opens = 1;
  auto reload = [&] {
    ws.Reload(c);
    ASSERT_TRUE(log.WaitForLines("msg=pratim", ++opens)) << log.Text();
  };
  auto matches = [&] { return ws.Status()->at(0).matches; };
  ASSERT_TRUE(log.WaitForLines("msg=pratim", 1)) << log.Text();

  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.1\nFAIL 192.0.2.2\n";
  reload();
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 2; })) << matches();
  // Half a line before the swap, the rest after it: one line.
  std::ofstream(a, std::ios::app) << "FAIL 192.0";
  reload();
  std::ofstream(a, std::ios::app) << ".2.3\n";
  reload();
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 3; })) << matches();
  EXPECT_EQ(matches(), 3u) << "nothing read twice";

  // Two reloads in a row: the second may stop a watcher before it opened
  // the file, which passes its position on.
  std::ofstream(a, std::ios::app) << "FAIL 192.0.2.5\n";
  ws.Reload(c);
  reload();
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 4; })) << matches();

  // Replaced by another file meanwhile (a rotation): read from its start.
  ASSERT_EQ(rename(a.c_str(), (a + ".1").c_str()), 0);
  std::ofstream(a) << "FAIL 192.0.2.4\n";
  reload();
  ASSERT_TRUE(testkit::WaitFor([&] { return matches() == 5; })) << matches();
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
