// Module changes end to end over a configuration file of the test's own:
// what each module refuses, writes and reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "modules/change.h"
#include "modules/testhost.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;

// Renders each step as one line, so a whole list compares against one string. The warn flag is
// looked at only when the step is ok: a failed step prints "failed" whatever its warn says. A step
// "Režim" with the message "bez promene" gives "ok Režim: bez promene\n".
std::string StepsText(const Steps& s) {
  std::string out;
  for (const Step& st : s.list) {
    out += (st.ok ? (st.warn ? "warn " : "ok ") : "failed ") + st.name + ": " + st.msg + "\n";
  }
  return out;
}

// Pins how the readers tell three cases apart: an absent key gives nullopt, a null gives the
// present zero value of the type (0, "", false, empty list), and a wrong type gives an error that
// starts with the key's name.
TEST(OptionReaders, TypesNullAndAbsence) {
  const Options o = {{"n", json::value(17)},           {"s", json::value("17")},    {"sp", json::value(" 17 ")},
                     {"tail", json::value("17 bita")}, {"f", json::value(17.5)},    {"abc", json::value("abc")},
                     {"t", json::value(true)},         {"null", json::value(nullptr)},
                     {"list", json::parse(R"([" a ", "b", ""])")}, {"bad", json::parse(R"(["a", 1])")},
                     {"sep", json::value("10.0.0.1, 10.0.0.2;10.0.0.3")}, {"only", json::value(" ,; \t\n")}};
  // Four spellings of one number. The text forms pass because surrounding blanks are dropped and
  // reading stops after the leading digits, so "17 bita" is 17 as well.
  for (const char* ok : {"n", "s", "sp", "tail"}) {
    Result<std::optional<int64_t>> r = OptInt(o, ok);
    ASSERT_TRUE(r.has_value() && r->has_value()) << ok;
    EXPECT_EQ(**r, 17) << ok;
  }
  // A fraction is refused rather than rounded, true does not count as 1, and text needs leading
  // digits.
  for (const char* bad : {"f", "abc", "t", "list"}) {
    Result<std::optional<int64_t>> r = OptInt(o, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), std::string(bad) + ": očekujem broj");
  }
  EXPECT_EQ(OptInt(o, "null").value(), std::optional<int64_t>(0)) << "null is present";
  EXPECT_EQ(OptInt(o, "missing").value(), std::nullopt);

  // Text comes back trimmed. The conversion goes one way only: OptInt takes the text "17", but
  // OptString refuses the number 17.
  EXPECT_EQ(OptString(o, "sp").value(), std::optional<std::string>("17"));
  EXPECT_EQ(OptString(o, "null").value(), std::optional<std::string>(""));
  EXPECT_EQ(OptString(o, "n").error().message(), "n: očekujem tekst");
  EXPECT_EQ(OptString(o, "missing").value(), std::nullopt);

  EXPECT_EQ(OptBool(o, "t").value(), std::optional<bool>(true));
  EXPECT_EQ(OptBool(o, "null").value(), std::optional<bool>(false));
  EXPECT_EQ(OptBool(o, "s").error().message(), "s: očekujem da/ne");

  using List = std::vector<std::string>;
  // One text can hold a list, split at commas, semicolons and whitespace. Separators alone leave
  // an empty list that still counts as present, so a caller can tell "clear the list" from "not
  // mentioned".
  EXPECT_EQ(OptStrings(o, "sep").value(), std::optional<List>(List{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(OptStrings(o, "only").value(), std::optional<List>(List{}));
  // Array elements are trimmed and empty ones dropped: " a ", "b", "" becomes a, b. A single
  // element that is not text refuses the whole array, as the "bad" case shows.
  EXPECT_EQ(OptStrings(o, "list").value(), std::optional<List>(List{"a", "b"}));
  EXPECT_EQ(OptStrings(o, "null").value(), std::optional<List>(List{}));
  EXPECT_EQ(OptStrings(o, "bad").error().message(), "bad: očekujem listu");
  EXPECT_EQ(OptStrings(o, "n").error().message(), "n: očekujem listu");
}

// Drives ModuleSet on the fixture's host. The tests judge a change by its returned error, its
// recorded steps and what is left in the configuration file.
class ModuleSetTest : public testhost::HostTest {
 protected:
  // Error and steps are kept side by side because a change can end with an error after it has
  // recorded steps. Err() gives "" when there is no error, so comparing it with "" is the check
  // for success.
  struct Outcome {
    std::optional<Error> err;
    Steps steps;
    std::string Err() const { return err ? err->message() : ""; }
  };
  // The defaults stand for a request from the command line, which has no client address. Steps go
  // in by pointer, so those recorded before a failure are still there to check.
  Outcome Run(const ModuleChange& change, const std::string& actor = "cli", const std::string& client = "") {
    Outcome o;
    o.err = ModuleSet(host_, change, actor, client, &o.steps);
    return o;
  }
  // Turns JSON object text into the option map. The parsed value needs a name of its own:
  // as_object() refers into it, and a temporary in the loop header could be gone before the first
  // pass. Malformed text or a value that is not an object throws and fails the test.
  static Options Opts(const std::string& json_object) {
    Options o;
    const json::value parsed = json::parse(json_object);
    for (const auto& [k, v] : parsed.as_object()) o[std::string(k)] = v;
    return o;
  }
};

TEST_F(ModuleSetTest, RefusalsWriteNothing) {
  struct Row {
    ModuleChange change;
    std::string err;
    // These come last, with defaults, so that only rows about the requester's identity name them.
    // The lockout check depends on both: which way the request came in and from which address.
    std::string actor = "cli", client;
  };
  std::string long_contact = "x";  // 201 bytes in 101 letters
  // "č" takes two bytes in UTF-8, so this makes 1 + 100 * 2 = 201. WritesAndSteps accepts a
  // contact of 200 bytes, so the limit counts bytes and lies exactly between the two.
  for (int i = 0; i < 100; ++i) long_contact += "č";
  // Several rows sit just outside a limit: difficulty 11 and 23 around 12 to 22, conn_limit 9
  // below 10, paranoia 0 and 5 around 1 to 4. In the access row with "nije-adresa" the lockout
  // message is expected, not a complaint about the malformed entry. The waf row with engine "x"
  // shows that options are checked even when the module is being switched off.
  const std::vector<Row> rows = {
      {{.module = "nope", .on = true}, "nepoznat modul \"nope\""},
      {{.module = "captcha", .options = Opts(R"({"contact": ")" + long_contact + R"("})")}, "kontakt je predugačak"},
      {{.module = "captcha", .options = Opts(R"({"difficulty": 11})")}, "težina mora biti između 12 i 22"},
      {{.module = "captcha", .options = Opts(R"({"difficulty": "23"})")}, "težina mora biti između 12 i 22"},
      // The wrong type refuses the lot, also beside a valid option.
      {{.module = "captcha", .on = true, .options = Opts(R"({"contact": 5, "difficulty": 15})")},
       "contact: očekujem tekst"},
      {{.module = "network", .options = Opts(R"({"syn_rate": "0/second"})")},
       R"(brzina "0/second": u obliku "150/second" ili "20/minute")"},
      {{.module = "network", .options = Opts(R"({"syn_rate": "150/day"})")},
       R"(brzina "150/day": u obliku "150/second" ili "20/minute")"},
      {{.module = "network", .options = Opts(R"({"syn_rate": "1500000000/hour"})")},
       R"(brzina "1500000000/hour": u obliku "150/second" ili "20/minute")"},
      {{.module = "network", .options = Opts(R"({"conn_limit": 9})")}, "najviše konekcija: bar 10"},
      {{.module = "access"}, "nedostaje lista adresa"},
      {{.module = "access", .options = Opts(R"({"allow": 5})")}, "nedostaje lista adresa"},
      {{.module = "access", .options = Opts(R"({"allow": "10.0.0.0/8, nije-adresa"})")},
       "tvoja adresa 192.0.2.9 nije na listi: posle izmene ne bi mogao da otvoriš interfejs", "web/ana",
       "192.0.2.9"},
      {{.module = "logins", .items = {{"ssh", true}, {"nema", true}}}, "nepoznata stavka \"nema\""},
      {{.module = "feeds", .items = {{"abuseipdb", true}}}, "AbuseIPDB (adrese sa najviše prijava) traži API ključ"},
      {{.module = "web", .items = {{"wp_login", true}, {"nema", false}}}, "nepoznata stavka \"nema\""},
      {{.module = "master", .on = true, .options = Opts(R"({"snippet": "{\"url\": \"https://m:8543\"}"})")},
       R"(u nalepljenom tekstu nema "url" i "key" (ispis komande kelbo master-node add))"},
      {{.module = "waf", .on = false, .options = Opts(R"({"engine": "x"})")}, "engine: detect ili block"},
      {{.module = "waf", .options = Opts(R"({"paranoia": 0})")}, "paranoja: 1-4"},
      {{.module = "waf", .options = Opts(R"({"paranoia": "5"})")}, "paranoja: 1-4"},
  };
  // Read once for the whole table, since no row may change the file. The backup and reload counts
  // at the end would also catch a write that was undone afterwards.
  const std::string before = testhost::Slurp(path_);
  for (const Row& r : rows) {
    // Taken per row because the counter runs on through the table. The expected difference is
    // exactly one, including for the unknown module name.
    const int forgets = forgets_;
    Outcome o = Run(r.change, r.actor, r.client);
    EXPECT_EQ(o.Err(), r.err);
    EXPECT_TRUE(o.steps.list.empty()) << r.err << "\n" << StepsText(o.steps);
    EXPECT_EQ(forgets_, forgets + 1) << "every way out forgets the environment: " << r.err;
  }
  EXPECT_EQ(testhost::Slurp(path_), before);
  EXPECT_EQ(Backups(), 0u);
  EXPECT_EQ(reloads_, 0);
}

// Automatic updates with no address to check: refused before anything is
// written; switching them off stays possible.
TEST_F(ModuleSetTest, AutomaticUpdatesNeedAnAddress) {
  const std::string text = Text("  \"update\": {\"url\": \"\"},\n");
  Write(text);
  Outcome o = Run({.module = "update", .on = true}, "web/ana");
  EXPECT_EQ(o.Err(), "automatsko ažuriranje traži update.url: bez adrese nema odakle da se proveri nova verzija");
  // An empty list means the refusal came before Commit. A refusal by Commit itself would leave a
  // failed step, as in RefusedCommitIsAFailedStep.
  EXPECT_TRUE(o.steps.list.empty()) << StepsText(o.steps);
  EXPECT_EQ(testhost::Slurp(path_), text);
  EXPECT_EQ(reloads_, 0);
  o = Run({.module = "update", .on = false});
  EXPECT_EQ(o.Err(), "");
}

// The rows run in order on one file, and each starts from what the earlier ones wrote. The second
// "mode" off reports "bez promene" only because the row before it already set "log", so adding or
// moving a row can change what later ones must expect.
TEST_F(ModuleSetTest, WritesAndSteps) {
  std::string contact;
  for (int i = 0; i < 100; ++i) contact += "č";  // 200 bytes
  struct Row {
    ModuleChange change;
    std::string steps;
    // Looks at the configuration after the row's change; null where the steps alone say enough.
    std::function<void(const config::Config&)> check;
    std::string actor = "cli", client;
  };
  const std::string changed = "kelbo.conf je izmenjen i ponovo učitan";
  // A request that names neither a switch nor options differs by module: "captcha" still reports a
  // step without change, while "web" reports no step at all. The accepted limits mirror the
  // refusals in RefusalsWriteNothing: difficulty 12 and 22, conn_limit 10 and a contact of 200
  // bytes.
  const std::vector<Row> rows = {
      {{.module = "mode", .on = true}, "ok Režim: " + changed + "\n",
       [](const config::Config& c) { EXPECT_EQ(c.mode, "enforce"); }},
      {{.module = "mode", .on = false}, "ok Režim: " + changed + "\n",
       [](const config::Config& c) { EXPECT_EQ(c.mode, "log"); }},
      {{.module = "mode", .on = false}, "ok Režim: bez promene\n", nullptr},
      {{.module = "captcha"}, "ok Captcha: bez promene\n", nullptr},
      {{.module = "firewall", .on = false}, "ok Firewall: " + changed + "\n",
       [](const config::Config& c) { EXPECT_FALSE(c.firewall.enabled); }},
      {{.module = "bots", .on = false}, "ok Provera botova: " + changed + "\n",
       [](const config::Config& c) { EXPECT_FALSE(c.bot_verify.enabled); }},
      {{.module = "captcha", .on = false, .options = Opts(R"({"contact": ")" + contact + R"(", "difficulty": 12})")},
       "ok Captcha: " + changed + "\n",
       [contact](const config::Config& c) {
         EXPECT_FALSE(c.challenge.enabled);
         EXPECT_EQ(c.challenge.contact, contact);
         EXPECT_EQ(c.challenge.difficulty, 12);
       }},
      {{.module = "captcha", .options = Opts(R"({"contact": null, "difficulty": " 22 "})")},
       "ok Captcha: " + changed + "\n",
       [](const config::Config& c) {
         // A null contact is present and reads as "", so it clears the value the row before wrote;
         // leaving the key out would have kept it. The difficulty arrives as " 22 " and is trimmed
         // and converted.
         EXPECT_EQ(c.challenge.contact, "");
         EXPECT_EQ(c.challenge.difficulty, 22);
       }},
      {{.module = "network", .options = Opts(R"({"syn_rate": " 20/minute ", "conn_limit": 10})")},
       "ok Mrežna zaštita: " + changed + "\n",
       [](const config::Config& c) {
         // The rate is stored trimmed, without the blanks of the request.
         EXPECT_EQ(c.network.syn_rate, "20/minute");
         EXPECT_EQ(c.network.conn_limit, 10);
       }},
      // The lockout check is WHM's and the command line's to skip.
      {{.module = "access", .options = Opts(R"({"allow": "10.0.0.0/8"})")}, "ok Pristup interfejsu: " + changed + "\n",
       [](const config::Config& c) { EXPECT_EQ(c.web.allow, std::vector<std::string>{"10.0.0.0/8"}); }, "whm/root",
       "192.0.2.9"},
      {{.module = "access", .options = Opts(R"({"allow": ["10.0.0.0/8", "192.0.2.0/24"]})")},
       "ok Pristup interfejsu: " + changed + "\n",
       [](const config::Config& c) { EXPECT_EQ(c.web.allow.size(), 2u); }, "web/ana", "192.0.2.9"},
      {{.module = "access", .options = Opts(R"({"allow": "10.0.0.1"})")}, "ok Pristup interfejsu: " + changed + "\n",
       nullptr, "cli", ""},
      {{.module = "access", .options = Opts(R"({"allow": ""})")}, "ok Pristup interfejsu: " + changed + "\n",
       [](const config::Config& c) { EXPECT_TRUE(c.web.allow.empty()); }, "web/ana", "192.0.2.9"},
      {{.module = "update", .on = true}, "ok Automatsko ažuriranje: " + changed + "\n",
       [](const config::Config& c) { EXPECT_TRUE(c.update.auto_); }},
      {{.module = "web", .items = {{"wp_login", true}}}, "ok HTTP pravila: " + changed + "\n",
       [](const config::Config& c) { EXPECT_EQ(c.http_rules[0].enabled, std::optional<bool>(true)); }},
      {{.module = "web"}, "", nullptr},
      {{.module = "waf", .options = Opts(R"({"paranoia": 2, "engine": "block"})")},
       "ok WAF podešavanja: " + changed + "\n",
       [](const config::Config& c) {
         EXPECT_EQ(c.waf.paranoia, 2);
         EXPECT_EQ(c.waf.engine, "block");
       }},
  };
  for (const Row& r : rows) {
    // Puts the module and the expected steps into each failure message, as the assertions below
    // are shared by the whole table.
    SCOPED_TRACE(r.change.module + " " + r.steps);
    Outcome o = Run(r.change, r.actor, r.client);
    EXPECT_EQ(o.Err(), "");
    EXPECT_EQ(StepsText(o.steps), r.steps);
    if (r.check) r.check(Raw());
  }
  // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
  // The comment line must survive all the writes above, so edits have to leave the rest of the
  // text alone.
  EXPECT_EQ(testhost::Slurp(path_).rfind("# keep me\n", 0), 0u) << "comments stay";
}

TEST_F(ModuleSetTest, SwitchesAndTheirOptionsReachTheirCalls) {
  // The web input's option is the web module's own (it was refused as an
  // unknown option once); the switches run against a host with no web
  // server and end the change with their own error.
  struct Row {
    ModuleChange change;
    std::string err;
    // Compared in order and in full, so a missing, extra or swapped step fails the row. The
    // messages are not compared here; StepsText prints them when the names differ.
    std::vector<std::string> names;  // the steps' names
  };
  // The list after "rade:" is empty because no web server runs on this host. In the row with both
  // items and a switch, "HTTP pravila" comes before "Web server": the items are committed first,
  // and the failure of the switch follows as a second step.
  const std::vector<Row> rows = {
      {{.module = "web", .on = true, .options = Opts(R"({"input": "nginx"})")},
       "nginx ne radi na ovom serveru (rade: )",
       {"Web server"}},
      {{.module = "web", .options = Opts(R"({"input": "apache"})")}, "apache ne radi na ovom serveru (rade: )",
       {"Web server"}},
      {{.module = "web", .on = false}, "", {"Zaštita sajtova"}},
      {{.module = "web", .on = true, .items = {{"wp_login", true}}},
       "nijedan web server (Apache, nginx, LiteSpeed) ne radi",
       {"HTTP pravila", "Web server"}},
      {{.module = "waf", .on = true, .options = Opts(R"({"engine": "detect", "paranoia": 2})")},
       "ne nalazim direktorijum za Apache include (/etc/apache2/conf.d, /etc/httpd/conf.d ili "
       "/etc/apache2/conf-available)",
       {"Provera", "Konfiguracija", "Include", "Vraćeno"}},
      {{.module = "waf", .on = false, .options = Opts(R"({"engine": "detect"})")}, "", {"Konfiguracija"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.change.module + " " + r.err);
    Outcome o = Run(r.change);
    EXPECT_EQ(o.Err(), r.err);
    std::vector<std::string> names;
    for (const Step& s : o.steps.list) names.push_back(s.name);
    EXPECT_EQ(names, r.names) << StepsText(o.steps);
  }
  // The row that switches the WAF on wrote paranoia 2, and the last row sets only the engine, so
  // the value must still be there after both.
  EXPECT_EQ(Raw().waf.paranoia, 2) << "switching on writes the settings before the include, and they stay";
  EXPECT_FALSE(Raw().waf.enabled) << "the failed switch-on is rolled back";
}

// With the WAF on, a change of its settings has two stages: the commit to the file, then an apply
// that carries them to the web server. Each stage records its own step.
TEST_F(ModuleSetTest, WafSettingsAreAppliedWhileItRuns) {
  waf_on_ = true;
  ASSERT_TRUE(Load().has_value());
  // The hook below captures this by reference, so setting it between the two runs turns the same
  // hook from accepting to refusing.
  std::optional<Error> refuse;
  std::vector<bool> forced;
  host_.waf_apply = [&](bool force) {
    forced.push_back(force);
    return waf::Applied{.result = {}, .error = refuse};
  };
  Outcome o = Run({.module = "waf", .options = Opts(R"({"paranoia": 2})")});
  EXPECT_EQ(o.Err(), "");
  EXPECT_EQ(StepsText(o.steps),
            "ok WAF podešavanja: kelbo.conf je izmenjen i ponovo učitan\n"
            "ok Primena u web serveru: web server je proverio i preuzeo novu konfiguraciju\n");
  // The apply fails after the commit has gone through. The commit's step therefore stays ok, the
  // apply adds a failed one, and the change as a whole returns the apply's error.
  refuse = Error("apachectl configtest: Syntax error");
  o = Run({.module = "waf", .options = Opts(R"({"paranoia": 3})")});
  EXPECT_EQ(o.Err(), "apachectl configtest: Syntax error");
  EXPECT_EQ(StepsText(o.steps),
            "ok WAF podešavanja: kelbo.conf je izmenjen i ponovo učitan\n"
            "failed Primena u web serveru: apachectl configtest: Syntax error\n");
  // One entry per run, so the apply was called exactly once each time. Neither call is forced:
  // force is for applying a text that has not changed, and here the paranoia has just been edited.
  EXPECT_EQ(forced, (std::vector<bool>{false, false}));
}

// Switching on without items picks the rules by whether their log file exists, switching off
// without items turns off both rules here, and given items replace the switch altogether. The runs
// build on each other's file.
TEST_F(ModuleSetTest, LoginsTakeTheRulesWhoseLogsExist) {
  ASSERT_TRUE(Run({.module = "logins", .on = true}).Err().empty());
  config::Config raw = Raw();
  EXPECT_EQ(raw.log_rules[0].enabled, std::optional<bool>(true));   // ssh: its log exists
  EXPECT_EQ(raw.log_rules[1].enabled, std::optional<bool>(false));  // mail: none here
  // Items decide alone, whatever `on` says.
  ASSERT_TRUE(Run({.module = "logins", .on = false, .items = {{"mail", true}}}).Err().empty());
  raw = Raw();
  // Still on although the request said off: only the rule named in the items was touched.
  EXPECT_EQ(raw.log_rules[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.log_rules[1].enabled, std::optional<bool>(true));
  ASSERT_TRUE(Run({.module = "logins", .on = false}).Err().empty());
  raw = Raw();
  EXPECT_EQ(raw.log_rules[0].enabled, std::optional<bool>(false));
  EXPECT_EQ(raw.log_rules[1].enabled, std::optional<bool>(false));

  // A host with none of the logs gets every rule: they may come later.
  ASSERT_EQ(::unlink(secure_.c_str()), 0);
  Outcome o = Run({.module = "logins", .on = true});
  EXPECT_EQ(StepsText(o.steps), "ok Zaštita prijava: kelbo.conf je izmenjen i ponovo učitan\n");
  raw = Raw();
  EXPECT_EQ(raw.log_rules[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.log_rules[1].enabled, std::optional<bool>(true));
}

// Switching on enables only the feeds that can run. A feed of type "abuseipdb" needs its key
// first, which may come in the same request.
TEST_F(ModuleSetTest, FeedsAndTheAbuseIPDBKey) {
  ASSERT_TRUE(Run({.module = "feeds", .on = true}).Err().empty());
  config::Config raw = Raw();
  EXPECT_EQ(raw.feeds[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.feeds[1].enabled, std::optional<bool>(false)) << "no key: stays off";
  const size_t backups = Backups();
  // The key must count when the feeds are chosen, although the file does not hold it yet.
  // Otherwise the feed would stay off until a second request. It is stored trimmed: " k3y "
  // becomes "k3y".
  Outcome o = Run({.module = "feeds", .on = true, .options = Opts(R"({"abuseipdb_key": " k3y "})")});
  EXPECT_EQ(o.Err(), "");
  raw = Raw();
  EXPECT_EQ(raw.feeds[1].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.feeds[1].api_key, "k3y");
  EXPECT_EQ(Backups(), backups + 1) << "key and switch in one change";
  // The log gets the word "tajna" in place of the value. Both counts are needed: one shows that
  // the change was logged, the other that the key itself was not.
  EXPECT_EQ(log_.Count("tajna"), 1u) << "the key stays out of the log: " << log_.Text();
  EXPECT_EQ(log_.Count("k3y"), 0u);

  // Without one usable feed, switching on says why.
  std::string only_abuse = Text("");
  // Cuts from the start of the first feed's entry to the start of the next one, which leaves the
  // AbuseIPDB entry alone in the array. The searches depend on the exact indentation of the
  // fixture's text; if the first name is not found, erase throws.
  const size_t from = only_abuse.find("    {\"name\": \"spamhaus-drop\"");
  only_abuse.erase(from, only_abuse.find("    {\"name\": \"abuseipdb\"") - from);
  Write(only_abuse);
  EXPECT_EQ(Run({.module = "feeds", .on = true}).Err(), "svaka lista traži API ključ: upiši AbuseIPDB ključ u Naprednom");
  std::string none = Text("");
  // Removes the whole feeds member with the comma before it, so that the rest stays valid JSON.
  // The + 4 covers the two blanks, the bracket and the line break of the closing "  ]\n" and keeps
  // the final brace. This needs feeds to be the last member.
  none.erase(none.find(",\n  \"feeds\""), none.find("  ]\n}") + 4 - none.find(",\n  \"feeds\""));
  Write(none);
  EXPECT_EQ(Run({.module = "feeds", .on = true}).Err(), "u kelbo.conf nema nijedne spoljne liste (feeds)");
}

// The master counts as off when its url in the configuration is empty. Switching off moves the
// address to a file in the state directory and switching on brings it back, so the runs below
// depend on their order.
TEST_F(ModuleSetTest, MasterParksItsAddressWhileOff) {
  const std::string snippet =
      R"({"url": "https://m.example:8543", "node": "n1", "key": "old", "key": "s3cret", "fingerprint": "AB:CD"})";
  // Built as an object and serialized, so that the library escapes the quotes inside the snippet,
  // which is itself JSON text carried as a string.
  json::object opts;
  opts["snippet"] = snippet;
  opts["share"] = false;
  Outcome o = Run({.module = "master", .on = true, .options = Opts(json::serialize(opts))});
  ASSERT_EQ(o.Err(), "");
  EXPECT_EQ(StepsText(o.steps), "ok Deljenje između servera: kelbo.conf je izmenjen i ponovo učitan\n");
  config::Config raw = Raw();
  EXPECT_EQ(raw.master.url, "https://m.example:8543");
  EXPECT_EQ(raw.master.node, "n1");
  EXPECT_EQ(raw.master.key, "s3cret") << "the later match wins";
  EXPECT_EQ(raw.master.fingerprint, "AB:CD");
  EXPECT_FALSE(raw.master.share);

  const std::string parked = state_ + "/master-url.off";
  ASSERT_EQ(Run({.module = "master", .on = false}).Err(), "");
  EXPECT_EQ(Raw().master.url, "");
  // Only the address leaves the configuration. The key stays, which is why switching on again
  // needs no new snippet.
  EXPECT_EQ(Raw().master.key, "s3cret");
  EXPECT_EQ(testhost::Slurp(parked), "https://m.example:8543\n");
  struct stat st {};
  ASSERT_EQ(::stat(parked.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be exactly 0600: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No options this time: the address can come only from the parked file, which must be gone
  // afterwards.
  o = Run({.module = "master", .on = true});
  ASSERT_EQ(o.Err(), "") << StepsText(o.steps);
  EXPECT_EQ(Raw().master.url, "https://m.example:8543");
  EXPECT_NE(::stat(parked.c_str(), &st), 0) << "the parked address is back in the file";

  // Nothing to switch on with: a failed step, nothing written.
  ASSERT_EQ(Run({.module = "master", .on = false}).Err(), "");
  ASSERT_EQ(::unlink(parked.c_str()), 0);
  // Taken after switching off, since that run changed the file itself. The failed switch-on must
  // leave exactly this text.
  const std::string before = testhost::Slurp(path_);
  o = Run({.module = "master", .on = true});
  const std::string nodata =
      "nema podataka o masteru: nalepi ispis komande kelbo master-node add (sa servera koji je master)";
  EXPECT_EQ(o.Err(), nodata);
  // Unlike the refusals in RefusalsWriteNothing, this one is recorded as a failed step as well as
  // returned, with the same text in both.
  EXPECT_EQ(StepsText(o.steps), "failed Deljenje između servera: " + nodata + "\n");
  EXPECT_EQ(testhost::Slurp(path_), before);
}

TEST_F(ModuleSetTest, UpdateChecksWhenSwitchedOn) {
  struct Row {
    // What the faked updater answers; start_fails then decides whether starting the installation
    // succeeds, and started whether a start is expected at all.
    UpdateCheck check;
    bool start_fails = false;
    std::string step;
    bool started = false;
  };
  // One row for each outcome: the check fails, nothing newer, an installation already running, a
  // release that was rolled back before, a start that fails and a start that works. Only the last
  // two reach start_update; a rolled back release is left to the operator.
  const std::vector<Row> rows = {
      {{.error = "version.txt: 404"}, false, "warn Provera: version.txt: 404\n"},
      {{}, false, "ok Provera: instalirana je najnovija verzija\n"},
      {{.available = true, .version = "1.2.3", .running = true}, false,
       "ok Provera: ažuriranje na 1.2.3 je već u toku\n"},
      {{.available = true, .version = "1.2.3", .failed_install = true}, false,
       "warn Provera: dostupna je 1.2.3, ali je ta verzija već instalirana i vraćena; ažuriraj ručno kad pogledaš "
       "zapis\n"},
      {{.available = true, .version = "1.2.3"}, true,
       "warn Provera: dostupna je 1.2.3, ali ažuriranje nije pokrenuto: systemctl: exit 1\n", true},
      {{.available = true, .version = "1.2.3"}, false, "ok Provera: dostupna je 1.2.3; ažuriranje je pokrenuto\n",
       true},
  };
  for (const Row& r : rows) {
    int checks = 0;
    std::vector<std::string> starts;
    // Both hooks capture this pass's locals by reference, so they are set anew for each row and
    // must not be called after it. A host without check_update makes no check, and the switch then
    // reports its own step alone.
    host_.check_update = [&] {
      ++checks;
      return r.check;
    };
    host_.start_update = [&](const std::string& actor) {
      starts.push_back(actor);
      return r.start_fails ? Result<void>(Error("systemctl: exit 1")) : Ok();
    };
    Outcome o = Run({.module = "update", .on = true}, "web/ana");
    EXPECT_EQ(o.Err(), "") << "a check never fails the change";
    // Stops the test here because the lines below index both steps.
    ASSERT_EQ(o.steps.list.size(), 2u) << StepsText(o.steps);
    EXPECT_EQ(o.steps.list[0].name, "Automatsko ažuriranje");
    EXPECT_EQ(StepsText(Steps{{o.steps.list[1]}}), r.step);
    EXPECT_EQ(checks, 1);
    // The start is made in the name of "auto", not of "web/ana", who switched the module on.
    EXPECT_EQ(starts, r.started ? std::vector<std::string>{"auto"} : std::vector<std::string>{});
    // Also leaves automatic updates off for the next row. The counter stays at 1, so switching off
    // did not ask the updater.
    o = Run({.module = "update", .on = false});
    EXPECT_EQ(o.steps.list.size(), 1u) << "off checks nothing";
    EXPECT_EQ(checks, 1);
  }
}

TEST_F(ModuleSetTest, RefusedCommitIsAFailedStep) {
  // A file that no longer validates: the commit's step carries why.
  std::string text = testhost::Slurp(path_);
  // Replaces the 13 characters of "mode": "log" with the same text plus a prefix length of 999,
  // which validation refuses. The request concerns only the bots module, so the commit must
  // validate the whole resulting file and not just its own edit.
  text.replace(text.find("\"mode\": \"log\""), 13, "\"mode\": \"log\", \"ipv6_prefix\": 999");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the change reads it.
  std::ofstream(path_, std::ios::trunc) << text;
  Outcome o = Run({.module = "bots", .on = false});
  ASSERT_TRUE(o.err.has_value());
  // Only the fixed beginning is compared; the validator's own message follows it.
  EXPECT_TRUE(o.Err().starts_with("nova konfiguracija nije ispravna, ništa nije promenjeno: ")) << o.Err();
  ASSERT_EQ(o.steps.list.size(), 1u);
  EXPECT_EQ(o.steps.list[0].name, "Provera botova");
  EXPECT_FALSE(o.steps.list[0].ok);
  EXPECT_EQ(o.steps.list[0].msg, o.Err());
  // The file keeps the text written above, invalid value included: a refused commit neither writes
  // its edit nor repairs what it found.
  EXPECT_EQ(testhost::Slurp(path_), text);
}

}  // namespace
}  // namespace kelbo::modules
