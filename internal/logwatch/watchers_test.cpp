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

}  // namespace
}  // namespace kelbo::logwatch
