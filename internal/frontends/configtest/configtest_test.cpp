/*
 * Runs the offline check on configuration files written to a temporary directory and compares what
 * it returns and prints. The directory's path is not known beforehand, so texts carry the marker
 * DIR, which In replaces just before use. Summaries are compared whole, so a lost, added or moved
 * line fails; the WAF test looks for one line, and the failure rows compare the start of the
 * message and require that nothing was printed.
 */
#include "configtest/configtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace kelbo::configtest {
namespace {

// Every "DIR" in s replaced by dir.
std::string In(std::string s, const std::string& dir) {
  // The search resumes behind the inserted path; otherwise a path that itself contains DIR would
  // be replaced without end. With dir "/tmp/x", "DIR/a DIR/b" matches at 0, goes on from 6 and
  // matches again at 9.
  for (size_t at = 0; (at = s.find("DIR", at)) != std::string::npos; at += dir.size()) s.replace(at, 3, dir);
  return s;
}

// The web, captcha and network lines of an untouched configuration, in printed order. They pin the
// defaults, so a changed default port, difficulty or rate has to be changed here too. A
// std::string, because the row that uses it joins it to literals with +.
const std::string kDefaultsTail =
    "  web ulazi: Apache /run/kelbo/http.sock, nginx /run/kelbo/nginx.sock (korisnici: nobody, nginx, www-data), "
    "fajlovi auto [/usr/local/apache/domlogs]\n"
    "  captcha: portovi 8541/8542, težina 17, prolaz važi 6h\n"
    "  mreža: syn 150/second, konekcija 1000, skeniranje 20/minute\n";

// The delimiter j is needed: the pattern contains a parenthesis followed by a quote, which would
// end a plain raw string early. Both backslashes reach the file, and JSON decodes them to the
// single one of \S.
const std::string kLogRule = R"j({"name": "ssh", "file": "DIR/secure", "pattern": "from (?P<ip>\\S+)",
                                 "limit": 5, "window": "10m", "action": "block", "duration": "1h"})j";
const std::string kHttpRule = R"j({"name": "flood", "key": "ip", "limit": 100, "window": "10s", "action": "grey",
                                  "duration": "10m"})j";

