#include "modules/cards.h"

#include "msg/msg.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <fstream>
#include <functional>

#include "jsonw/encode.h"
#include "testkit/testkit.h"
#include "version/version.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct Built {
  config::Config cfg = config::Default();
  config::Config raw = config::Default();
  integrate::Env env;
  status::Data status;
  timex::Time now = timex::Time::Now();

  std::vector<ModuleInfo> Cards() {
    return BuildCards({.cfg = &cfg, .raw = &raw, .env = &env, .status = &status, .now = now});
  }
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
                     "web:off:unavailable",  // no web server runs
                     "logins:off:off",
                     "waf:off:off",
                     "captcha:off:off",
                     "network:off:off",
                     "feeds:off:unavailable",  // no list in the file
                     "bots:ok:active",
                     "master:off:off",
                     "update:info:active",  // set by the card
                     "access:info:active",  // cannot be switched: never "off"
                 }));
  b.cfg.challenge.enabled = true;  // configured, but its server does not run
  EXPECT_EQ(b.Card("captcha").state, "error");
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
  b.status.log_rules = std::vector<logwatch::RuleStat>{{"ssh", ssh.file, 9, 3}};
  const ModuleInfo logins = b.Card("logins");
  EXPECT_TRUE(logins.on);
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
  b.status.engine.feeds[0].entries = 100001;
  feeds = b.Card("feeds");
  EXPECT_EQ(feeds.level, "warn");
  EXPECT_EQ(feeds.state, "warn");
  ASSERT_EQ(feeds.problems.size(), 1u);
  EXPECT_TRUE(feeds.problems[0].starts_with("Liste imaju 100001 mreža")) << feeds.problems[0];
}

// A file whose lines any local user can write (syslog without journald) is
// said once on the card, however many rules read it, and makes it a
// warning, which the dashboard's overview lists.
TEST(Cards, LoginsSayOnceThatAFilesLinesCanBeForged) {
  Built b;
  const std::string warning = msg::F(msg::kLogSvakiKorisnikMozeUpisati, "/var/log/secure");
  config::LogRule ssh{.name = "ssh", .file = "/var/log/secure"};
  config::LogRule other{.name = "ssh2", .file = "/var/log/secure"};
  b.raw.log_rules = {ssh, other};
  b.status.log_rules = std::vector<logwatch::RuleStat>{{"ssh", ssh.file, 0, 0, 0, 0, "file", warning},
                                                       {"ssh2", ssh.file, 0, 0, 0, 0, "file", warning}};
  const ModuleInfo logins = b.Card("logins");
  EXPECT_EQ(logins.level, "warn");
  EXPECT_EQ(logins.problems, std::vector<std::string>{warning});
  ASSERT_EQ(logins.items.size(), 2u);
  EXPECT_EQ(logins.items[0].note, warning);
  EXPECT_TRUE(logins.items[0].bad);

  b.status.log_rules = std::vector<logwatch::RuleStat>{{"ssh", ssh.file, 0, 0, 0, 0, "journal"},
                                                       {"ssh2", ssh.file, 0, 0, 0, 0, "journal"}};
  EXPECT_EQ(b.Card("logins").level, "ok");
  EXPECT_TRUE(b.Card("logins").problems.empty());
}

// Items are named from the label tables; a name the table does not know
// shows as the file spells it.
TEST(Cards, ItemLabels) {
  Built b;
  b.raw.http_rules = {{.name = "http_flood"}, {.name = "auth_401"}, {.name = "moje_pravilo"}};
  b.raw.log_rules = {{.name = "imap_pop3"}, {.name = "cpanel_login"}, {.name = "moj_log"}};
  b.raw.feeds = {{.name = "spamhaus-dropv6"}, {.name = "firehol-level1"}, {.name = "moja-lista"}};
  std::vector<std::string> got;
  for (const std::string id : {"web", "logins", "feeds"}) {
    for (const ModuleItem& it : b.Card(id).items) got.push_back(it.id + ": " + it.name);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "http_flood: Previše zahteva sa jedne adrese (zamena za mod_evasive)",
                     "auth_401: Pogađanje lozinke za zaštićene direktorijume",
                     "moje_pravilo: moje_pravilo",
                     "imap_pop3: Prijem pošte (IMAP/POP3, Dovecot)",
                     "cpanel_login: cPanel, WHM i Webmail",
                     "moj_log: moj_log",
                     "spamhaus-dropv6: Spamhaus DROP (IPv6)",
                     "firehol-level1: FireHOL level1",
                     "moja-lista: moja-lista",
                 }));
}

