// The waf command line's requests, usage text and printers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client.h"
#include "waf.h"

namespace kelbo::cli {
namespace {

// The help is compared whole, so a changed blank, letter or line break fails here. Adjoining
// literals join into one string: the last row is split over two of them but is a single line, and
// no line feed follows it.
TEST(WafUsage, ByteForByte) {
  const std::string want =
      "upotreba: kelbo waf <komanda>\n"
      "  status                                 režim, CRS, web server, brojači, upozorenja\n"
      "  events [filter] [--blocked|--detected] poslednji zahtevi koje je WAF blokirao (ili bi blokirao)\n"
      "  rules [broj]                           pravila koja se najčešće okidaju (za podešavanje)\n"
      "  exclude <sajt|*> <pravila|off|detect> [--path /putanja/] [--target ARGS:ime] [komentar]\n"
      "                                         izuzetak: pravila 942100,941100 ne važe za sajt;\n"
      "                                         off = bez WAF-a; detect = samo beleži\n"
      "  unexclude <id>                         uklanja izuzetak (id iz \"waf status\")\n"
      "  apply [--force]                        generiše konfiguraciju, proverava je i radi graceful reload\n"
      "  generate                               ispisuje konfiguraciju koju bi kelbo upisao\n"
      "  probe [broj_linija]                    pušta poslednje linije error loga kroz parser (bez daemona)\n"
      "  enable                                 upisuje \"waf\": {\"enabled\": true} u kelbo.conf (bez include-a u "
      "web serveru; sve: kelbo module waf on)";
  EXPECT_EQ(WafUsage(), want);
}

// Each row runs WafRequest on the arguments after "waf" and checks either the whole request or the
// exact error text. Requests are compared whole, so a member the row does not name must keep its
// default: "rules sve" expects no limit at all, while "events" without a number expects 100.
TEST(WafRequest, FromArguments) {
  // A row with an empty `err` must succeed and give `want`; with `err` set, `want` is never looked
  // at and stays empty.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    control::Request want;
    std::string err;  // set: the request fails with it
  };
  // Taken from WafUsage() rather than written out again: the test above fixes the wording, these
  // rows only that a bad subcommand or an incomplete exclude returns it.
  const std::string usage = WafUsage();
  // A quoted "942100, 941100" is one argument, so its blank is accepted. Unquoted, the shell
  // splits it, and "942100," alone must be refused; otherwise 941100 would pass for a comment and
  // the exclusion would cover one rule only. Words left over after the options join with blanks:
  // "stari", "plugin" become the reason "stari plugin".
  const Case cases[] = {
      {"no subcommand", {}, {}, usage},
      {"unknown", {"stats"}, {}, usage},
      {"option first", {"--force", "apply"}, {}, usage},
      {"exclude without rules", {"exclude", "shop.test"}, {}, usage},
      {"status", {"status"}, {.cmd = "waf_status"}, ""},
      {"events", {"events", "198.51.100.7", "--blocked"},
       {.cmd = "waf_events", .subject = "198.51.100.7", .limit = 100, .mode = "blocked"}, ""},
      {"events detected", {"events", "--detected"}, {.cmd = "waf_events", .limit = 100, .mode = "detected"}, ""},
      {"rules 20", {"rules", "20"}, {.cmd = "waf_rules", .limit = 20}, ""},
      {"rules not a number", {"rules", "sve"}, {.cmd = "waf_rules"}, ""},
      {"exclude everything",
       {"exclude", "*", "942100", "--path", "/wp-admin/", "stari", "plugin"},
       {.cmd = "waf_exclude", .reason = "stari plugin", .host = "*", .path = "/wp-admin/", .rules = {942100}}, ""},
      {"exclude quoted list", {"exclude", "a.test", "942100, 941100", "--target", "ARGS:q"},
       {.cmd = "waf_exclude", .host = "a.test", .rules = {942100, 941100}, .target = "ARGS:q"}, ""},
      {"exclude off", {"exclude", "a.test", "off"}, {.cmd = "waf_exclude", .host = "a.test", .mode = "off"}, ""},
      {"a blank after the comma", {"exclude", "a.test", "942100,", "941100"}, {},
       "\"942100,\" nije broj pravila (npr. 942100,941100), off ili detect"},
      {"a letter", {"exclude", "a.test", "942100,x"}, {},
       "\"942100,x\" nije broj pravila (npr. 942100,941100), off ili detect"},
      {"value missing", {"exclude", "a.test", "off", "--path"}, {}, "--path traži vrednost"},
      {"unexclude without id", {"unexclude"}, {}, "upotreba: kelbo waf unexclude <id>"},
      {"unexclude", {"unexclude", "0a1b2c3d"}, {.cmd = "waf_unexclude", .id = "0a1b2c3d"}, ""},
      {"apply", {"apply", "--force"}, {.cmd = "waf_apply", .force = true}, ""},
  };
  for (const Case& c : cases) {
    Result<control::Request> got = WafRequest(c.args);
    if (!c.err.empty()) {
      // An ASSERT, since the next line reads the error, which a successful result does not hold.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message(), c.err) << c.what;
      // A failed result has no request, so the checks below, which dereference it, must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// A status reply with nearly every member set, compared as whole text: this fixes the order of the
// rows, the order of the warnings (server engine, conflicts, unparsed lines) and the widths of the
// columns.
TEST(PrintWaf, Status) {
  const std::string data =
      R"({"enabled":true,"engine":"block","crs":"4.7.0","paranoia":2,)"
      R"("server":{"kind":"apache","include":"/etc/apache2/conf.d/modsec_kelbo.conf","error_logs":["/var/log/a","/var/log/b"]},)"
      R"("module":"da","server_rule_engine":"DetectionOnly","server_rule_file":"/etc/modsec2.conf",)"
      R"("conflicts":["Imunify360 \u001b[2J"],"applied":"0001-01-01T00:00:00Z","note":"napomena",)"
      R"("counts":{"blocked":3,"warning":1},"lines":9,)"
      R"("exclusions":[{"host":"shop.test","rules":[942100,941100],"target":"ARGS:q","by":"kelbo.conf","comment":"k","created":"0001-01-01T00:00:00Z"},)"
      R"({"id":"0a1b2c3d","host":"*","path":"/x/","off":true,"by":"cli","created":"2026-12-14T09:30:46Z"}],)"
      R"("plugins":[],"ban":{"blocked":5,"window":"10m","action":"grey","duration":"trajno"},"unparsed":2})";
  Result<std::string> out = PrintWaf("status", data);
  ASSERT_TRUE(out) << out.error().message();
  // The longest label sets the value column: "SecRuleEngine servera:" is 22 characters, plus two
  // blanks makes 24. Missing ids and paths show as "-", but a missing comment stays empty, so the
  // last row ends in the padding of the KO column.
  const std::string want =
      "WAF:                    ModSecurity + OWASP CRS 4.7.0, BLOKIRA, paranoja 2\n"
      "Web server:             apache; include: /etc/apache2/conf.d/modsec_kelbo.conf\n"
      "ModSecurity modul:      učitan\n"
      "SecRuleEngine servera:  DetectionOnly (/etc/modsec2.conf)\n"
      "Logovi:                 /var/log/a, /var/log/b\n"
      "Zahtevi:                blokirano 3, bi blokiralo 0, upozorenja 1 (linija 9)\n"
      "Firewall:               5 blokiranih zahteva u 10m → grey trajno\n"
      "NAPOMENA:               napomena\n"
      "UPOZORENJE:             Server je podešen na DetectionOnly (/etc/modsec2.conf), pa WAF ne blokira.\n"
      "UPOZORENJE:             Imunify360 \\x1b[2J\n"
      "UPOZORENJE:             error log ima 2 ModSecurity linija koje kelbo ne prepoznaje, pa se WAF događaji ne "
      "vide (kelbo waf probe pokazuje primer)\n"
      "\n"
      "ID        SAJT       PUTANJA  ŠTA                              KO          KOMENTAR\n"
      "-         shop.test  -        pravila 942100,941100 za ARGS:q  kelbo.conf  k\n"
      "0a1b2c3d  *          /x/      bez WAF-a                        cli         \n";
  EXPECT_EQ(*out, want);
}

// Where no web server was found (and no generation ran yet) the status says
// so instead of printing the empty fields.
TEST(PrintWaf, StatusWithoutAServer) {
  Result<std::string> out =
      PrintWaf("status", R"({"enabled":false,"engine":"","crs":"","paranoia":1,"server":{"kind":"auto"}})");
  ASSERT_TRUE(out) << out.error().message();
  // Only the text before the counts is compared. With no engine row the longest label is "Web
  // server:", 11 characters, so values start at column 13 instead of 24. The kind "auto" with no
  // include counts as not found.
  EXPECT_EQ(out->substr(0, out->find("Zahtevi:")),
            "WAF:         ModSecurity + OWASP CRS, Isključen, paranoja 1\n"
            "Web server:  nije pronađen (waf.server); include: NIJE uključen u web server (Podešavanja u "
            "web interfejsu ili kelbo module waf on)\n"
            "Logovi:      nijedan (waf.error_logs)\n");
}

// The server's engine, found or not: said plainly where the rules cannot act.
TEST(PrintWaf, StatusOfTheServersRuleEngine) {
  // `members` is a piece of a JSON object without its braces; the loop puts it at the front of a
  // common status reply.
  struct Row {
    std::string members;
    std::string want_line;  // "" when none
    std::string warning;    // "" when none
  };
  // The warning depends on both engines. A server set to "off" warns even when kelbo only detects,
  // because then the rules do not run; DetectionOnly warns under "block", as in the Status test,
  // but not under "detect", where it takes nothing away.
  const std::vector<Row> rows = {
      {R"("enabled":true,"engine":"block")",
       "SecRuleEngine servera:  server ga ne postavlja; kelbo ga uključuje (On) u svojoj konfiguraciji", ""},
      {R"("enabled":false,"engine":"block")", "", ""},
      {R"("enabled":true,"engine":"detect","server_rule_engine":"off","server_rule_file":"/etc/m.conf")",
       "SecRuleEngine servera:  off (/etc/m.conf)",
       "UPOZORENJE:             ModSecurity je isključen u konfiguraciji servera (/etc/m.conf): CRS ne radi."},
      {R"("enabled":true,"engine":"detect","server_rule_engine":"DetectionOnly","server_rule_file":"/etc/m.conf")",
       "SecRuleEngine servera:  DetectionOnly (/etc/m.conf)", ""},
  };
  for (const Row& r : rows) {
    Result<std::string> out = PrintWaf("status", "{" + r.members + R"(,"crs":"4.28.0","paranoia":1,"server":{"kind":"nginx"}})");
    ASSERT_TRUE(out) << r.members << ": " << out.error().message();
    // Compares presence with expectation, so a row with an empty `want_line` also fails when the
    // label appears.
    EXPECT_EQ(out->find("SecRuleEngine servera:") != std::string::npos, !r.want_line.empty()) << r.members << *out;
    // An empty `want_line` would search for a bare line feed, which proves nothing.
    if (!r.want_line.empty()) {
      EXPECT_NE(out->find(r.want_line + "\n"), std::string::npos) << r.members << *out;
    }
    // The common reply has no conflicts and no unparsed lines, so a warning here can come only
    // from the rule engine.
    EXPECT_EQ(out->find("UPOZORENJE:") != std::string::npos, !r.warning.empty()) << r.members << *out;
    if (!r.warning.empty()) {
      EXPECT_NE(out->find(r.warning + "\n"), std::string::npos) << r.members << *out;
    }
  }
}

// The first line says what the rules do now: switched off, nothing blocks,
// whatever waf.engine waits with for the next switch-on.
TEST(PrintWaf, StatusLabelWhileOnAndOff) {
  struct Row {
    std::string members;
    std::string label;
  };
  // All four pairs of switch and engine: `engine` may change the label only while `enabled` is
  // true.
  const std::vector<Row> rows = {
      {R"("enabled":true,"engine":"block")", "BLOKIRA"},
      {R"("enabled":true,"engine":"detect")", "samo beleži (detect)"},
      {R"("enabled":false,"engine":"block")", "Isključen"},
      {R"("enabled":false,"engine":"detect")", "Isključen"},
  };
  for (const Row& r : rows) {
    Result<std::string> out = PrintWaf("status", "{" + r.members + R"(,"crs":"4.28.0","paranoia":1,"server":{"kind":"nginx"}})");
    ASSERT_TRUE(out) << r.members << ": " << out.error().message();
    const std::string first = out->substr(0, out->find('\n'));
    // The start and end of the line are checked apart because the padding between them varies: an
    // enabled WAF adds the long engine label and so widens the column.
    EXPECT_TRUE(first.starts_with("WAF: ")) << first;
    EXPECT_TRUE(first.ends_with(" ModSecurity + OWASP CRS 4.28.0, " + r.label + ", paranoja 1")) << r.members << "\n"
                                                                                               << *out;
  }
}

// What the status does not know is named, not left as an empty gap
// ("Web server:  ;", "CRS , ,").
TEST(PrintWaf, StatusNamesEmptyFields) {
  // Here `server` lacks even its kind, where the test above had "auto"; both must read as not
  // found.
  Result<std::string> out = PrintWaf("status", R"({"enabled":false,"engine":"","crs":"","paranoia":1,"server":{}})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("WAF:         ModSecurity + OWASP CRS, Isključen, paranoja 1\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("Web server:  nije pronađen (waf.server); include: NIJE uključen"), std::string::npos) << *out;
  EXPECT_EQ(out->find(" ;"), std::string::npos) << *out;
  EXPECT_EQ(out->find(", ,"), std::string::npos) << *out;
}

TEST(PrintWaf, EventsEscapedAndCutOnCharacters) {
  // 59 bytes, then "ž" across the 60-byte cut.
  const std::string uri = "/" + std::string(58, 'a') + "žž";
  // The first event has six hits and a proxy mark, the second null hits and a rule that is to be
  // named as the server's own; null must print like an empty list, not fail.
  const std::string data =
      R"([{"id":"u1","time":"2026-12-14T09:30:46Z","client":"198.51.100.7","host":"shop.test","uri":"/x\u001b[2J",)"
      R"("outcome":"blocked","status":403,"phase":2,"rule":949110,"score":5,"hits":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5},{"id":6}],"proxied":true},)"
      R"({"id":"u2","time":"2026-12-14T09:30:46Z","client":"198.51.100.8","host":"a.test","uri":")" + uri +
      R"(","outcome":"detected","rule":1234,"hits":null}])";
  Result<std::string> out = PrintWaf("events", data);
  ASSERT_TRUE(out) << out.error().message();
  // A raw ESC in a requested URI would let a visitor steer the operator's terminal.
  EXPECT_EQ(out->find('\x1b'), std::string::npos) << *out;
  EXPECT_NE(out->find("/x\\x1b[2J"), std::string::npos) << *out;
  EXPECT_NE(out->find("198.51.100.7 (proxy)"), std::string::npos) << *out;
  // Of the six hits the first five are listed and the ellipsis stands for the rest.
  EXPECT_NE(out->find("1 2 3 4 5…"), std::string::npos) << *out;
  EXPECT_NE(out->find("bi blokiralo (pravilo servera 1234)"), std::string::npos) << *out;
  // "ž" takes bytes 60 and 61, so the cut steps back to 59 bytes. The ellipsis must follow the
  // last "a" directly, so half a character left behind fails here.
  EXPECT_NE(out->find("/" + std::string(58, 'a') + "…"), std::string::npos) << *out;
  EXPECT_EQ(out->find("ž"), std::string::npos) << *out;
  EXPECT_TRUE(out->starts_with("VREME ")) << *out;

  out = PrintWaf("events", "[]");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Nema događaja.\n");
  // Broken JSON must be an error and not pass for an empty list.
  EXPECT_FALSE(PrintWaf("events", "{"));
}

// A denial the request stream has not confirmed is not shown as blocked:
// its line may be a site script's text.
TEST(PrintWaf, EventsNameUnconfirmedDenials) {
  // Both events are "blocked" with status 403 and the same rule; only `unconfirmed` and its note
  // set the first apart.
  const std::string data =
      R"([{"id":"u1","time":"2026-12-14T09:30:46Z","client":"203.0.113.66","host":"shop.test","uri":"/",)"
      R"("outcome":"blocked","status":403,"rule":949110,"hits":null,"unconfirmed":true,)"
      R"("note":"odbijeno, nepotvrđeno"},)"
      R"({"id":"u2","time":"2026-12-14T09:30:46Z","client":"198.51.100.2","host":"shop.test","uri":"/",)"
      R"("outcome":"blocked","status":403,"rule":949110,"hits":null}])";
  Result<std::string> out = PrintWaf("events", data);
  ASSERT_TRUE(out) << out.error().message();
  // The client addresses serve as cut marks. The outcome is printed before the client, so the text
  // up to an address holds that event's outcome. This relies on rows keeping the order of the
  // reply.
  const size_t forged = out->find("203.0.113.66");
  const size_t real = out->find("198.51.100.2");
  // Both positions must exist before they are subtracted; npos in the arithmetic below would give
  // meaningless pieces.
  ASSERT_NE(forged, std::string::npos) << *out;
  ASSERT_NE(real, std::string::npos) << *out;
  // `second` also holds the rest of the first row, so the last check fails too if the note is
  // repeated in a later column.
  const std::string first = out->substr(0, forged), second = out->substr(forged, real - forged);
  EXPECT_NE(first.find("odbijeno, nepotvrđeno"), std::string::npos) << *out;
  EXPECT_EQ(first.find("blokirano"), std::string::npos) << *out;
  EXPECT_NE(second.find("blokirano"), std::string::npos) << *out;
  EXPECT_EQ(second.find("nepotvrđeno"), std::string::npos) << *out;
}

TEST(PrintWaf, RulesExcludeApply) {
  // "ć" takes bytes 70 and 71 and no longer fits, so the expected cell is the 69 letters and an
  // ellipsis.
  const std::string msg = std::string(69, 'm') + "ćx";
  // The sites come from `top_hosts` with their counts; the null `hosts` must not empty the column.
  Result<std::string> out = PrintWaf(
      "rules", R"([{"id":942100,"msg":")" + msg +
                   R"(","blocked":3,"detected":1,"warning":0,"hosts":null,"last":"2026-12-14T09:30:46Z","total":4,)"
                   R"("top_hosts":[{"host":"a.test","count":3},{"host":"b.test","count":1}]}])");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "PRAVILO  BLOK.  BI BLOK.  UPOZ.  SAJTOVI                 PORUKA\n"
                  "942100   3      1         0      a.test (3), b.test (1)  " +
                      std::string(69, 'm') + "…\n");
  out = PrintWaf("exclude", R"({"id":"0a1b2c3d","host":"shop.test","path":"/x/","detect":true,"created":"2026-12-14T09:30:46Z"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Izuzetak 0a1b2c3d dodat i primenjen: shop.test /x/ samo beleži\n");
  // The reply to unexclude carries no data, so this printer must not insist on parsing JSON.
  out = PrintWaf("unexclude", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Izuzetak uklonjen i konfiguracija primenjena.\n");
  out = PrintWaf("apply", R"({"changed":true,"tested":true,"reloaded":true,"crs":"4.28.0"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "WAF konfiguracija (CRS 4.28.0) upisana; provera: true, reload web server: true\n");
  // A reply without the version leaves it out rather than print it empty.
  out = PrintWaf("apply", R"({"changed":true,"tested":true,"reloaded":true})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "WAF konfiguracija upisana; provera: true, reload web server: true\n");
}

TEST(WafJson, SortedAndEscaped) {
  EXPECT_EQ(JsonText(R"({"b":"<a&b>","a":[1,{"d":1,"c":2}]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": 2,\n      \"d\": 1\n    }\n  ],\n  \"b\": \"\\u003ca\\u0026b\\u003e\"\n}\n");
  // Empty data, as unexclude gets above, still prints a valid JSON document.
  EXPECT_EQ(JsonText(""), "null\n");
}

}  // namespace
}  // namespace kelbo::cli