TEST(ConfigTest, Summaries) {
  struct Row {
    std::string name;
    std::string conf;  // "DIR" stands for the test's directory
    std::string want;  // the whole output; "DIR" as above
  };
  // The third row switches off one rule of each kind, yet both counts read 2 and both log files
  // are reported absent, since these come from the raw record; its switched-off feed adds no line.
  // In the fourth, a pass_ttl of "0" prints as "trajno", feed a shows the default refresh of 12h,
  // and the quote inside the node name comes out escaped.
  const std::vector<Row> rows = {
      {"defaults", "{}\n",
       "Konfiguracija je ispravna: DIR/kelbo.conf\n"
       "  režim: log, firewall: nft (tabela inet kelbo)\n"
       "  allow: 0, proxy opsega: 0\n"
       "  HTTP pravila: 0, log pravila: 0\n" +
           kDefaultsTail + "  NAPOMENA: režim \"log\" — automatske odluke se samo beleže, ništa se ne blokira.\n"},
      // No Apache socket: said so, never an empty gap ("Apache ,").
      {"no web inputs",
       R"j({"mode": "enforce", "http_socket": "", "nginx_socket": "", "challenge": {"enabled": false},
           "network": {"enabled": false}, "access_logs": {"mode": "off"}})j"
       "\n",
       "Konfiguracija je ispravna: DIR/kelbo.conf\n"
       "  režim: enforce, firewall: nft (tabela inet kelbo)\n"
       "  allow: 0, proxy opsega: 0\n"
       "  HTTP pravila: 0, log pravila: 0\n"
       "  web ulazi: Apache isključen, nginx isključen, fajlovi off [/usr/local/apache/domlogs]\n"
       "  captcha: isključena (greylist zatvara web portove)\n"},
      {"switched off parts and rules",
       R"j({"mode": "enforce", "nginx_socket": "", "challenge": {"enabled": false}, "network": {"enabled": false},
           "firewall": {"backend": "dry", "table": "t2"}, "allow": ["192.0.2.0/24", "2001:db8::1"],
           "access_logs": {"mode": "off", "dirs": ["/a", "/b"]},
           "feeds": [{"name": "off", "enabled": false, "url": "https://example.org/x", "action": "block"}],
           "http_rules": [)j" + kHttpRule + R"j(, {"name": "quiet", "enabled": false, "key": "ip", "limit": 1,
                          "window": "1s", "action": "grey", "duration": "1m"}],
           "log_rules": [)j" + kLogRule + R"j(, {"name": "ftp", "enabled": false, "file": "DIR/missing.log",
                          "pattern": "(?P<ip>x)", "limit": 1, "window": "1m", "action": "block", "duration": "1h"}]})j"
       "\n",
       "Konfiguracija je ispravna: DIR/kelbo.conf\n"
       "  režim: enforce, firewall: dry (tabela inet t2)\n"
       "  allow: 2, proxy opsega: 0\n"
       "  HTTP pravila: 2, log pravila: 2\n"
       "  web ulazi: Apache /run/kelbo/http.sock, nginx isključen, fajlovi off [/a /b]\n"
       "  captcha: isključena (greylist zatvara web portove)\n"
       "  upozorenje: ssh: fajl DIR/secure ne postoji (pravilo će čekati da se pojavi)\n"
       "  upozorenje: ftp: fajl DIR/missing.log ne postoji (pravilo će čekati da se pojavi)\n"},
      {"feeds, waf without rule set, master without fingerprint",
       R"j({"mode": "enforce", "challenge": {"pass_ttl": "0"},
           "feeds": [{"name": "a", "url": "https://example.org/a", "action": "block"},
                     {"name": "b", "enabled": true, "url": "https://example.org/b", "action": "grey", "refresh": "1d12h"},
                     {"name": "c", "enabled": false, "url": "https://example.org/c", "action": "block"}],
           "waf": {"enabled": true, "crs_dir": "DIR/crs", "server": "nginx", "include_file": "DIR/none.conf"},
           "master": {"url": "https://m.example.org:8443", "node": "web\"1", "key": "k", "share": false}})j"
       "\n",
       "Konfiguracija je ispravna: DIR/kelbo.conf\n"
       "  režim: enforce, firewall: nft (tabela inet kelbo)\n"
       "  allow: 0, proxy opsega: 0\n"
       "  HTTP pravila: 0, log pravila: 0\n"
       "  web ulazi: Apache /run/kelbo/http.sock, nginx /run/kelbo/nginx.sock (korisnici: nobody, nginx, www-data), "
       "fajlovi auto [/usr/local/apache/domlogs]\n"
       "  captcha: portovi 8541/8542, težina 17, prolaz važi trajno\n"
       "  mreža: syn 150/second, konekcija 1000, skeniranje 20/minute\n"
       "  spoljne liste: a (block, 12h), b (grey, 1d12h)\n"
       "  upozorenje: waf: CRS nije pronađen u DIR/crs: tu nema crs-setup.conf.example; postavi OWASP CRS u taj "
       "direktorijum ili u waf.crs_dir upiši gde jeste\n"
       "  waf: CRS , engine detect, paranoja 1, server nginx, include: nije uključen u web server (kelbo module waf "
       "on)\n"
       "  master: https://m.example.org:8443 kao \"web\\\"1\" (šalje: false, primenjuje: true)\n"
       "  upozorenje: master.fingerprint je prazan; sertifikat mastera mora biti od priznatog CA\n"},
  };
  for (const Row& row : rows) {
    // A new directory for each row, so DIR/secure and DIR/crs are absent whenever a summary warns
    // about them.
    testkit::TempDir tmp;
    const std::string path = tmp.Path("kelbo.conf");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // Run opens it.
    std::ofstream(path) << In(row.conf, tmp.path());
    std::string out;
    Result<void> r = configtest::Run(path, &out);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
    EXPECT_EQ(out, In(row.want, tmp.path())) << row.name;
  }
}