// What a card shows, one line per part, for comparing whole cards.
std::string Shown(const ModuleInfo& m) {
  std::string s = fmt::format("{} {} {}/{}: {}", m.on ? "on" : "off", m.toggle ? "toggle" : "fixed", m.level, m.state,
                              m.status);
  if (m.metric) s += fmt::format("\nmetric {} {}", m.metric->value, m.metric->label);
  for (const std::string& p : m.problems) s += "\n! " + p;
  if (!m.blocked.empty()) s += "\nblocked: " + m.blocked;
  return s;
}

TEST(Cards, FixedTexts) {
  Built b;
  b.cfg.firewall.table = "kelbo";
  b.cfg.update.url = "https://izdanja.example/kelbo/";
  b.cfg.update.interval = std::chrono::hours(6);
  struct Fixed {
    std::string id, name, desc;
    bool toggle;
  };
  const std::vector<Fixed> want = {
      {"mode", "Režim",
       "Blokira: automatske odluke idu u firewall. Samo beleži: sve se prati i beleži, ništa se ne blokira automatski "
       "(ručne blokade važe).",
       true},
      {"firewall", "Firewall (nftables)",
       "Blokade, greylist, captcha preusmeravanje i mrežni limiti u nftables tabeli inet kelbo. Isključivanje je za "
       "hitne slučajeve: iz kernela se uklanja sve, i ručne blokade; odluke se i dalje beleže.",
       true},
      {"web", "Zaštita sajtova",
       "Web server šalje kelbo-u svaki zahtev; pravila ispod prepoznaju flood, pogađanje lozinki i skenere i šalju "
       "adresu na greylist (captcha) ili blokadu.",
       true},
      {"logins", "Zaštita prijava",
       "Pogađanje lozinki iz sistemskih logova: posle nekoliko neuspešnih prijava adresa se blokira.", true},
      {"waf", "WAF (ModSecurity + OWASP CRS)",
       "OWASP Core Rule Set u ModSecurity-ju web servera: SQL injection, XSS, path traversal i slično. Počinje u "
       "režimu „samo beleži“; izuzeci po sajtu su na kartici WAF.",
       true},
      {"captcha", "Captcha za greylist",
       "Adresa na greylisti umesto „sajt ne radi“ dobija stranicu „Proveravamo vezu“: browser reši mali zadatak i "
       "posetilac prolazi. Botovi ostaju napolju.",
       true},
      {"network", "Mrežna zaštita",
       "Kernel ograničava nove konekcije (SYN flood) i istovremene konekcije po adresi i prepoznaje skeniranje "
       "portova.",
       true},
      {"feeds", "Spoljne liste",
       "Javne liste mreža koje kontrolišu napadači (Spamhaus, FireHOL) i, uz besplatan ključ, AbuseIPDB. Preuzimaju "
       "se same, allow lista ima prednost.",
       true},
      {"bots", "Provera botova pretraživača",
       "Pre blokade se proverava (DNS) da li je „Googlebot“ zaista Google; pravi pretraživači se ne blokiraju.", true},
      {"master", "Deljenje između servera",
       "Odluka jednog servera važi na svim serverima. Na master serveru: kelbo master-node add <ime> <ip ovog "
       "servera>, pa ispisani deo nalepi ovde.",
       true},
      {"update", "Ažuriranje",
       "Nove verzije sa https://izdanja.example/kelbo/ se proveravaju na svakih 6h (version.txt). Ako nova verzija "
       "ne proradi, vraća se prethodna. Prekidač uključuje automatsko ažuriranje.",
       true},
      {"access", "Pristup interfejsu",
       "Sa kojih adresa se otvara ovaj interfejs. Prazno = sa svih (prijava i dalje treba).", false},
  };
  const std::vector<ModuleInfo> cards = b.Cards();
  ASSERT_EQ(cards.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cards[i].id, want[i].id);
    EXPECT_EQ(cards[i].name, want[i].name) << want[i].id;
    EXPECT_EQ(cards[i].desc, want[i].desc) << want[i].id;
    EXPECT_EQ(cards[i].toggle, want[i].toggle) << want[i].id;
  }
}

