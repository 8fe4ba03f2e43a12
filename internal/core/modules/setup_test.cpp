// The first-run wizard's state and apply over a configuration file of the
// test's own.
#include "modules/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>

#include "jsonr/decode.h"
#include "modules/testhost.h"

namespace kelbo::modules {
namespace {


// Renders one line per step so that a whole list can be compared as text. A warning also has ok
// set, so warn is looked at only inside the ok case: {ok, warn} gives "warn ", and a step without
// ok gives "failed ".
std::string SetupSteps(const Steps& s) {
  std::string out;
  for (const Step& st : s.list) {
    out += (st.ok ? (st.warn ? "warn " : "ok ") : "failed ") + st.name + ": " + st.msg + "\n";
  }
  return out;
}

// Runs the apply against a host whose allow hook only records its calls in allowed_, and whose
// exemption hook knows a single address. The configuration file and state directory belong to the
// base fixture.
class SetupTest : public testhost::HostTest {
 protected:
  // The base sets up the host first; the hooks are replaced after it.
  void SetUp() override {
    HostTest::SetUp();
    host_.allow = [this](const ipx::Prefix& p, const std::string& comment) {
      allowed_.push_back(ipx::String(p) + " " + comment);
      return Ok();
    };
    host_.exemption = [](const ipx::Addr& a) {
      return ipx::String(ipx::Prefix::Single(a)) == "192.0.2.5" ? std::string("na allow listi") : std::string();
    };
  }
  // Starts with an empty step list, so steps_ holds the last apply only. Returns the error's
  // message, or "" when the apply ran to its end, which says nothing about single failed steps.
  // The default client is the address the exemption hook knows.
  std::string Apply(const SetupChoice& c, const std::string& client = "192.0.2.5", const std::string& actor = "web/ana") {
    steps_ = {};
    std::optional<Error> err = SetupApply(host_, c, actor, client, &steps_);
    return err ? err->message() : "";
  }
  // Reads as "" while there is no marker, which the tests of refused applies rely on.
  std::string Mark() const { return testhost::Slurp(state_ + "/setup.json"); }