TEST(ConfigTest, WafWithRuleSetAndInclude) {
  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp.Path("crs/rules"));
  // The version in the summary comes from this line: "ver.4.7.0" is shown as "CRS 4.7.0".
  std::ofstream(tmp.Path("crs/crs-setup.conf.example")) << "# OWASP CRS ver.4.7.0\n";
  std::ofstream(tmp.Path("crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf")) << "";
  // An include counts when it names the generated file (waf.config_file).
  std::ofstream(tmp.Path("inc.conf")) << "IncludeOptional /etc/kelbo/waf/kelbo-modsec.conf\n";
  // Opening the stream creates the file even though nothing is written, which is enough for the
  // log-rule check.
  std::ofstream(tmp.Path("secure")) << "";
  const std::string path = tmp.Path("kelbo.conf");
  // In runs over the joined text, so the DIR inside kLogRule is replaced as well.
  std::ofstream(path) << In(R"j({"mode": "enforce", "log_rules": [)j" + kLogRule +
                                R"j(], "waf": {"enabled": true, "engine": "block", "paranoia": 2, "crs_dir": "DIR/crs",
                                   "server": "apache", "include_file": "DIR/inc.conf"}})j",
                            tmp.path());
  std::string out;
  ASSERT_TRUE(configtest::Run(path, &out).has_value());
  // The line breaks at both ends make this match the whole line, not a part of it.
  EXPECT_NE(out.find(In("\n  waf: CRS 4.7.0, engine block, paranoja 2, server apache, include: DIR/inc.conf\n",
                        tmp.path())),
            std::string::npos)
      << out;
  // An unreadable rule-set version would add a warning too, so this also shows that it was found.
  EXPECT_EQ(out.find("upozorenje"), std::string::npos) << out;  // the log file exists
}

TEST(ConfigTest, ErrorsPrintNothing) {
  struct Row {
    std::string name;
    std::string conf;
    std::string want;  // the error text; "DIR" as above
  };
  const std::vector<Row> rows = {
      {"syntax", "{\n  \"mode\": \"log\",\n}\n", "DIR/kelbo.conf: linija 3: "},
      {"unknown key", "{\"nope\": 1}\n", "DIR/kelbo.conf: "},  // the decoder names the key
      {"invalid value", "{\"mode\": \"block\"}\n", "DIR/kelbo.conf: mode mora biti \"log\" ili \"enforce\", a ne \"block\""},
      // A port no server can listen on: the daemon would run without its panel.
      {"panel port out of range", "{\"web\": {\"listen\": \"127.0.0.1:99999\"}}\n",
       "DIR/kelbo.conf: web.listen: \"127.0.0.1:99999\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
  };
  for (const Row& row : rows) {
    testkit::TempDir tmp;
    const std::string path = tmp.Path("kelbo.conf");
    // Written without In, since no conf in these rows contains DIR.
    std::ofstream(path) << row.conf;
    std::string out;
    Result<void> r = configtest::Run(path, &out);
    // Must be an ASSERT: the next check reads r.error(), which exists only after a failure.
    ASSERT_FALSE(r.has_value()) << row.name;
    // Comparing the start alone leaves the decoder's own wording free where want ends early, as in
    // "DIR/kelbo.conf: ".
    EXPECT_TRUE(r.error().message().starts_with(In(row.want, tmp.path()))) << row.name << ": " << r.error().message();
    EXPECT_EQ(out, "") << row.name;
  }
  std::string out;
  Result<void> missing = configtest::Run("/nonexistent/kelbo.conf", &out);
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened gives the system's error text, compared in full, without the
  // "path: " start of the rows above.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/kelbo.conf: No such file or directory");
}

}  // namespace
}  // namespace kelbo::configtest