// Each row sets up one situation over the defaults (firewall, captcha,
// network and bots off, nothing running, no counters) and compares one
// whole card.
TEST(Cards, WhatEachCardShows) {
  struct Row {
    std::string name;
    std::string id;
    std::function<void(Built&)> setup;
    std::string want;
  };
  const std::string v(kVersion);
  const auto seen = [](Built& b, const std::string& source, uint64_t lines, std::chrono::seconds ago) {
    if (!b.status.web) b.status.web.emplace();
    b.status.web->sources.push_back({.name = source, .lines = lines, .last_seen = b.now.Add(-ago)});
  };
  const std::string both = "i Apache i nginx šalju zahteve — isti zahtevi se možda broje dvaput; izaberi jedan ulaz "
                           "u Podešavanjima (Zaštita sajtova)";
  const std::string none = "nijedan web ulaz nije primio zahteve u poslednjih 5 minuta — proveri Podešavanja » "
                           "Zaštita sajtova";
  const auto waf_on = [](Built& b, const std::string& engine) {
    b.cfg.waf.enabled = true;
    b.cfg.waf.engine = engine;
    b.env.waf_included = true;
    b.status.waf = wafmanager::WafStatus{.enabled = true, .engine = engine, .crs = "4.7.0"};
  };
  const auto master_at = [](Built& b) {
    b.cfg.master.url = "https://master.example:8541";
    b.cfg.master.node = "web1";
    b.cfg.master.key = "k";
    b.status.master = master::Status{.url = b.cfg.master.url, .node = "web1"};
  };
  const auto updater = [v](Built& b) {
    b.status.update = update::Status{.current = v, .url = "https://izdanja.example/kelbo/"};
  };
  const std::vector<Row> rows = {
      {"enforce beside Imunify360", "mode",
       [](Built& b) {
         b.cfg.mode = "enforce";
         b.env.imunify = true;
       },
       "on toggle ok/active: Blokira\n! Imunify360 je instaliran i upravlja firewall-om: dva sistema blokiraju iste "
       "adrese."},
      {"log beside Imunify360: no problem", "mode",
       [](Built& b) {
         b.cfg.mode = "log";
         b.env.imunify = true;
       },
       "off toggle info/detect: Samo beleži: ništa se ne blokira automatski"},
      {"firewall off", "firewall", [](Built& b) { b.status.engine.block = 3; },
       "off toggle warn/off: Isključen: ništa od kelbo-a nije u kernelu"},
      {"firewall on", "firewall",
       [](Built& b) {
         b.cfg.firewall.enabled = true;
         b.status.engine.block = 3;
         b.status.engine.grey = 2;
         b.status.engine.enforced = 4;
         b.status.engine.log_only = 1;
       },
       "on toggle ok/active: Radi: u firewall-u 4, samo zabeleženo 1, iza proxy-ja 0\nmetric 4 u firewall-u"},

      {"Apache quiet for six minutes", "web",
       [seen](Built& b) {
         b.env.connected = {"apache"};
         seen(b, "apache", 120, 360s);
       },
       "on toggle warn/warn: Apache (GlobalLog): 120 zahteva; u poslednjih 5 minuta nije stigao nijedan zahtev"},
      {"Apache and hand-included nginx, fresh", "web",
       [&](Built& b) {
         b.env.connected = {"apache", "nginx"};
         b.env.nginx_manual = true;
         seen(b, "apache", 5, 10s);
         seen(b, "nginx", 7, 400s);
         b.status.web->warnings = {both, none, "treće upozorenje"};
       },
       "on toggle ok/active: Apache (GlobalLog): 5 zahteva, nginx: 7 zahteva\nmetric 12 zahteva od starta\n! " + both +
           "\n! treće upozorenje\n! nginx nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  "
           "include /etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx."},
      {"one input hides the double-count warning", "web",
       [&](Built& b) {
         b.env.connected = {"nginx"};  // no source of that name: never seen
         b.status.web = webin::WebStatus{.warnings = {both}};
       },
       "on toggle warn/warn: nginx; u poslednjih 5 minuta nije stigao nijedan zahtev"},
      {"LiteSpeed through its domain logs", "web",
       [seen](Built& b) {
         b.env.running = {"litespeed"};
         b.env.input = "litespeed";
         seen(b, "fajlovi", 3, 1s);
       },
       "on toggle ok/active: LiteSpeed (domlogs): 3 zahteva\nmetric 3 zahteva od starta"},
      {"LiteSpeed with the follower off", "web",
       [](Built& b) {
         b.cfg.access_logs.mode = "off";
         b.env.running = {"litespeed"};
         b.env.input = "litespeed";
       },
       "off toggle off/off: Isključeno: web server ne šalje zahteve"},
      {"records piped by hand, no feed installed and no web server (the demo)", "web",
       [seen](Built& b) { seen(b, "apache", 57, 1s); },
       "off toggle info/unavailable: Nije uključeno u web serveru, a zahtevi ipak stižu (logpipe ili socket): 57 od "
       "starta\nblocked: nijedan web server (Apache, nginx, LiteSpeed) ne radi"},
      {"no web server", "web", [](Built&) {},
       "off toggle off/unavailable: Isključeno: web server ne šalje zahteve\nblocked: nijedan web server (Apache, "
       "nginx, LiteSpeed) ne radi"},

      {"no log rule on", "logins", [](Built& b) { b.raw.log_rules = {{.name = "ssh", .enabled = false}}; },
       "off toggle off/off: Isključeno"},

      {"WAF enabled, not included", "waf", [](Built& b) { b.cfg.waf.enabled = true; },
       "off toggle warn/off: Uključen u konfiguraciji, ali ga web server ne učitava"},
      {"WAF enabled, not included, blocked", "waf",
       [](Built& b) {
         b.cfg.waf.enabled = true;
         b.env.waf_blockers = {"nijedan web server ne radi", "drugi razlog"};
       },
       "off toggle warn/unavailable: Uključen u konfiguraciji, ali ga web server ne učitava\nblocked: nijedan web "
       "server ne radi; drugi razlog"},
      {"WAF in detect mode after a failed apply", "waf",
       [waf_on](Built& b) {
         waf_on(b, "detect");
         b.status.waf->counts = {{"detected", 5}, {"blocked", 1}};
         b.status.waf->apply_error = "apachectl configtest: Syntax error";
         b.status.waf->note = "beleška menadžera";
       },
       "on toggle error/detect: Samo beleži (CRS 4.7.0, paranoja 1): bi blokiralo 5\nmetric 5 bi blokiralo\n! "
       "Poslednja primena nije uspela: apachectl configtest: Syntax error\n! beleška menadžera"},
      {"WAF blocking while the server says DetectionOnly", "waf",
       [waf_on](Built& b) {
         waf_on(b, "block");
         b.cfg.waf.paranoia = 2;
         b.status.waf->counts = {{"blocked", 3}};
         b.status.waf->server_rule_engine = "DetectionOnly";
         b.status.waf->server_rule_file = "/etc/apache2/mods-enabled/security2.conf";
         b.status.waf->unparsed = 2;
       },
       "on toggle error/error: Blokira (CRS 4.7.0, paranoja 2): blokirano 3\nmetric 3 blokiranih zahteva\n! Server je "
       "podešen na DetectionOnly (/etc/apache2/mods-enabled/security2.conf), pa WAF ne blokira.\n! error log ima 2 "
       "ModSecurity linija koje kelbo ne prepoznaje, pa se WAF događaji ne vide (kelbo waf probe pokazuje primer)"},
      {"WAF with the server's engine off", "waf",
       [waf_on](Built& b) {
         waf_on(b, "detect");
         b.status.waf->server_rule_engine = "Off";
         b.status.waf->server_rule_file = "/etc/modsecurity/modsecurity.conf";
       },
       "on toggle error/detect: Samo beleži (CRS 4.7.0, paranoja 1): bi blokiralo 0\nmetric 0 bi blokiralo\n! "
       "ModSecurity je isključen u konfiguraciji servera (/etc/modsecurity/modsecurity.conf): CRS ne radi."},
      {"WAF detecting while the server says detectiononly", "waf",
       [waf_on](Built& b) {
         waf_on(b, "detect");
         b.status.waf->server_rule_engine = "detectiononly";
         b.status.waf->server_rule_file = "/etc/modsecurity/modsecurity.conf";
       },
       "on toggle info/detect: Samo beleži (CRS 4.7.0, paranoja 1): bi blokiralo 0\nmetric 0 bi blokiralo"},
      {"WAF off", "waf", [](Built& b) { b.env.waf_included = true; }, "off toggle off/off: Isključen"},

      {"challenge without its server", "captcha", [](Built& b) { b.cfg.challenge.enabled = true; },
       "on toggle error/error: Uključena, ali server za proveru ne radi (journalctl -u kelbo)"},
      {"challenge served while the firewall is off", "captcha",
       [](Built& b) {
         b.cfg.challenge.enabled = true;
         b.status.challenge = guard::ChallengeStatus{.served = 7, .passed = 3};
       },
       "on toggle ok/active: Prikazano 7, prošlo 3\nmetric 3 prošlo proveru\n! Firewall je isključen, pa niko nije "
       "preusmeren na proveru."},
      {"challenge off", "captcha", [](Built&) {}, "off toggle off/off: Isključena: greylist zatvara web portove"},

      {"network on", "network",
       [](Built& b) {
         b.cfg.network.enabled = true;
         b.status.engine.net_reports = 9;
       },
       "on toggle ok/active: 150/s novih konekcija, 1000 istovremenih; prijava: 9\nmetric 9 prijava od starta"},
      {"network off", "network", [](Built&) {}, "off toggle off/off: Isključena"},

      {"feeds at exactly 100000 networks", "feeds",
       [](Built& b) {
         b.raw.feeds = {{.name = "spamhaus-drop", .action = "block"}, {.name = "firehol-level1", .action = "block"}};
         b.status.engine.feeds = {{.name = "spamhaus-drop", .entries = 60000},
                                  {.name = "firehol-level1", .entries = 40000},
                                  {.name = "stara", .error = "404"}};
       },
       "on toggle ok/active: 2 lista, 100000 mreža\nmetric 100000 mreža na listama"},
      {"feeds one network over", "feeds",
       [](Built& b) {
         b.raw.feeds = {{.name = "spamhaus-drop", .action = "block"}};
         b.status.engine.feeds = {{.name = "spamhaus-drop", .entries = 100001}};
       },
       "on toggle warn/warn: 1 lista, 100001 mreža\nmetric 100001 mreža na listama\n! Liste imaju 100001 mreža: svaka "
       "nova blokada u firewall-u traje duže (nft čita sve skupove). Preko 100.000 mreža je bolje isključiti najveću "
       "listu."},
      {"no feed on", "feeds", [](Built& b) { b.raw.feeds = {{.name = "spamhaus-drop", .enabled = false}}; },
       "off toggle off/off: Isključene"},

      {"bot check on", "bots",
       [](Built& b) {
         b.cfg.bot_verify.enabled = true;
         b.status.engine.verified_bots = 4;
       },
       "on toggle ok/active: Uključena; potvrđenih botova: 4\nmetric 4 potvrđenih botova"},
      {"bot check off", "bots", [](Built& b) { b.cfg.bot_verify.enabled = false; }, "off toggle off/off: Isključena"},

      {"no master", "master", [](Built&) {}, "off toggle off/off: Nije podešeno"},
      {"master never synchronised", "master", master_at,
       "on toggle info/active: https://master.example:8541: čeka prvu sinhronizaciju"},
      {"master synchronised, node name with a quote", "master",
       [master_at](Built& b) {
         master_at(b);
         b.cfg.master.node = "web\"1\\";
         b.status.master->last_sync = b.now;
         b.status.master->sent = 3;
         b.status.master->received = 5;
       },
       "on toggle ok/active: https://master.example:8541 kao \"web\\\"1\\\\\"; poslato 3, primljeno 5\nmetric 5 "
       "primljenih odluka"},
      {"master unreachable", "master",
       [master_at](Built& b) {
         master_at(b);
         b.status.master->last_sync = b.now;
         b.status.master->error = "dial tcp: connection refused";
       },
       "on toggle error/error: Master nije dostupan\n! dial tcp: connection refused"},
      {"master refuses the node's decisions, its queue dropped some", "master",
       [master_at](Built& b) {
         master_at(b);
         b.status.master->last_sync = b.now;
         b.status.master->sent = 3;
         b.status.master->refused = 9;
         b.status.master->refusal = "master odbija odluke ovog čvora: odbačeno 9 odluka: čvor već drži najviše 100000 odluka";
         b.status.master->dropped = 20000;
       },
       "on toggle error/error: https://master.example:8541 kao \"web1\"; poslato 3, primljeno 0\n"
       "! master odbija odluke ovog čvora: odbačeno 9 odluka: čvor već drži najviše 100000 odluka\n"
       "! red za master je bio pun: 20000 odluka nije poslato"},

      {"automatic updates off, newest installed", "update",
       [updater, v](Built& b) {
         updater(b);
         b.status.update->latest = update::Release{.version = v};
       },
       "off toggle ok/active: Verzija " + v + " je najnovija"},
      {"a failed run while a newer release is out", "update",
       [updater, v](Built& b) {
         updater(b);
         b.status.update->auto_ = true;
         b.status.update->latest = update::Release{.version = "99.0.0"};
         b.status.update->available = true;
         b.status.update->last = update::Run{.state = "failed", .from = v, .to = "99.0.0", .error = "ne odgovara"};
       },
       "on toggle warn/warn: Verzija " + v + "; dostupna je 99.0.0\n! Poslednje ažuriranje (" + v +
           " → 99.0.0) nije uspelo: ne odgovara"},
      {"an update under way", "update",
       [updater, v](Built& b) {
         updater(b);
         b.status.update->running = true;
         b.status.update->last = update::Run{.state = "running", .from = v, .to = "99.0.0"};
       },
       "off toggle info/active: Ažuriranje na 99.0.0 je u toku"},
      {"the last check failed", "update",
       [updater, v](Built& b) {
         updater(b);
         b.status.update->error = "version.txt: HTTP 404";
       },
       "off toggle warn/warn: Verzija " + v + "; provera nije uspela\n! version.txt: HTTP 404"},
      {"never checked", "update", updater, "off toggle info/active: Verzija " + v + "; provera još nije urađena"},
      {"no update address: checks are off, not failed, and auto cannot go on", "update",
       [updater](Built& b) {
         updater(b);
         b.status.update->url = "";
         b.status.update->error = "update.url nije podešen";  // as the updater reports it
       },
       "off toggle info/off: Verzija " + v + "; provere su isključene: update.url nije podešen\nblocked: automatsko "
       "ažuriranje traži update.url: bez adrese nema odakle da se proveri nova verzija"},
      {"no update address and no updater", "update", [](Built& b) { b.cfg.update.url = ""; },
       "off toggle info/off: Verzija " + std::string(kVersion) + "; provere su isključene: update.url nije podešen\n"
       "blocked: automatsko ažuriranje traži update.url: bez adrese nema odakle da se proveri nova verzija"},

      {"panel open to all", "access", [](Built&) {}, "off fixed info/active: Sa svih adresa"},
      {"panel restricted", "access", [](Built& b) { b.cfg.web.allow = {"192.0.2.0/24", "2001:db8::/32"}; },
       "off fixed ok/active: Samo sa: 192.0.2.0/24, 2001:db8::/32"},
  };
  for (const Row& r : rows) {
    Built b;
    b.cfg.firewall.enabled = false;
    b.cfg.challenge.enabled = false;
    b.cfg.network.enabled = false;
    b.cfg.bot_verify.enabled = false;
    r.setup(b);
    EXPECT_EQ(Shown(b.Card(r.id)), r.want) << r.name;
  }
}

