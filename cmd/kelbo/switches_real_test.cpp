// The web-input and WAF switches on the real servers, as an operator runs
// them: the real command line (`kelbo module web|waf ...`) against the real
// daemon (nft backend), on the host of testkit/realservers.h (private
// mount, network and PID namespaces; Debian's Apache with mod_security2,
// nginx with ModSecurity v3, the fixture CRS, a systemctl stand-in). The
// printed steps are compared whole; the servers' answers show what the
// switches did.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/load.h"
#include "integrate/feeds.h"
#include "testkit/realservers.h"
#include "testkit/testbin.h"
#include "testkit/testkit.h"
#include "testkit/webservers.h"

namespace kelbo::cli {
namespace {

namespace fs = std::filesystem;
using testweb::kApachePort;
using testweb::kNginxPort;
using testweb::kSqli;
using testweb::Status;

struct Want {
  std::string name;
  bool ok = true;
  bool warn = false;
  std::string msg;
};

// The steps as `kelbo module` prints them.
std::string Printed(const std::vector<Want>& steps) {
  std::string out;
  for (const Want& s : steps) {
    out += std::string("  ") + (!s.ok ? "GREŠKA" : s.warn ? "PAŽNJA" : "OK    ") + " " + s.name + ": " + s.msg + "\n";
  }
  return out;
}

// `kelbo -c conf module args...`.
testbin::Outcome Module(const testweb::Daemon& d, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-c", d.conf, "module"};
  full.insert(full.end(), args.begin(), args.end());
  return testbin::Kelbo(full);
}

// The configuration file as it is now, every failure the test's.
config::Config Now(const testweb::Daemon& d) {
  Result<config::Config> c = config::Load(d.conf);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : config::Config{};
}

// Apache's feed, then nginx's in its place (the worker user added to
// nginx_users, Apache's feed removed), then none: each time the server's
// real test and a reload, and the requests reach the daemon through the
// feed in place.
TEST(RealSwitches, WebInputApacheThenNginxThenOff) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.nginx_users = {"nobody"}, .dgram_queue = 0, .backend = "nft"});
  ASSERT_TRUE(started) << started.error().message();

  testbin::Outcome o = Module(d, {"web", "on", "--input", "apache"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Apache GlobalLog", true, false,
                             "/etc/apache2/conf-available/kelbo.conf; Apache je proverio konfiguraciju i preuzeo je "
                             "(graceful)"}}));
  EXPECT_EQ(Now(d).access_logs.mode, "auto");
  // After the graceful restart Apache pipes through the real logpipe.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kApachePort, "/index.html");
    Result<uint64_t> n = d.Counter("apache", "lines");
    return n && *n >= 1;
  })) << d.Log();

  o = Module(d, {"web", "on", "--input", "nginx"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out,
            Printed({{"nginx", true, false,
                      "/etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf; nginx je proverio konfiguraciju i "
                      "preuzeo je"},
                     {"nginx korisnik", true, false, "nginx radi kao www-data; dodat u nginx_users"},
                     {"Server blokovi", true, true,
                      "ovo nije cPanel ea-nginx: u svaki server blok koji ima svoj access_log dodaj  include "
                      "/etc/nginx/kelbo-server.conf;  pa nginx -t && systemctl reload nginx"},
                     {"Uklanjanje Apache ulaza", true, false,
                      "/etc/apache2/conf-enabled/kelbo.conf, /etc/apache2/conf-available/kelbo.conf"}}));
  EXPECT_EQ(Now(d).nginx_users, (std::vector<std::string>{"nobody", "www-data"}));
  // The daemon took the user: nginx's datagrams are let in.
  EXPECT_TRUE(testkit::WaitFor([&] {
    (void)Status(kNginxPort, "/index.html");
    Result<uint64_t> n = d.Counter("nginx", "lines");
    return n && *n >= 1;
  })) << d.Log()
      << testbin::Slurp(h.Path("nginx-error.log"));

  o = Module(d, {"web", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"nginx", true, false,
                             "uklonjeno: /etc/nginx/conf.d/kelbo.conf, /etc/nginx/kelbo-server.conf (ispražnjen)"},
                            {"Zaštita sajtova", true, false, "isključena: web server više ne šalje zahteve kelbo-u"}}));
  EXPECT_EQ(Now(d).access_logs.mode, "off");
  EXPECT_EQ(testbin::Slurp("/etc/nginx/kelbo-server.conf"), integrate::kNginxMarker);
  EXPECT_EQ(h.SystemctlLog(), "reload apache2\nreload nginx\nreload apache2\nreload nginx\n");
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// Steps of a switch-on that got through, for the include at `include`.
std::vector<Want> WafOnSteps(const std::string& kind, const std::string& include) {
  return {{"Provera", true, false, "ModSecurity je učitan (" + kind + "), nema konflikata"},
          {"Konfiguracija", true, false, "waf.enabled = true"},
          {"Include", true, false, include},
          {"Primena u web serveru", true, false, "web server je proverio konfiguraciju i preuzeo je"}};
}