  std::vector<std::string> allowed_;
  Steps steps_;
};

// The choice also asks for the allow entry, blocking and the captcha, so the test shows that skip
// overrides them all.
TEST_F(SetupTest, SkipWritesOnlyTheMarkerWithoutTheModuleLock) {
  const std::string before = testhost::Slurp(path_);
  sync::MutexLock held(host_.mod_mu);  // a module change under way
  // The skip runs on a thread of its own because this one keeps mod_mu for the whole test.
  auto skipped = std::async(std::launch::async, [&] {
    Steps s;
    std::optional<Error> err =
        SetupApply(host_, {.skip = true, .allow_me = true, .mode = "enforce", .modules = {{"captcha", true}}},
                   "whm/root", "192.0.2.5", &s);
    return std::pair{err, s};
  });
  // The ten seconds are only an upper bound; a skip that takes no lock is ready long before.
  ASSERT_EQ(skipped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a skip waited for mod_mu";
  auto [err, s] = skipped.get();
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(SetupSteps(s), "ok Čarobnjak: preskočen; sve se podešava na kartici Podešavanja\n");
  EXPECT_NE(Mark().find("\"by\":\"whm/root\""), std::string::npos) << Mark();
  struct stat st {};
  ASSERT_EQ(::stat((state_ + "/setup.json").c_str(), &st), 0);
  // The mask keeps the nine permission bits: the marker is for its owner only, and so is the
  // directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testhost::Slurp(path_), before);
  EXPECT_TRUE(allowed_.empty());
}

// The capital letter is enough for a refusal. allow_me is set to show that the refusal comes
// before the allow entry, the first step of an apply.
TEST_F(SetupTest, RefusedModeChangesNothing) {
  const std::string before = testhost::Slurp(path_);
  EXPECT_EQ(Apply({.allow_me = true, .mode = "Log"}), "režim: log ili enforce");
  EXPECT_TRUE(steps_.list.empty());
  EXPECT_TRUE(allowed_.empty());
  EXPECT_EQ(testhost::Slurp(path_), before);
  EXPECT_EQ(Mark(), "");
}

TEST_F(SetupTest, OneChangeCarriesTheModulesThenInputWafAndBlockingLast) {
  std::string contact = "x";
  // One byte for "x" and two for each "č": 1 + 100 * 2 = 201, one over the limit, although it is
  // only 101 characters.
  for (int i = 0; i < 100; ++i) contact += "č";  // 201 bytes: left out
  // Kept as a base, so that the check below counts only what this apply adds.
  const int forgets = forgets_;
  EXPECT_EQ(Apply({.allow_me = true,
                   .restrict = true,
                   .mode = "enforce",
                   .modules = {{"captcha", true}, {"feeds", true}, {"logins", true}, {"waf", false}},
                   .logins = {{"ssh", true}},
                   .contact = contact}),
            "");
  // The switch's own steps stand between the settings and the mode: with
  // no web server here the web input is taken off, which changes the file
  // once more; every step succeeds, so the apply is not partly failed.
  std::vector<std::string> names;
  for (const Step& s : steps_.list) names.push_back(s.name);
  // No WAF step appears: it was neither chosen nor running, so there was nothing to take off.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Tvoja adresa", "Podešavanja", "Zaštita sajtova", "Režim", "Čarobnjak"}));
  EXPECT_EQ(steps_.list[3].msg, "blokira: automatske odluke idu u firewall");
  EXPECT_FALSE(steps_.list[4].warn) << steps_.list[4].msg;
  EXPECT_EQ(allowed_, std::vector<std::string>{"192.0.2.5 čarobnjak: adresa administratora (web/ana)"});

  const config::Config raw = Raw();
  EXPECT_EQ(raw.mode, "enforce");
  EXPECT_TRUE(raw.challenge.enabled);
  EXPECT_EQ(raw.challenge.contact, "") << "a contact over 200 bytes is left out";
  EXPECT_FALSE(raw.network.enabled);
  EXPECT_FALSE(raw.bot_verify.enabled);
  // The two feeds got the same choice. The first needs no key; the second is the AbuseIPDB one,
  // with no key in the choice or the file.
  EXPECT_EQ(raw.feeds[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.feeds[1].enabled, std::optional<bool>(false)) << "AbuseIPDB without a key stays off";
  EXPECT_EQ(raw.log_rules[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(raw.log_rules[1].enabled, std::optional<bool>(false)) << "a rule not named is off";
  EXPECT_EQ(raw.web.allow, std::vector<std::string>{"192.0.2.5"});
  EXPECT_EQ(Backups(), 3u) << "the modules in one change, the web input's in a second, blocking in a third";
  EXPECT_NE(Mark().find("\"by\":\"web/ana\""), std::string::npos);
  // The environment is forgotten once per apply, not once per change.
  EXPECT_EQ(forgets_, forgets + 1);

  // Again in log mode with a key: the mode is part of the one change, the
  // AbuseIPDB feed gets the key and goes on, logins off switch every rule off.
  EXPECT_EQ(Apply({.mode = "log", .modules = {{"feeds", true}}, .abuse_key = " k3y "}), "");
  // One backup more, not two: the web input is taken off again, but access_logs.mode is "off"
  // already, so that edit changes nothing. "log" needs no change of its own.
  EXPECT_EQ(Backups(), 4u);
  const config::Config again = Raw();
  EXPECT_EQ(again.mode, "log");
  // The spaces around the key are trimmed before it is written.
  EXPECT_EQ(again.feeds[1].api_key, "k3y");
  EXPECT_EQ(again.feeds[1].enabled, std::optional<bool>(true));
  EXPECT_EQ(again.log_rules[0].enabled, std::optional<bool>(false));
  EXPECT_FALSE(again.challenge.enabled);
  EXPECT_EQ(steps_.list.back().name, "Čarobnjak");
  // The mode step stands just before the wizard's closing step, and in log mode it is told without
  // a change behind it.
  EXPECT_EQ(steps_.list[steps_.list.size() - 2].msg,
            "samo beleži: ništa se ne blokira automatski dok ne prebaciš na „blokira“");
}

// The settings step names what the change switched on: feeds chosen in a
// file that has none are not told as on.
TEST_F(SetupTest, SettingsStepNamesOnlyWhatWentOn) {
  // Looks the step up by name, so the rows do not depend on its place in the list. A missing step
  // gives a text that matches no row.
  const auto settings = [&] {
    for (const Step& st : steps_.list) {
      if (st.name == "Podešavanja") return st.msg;
    }
    return std::string("(no step)");
  };
  // In the first two rows the file has no feed to switch on, so "feeds" is left out, and with
  // nothing else chosen a dash stands for the empty list. The third row also fixes the order: the
  // network comes before the feeds, as in the code's own table, though the map sorts "feeds"
  // first.
  const struct {
    bool feeds_in_file;
    std::map<std::string, bool> modules;
    std::string want;
  } rows[] = {
      {false, {{"feeds", true}, {"captcha", true}}, "uključeno: captcha; kelbo.conf je sačuvan"},
      {false, {{"feeds", true}}, "uključeno: —; kelbo.conf je sačuvan"},
      {true, {{"feeds", true}, {"network", true}}, "uključeno: mrežna zaštita, spoljne liste; kelbo.conf je sačuvan"},
  };
  for (const auto& r : rows) {
    std::string text = Text("");
    // Cuts the text at the feeds key and closes the object behind an empty list; whatever followed
    // the key is dropped.
    if (!r.feeds_in_file) text = text.substr(0, text.find("  \"feeds\": [")) + "  \"feeds\": []\n}\n";
    // A fatal failure inside Write would only leave Write itself; the macro ends the test, so that
    // no row runs on the previous row's file.
    ASSERT_NO_FATAL_FAILURE(Write(text));
    EXPECT_EQ(Apply({.mode = "log", .modules = r.modules}), "") << r.want;
    EXPECT_EQ(settings(), r.want) << SetupSteps(steps_);
  }
}

// Both the allow entry and the restriction need the parsed address, so both fail, while the
// settings are still written.
TEST_F(SetupTest, UnknownClientFailsItsStepsAndTheApplyGoesOn) {
  EXPECT_EQ(Apply({.allow_me = true, .restrict = true, .mode = "log"}, "nije-adresa"), "");
  // The checks below index the list, so a short list must end the test here.
  ASSERT_GE(steps_.list.size(), 3u) << SetupSteps(steps_);
  // The restriction's failure is second because it is added while the edits are being built,
  // before the settings step reports.
  EXPECT_EQ(SetupSteps(Steps{{steps_.list[0], steps_.list[1]}}),
            "failed Tvoja adresa: adresa klijenta nije poznata (\"nije-adresa\")\n"
            "failed Pristup interfejsu: adresa klijenta nije poznata; pristup ostaje sa svih adresa\n");
  EXPECT_EQ(steps_.list[2].name, "Podešavanja");
  EXPECT_TRUE(steps_.list[2].ok);
  EXPECT_TRUE(allowed_.empty());
  EXPECT_TRUE(Raw().web.allow.empty());
  EXPECT_NE(Mark(), "");
  // Neither failed step makes the apply a partial failure.
  EXPECT_EQ(SetupSteps(Steps{{steps_.list.back()}}), "ok Čarobnjak: završen\n") << SetupSteps(steps_);
}

// The address itself is known here and only the host refuses the entry, so the restriction still
// goes into the file, as the last check shows.
TEST_F(SetupTest, RefusedAllowFailsItsStepAndTheApplyGoesOn) {
  host_.allow = [](const ipx::Prefix&, const std::string&) -> Result<void> { return Error("allow lista je puna"); };
  EXPECT_EQ(Apply({.allow_me = true, .restrict = true, .mode = "log"}), "");
  ASSERT_GE(steps_.list.size(), 2u) << SetupSteps(steps_);
  EXPECT_EQ(SetupSteps(Steps{{steps_.list.front(), steps_.list.back()}}),
            "failed Tvoja adresa: allow lista je puna\nok Čarobnjak: završen\n")
      << SetupSteps(steps_);
  EXPECT_EQ(Raw().web.allow, std::vector<std::string>{"192.0.2.5"});
}

// The single address ::5 becomes its /64 network, so the panel stays reachable when the client's
// address changes within it.
TEST_F(SetupTest, RestrictTakesTheSubjectOfAnIPv6Client) {
  EXPECT_EQ(Apply({.restrict = true, .mode = "log"}, "2001:db8::5"), "");
  EXPECT_EQ(Raw().web.allow, std::vector<std::string>{"2001:db8::/64"});
}

TEST_F(SetupTest, RefusedChangeStopsBeforeTheWebServer) {
  std::string text = testhost::Slurp(path_);
  // Replaces the 13 characters of the mode entry with the same entry and an invalid ipv6_prefix
  // after it. The file can still be read, so the apply gets as far as the change, which is then
  // refused.
  text.replace(text.find("\"mode\": \"log\""), 13, "\"mode\": \"log\", \"ipv6_prefix\": 999");
  std::ofstream(path_, std::ios::trunc) << text;
  const std::string err = Apply({.mode = "enforce", .modules = {{"web", true}}});
  // Only the start is compared; the reason for the refusal follows it.
  EXPECT_TRUE(err.starts_with("nova konfiguracija nije ispravna, ništa nije promenjeno: ")) << err;
  // The settings step being last shows that neither the web input nor the mode was tried, though
  // both were chosen.
  EXPECT_EQ(steps_.list.back().name, "Podešavanja");
  EXPECT_FALSE(steps_.list.back().ok);
  EXPECT_EQ(testhost::Slurp(path_), text);
  EXPECT_EQ(Mark(), "") << "no marker after a refused change";
}

TEST_F(SetupTest, StateShowsHostClientAndReasons) {
  // The first round is the unfavourable host: no web server, two WAF blockers and Imunify360.
  env_.input = "";
  env_.waf_blockers = {"Imunify360 WAF je aktivan", "CSF"};
  env_.imunify = true;
  SetupStateData s = SetupState(host_, "192.0.2.5");
  EXPECT_EQ(probes_, 1) << "detected afresh";
  EXPECT_FALSE(s.done);
  EXPECT_EQ(s.version, "0.9.3");
  EXPECT_EQ(s.client, "192.0.2.5");
  EXPECT_EQ(s.client_allowed, "na allow listi");
  EXPECT_EQ(s.modules.size(), 12u);
  EXPECT_EQ(s.mode, "log");
  // The log of "ssh" exists and that of "mail" does not; the one is enough to recommend "logins"
  // below.
  EXPECT_EQ(s.logins, (std::map<std::string, bool>{{"mail", false}, {"ssh", true}}));
  EXPECT_EQ(s.recommend, (std::map<std::string, bool>{{"bots", true},
                                                      {"captcha", true},
                                                      {"feeds", true},
                                                      {"logins", true},
                                                      {"network", true},
                                                      {"waf", false},
                                                      {"web", false}}));
  // Only modules advised against have a reason here, besides "mode", which has no recommendation
  // of its own. The two blockers are joined with "; ".
  EXPECT_EQ(s.why, (std::map<std::string, std::string>{
                       {"mode", "Imunify360 je instaliran: dok on upravlja firewall-om, kelbo neka samo beleži"},
                       {"waf", "Imunify360 WAF je aktivan; CSF"},
                       {"web", "nijedan web server ne radi"}}));
  for (const ModuleInfo& m : s.modules) EXPECT_FALSE(m.options.contains("client")) << m.id;
  // The in-memory firewall of the demo: the wizard says what the captcha
  // would open on a real server.
  EXPECT_EQ(s.real_server, (std::map<std::string, std::string>{
                               {"captcha", "firewall je u memoriji (demo): captcha ovde sluša samo na loopback-u; na "
                                           "pravom serveru otvara portove 8541 i 8542, do kojih stiže samo preusmereni "
                                           "saobraćaj sivih adresa"}}));

  env_ = {};
  env_.input = "apache";
  // Removes the one log that existed, so no login rule has a file any more.
  ASSERT_EQ(::unlink(secure_.c_str()), 0);
  // A skip is the shortest way to a marker, which turns done to true below.
  ASSERT_EQ(Apply({.skip = true}), "");
  // An address that does not parse is no error for the state; it only leaves client_allowed empty.
  s = SetupState(host_, "ne-parsira-se");
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.client_allowed, "");
  EXPECT_TRUE(s.recommend["web"]);
  EXPECT_FALSE(s.recommend["waf"]);
  // The blockers are gone, but modsec is empty, so the reason is now that the check was not
  // possible.
  EXPECT_EQ(s.why["waf"], "ne mogu da proverim da li je ModSecurity učitan");
  EXPECT_FALSE(s.recommend["logins"]);
  EXPECT_EQ(s.why["logins"], "nijedan od logova (SSH, mail, FTP, cPanel) ne postoji na ovom serveru");
  env_.modsec = "da";
  EXPECT_TRUE(SetupState(host_, "").recommend["waf"]);
}

TEST_F(SetupTest, ApplyWordRefusesWhatDoesNotDecode) {
  // The first text is an object whose mode has the wrong type, so decoding refuses it; the second
  // is valid JSON but stopped earlier, at the check for an object.
  for (const std::string data : {"{\"mode\": 5}", "[]"}) {
    control::Request req{.cmd = "setup_apply"};
    req.data.text = data;
    Result<control::Value> r = SetupApplyCmd(host_, req);
    ASSERT_FALSE(r.has_value()) << data;
    EXPECT_TRUE(r.error().message().starts_with("neispravan izbor: ")) << r.error().message();
  }
  // An empty by is recorded as "cli", and a skip needs no client address.
  control::Request req{.cmd = "setup_apply", .by = "", .client = ""};
  req.data.text = R"({"skip": true})";
  ASSERT_TRUE(SetupApplyCmd(host_, req).has_value());
  EXPECT_NE(Mark().find("\"by\":\"cli\""), std::string::npos) << Mark();
}

}  // namespace
}  // namespace kelbo::modules