// The options are what the panel's forms start from.
TEST(Cards, Options) {
  Built b;
  b.env.connected = {"apache"};
  b.env.input = "nginx";
  b.env.running = {"apache", "nginx"};
  b.env.waf_server = "apache";
  EXPECT_EQ(jsonw::Encode(b.Card("web").options).value(),
            R"({"input":"apache","recommended":"nginx","running":["apache","nginx"]})");
  b.env.connected = {"apache", "nginx"};
  EXPECT_EQ(b.Card("web").options.at("input"), "auto");
  b.env = {};
  EXPECT_EQ(jsonw::Encode(b.Card("web").options).value(),
            R"({"input":"auto","recommended":"","running":[]})");

  b.cfg.waf.engine = "block";
  b.cfg.waf.paranoia = 3;
  b.env.waf_server = "nginx";
  EXPECT_EQ(jsonw::Encode(b.Card("waf").options).value(),
            R"({"crs":"","engine":"block","paranoia":3,"server":"nginx"})")
      << "no manager status: no version";
  b.cfg.waf.enabled = true;
  b.status.waf = wafmanager::WafStatus{.crs = "4.7.0"};
  EXPECT_EQ(b.Card("waf").options.at("crs"), "4.7.0");

  // An empty allow list is a list the form fills, not a null.
  EXPECT_EQ(jsonw::Encode(b.Card("access").options).value(), R"({"allow":[]})");
  b.cfg.web.allow = {"192.0.2.7"};
  EXPECT_EQ(jsonw::Encode(b.Card("access").options).value(), R"({"allow":["192.0.2.7"]})");

  b.status.update = update::Status{.current = "1.2.3", .auto_ = true, .url = "file:///srv/izdanja/"};
  const json::value status = b.Card("update").options.at("status");
  EXPECT_EQ(status.at("current"), "1.2.3");
  EXPECT_EQ(status.at("auto"), true);
  EXPECT_EQ(status.at("url"), "file:///srv/izdanja/");
  EXPECT_TRUE(status.at("checked").is_string()) << "the updater's own JSON";

  b.raw.feeds = {{.name = "abuseipdb", .type = "abuseipdb", .api_key = "x"},
                 {.name = "abuseipdb2", .type = "abuseipdb"}};
  EXPECT_EQ(b.Card("feeds").options.at("abuseipdb_key_set"), false) << "the last AbuseIPDB feed decides";
  std::swap(b.raw.feeds[0], b.raw.feeds[1]);
  EXPECT_EQ(b.Card("feeds").options.at("abuseipdb_key_set"), true);
  // What the wizard's review needs to tell whether anything would go on.
  EXPECT_EQ(b.Card("feeds").options.at("without_key"), 0);
  EXPECT_EQ(b.Card("feeds").options.at("abuseipdb"), true);
  EXPECT_EQ(b.Card("feeds").blocked, "");
  b.raw.feeds.push_back({.name = "spamhaus-drop", .url = "https://127.0.0.1/drop.txt"});
  EXPECT_EQ(b.Card("feeds").options.at("without_key"), 1);
  // No list at all: the switch cannot turn anything on, and says so.
  b.raw.feeds.clear();
  EXPECT_EQ(b.Card("feeds").blocked, "u konfiguraciji nema nijedne spoljne liste (feeds)");
  EXPECT_EQ(b.Card("feeds").options.at("abuseipdb"), false);
}

