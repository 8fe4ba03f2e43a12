// The client commands' requests and their printed replies, from fixed
// reply data: the texts operators read and scripts parse.
#include "client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/duration.h"
#include "testkit/programs.h"
#include "testkit/testkit.h"

namespace kelbo::cli {
namespace {

// 2026-12-15T10:00:00Z, 11:00 in Belgrade.
const timex::Time kNow = timex::Time::FromUnix(1797328800);

// Local times print in the zone of the machine; the goldens are written
// for Belgrade, an hour east of UTC in December.
class ClientOutputTest : public ::testing::Test {
 protected:
  // Saves the TZ of the test process before setting Belgrade, so the override lasts for one test.
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes the same variable.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "Europe/Belgrade", 1);
    // The C library keeps its own parsed copy of the zone, and reentrant conversions such as
    // localtime_r need not reread TZ, so the change is made effective here. The same holds for the
    // call in TearDown.
    tzset();
  }
  // Puts the environment back as SetUp found it: the old value if TZ was set, otherwise no
  // variable. Tests run in one process share the environment, so a leftover zone would reach those
  // that follow.
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Runs one reply through PrintResult at the fixed time kNow and gives back the text, so the
  // expected remaining times and ages don't depend on when the test runs. A printer's error is
  // recorded as a failure, but the test goes on with whatever text was appended. Tests that expect
  // an error call PrintResult themselves.
  static std::string Print(const std::string& word, std::string_view data, const control::Request& req = {}) {
    std::string out;
    Result<void> r = PrintResult(&out, word, data, req, kNow);
    // The message operand is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return out;
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to the empty string; saved_ is empty in both cases, but
  // TearDown must unset the first and restore the second.
  bool had_ = false;
};

// An enforced block entry shared by the list, block and check tests. It expires at 12:00+01:00,
// one hour after kNow, which is why the goldens read "za 1h (15.12. 12:00)". Changing a field here
// changes the expected text in all three.
const char* const kEntryBlock =
    R"({"subject":"192.0.2.7/32","list":"block","source":"manual","rule":"ručno","reason":"spam",)"
    R"("created":"2026-12-15T10:55:00+01:00","expires":"2026-12-15T12:00:00+01:00","enforced":true,"offense":0})";

// Each row runs one argument list through BuildRequest and expects either an exact error text or
// an exact request. Since whole requests are compared, a field that should have stayed at its
// default but was filled in fails the row too.
TEST(BuildRequest, Table) {
  auto req = [](std::string cmd) {
    control::Request r;
    r.cmd = std::move(cmd);
    return r;
  };
  control::Request forced = req("block");
  forced.subject = "192.0.2.7";
  forced.duration = "1h";
  forced.reason = "spam run";
  forced.force = true;
  control::Request grey = req("grey");
  grey.subject = "192.0.2.0/24";
  grey.client = "203.0.113.5";
  control::Request allow = req("allow");
  allow.subject = "192.0.2.7";
  allow.force = true;
  // The check row passes an SSH_CLIENT value as well, yet this request has an empty client: the
  // caller's address is not attached to a query.
  control::Request check = req("check");
  check.subject = "192.0.2.7";
  // The row adds the surplus word "višak", which is dropped without an error; the same goes for
  // the "x" after "list grey".
  control::Request unblock = req("unblock");
  unblock.subject = "10.0.0.0/8";
  control::Request listGrey = req("list");
  listGrey.list = "grey";
  // Builds the expected events request. The row without arguments shows the default limit of 30,
  // with no filter.
  auto events = [&](int64_t limit, std::string subject) {
    control::Request r = req("events");
    r.limit = limit;
    r.subject = std::move(subject);
    return r;
  };

  // The expected texts come from the duration parser itself, so these rows check that BuildRequest
  // hands its error on unchanged and don't have to follow its wording.
  const std::string bad10x = config::ParseDuration("10x").error().message();
  // One --force is taken as the flag. A second one stays in the list, lands where the duration
  // belongs and is refused as a bad duration.
  const std::string badForce = config::ParseDuration("--force").error().message();
  // A non-empty err means the row must fail with exactly that text, and want is then not looked
  // at.
  struct Row {
    std::string word;
    std::vector<std::string> args;
    std::string ssh;
    control::Request want;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"block", {"192.0.2.7", "--force", "1h", "spam", "run"}, "", forced, ""},
      {"block", {"192.0.2.7", "--force", "--force"}, "", {}, badForce},
      {"grey", {"192.0.2.0/24"}, "203.0.113.5 52814 22", grey, ""},
      {"allow", {"192.0.2.7", "--force"}, "", allow, ""},
      {"block", {"192.0.2.7", "10x"}, "", {}, bad10x},
      {"block", {}, "", {}, "upotreba: kelbo block <ip|cidr> [trajanje, bez njega trajno] [razlog]"},
      {"allow", {"--force"}, "", {}, "upotreba: kelbo allow <ip|cidr> [trajanje, bez njega trajno] [razlog]"},
      {"grey", {}, "", {}, "upotreba: kelbo grey <ip|cidr> [trajanje, bez njega trajno] [razlog]"},
      {"check", {"192.0.2.7"}, "203.0.113.5 1 22", check, ""},
      {"check", {}, "", {}, "upotreba: kelbo check <ip|cidr>"},
      {"unallow", {}, "", {}, "upotreba: kelbo unallow <ip|cidr>"},
      {"unblock", {"10.0.0.0/8", "višak"}, "", unblock, ""},
      {"list", {}, "", req("list"), ""},
      {"list", {"grey", "x"}, "", listGrey, ""},
      {"list", {"all"}, "", {}, "upotreba: kelbo list [block|grey] (a ne \"all\")"},
      {"status", {}, "1.2.3.4 5 22", req("status"), ""},
      {"status", {"--bogus"}, "", {}, "upotreba: kelbo status [--json] (a ne \"--bogus\")"},
      {"allowlist", {}, "", req("allowlist"), ""},
      {"reload", {"--force"}, "", req("reload"), ""},
      {"events", {}, "", events(30, ""), ""},
      {"events", {"1.2.3.4", "50"}, "", events(50, "1.2.3.4"), ""},
      {"events", {"50", "ssh"}, "", events(50, "ssh"), ""},
      // A count that is not above 0, or an option, is no text to filter by.
      {"events", {"-5"}, "", {}, "upotreba: kelbo events [broj veći od 0] [filter] (a ne \"-5\")"},
      {"events", {"0", "ssh"}, "", {}, "upotreba: kelbo events [broj veći od 0] [filter] (a ne \"0\")"},
      {"events", {"ssh", "--all"}, "", {}, "upotreba: kelbo events [broj veći od 0] [filter] (a ne \"--all\")"},
      {"events", {"ssh", "198.51.100.7"}, "", events(30, "198.51.100.7"), ""},  // the last filter wins
      {"events", {"99999999999"}, "", events(99999999999, ""), ""},  // the daemon makes it 200
      {"events", {"99999999999999999999", "1x"}, "", events(30, "1x"), ""},
  };
  for (const Row& r : rows) {
    // Each argument is bracketed in the trace, so a failing row shows where one word ends and the
    // next begins.
    std::string name = r.word;
    for (const std::string& a : r.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    Result<control::Request> got = BuildRequest(r.word, r.args, r.ssh);
    // ASSERT, unlike EXPECT, ends the whole test: reading error() of a result that holds a
    // request, or the request of one that holds an error, must not happen.
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

// A value made of blanks has no first field, so the client stays empty instead of becoming a blank
// string. WithSshHint leaves errors alone for a request without a client, so a blank taken as an
// address would bring up the hint for somebody not on SSH.
TEST(BuildRequest, BlankSshClientSendsNoClient) {
  Result<control::Request> got = BuildRequest("block", {"192.0.2.7"}, "   ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->client, "");
}

// The hint needs three things at once: a refusal about the caller's own address, a client in the
// request, and force not set. The rows after the first take away one of them each and expect the
// message to come back unchanged.
TEST(WithSshHint, OnlyOwnAddressRefusalsOverSshWithoutForce) {
  // Both this refusal and the "nije pronađeno" one are built from text alone, so the wording is
  // what tells them apart. A change to the daemon's sentence has to be carried over to WithSshHint
  // and to this test.
  const Error refusal("192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7): blokada bi isključila i tebe");
  control::Request ssh;
  ssh.client = "192.0.2.7";
  // The same session with --force given. The hint would then advise what the operator has already
  // done, so none is added.
  control::Request forced = ssh;
  forced.force = true;
  struct Row {
    const char* name;
    Error err;
    control::Request req;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"over ssh", refusal, ssh,
       "192.0.2.0/24 obuhvata tvoju adresu (192.0.2.7): blokada bi isključila i tebe "
       "(SSH sesija sa 192.0.2.7; ako baš to želiš: --force)"},
      {"forced", refusal, forced, refusal.message()},
      {"no ssh", refusal, {}, refusal.message()},
      {"other refusal", Error("nije pronađeno"), ssh, "nije pronađeno"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(WithSshHint(r.err, r.req).message(), r.want);
  }
}

TEST(JsonText, ReindentedSortedEscaped) {
  EXPECT_EQ(JsonText(R"({"b":1,"a":[1,2.5,"<x>&"],"c":{},"d":[]})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"\\u003cx\\u003e\\u0026\"\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}\n");
  EXPECT_EQ(JsonText(""), "null\n");
  EXPECT_EQ(JsonText("{nije json"), "null\n");
  // A number with a whole value loses its fraction, so 2.0 becomes 2, while the 2.5 above keeps
  // its own.
  EXPECT_EQ(JsonText("2.0"), "2\n");
}

// The building blocks of the larger goldens. A failure here usually explains failures in the
// tables below, and ASSERT stops at the first one.
TEST_F(ClientOutputTest, Texts) {
  ASSERT_EQ(ExpiresStr(timex::Time(), kNow), "trajno");
  // kNow is 11:00 local, so 90 minutes later is 12:30; the duration drops its zero seconds.
  ASSERT_EQ(ExpiresStr(kNow.Add(std::chrono::minutes(90)), kNow), "za 1h30m (15.12. 12:30)");
  // Three seconds in the past is clamped to 0s, but the clock part still shows the real expiry,
  // 10:59:57, cut to the minute.
  ASSERT_EQ(ExpiresStr(kNow.Add(-std::chrono::seconds(3)), kNow), "za 0s (15.12. 10:59)");
  // The two halves round differently. 59999.5 seconds is 16h39m59.5s, which is rounded to 16h40m,
  // while the expiry at 03:39:59.5 the next day is cut down to 03:39.
  ASSERT_EQ(ExpiresStr(kNow.Add(std::chrono::milliseconds(59999500)), kNow), "za 16h40m (16.12. 03:39)");
  // A full-length prefix, /32 for IPv4 or /128 for IPv6, prints as a bare address; the /64 below
  // keeps its length.
  ASSERT_EQ(SubjectStr(*ipx::ParsePrefix("192.0.2.7")), "192.0.2.7");
  ASSERT_EQ(SubjectStr(*ipx::ParsePrefix("2001:db8::1/128")), "2001:db8::1");
  ASSERT_EQ(SubjectStr(*ipx::ParsePrefix("2001:db8::/64")), "2001:db8::/64");
}

// One row for each state: enforced, held by the proxy layer, and logged without enforcement. The
// last row expired 0.4 s before kNow and still prints, as 0s. The year-1 timestamp is the zero
// time and prints as "trajno". The grey entry has no reason, so its line ends in the padding of
// the column before; the last column itself is not padded.
TEST_F(ClientOutputTest, List) {
  const std::string data = std::string("[") + kEntryBlock +
                           R"(,{"subject":"2001:db8::/64","list":"grey","source":"http","rule":"page_hammer",)"
                           R"("created":"2026-12-15T10:00:00+01:00","expires":"0001-01-01T00:00:00Z",)"
                           R"("enforced":false,"proxied":true,"offense":3})"
                           R"(,{"subject":"203.0.113.0/24","list":"block","source":"log","rule":"ssh",)"
                           R"("reason":"Šđčćž napomena","created":"2026-12-15T10:00:00+01:00",)"
                           R"("expires":"2026-12-15T10:59:59.6+01:00","enforced":false,"offense":12}])";
  // Column widths count characters: "ručno" and "PREKRŠAJ" pad by runes.
  EXPECT_EQ(Print("list", data),
            "SUBJEKAT        LISTA  STANJE      PRAVILO      PREKRŠAJ  ISTIČE                NAPOMENA\n"
            "192.0.2.7       block  sprovedeno  ručno        0         za 1h (15.12. 12:00)  spam\n"
            "2001:db8::/64   grey   L7 (proxy)  page_hammer  3         trajno                \n"
            "203.0.113.0/24  block  samo log    ssh          12        za 0s (15.12. 10:59)  Šđčćž napomena\n");
  // An empty list gives a sentence instead of a bare header, unlike events and allowlist, which
  // print their header alone.
  EXPECT_EQ(Print("list", "[]"), "Nema aktivnih unosa.\n");
}

// The one-line answers. Block and grey take the subject from the reply, as the grey row shows by
// printing 2001:db8::/64 while the request says 192.0.2.7. Allow and unallow come with empty data
// and take it from the request.
TEST_F(ClientOutputTest, ShortReplies) {
  control::Request typed;
  typed.subject = "192.0.2.7";
  struct Row {
    std::string word;
    std::string data;
    std::string want;
  };
  // Unblock is lenient about its data: an empty array, an object and no data at all each give the
  // label with nothing after it, where the list printer would report an error.
  const std::vector<Row> rows = {
      {"block", kEntryBlock, "192.0.2.7 dodat na block listu, ističe za 1h (15.12. 12:00)\n"},
      {"grey",
       R"({"subject":"2001:db8::/64","list":"grey","source":"manual","rule":"ručno",)"
       R"("created":"2026-12-15T11:00:00+01:00","expires":"0001-01-01T00:00:00Z","enforced":true,"offense":0})",
       "2001:db8::/64 dodat na grey listu, ističe trajno\n"},
      {"allow", "", "192.0.2.7 dodat na allow listu\n"},
      {"unallow", "", "192.0.2.7 uklonjen sa allow liste\n"},
      {"unblock", R"(["192.0.2.7","10.0.0.0/8"])", "Uklonjeno: 192.0.2.7, 10.0.0.0/8\n"},
      {"unblock", "[]", "Uklonjeno: \n"},
      {"unblock", "{}", "Uklonjeno: \n"},
      {"unblock", "", "Uklonjeno: \n"},
      {"reload", "", "Konfiguracija ponovo učitana.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word + " " + r.data);
    EXPECT_EQ(Print(r.word, r.data, typed), r.want);
  }
}

// The reply comes newest first and the printer reverses it. Times are shown in the local zone, so
// 13:05:07.25Z becomes 14:05:07 in March, before summer time starts; a time that can't be parsed
// is printed as it came instead of failing the reply.
TEST_F(ClientOutputTest, EventsOldestFirst) {
  // Longer than the detail column allows: of the 120 characters, 100 are kept and an ellipsis is
  // added.
  const std::string longReason(120, 'x');
  // The detail is put together from whichever parts an event has. For the first one, method, URI,
  // host and reason are joined with spaces; the reason's own leading blank survives, hence the two
  // spaces before "sqli", and the trailing one is cut. The second event uses its log line, with
  // the tab shown as \t. The unknown member "n" is ignored.
  const std::string data =
      R"([{"time":"2026-03-09T13:05:07.25Z","action":"block","subject":"192.0.2.7","rule":"waf",)"
      R"("method":"GET","uri":"/wp-login.php","vhost":"primer.rs","reason":" sqli "},)"
      R"({"time":"2026-03-09T13:00:00Z","action":"log:grey","subject":"198.51.100.2","rule":"ssh","line":"Failed password\tfor root"},)"
      R"({"time":"nije vreme","action":"grey","subject":"203.0.113.9","n":1.50,"reason":")" + longReason + R"("}])";
  EXPECT_EQ(Print("events", data),
            "VREME            AKCIJA    ADRESA        PRAVILO  DETALJ\n"
            "nije vreme       grey      203.0.113.9            " + std::string(100, 'x') + "…\n"
            "09.03. 14:00:00  log:grey  198.51.100.2  ssh      Failed password\\tfor root\n"
            "09.03. 14:05:07  block     192.0.2.7     waf      GET /wp-login.php primer.rs  sqli\n");
  EXPECT_EQ(Print("events", "[]"), "VREME  AKCIJA  ADRESA  PRAVILO  DETALJ\n");
  // A null reply counts as an empty array here, while an object, or an element that is not an
  // object, is refused by the two calls below.
  EXPECT_EQ(Print("events", "null"), "VREME  AKCIJA  ADRESA  PRAVILO  DETALJ\n");
  std::string out;
  EXPECT_FALSE(PrintResult(&out, "events", "[1]", {}, kNow));
  EXPECT_FALSE(PrintResult(&out, "events", "{}", {}, kNow));
}

// The first reply fills in the optional lines, the second leaves out nearly all of them. The
// offence count prints even when it is 0. Its label is the widest, 31 characters plus two spaces,
// so the values start at the same column in both texts.
TEST_F(ClientOutputTest, Check) {
  // The pass time 16:00Z is shown as 17:00 local. In the second reply below, "sutra" can't be
  // parsed and costs just the captcha line, whereas a bad expiry inside the entry makes the whole
  // reply fail, as BadRepliesPrintNothing shows.
  const std::string full = std::string(R"({"addr":"192.0.2.7","subject":"192.0.2.7","entry":)") + kEntryBlock +
                           R"(,"allowed":false,"local":false,"proxy":false,"offenses":2,"bot":"nije verifikovan",)"
                           R"("exemption":"lokalna adresa servera","feed":"spamhaus-drop","feed_list":"block",)"
                           R"("passed":"2026-12-15T16:00:00Z","allow_entry":"192.0.2.0/24"})";
  EXPECT_EQ(
      Print("check", full),
      "Adresa:                          192.0.2.7 (subjekat 192.0.2.7)\n"
      "Unos:                            block, sprovedeno, pravilo ručno, prekršaj 0, ističe za 1h (15.12. 12:00)\n"
      "Napomena:                        spam\n"
      "Izuzeće:                         lokalna adresa servera (nikad se ne blokira)\n"
      "Prekršaja u prozoru eskalacije:  2\n"
      "Bot:                             nije verifikovan\n"
      "Spoljna lista:                   spamhaus-drop (block)\n"
      "Captcha:                         prošao proveru, greylist ne važi do 15.12. 17:00\n");
  // No entry; an unreadable pass time leaves its line out.
  EXPECT_EQ(Print("check", R"({"addr":"10.1.1.1","subject":"10.1.1.1","allowed":true,"local":false,)"
                           R"("proxy":false,"offenses":0,"passed":"sutra"})"),
            "Adresa:                          10.1.1.1 (subjekat 10.1.1.1)\n"
            "Unos:                            nema\n"
            "Prekršaja u prozoru eskalacije:  0\n");
}

TEST_F(ClientOutputTest, AllowList) {
  const std::string data =
      R"({"config":["127.0.0.1","10.0.0.0/8"],"runtime":[)"
      R"({"prefix":"192.0.2.7/32","comment":"kancelarija Čačak","created":"2026-12-15T10:00:00+01:00",)"
      R"("expires":"0001-01-01T00:00:00Z"},)"
      R"({"prefix":"2001:db8::/48","created":"2026-12-15T10:00:00+01:00","expires":"2026-12-16T11:00:00+01:00"}],)"
      R"("local":["198.51.100.1","::1"]})";
  EXPECT_EQ(Print("allowlist", data),
            "IZVOR          ADRESA         ISTIČE                KOMENTAR\n"
            "konfiguracija  127.0.0.1      -                     \n"
            "konfiguracija  10.0.0.0/8     -                     \n"
            "ručno          192.0.2.7/32   trajno                kancelarija Čačak\n"
            "ručno          2001:db8::/48  za 1d (16.12. 11:00)  \n"
            "server         198.51.100.1   -                     \n"
            "server         ::1            -                     \n");
  EXPECT_EQ(Print("allowlist", R"({"config":[],"runtime":[],"local":[]})"), "IZVOR  ADRESA  ISTIČE  KOMENTAR\n");
}

// The smallest status reply used here, and also a template: other tests edit it as text. They look
// for "heals", "challenge":false, "firewall":true and "log_rules":null spelled exactly like this,
// and add top-level members before the final brace. Changing the spacing or those members makes
// find return npos, and replace then throws std::out_of_range.
const char* const kMinimalStatus =
    R"({"version":"0.9.3","engine":{"mode":"log","uptime":"0s","block":0,"grey":0,"enforced":0,"log_only":0,)"
    R"("proxied":0,"allow":0,"proxies":0,"reports":0,"decisions":0,"exempt":0,"verified_bots":0,"safety_held":0,)"
    R"("heals":0,"passed":0,"challenges_passed":0,"net_reports":0,"shared":0,"challenge":false,"network":false,)"
    R"("firewall":true},"http_rules":[],"log_rules":null,"config":"/etc/kelbo/kelbo.conf"})";

// Every optional part of the status at once. Zero packet counters are left out and the rest sorted
// by name, so drop_grey is absent and drop_block comes before drop_net. Counters not in the reply
// print as 0, as with evicted_keys of probe_sensitive and the WAF's detected count.
TEST_F(ClientOutputTest, StatusFull) {
  // Ages are measured from 11:00:00 local. The feed updated at 10:57:30 is 2m30s old but shown as
  // 3m0s, rounded to the minute, while the master's 10:58:55 gives 1m5s and the web input's
  // 10:59:58 gives 2s. Zero times print as "-". The engine's warnings join the first block; the
  // web warnings follow the web table.
  const std::string data =
      R"({"version":"0.9.3","engine":{"mode":"enforce","uptime":"3m7s","block":1,"grey":2,"enforced":2,)"
      R"("log_only":1,"proxied":0,"allow":5,"proxies":22,"reports":40,"decisions":3,"exempt":4,)"
      R"("verified_bots":1,"safety_held":0,"dropped_packets":{"drop_net":2,"drop_block":7,"drop_grey":0},)"
      R"("heals":2,"passed":6,"challenges_passed":9,"net_reports":11,"shared":4,"feeds":[)"
      R"({"name":"spamhaus-drop","action":"block","entries":1234,"updated":"2026-12-15T10:57:30+01:00"},)"
      R"({"name":"firehol-level1","action":"grey","entries":0,"updated":"0001-01-01T00:00:00Z",)"
      R"("error":"preuzimanje nije uspelo"}],)"
      R"("challenge":true,"network":true,"firewall":true,"warnings":["bez tproxy"]},)"
      R"("web":{"sources":[{"name":"apache","state":"radi","lines":100,"bad_lines":1,"dropped":0,"rejected":0,)"
      R"("last_seen":"2026-12-15T10:59:58+01:00"},{"name":"nginx","state":"isključen","lines":0,"bad_lines":0,)"
      R"("dropped":0,"rejected":0,"last_seen":"0001-01-01T00:00:00Z"}],"proxy_without_real_ip":0,)"
      R"("loopback_peer":0,"warnings":["proxy bez real_ip"]},)"
      R"("http_rules":[{"name":"page_hammer","hits":5,"tracked":2,"evicted_keys":37},)"
      R"({"name":"probe_sensitive","hits":0,"tracked":0}],)"
      R"("log_rules":[{"name":"ssh","file":"/var/log/secure","matches":10,"hits":1,"tracked":4,"evicted_keys":12}],)"
      R"("challenge":{"served":10,"passed":6,"failed":1,"flooded":0,"cert_files":2},)"
      R"("waf":{"enabled":true,"engine":"detect","crs":"4.7.0","server":{"include":""},"apply_error":"",)"
      R"("counts":{"blocked":3}},)"
      R"("update":{"running":false,"available":true,"latest":{"version":"0.9.4"},"last":null},)"
      R"("master":{"url":"https://master.example","node":"srv1","last_sync":"2026-12-15T10:58:55+01:00",)"
      R"("error":"","sent":5,"received":7,"removed":1,"pending":0},"config":"/etc/kelbo/kelbo.conf"})";
  // The label cells of the first lines form one block ("Odbačeni paketi:"
  // is its widest, counted in characters); each table after an empty line
  // is aligned on its own.
  EXPECT_EQ(Print("status", data),
            "kelbo 0.9.3       režim: ENFORCE   radi: 3m7s\n"
            "Unosi:            block 1, grey 2  (sprovedeno 2, samo log 1, iza proxy-ja 0)\n"
            "Liste:            allow 5, proxy 22\n"
            "Odluke:           3 (prijava 40, izuzeto 4, verifikovanih botova 1, zadržano sigurnosnim limitom 0)\n"
            "Odbačeni paketi:  drop_block=7, drop_net=2\n"
            "Tabela vraćena:   2 puta (neko je brisao nftables pravila)\n"
            "Captcha:          prikazano 10, prošlo 6, neuspešno 1, flood 0; važećih prolaza 6; sertifikata 2\n"
            "Mreža:            11 prijava (SYN flood, konekcije, skeniranje portova)\n"
            "WAF:              CRS 4.7.0, samo beleži; blokirano 3, bi blokiralo 0; NIJE uključen u web server "
            "(kelbo module waf on)\n"
            "Master:           https://master.example kao \"srv1\" — OK, poslednja sinhronizacija 1m5s ranije\n"
            "                  poslato 5, primljeno 7, uklonjeno 1, u redu 0; deljenih unosa aktivno 4\n"
            "Verzija:          dostupna je 0.9.4 (kelbo update start)\n"
            "UPOZORENJE:       bez tproxy\n"
            "\n"
            "SPOLJNA LISTA   AKCIJA  MREŽA  OSVEŽENA     STANJE\n"
            "spamhaus-drop   block   1234   3m0s ranije  ok\n"
            "firehol-level1  grey    0      -            preuzimanje nije uspelo\n"
            "\n"
            "WEB ULAZ     LINIJA  NEISPRAVNIH  IZGUBLJENIH  ODBIJENIH  POSLEDNJI ZAHTEV  STANJE\n"
            "apache       100     1            0            0          2s ranije         radi\n"
            "nginx        0       0            0            0          -                 isključen\n"
            "UPOZORENJE:  proxy bez real_ip\n"
            "\n"
            "HTTP PRAVILO     OKIDANJA  PRAĆENO KLJUČEVA  IZBAČENO KLJUČEVA\n"
            "page_hammer      5         2                 37\n"
            "probe_sensitive  0         0                 0\n"
            "\n"
            "LOG PRAVILO  POGODAKA  OKIDANJA  PRAĆENO KLJUČEVA  IZBAČENO KLJUČEVA  FAJL\n"
            "ssh          10        1         4                 12                 /var/log/secure\n");
}

// Two rules on one file whose lines any user can write: one warning.
TEST_F(ClientOutputTest, StatusWarnsOncePerForgeableFile) {
  // The first two rules share both file and warning text, the third has no warning. The single
  // "w1" line must come after the whole table, which ends_with checks by fixing the end of the
  // output. The rules carry no tracked or evicted_keys, so those columns print 0.
  std::string data = kMinimalStatus;
  const std::string rules =
      R"("log_rules":[{"name":"ssh","file":"/var/log/secure","matches":1,"hits":0,"source":"file","warning":"w1"},)"
      R"({"name":"ssh2","file":"/var/log/secure","matches":0,"hits":0,"source":"file","warning":"w1"},)"
      R"({"name":"smtp","file":"/var/log/exim_mainlog","matches":0,"hits":0,"source":"file"}])";
  data.replace(data.find(R"("log_rules":null)"), std::string(R"("log_rules":null)").size(), rules);
  const std::string out = Print("status", data);
  EXPECT_TRUE(out.ends_with("LOG PRAVILO  POGODAKA  OKIDANJA  PRAĆENO KLJUČEVA  IZBAČENO KLJUČEVA  FAJL\n"
                            "ssh          1         0         0                 0                  /var/log/secure\n"
                            "ssh2         0         0         0                 0                  /var/log/secure\n"
                            "smtp         0         0         0                 0                  /var/log/exim_mainlog\n"
                            "UPOZORENJE:  w1\n"))
      << out;
}

// Lines about packets, restored tables, captcha, network, WAF, master and updates disappear when
// there is nothing to say. So does the log rule table, for which the reply holds null. The mode is
// upper-cased and padded, so "radi:" starts at the same distance for LOG as for ENFORCE.
TEST_F(ClientOutputTest, StatusMinimal) {
  // What this daemon sends: no web inputs, no rule counters, no watcher;
  // the web and HTTP tables still print their headers.
  EXPECT_EQ(Print("status", kMinimalStatus),
            "kelbo 0.9.3  režim: LOG       radi: 0s\n"
            "Unosi:       block 0, grey 0  (sprovedeno 0, samo log 0, iza proxy-ja 0)\n"
            "Liste:       allow 0, proxy 0\n"
            "Odluke:      0 (prijava 0, izuzeto 0, verifikovanih botova 0, zadržano sigurnosnim limitom 0)\n"
            "\n"
            "WEB ULAZ  LINIJA  NEISPRAVNIH  IZGUBLJENIH  ODBIJENIH  POSLEDNJI ZAHTEV  STANJE\n"
            "\n"
            "HTTP PRAVILO  OKIDANJA  PRAĆENO KLJUČEVA  IZBAČENO KLJUČEVA\n");
}

// One optional line of the status, with everything else minimal; the label
// column is then 13 wide ("kelbo 0.9.3" and two).
TEST_F(ClientOutputTest, StatusOptionalLines) {
  const std::string base = kMinimalStatus;
  // Adds a member at the top level by inserting a comma and the text just before the closing
  // brace, the last character of the template.
  auto with = [&](std::string_view member) {
    std::string s = base;
    s.insert(s.size() - 1, std::string(",") + std::string(member));
    return s;
  };
  // Replaces the first match, so the text searched for has to occur in the template. The matches
  // used in the rows lie inside the "engine" object, and so does what is put in their place.
  auto engine = [&](std::string_view replace_from, std::string_view replace_to) {
    std::string s = base;
    s.replace(s.find(replace_from), replace_from.size(), replace_to);
    return s;
  };
  // The line is searched for as a substring, so the rest of the output is not checked; an empty
  // line demands text equal to the minimal status.
  struct Row {
    const char* name;
    std::string data;
    std::string line;  // expected among the lines; empty: the minimal text
  };
  // In the master rows a refusal is shown ahead of a full queue: with 20000 dropped and a refusal
  // present, the refusal is the error, while 5 dropped alone gives the queue message. Both counts
  // still appear on the second line. A failed update exactly seven days old is no longer
  // mentioned, while one just under six days old is. All-zero packet counters print 0, whereas
  // without the member there is no line; that longer label also widens the column beyond 13.
  const std::vector<Row> rows = {
      {"dropped all zero", engine("\"heals\"", "\"dropped_packets\":{\"drop_block\":0},\"heals\""),
       "Odbačeni paketi:  0\n"},
      {"challenge configured, server off", engine("\"challenge\":false", "\"challenge\":true"),
       "Captcha:     uključena u konfiguraciji, ali server ne radi (vidi journalctl -u kelbo)\n"},
      {"waf blocking with apply error",
       with(R"("waf":{"engine":"block","crs":"4.8.0","server":{"include":"/etc/x.conf"},"apply_error":"nginx -t pao",)"
            R"("counts":{"blocked":1,"detected":2}})"),
       "WAF:         CRS 4.8.0, blokira; blokirano 1, bi blokiralo 2; GREŠKA: nginx -t pao\n"},
      {"waf included", with(R"("waf":{"engine":"other","crs":"4.8.0","server":{"include":"/etc/x.conf"}})"),
       "WAF:         CRS 4.8.0, ; blokirano 0, bi blokiralo 0\n"},
      {"master error",
       with(R"("master":{"url":"https://m","node":"a\"b","last_sync":"2026-12-15T10:00:00+01:00","error":"odbijeno",)"
            R"("sent":1,"received":2,"removed":3,"pending":4})"),
       "Master:      https://m kao \"a\\\"b\" — GREŠKA: odbijeno\n"
       "             poslato 1, primljeno 2, uklonjeno 3, u redu 4; deljenih unosa aktivno 0\n"},
      {"master refusing and a queue that dropped",
       with(R"("master":{"url":"https://m","node":"n","last_sync":"2026-12-15T10:00:00+01:00","error":"",)"
            R"("sent":1,"received":2,"removed":3,"pending":4,"dropped":20000,"refused":7,)"
            R"("refusal":"master odbija odluke ovog čvora: odbačeno 7 odluka: čvor već drži najviše 100000 odluka"})"),
       "Master:      https://m kao \"n\" — GREŠKA: master odbija odluke ovog čvora: odbačeno 7 odluka: čvor već drži "
       "najviše 100000 odluka\n"
       "             poslato 1, odbijeno 7, odbačeno iz reda 20000, primljeno 2, uklonjeno 3, u redu 4; deljenih unosa "
       "aktivno 0\n"},
      {"master queue dropped",
       with(R"("master":{"url":"https://m","node":"n","last_sync":"2026-12-15T10:00:00+01:00","error":"",)"
            R"("sent":1,"received":2,"removed":3,"pending":4,"dropped":5})"),
       "Master:      https://m kao \"n\" — GREŠKA: red za master je bio pun: 5 odluka nije poslato\n"
       "             poslato 1, odbačeno iz reda 5, primljeno 2, uklonjeno 3, u redu 4; deljenih unosa aktivno 0\n"},
      {"master never synced",
       with(R"("master":{"url":"https://m","node":"n","last_sync":"0001-01-01T00:00:00Z","error":""})"),
       "Master:      https://m kao \"n\" — još nije sinhronizovano\n"},
      {"update running", with(R"("update":{"running":true,"available":true,"last":{"to":"0.9.5","state":"running"}})"),
       "Verzija:     ažuriranje na 0.9.5 je u toku\n"},
      {"update failed recently",
       with(R"("update":{"running":false,"available":false,"last":{"to":"0.9.5","state":"failed",)"
            R"("started":"2026-12-09T11:00:01+01:00","error":"potpis ne važi"}})"),
       "Verzija:     ažuriranje na 0.9.5 nije uspelo: potpis ne važi\n"},
      {"update failed a week ago",
       with(R"("update":{"running":false,"available":false,"last":{"to":"0.9.5","state":"failed",)"
            R"("started":"2026-12-08T11:00:00+01:00","error":"potpis ne važi"}})"),
       ""},
      {"update available without release", with(R"("update":{"available":true})"), ""},
  };
  // Printed once from the unedited template, as the reference for the rows whose extra member must
  // leave no trace.
  const std::string minimal = Print("status", base);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string got = Print("status", r.data);
    if (r.line.empty()) {
      EXPECT_EQ(got, minimal);
    } else {
      EXPECT_NE(got.find(r.line), std::string::npos) << got;
    }
  }
}

// A bad reply must give an error and leave *out untouched, even when the fault lies deep in the
// data. A printer therefore has to read everything it needs before it appends the first character,
// or an operator would see half an answer followed by an error.
TEST_F(ClientOutputTest, BadRepliesPrintNothing) {
  struct Row {
    std::string word, data, err;
  };
  const std::vector<Row> rows = {
      {"list", "{}", "neispravan odgovor daemona: očekivan niz"},
      {"list", "", "neispravan odgovor daemona: nema podataka"},
      {"list", R"([{"subject":"192.0.2.7/32","offense":"x"}])",
       "neispravan odgovor daemona: \"offense\" mora biti ceo broj"},
      {"list", R"([{"subject":"nije prefiks"}])", "neispravan odgovor daemona: \"subject\" mora biti prefiks"},
      {"block", "[]", "neispravan odgovor daemona: očekivan objekat"},
      {"check", R"({"addr":"1.2.3.4","entry":{"expires":"juče"}})",
       "neispravan odgovor daemona: \"expires\" mora biti vreme"},
      {"allowlist", R"({"config":"127.0.0.1"})", "neispravan odgovor daemona: \"config\" mora biti niz"},
      {"status", R"({"engine":"x"})", "neispravan odgovor daemona: \"engine\" mora biti objekat"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word + " " + r.data);
    std::string out;
    Result<void> got = PrintResult(&out, r.word, r.data, {}, kNow);
    ASSERT_FALSE(got.has_value());
    // Just the start of the message is compared, because some messages go on with further detail
    // after the fixed part.
    EXPECT_EQ(got.error().message().substr(0, r.err.size()), r.err);
    EXPECT_EQ(out, "");
  }
}

// Nested values are read as strictly as the top: the problem names the key
// the bad value sits under (array elements under their array's key, the
// list reply's elements as "unos").
TEST_F(ClientOutputTest, BadNestedRepliesNameTheirKey) {
  const std::string status = kMinimalStatus;
  // Works like the helper in StatusOptionalLines. Since "firewall" is the engine's last member,
  // text added after it is still inside that object.
  auto engine = [&](std::string_view from, std::string_view to) {
    std::string s = status;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto with = [&](std::string_view member) {
    std::string s = status;
    s.insert(s.size() - 1, std::string(",") + std::string(member));
    return s;
  };
  struct Row {
    std::string word, data, err;
  };
  // Elements have no key of their own, so a number in "feeds" or an array in "sources" is reported
  // under the array's name. Whole numbers are strict as well: 1.5 for "blocked" is refused, not
  // cut to 1.
  const std::vector<Row> rows = {
      {"list", R"(["192.0.2.7/32"])", "\"unos\" mora biti objekat"},
      {"list", R"([{"subject":5}])", "\"subject\" mora biti tekst"},
      {"list", R"([{"enforced":"da"}])", "\"enforced\" mora biti logička vrednost"},
      {"check", R"({"addr":"1.2.3.4","entry":[]})", "\"entry\" mora biti objekat"},
      {"allowlist", R"({"runtime":[{"prefix":"x"}]})", "\"prefix\" mora biti prefiks"},
      {"allowlist", R"({"local":[1]})", "\"local\" mora biti tekst"},
      {"status", engine("\"heals\"", "\"dropped_packets\":{\"drop_net\":\"x\"},\"heals\""),
       "\"drop_net\" mora biti ceo broj"},
      {"status", engine("\"firewall\":true", "\"firewall\":true,\"feeds\":[1]"), "\"feeds\" mora biti objekat"},
      {"status", engine("\"firewall\":true", "\"firewall\":true,\"warnings\":[{}]"),
       "\"warnings\" mora biti tekst"},
      {"status", with(R"("web":{"sources":[[]]})"), "\"sources\" mora biti objekat"},
      {"status", engine("\"log_rules\":null", "\"log_rules\":{}"), "\"log_rules\" mora biti niz"},
      {"status", with(R"("master":{"last_sync":"juče"})"), "\"last_sync\" mora biti vreme ("},
      {"status", with(R"("update":{"last":true})"), "\"last\" mora biti objekat"},
      {"status", with(R"("waf":{"counts":{"blocked":1.5}})"), "\"blocked\" mora biti ceo broj"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word + " " + r.data);
    std::string out;
    Result<void> got = PrintResult(&out, r.word, r.data, {}, kNow);
    ASSERT_FALSE(got.has_value());
    const std::string want = "neispravan odgovor daemona: " + r.err;
    EXPECT_EQ(got.error().message().substr(0, want.size()), want);
    EXPECT_EQ(out, "");
  }
}

// Texts from outside (reasons, comments, rules, names, errors) reach the
// text output escaped: printing a hostile text gives exactly what printing
// its escaped form gives, so no printer breaks a line or a column or
// passes a terminal control through. JSON output is left as it is.
TEST_F(ClientOutputTest, OutsideTextsAreEscaped) {
  // raw goes in and want must come out. The test also feeds want itself through the printers,
  // which works because escaping leaves backslashes alone: text already escaped passes unchanged.
  struct Row {
    std::string name;
    std::string raw;   // the text as it came
    std::string want;  // what the output shows
  };
  const std::vector<Row> rows = {
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"ESC", "\x1b[2J\x1b]0;root\x07", R"(\x1b[2J\x1b]0;root\a)"},
      {"LF and tab", "prvi\nSUBJEKAT\tLISTA", R"(prvi\nSUBJEKAT\tLISTA)"},
      {"DEL and CR", "x\x7f\ry", R"(x\x7f\ry)"},
      {"C1 and bidi", "\u009b31m\u202e", R"(\u009b31m\u202e)"},
      {"valid UTF-8", "Šđčćž € \U0001F600 \\ \"", "Šđčćž € \U0001F600 \\ \""},
      {"invalid bytes", "a\xff\xc3", R"(a\xff\xc3)"},
  };
  // A text inside a JSON string as the daemon writes it: controls as
  // escapes, everything else as it is.
  auto json_text = [](std::string_view text) {
    std::string out;
    // Goes byte by byte. The cast to unsigned char in the control test matters where char is
    // signed: the bytes of "Š" would be negative, count as below 0x20 and be escaped as if they
    // were controls.
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
    }
    return out;
  };
  // The placeholder stands in the rule and the reason but not in the subject, which must parse as
  // a prefix for the reply to be accepted.
  const std::string entry =
      R"({"subject":"192.0.2.7/32","list":"block","source":"manual","rule":"@","reason":"@",)"
      R"("created":"2026-12-15T10:55:00+01:00","expires":"0001-01-01T00:00:00Z","enforced":true,"offense":0})";
  struct Printer {
    std::string word;
    std::string data;  // "@" stands for the text
  };
  // Empty data marks the commands that print the typed subject. The master's node stays a plain
  // "n": the status prints it in quotes with an escaping of its own, while the comparison of raw
  // and escaped text relies on backslashes being left alone.
  const std::vector<Printer> printers = {
      {"list", "[" + entry + "]"},
      {"check", R"({"addr":"@","subject":"@","entry":)" + entry +
                    R"(,"offenses":1,"bot":"@","exemption":"@","feed":"@","feed_list":"@"})"},
      {"allowlist", R"({"config":["@"],"runtime":[{"prefix":"192.0.2.7/32","comment":"@",)"
                    R"("created":"2026-12-15T10:00:00+01:00","expires":"0001-01-01T00:00:00Z"}],"local":["@"]})"},
      {"status",
       R"({"version":"@","engine":{"mode":"log","uptime":"@","dropped_packets":{"@":3},"feeds":[)"
       R"({"name":"@","action":"@","entries":1,"updated":"0001-01-01T00:00:00Z","error":"@"}],"warnings":["@"]},)"
       R"("web":{"sources":[{"name":"@","state":"@","lines":1,"bad_lines":0,"dropped":0,"rejected":0,)"
       R"("last_seen":"0001-01-01T00:00:00Z"}],"warnings":["@"]},)"
       R"("http_rules":[{"name":"@","hits":1,"tracked":0}],"log_rules":[{"name":"@","file":"@","matches":1,"hits":1}],)"
       R"("waf":{"engine":"block","crs":"@","server":{"include":""},"apply_error":"@"},)"
       R"("update":{"running":true,"last":{"to":"@","state":"running"}},)"
       R"("master":{"url":"@","node":"n","error":"@"}})"},
      {"unblock", R"(["@","10.0.0.0/8"])"},
      {"allow", ""},
      {"unallow", ""},
  };
  auto fill = [](std::string data, const std::string& text) {
    // Searches from the start after every replacement, so it ends only because none of the texts
    // contains "@"; a row with that character would loop forever.
    for (size_t at; (at = data.find('@')) != std::string::npos;) data.replace(at, 1, text);
    return data;
  };
  for (const Row& r : rows) {
    // The reply reader takes only valid UTF-8; invalid bytes can come only
    // from the command line (the typed subject).
    const bool in_reply = r.name != "invalid bytes";
    for (const Printer& p : printers) {
      const bool typed = p.data.empty();
      if (!typed && !in_reply) continue;
      SCOPED_TRACE(r.name + " in " + p.word);
      // The subjects are set for every printer but matter to allow and unallow, whose replies are
      // empty.
      control::Request got_req, want_req;
      got_req.subject = r.raw;
      want_req.subject = r.want;
      const std::string got = Print(p.word, fill(p.data, json_text(r.raw)), got_req);
      // The escaped form goes through json_text too, so its backslashes are doubled in the JSON
      // and the printer receives the literal characters.
      const std::string want = Print(p.word, fill(p.data, json_text(r.want)), want_req);
      // Equal output also means equal padding: column widths have to be measured on the escaped
      // text, or the two tables would differ.
      EXPECT_EQ(got, want);
      // Without this check a printer that dropped the text altogether would pass the comparison
      // above.
      EXPECT_NE(got.find(r.want), std::string::npos) << got;
    }
  }
  // JSON output keeps the daemon's text as it is.
  EXPECT_EQ(JsonText(R"(["a\u001bb\n"])"), "[\n  \"a\\u001bb\\n\"\n]\n");
}

// The command words reach the client: usage errors end through the error
// path before any connection, with exit status 2, and a daemon that is
// not there is named (status 1).
TEST(ClientCommandLine, WordsRunTheClient) {
  const testkit::TempDir tmp("kelbo-client");
  const std::string cfg = tmp.Path("cfg.conf");
  // Nothing creates this socket, so a command that passes its argument checks fails at the
  // connection, and the message must name this path.
  const std::string sock = tmp.Path("none.sock");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the binary reads it.
  std::ofstream(cfg) << "{\"control_socket\": \"" << sock << "\"}";
  struct Row {
    std::string args;
    std::string err_prefix;
    int status;
  };
  // Usage errors give status 2. A bad duration gives 1, like an unreachable daemon, although it
  // too is found before anything is sent. The "grey --json" row shows that --json is not counted
  // as the address.
  const std::vector<Row> rows = {
      {"list all", "greška: upotreba: kelbo list [block|grey] (a ne \"all\")\n", 2},
      {"block", "greška: upotreba: kelbo block <ip|cidr> [trajanje, bez njega trajno] [razlog]\n", 2},
      {"grey --json", "greška: upotreba: kelbo grey <ip|cidr> [trajanje, bez njega trajno] [razlog]\n", 2},
      {"status --bogus", "greška: upotreba: kelbo status [--json] (a ne \"--bogus\")\n", 2},
      {"unblock", "greška: upotreba: kelbo unblock <ip|cidr>\n", 2},
      {"check", "greška: upotreba: kelbo check <ip|cidr>\n", 2},
      {"block 192.0.2.7 10x", "greška: neispravno trajanje", 1},
      {"status", "greška: daemon nije dostupan na " + sock, 1},
      {"reload --json", "greška: daemon nije dostupan na " + sock, 1},
  };
  // One file serves all rows, since the shell's redirection empties it at the start of each
  // command.
  const std::string err = tmp.Path("err");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    // The paths go into the command unquoted, so the temporary directory and the binary's path
    // must not contain blanks or shell characters.
    const std::string cmd =
        std::string(KELBO_BINARY) + " -c " + cfg + " " + r.args + " >/dev/null 2>" + err + " </dev/null";
    const int rc = std::system(cmd.c_str());
    // system returns a wait status, not the exit code; WEXITSTATUS has a meaning only after a
    // normal exit, so a command killed by a signal stops the test here.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), r.status);
    std::ifstream f(err);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.substr(0, r.err_prefix.size()), r.err_prefix);
  }
}

}  // namespace
}  // namespace kelbo::cli
