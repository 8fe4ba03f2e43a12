/*
 * Checks what BuildCards makes of a configuration and a runtime status, and how ClientNet maps a
 * client's address to a network. The card tests fill one Built fixture, change its configuration
 * or status in place and ask for the cards again, so a single test walks through several
 * situations and later steps inherit what earlier ones set. Expected texts are compared literally,
 * so a new wording in the cards fails here.
 */
#include "modules/cards.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/testkit.h"

namespace kelbo::modules {
namespace {

struct Built {
  config::Config cfg = config::Default();
  config::Config raw = config::Default();
  integrate::Env env;
  status::Data status;

  std::vector<ModuleInfo> Cards() {
    return BuildCards({.cfg = &cfg, .raw = &raw, .env = &env, .status = &status, .now = timex::Time::Now()});
  }
  // Every call builds all the cards anew and returns a copy: a card taken earlier does not follow
  // later changes of the fixture. An unknown id records a failure and yields an empty card, so the
  // test goes on.
  ModuleInfo Card(const std::string& id) {
    for (ModuleInfo& m : Cards()) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no card " << id;
    return {};
  }
};

TEST(Cards, FixedOrderAndStates) {
  Built b;
  b.cfg.mode = "log";
  b.cfg.challenge.enabled = false;
  b.cfg.network.enabled = false;
  b.cfg.firewall.enabled = false;
  std::vector<std::string> got;
  for (const ModuleInfo& m : b.Cards()) got.push_back(m.id + ":" + m.level + ":" + m.state);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mode:info:detect",  // set by the card, not derived
                     "firewall:warn:off",
                     "web:off:active",  // cannot be switched here: not "off"
                     "logins:off:active",
                     "waf:off:active",
                     "captcha:off:off",
                     "network:off:off",
                     "feeds:off:active",
                     "bots:ok:active",
                     "master:off:active",
                     "update:info:active",
                     "access:info:active",
                 }));
  b.cfg.challenge.enabled = true;  // configured, but its server does not run
  EXPECT_EQ(b.Card("captcha").state, "error");
  // With the challenge enabled, the presence of this status is what turns the card from "error" to
  // "ok". The firewall is still off from above, so the card lists a problem even though its level
  // is "ok".
  b.status.challenge = guard::ChallengeStatus{.served = 7, .passed = 3};
  const ModuleInfo captcha = b.Card("captcha");
  EXPECT_EQ(captcha.level, "ok");
  EXPECT_EQ(captcha.status, "Prikazano 7, prošlo 3");
  EXPECT_EQ(captcha.problems, (std::vector<std::string>{"Firewall je isključen, pa niko nije preusmeren na proveru."}));
  b.status.challenge.reset();
  b.cfg.firewall.enabled = true;
  b.status.engine.warnings = {"upozorenje"};
  b.status.engine.heals = 2;
  const ModuleInfo fw = b.Card("firewall");
  EXPECT_EQ(fw.state, "active");
  // Engine warnings come first and the message about healed rules last; neither moves the state
  // away from "active".
  EXPECT_EQ(fw.problems, (std::vector<std::string>{"upozorenje", "Neko je 2 put(a) obrisao kelbo pravila iz "
                                                                 "nftables-a (CSF, restart nftables); vraćena su "
                                                                 "automatski."}));
}

TEST(Cards, ItemsComeFromTheFileWithSwitchedOffOnes) {
  testkit::TempDir tmp;
  std::ofstream(tmp.Path("secure")) << "";
  Built b;
  config::LogRule ssh{.name = "ssh", .file = tmp.Path("secure")};
  config::LogRule ftp{.name = "ftp", .file = tmp.Path("missing")};
  config::LogRule off{.name = "smtp_auth", .enabled = false, .file = tmp.Path("missing")};
  b.raw.log_rules = {ssh, ftp, off};
  // Of the two counts only the 3 shows up in the expected texts. The other two rules have no
  // statistics.
  b.status.log_rules = std::vector<logwatch::RuleStat>{{"ssh", ssh.file, 9, 3}};
  const ModuleInfo logins = b.Card("logins");
  EXPECT_TRUE(logins.on);
  // The 2 counts the enabled rules, ftp included although its file is missing; the 3 counts the
  // switched-off one too.
  EXPECT_EQ(logins.status, "2 od 3 servisa, okinulo 3 puta");
  ASSERT_EQ(logins.items.size(), 3u);
  EXPECT_EQ(logins.items[0].note, ssh.file + "; okinulo 3 puta");
  EXPECT_FALSE(logins.items[0].bad);
  EXPECT_EQ(logins.items[1].note, ftp.file + " ne postoji (servis se ne koristi?)");
  EXPECT_TRUE(logins.items[1].bad);
  EXPECT_EQ(logins.items[2].name, "Slanje pošte (SMTP, Exim)");
  EXPECT_FALSE(logins.items[2].on);
  EXPECT_FALSE(logins.items[2].bad) << "a switched-off rule is not bad";

  b.raw.feeds = {{.name = "spamhaus-drop", .action = "block"},
                 {.name = "abuseipdb", .type = "abuseipdb", .action = "grey"}};
  b.status.engine.feeds = {{.name = "spamhaus-drop", .entries = 100000}, {.name = "abuseipdb", .error = "403"}};
  ModuleInfo feeds = b.Card("feeds");
  EXPECT_EQ(feeds.level, "ok") << "exactly 100000 networks";
  EXPECT_EQ(feeds.items[0].note, "block; 100000 mreža");
  EXPECT_EQ(feeds.items[1].note, "grey; greška: 403; treba (besplatan) API ključ");
  EXPECT_TRUE(feeds.items[1].bad);
  // One network above the limit tested before: 100000 is still "ok", 100001 turns both level and
  // state to "warn" and adds a problem.
  b.status.engine.feeds[0].entries = 100001;
  feeds = b.Card("feeds");
  EXPECT_EQ(feeds.level, "warn");
  EXPECT_EQ(feeds.state, "warn");
  ASSERT_EQ(feeds.problems.size(), 1u);
  EXPECT_TRUE(feeds.problems[0].starts_with("Liste imaju 100001 mreža")) << feeds.problems[0];
}

TEST(ClientNet, Table) {
  struct Row {
    std::string client;
    int64_t bits;
    std::string want;
  };
  // At 64 bits an IPv6 address keeps its first four groups; at 128 it comes back whole, without a
  // suffix. IPv4 ignores the 64, also when mapped into IPv6, and text that is no address passes
  // through unchanged.
  const std::vector<Row> rows = {
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"192.0.2.7", 64, "192.0.2.7"},
      {"nije adresa", 64, "nije adresa"},
  };
  for (const Row& r : rows) EXPECT_EQ(ClientNet(r.client, r.bits), r.want) << r.client;
}

}  // namespace
}  // namespace kelbo::modules