// The master key and the update address's password stay out of every card,
// and an empty update address leaves no gap in the description.
TEST(Cards, SecretsNeverShown) {
  Built b;
  b.cfg.master = {.url = "https://master.example:8541", .node = "web1", .key = "tajni-kljuc-master"};
  b.cfg.update.url = "https://korisnik:tajna-lozinka@izdanja.example/kelbo/";
  const std::string all = jsonw::Encode(b.Cards()).value();
  EXPECT_EQ(all.find("tajni-kljuc-master"), std::string::npos);
  EXPECT_EQ(all.find("tajna-lozinka"), std::string::npos);
  EXPECT_EQ(b.Card("master").options.at("key_set"), true);
  EXPECT_TRUE(b.Card("update").desc.starts_with("Nove verzije sa https://korisnik:xxxxx@izdanja.example/kelbo/ se "
                                                "proveravaju na svakih 6h"))
      << b.Card("update").desc;

  b.cfg.update.url = "";
  EXPECT_EQ(b.Card("update").desc,
            "Nove verzije se ne proveravaju: update.url nije podešen. Ako nova verzija ne proradi, vraća se "
            "prethodna. Prekidač uključuje automatsko ažuriranje.");
}

// The cards of a running daemon: one snapshot, the file read again for the
// items (the snapshot's when the file no longer reads), one environment and
// one status report per set, and the requester's subject on the access card.
TEST(CardsFor, TheDaemonsCards) {
  testkit::TempDir tmp;
  const std::string path = tmp.Path("kelbo.conf");
  std::ofstream(path) << "# switched-off rules stay in the file\n"
                         R"({"http_rules": [)"
                         R"({"name": "wp_login", "limit": 5, "window": "1m", "action": "block", "duration": "1h"},)"
                         R"({"name": "xmlrpc", "enabled": false, "limit": 3, "window": "10s", "action": "grey",)"
                         R"( "duration": "30m"}]})";
  auto running = std::make_shared<config::Config>(config::Default());
  running->ipv6_prefix = 48;
  running->http_rules = {{.name = "wp_login",
                          .limit = 5,
                          .window = std::chrono::minutes(1),
                          .action = "block",
                          .duration = std::chrono::hours(1)}};
  int environments = 0, reports = 0;
  Host host{.cfg_path = path,
            .config = [&] { return std::shared_ptr<const config::Config>(running); },
            .status =
                [&]() -> Result<status::Data> {
              ++reports;
              status::Data s;
              s.http_rules = {{.name = "wp_login", .hits = 2}};
              return s;
            },
            .environment =
                [&](bool force) {
                  ++environments;
                  EXPECT_FALSE(force) << "the cached probe serves the cards";
                  return integrate::Env{.connected = {"apache"}};
                }};
  const auto web_items = [](const std::vector<ModuleInfo>& cards) {
    std::vector<std::string> got;
    for (const ModuleItem& it : cards.at(2).items) got.push_back(it.id + (it.on ? " on: " : " off: ") + it.note);
    return got;
  };

  std::vector<ModuleInfo> cards = CardsFor(host, "2001:db8:1:2:3:4:5:6");
  EXPECT_EQ(environments, 1);
  EXPECT_EQ(reports, 1);
  ASSERT_EQ(cards.size(), 12u);
  EXPECT_TRUE(cards[2].on) << "the environment reached the web card";
  EXPECT_EQ(web_items(cards), (std::vector<std::string>{"wp_login on: 5 u 1m → block 1h; okinulo 2 puta",
                                                        "xmlrpc off: 3 u 10s → grey 30m"}));
  EXPECT_EQ(cards[11].options.at("client"), "2001:db8:1::/48");

  cards = CardsFor(host, "");
  EXPECT_FALSE(cards[11].options.contains("client"));
  EXPECT_EQ(cards[11].options.at("allow"), json::array());

  std::ofstream(path) << "{ ne čita se";
  EXPECT_EQ(web_items(CardsFor(host, "")), (std::vector<std::string>{"wp_login on: 5 u 1m → block 1h; okinulo 2 puta"}));
}

TEST(ClientNet, Table) {
  struct Row {
    std::string client;
    int64_t bits;
    std::string want;
  };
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