// The distribution's CRS in /etc/modsecurity stops the switch at its check;
// then on, off and on again with paranoia 2 on the real Apache, the denial
// of the fixture CRS coming and going with the include.
TEST(RealSwitches, WafOnOffAndParanoiaOnApache) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartApache());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("apache")});
  ASSERT_TRUE(started) << started.error().message();

  fs::create_directories("/etc/modsecurity/crs/rules");
  std::ofstream("/etc/modsecurity/crs/crs-setup.conf") << "# the distribution's\n";
  testbin::Outcome o = Module(d, {"waf", "on"});
  const std::string other =
      "pronađen drugi OWASP CRS (/etc/modsecurity/crs): ukloni paket sa pravilima (mod_security_crs / "
      "modsecurity-crs) da se ne bi učitala dva puta";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, Printed({{"Provera", false, false, other}}));
  EXPECT_EQ(o.err, "greška: " + other + "\n");
  EXPECT_FALSE(Now(d).waf.enabled);
  EXPECT_FALSE(fs::exists("/etc/apache2/conf-enabled/kelbo-modsec.conf"));
  EXPECT_EQ(Status(kApachePort, kSqli), 200);
  fs::remove_all("/etc/modsecurity/crs");

  const std::string include = "/etc/apache2/conf-available/kelbo-modsec.conf";
  o = Module(d, {"waf", "on"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("apache", include)));
  EXPECT_TRUE(Now(d).waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; })) << testbin::Slurp(h.rules());

  o = Module(d, {"waf", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Include", true, false,
                             "uklonjeno: /etc/apache2/conf-enabled/kelbo-modsec.conf, " + include +
                                 "; web server je preuzeo promenu"},
                            {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}}));
  EXPECT_FALSE(Now(d).waf.enabled);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 200; }));
  EXPECT_TRUE(fs::exists(h.rules())) << "the generated file stays";

  o = Module(d, {"waf", "on", "--paranoia", "2"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("apache", include)));
  EXPECT_EQ(Now(d).waf.paranoia, 2);
  EXPECT_NE(testbin::Slurp(h.rules()).find("setvar:tx.blocking_paranoia_level=2,"), std::string::npos);
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kApachePort, kSqli) == 403; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

// nginx's include names the generated file: the first apply writes it
// before the include goes in, the second tests and loads it.
TEST(RealSwitches, WafOnAndOffOnNginx) {
  KELBO_IN_SERVER_NAMESPACES();
  testweb::RealServers h;
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(h.StartNginx());
  testweb::Daemon d;
  Result<void> started = d.Start(h.dir.path(), {.dgram_queue = 0, .backend = "nft", .extra = h.WafConfig("nginx")});
  ASSERT_TRUE(started) << started.error().message();

  testbin::Outcome o = Module(d, {"waf", "on"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed(WafOnSteps("nginx", "/etc/nginx/conf.d/kelbo-modsec.conf")));
  // Without the include the first apply only writes the file: one reload.
  EXPECT_EQ(h.SystemctlLog(), "reload nginx\n");
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 403; }))
      << testbin::Slurp(h.Path("nginx-error.log"));

  o = Module(d, {"waf", "off"});
  EXPECT_EQ(o.status, 0) << o.err << d.Log();
  EXPECT_EQ(o.out, Printed({{"Include", true, false,
                             "uklonjeno: /etc/nginx/conf.d/kelbo-modsec.conf; web server je preuzeo promenu"},
                            {"Konfiguracija", true, false, "waf.enabled = false; pravila servera (WHM) rade kao i pre"}}));
  EXPECT_TRUE(testkit::WaitFor([] { return Status(kNginxPort, kSqli) == 200; }));
  EXPECT_EQ(d.Stop(), 0) << d.Log();
}

}  // namespace
}  // namespace kelbo::cli
