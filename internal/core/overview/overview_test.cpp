/*
 * Checks how Judge turns service rows and module cards into a verdict, a summary and matching
 * problem and alert lists. The records are filled by hand, so no host, systemd or clock is
 * involved. Card and Service build the inputs, one test compares whole verdicts row by row, and
 * the other pins the alerts through their JSON form.
 */
#include "overview/overview.h"

#include <gtest/gtest.h>

namespace kelbo::overview {
namespace {

// Name and status are derived from the id, so an expected line such as "Kartica web: stanje web —
// prvi" can be traced back to its card.
modules::ModuleInfo Card(const std::string& id, const std::string& level, std::vector<std::string> problems = {}) {
  modules::ModuleInfo m;
  m.id = id;
  m.name = "Kartica " + id;
  m.status = "stanje " + id;
  m.level = level;
  m.problems = std::move(problems);
  return m;
}

ServiceInfo Service(const std::string& name, const std::string& unit, const std::string& state,
                    const std::string& note = "") {
  return {.name = name, .unit = unit, .state = state, .note = note};
}

TEST(Judge, Table) {
  struct Row {
    std::string name;
    std::vector<ServiceInfo> services;
    std::vector<modules::ModuleInfo> cards;
    std::string health, summary;
    std::vector<std::string> problems;
  };
  // In the second row "drugi" must not appear, as Judge quotes only a card's first problem, and
  // the "off" card is not counted, which leaves 2.
  const std::vector<Row> rows = {
      {"all fine", {Service("kelbo", "kelbo.service", "active")}, {Card("mode", "ok"), Card("web", "info")}, "ok",
       "Sve radi", {}},
      {"two warnings", {}, {Card("firewall", "warn"), Card("web", "warn", {"prvi", "drugi"}), Card("mode", "off")},
       "warn", "Radi, uz upozorenja (2)", {"Kartica firewall: stanje firewall", "Kartica web: stanje web — prvi"}},
      {"one error and two warnings",
       {Service("Apache", "httpd.service", "failed", "web server ne radi: journalctl -u httpd.service")},
       {Card("firewall", "warn"), Card("feeds", "warn")}, "error", "Nešto ne radi (3)",
       {"Apache (httpd.service) ne radi: web server ne radi: journalctl -u httpd.service",
        "Kartica firewall: stanje firewall", "Kartica feeds: stanje feeds"}},
      {"a failed update unit and the update and access cards do not count",
       {Service("kelbo ažuriranje", "kelbo-update.service", "failed", "poslednje ažuriranje nije uspelo")},
       {Card("update", "warn"), Card("access", "error")}, "ok", "Sve radi", {}},
      {"a card error", {}, {Card("captcha", "error", {"zašto"})}, "error", "Nešto ne radi (1)",
       {"Kartica captcha: stanje captcha — zašto"}},
  };
  for (const Row& r : rows) {
    // Judge appends to the lists, so each row needs a fresh record.
    OverviewData o;
    o.services = r.services;
    o.modules = r.cards;
    Judge(&o);
    EXPECT_EQ(o.health, r.health) << r.name;
    EXPECT_EQ(o.summary, r.summary) << r.name;
    EXPECT_EQ(o.problems, r.problems) << r.name;
    // Each problem line is pushed together with one alert, so the two lists have the same length.
    EXPECT_EQ(o.alerts.size(), r.problems.size()) << r.name;
  }
}

TEST(Judge, Alerts) {
  OverviewData o;
  o.services = {Service("Apache", "httpd.service", "failed", "web server ne radi: journalctl -u httpd.service")};
  o.modules = {Card("web", "warn", {"prvi"}), Card("bots", "error")};
  Judge(&o);
  ASSERT_EQ(o.alerts.size(), 3u);
  Result<std::string> json = jsonw::Encode(o.alerts);
  ASSERT_TRUE(json.has_value());
  // The service alert comes first because Judge walks the services before the cards. The "bots"
  // card has no problems, so its detail is empty and the key is left out of the JSON.
  EXPECT_EQ(*json,
            "[{\"module\":\"service\",\"name\":\"Apache\",\"level\":\"error\",\"text\":\"web server ne radi: "
            "journalctl -u httpd.service\",\"detail\":\"httpd.service\"},"
            "{\"module\":\"web\",\"name\":\"Kartica web\",\"level\":\"warn\",\"text\":\"stanje web\",\"detail\":"
            "\"prvi\"},"
            "{\"module\":\"bots\",\"name\":\"Kartica bots\",\"level\":\"error\",\"text\":\"stanje bots\"}]");
}

}  // namespace
}  // namespace kelbo::overview
