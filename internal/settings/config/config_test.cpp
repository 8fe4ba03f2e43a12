/*
 * Checks the default settings, their JSON round trip and what Config::Validate reports and fills
 * in. Many tests take a record from Default(), change a few members and compare the text from
 * Problems() with the expected lines, so a missing, extra or reordered problem fails just as a
 * wrong one does. The Good helpers build entries that pass validation, which lets a test spoil one
 * member and see that member's message alone. Other tests read the derived members afterwards:
 * kinds, compiled expressions, prefixes and sets.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/decode.h"
#include "jsonw/encode.h"

namespace kelbo::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Validates the caller's own record, not a copy, so the derived members can be inspected in `c`
// afterwards. Success becomes an empty string and failure the joined message, which lets one
// string comparison cover both outcomes.
std::string Problems(Config& c) {
  Result<void> r = c.Validate();
  return r ? std::string() : r.error().message();
}

// `enabled` stays absent, which counts as true, so the rule is checked and kept. The values
// satisfy the limit of at least 1, the window of at least 1s and the allowed words for key and
// action; a test that spoils one of them gets one line.
HTTPRule GoodHTTPRule(std::string name) {
  HTTPRule r;
  r.name = std::move(name);
  r.key = "ip";
  r.limit = 10;
  r.window = seconds(60);
  r.action = "grey";
  r.duration = minutes(10);
  return r;
}

// The pattern needs its group named ip, since validation refuses a log rule without one. `source`
// stays "auto" and `uids` stays empty, both accepted as they are.
LogRule GoodLogRule(std::string name) {
  LogRule r;
  r.name = std::move(name);
  r.file = "/var/log/secure";
  r.pattern = R"(from (?P<ip>[0-9.]+))";
  r.limit = 5;
  r.window = minutes(10);
  r.action = "block";
  r.duration = hours(1);
  return r;
}

// `type` is left empty, which is accepted like "list" and asks for no api_key. The 24h refresh is
// well above the 30m minimum and not zero, so validation leaves it unchanged.
Feed GoodFeed(std::string name) {
  Feed f;
  f.name = std::move(name);
  f.url = "https://example.net/list.txt";
  f.action = "block";
  f.refresh = hours(24);
  return f;
}

// Pins the built-in values against accidental edits in the header. No Validate call is made here,
// because the last checks need the derived members in the state in which Default() leaves them.
TEST(Default, Values) {
  Config c = Default();
  EXPECT_TRUE(c.feeds.empty());
  EXPECT_TRUE(c.http_rules.empty());
  EXPECT_TRUE(c.log_rules.empty());
  EXPECT_TRUE(c.allow.empty() && c.allow_files.empty() && c.proxy_files.empty() && c.web.allow.empty());
  EXPECT_TRUE(c.waf.test_command.empty() && c.waf.reload_command.empty() && c.waf.error_logs.empty());
  EXPECT_TRUE(c.waf.exclusions.empty() && c.update.public_keys.empty());
  EXPECT_TRUE(c.master.share);
  EXPECT_TRUE(c.master.apply);
  EXPECT_FALSE(c.update.auto_);
  EXPECT_FALSE(c.waf.enabled);
  EXPECT_EQ(c.mode, "log");
  EXPECT_EQ(c.web.session_ttl, Duration(hours(12)));
  EXPECT_EQ(c.network.scan_ports.size(), 14u);
  EXPECT_EQ(c.bot_verify.domains.size(), 10u);
  // The header writes this as 7 * 24 hours, which is the 168 expected here.
  EXPECT_EQ(c.escalation.max_duration, Duration(hours(168)));
  EXPECT_EQ(c.firewall.grey_ports, (std::vector<int64_t>{80, 443}));
  EXPECT_EQ(c.challenge.flood.action, "block");
  EXPECT_EQ(c.network.scan.duration, Duration(hours(1)));
  EXPECT_TRUE(c.update.url.starts_with("https://"));
  // No derived field is set.
  EXPECT_EQ(c.access_logs.ExcludeRe, nullptr);
  EXPECT_EQ(c.BotUARe, nullptr);
  EXPECT_TRUE(c.Path.empty());
}

TEST(Default, Expressions) {
  Config c = Default();
  // The expected text is written with escaped backslashes while the header uses a raw string, so
  // the two spellings check each other: `\\.gz` here is `\.gz` there.
  EXPECT_EQ(c.access_logs.exclude,
            "(-bytes_log|-ftp_log|\\.gz|\\.bz2|\\.zip|\\.bkup\\d*|\\.offset|\\.tmp|~)$|^ftpxferlog|^\\.");
  EXPECT_EQ(c.waf.skip_hosts,
            "^(?:cpanel|webmail|whm|webdisk|cpcalendars|cpcontacts|autodiscover|autoconfig)\\.");
  EXPECT_EQ(c.bot_verify.user_agent,
            "(?i)googlebot|google-inspectiontool|adsbot-google|mediapartners-google|storebot-google|googleother|"
            "google-extended|bingbot|adidxbot|bingpreview|yandex(bot|images)|applebot|slurp|baiduspider");
}

TEST(Default, Validates) {
  Config c = Default();
  // The defaults must pass validation untouched, or a service with no settings of its own could
  // not start from them. This call also compiles the expressions used below.
  EXPECT_EQ(Problems(c), "");
  // ASSERT rather than EXPECT, since the next lines dereference the pointer and a null one would
  // crash the test run.
  ASSERT_NE(c.access_logs.ExcludeRe, nullptr);
  // One name for each kind of alternative: "-bytes_log" matches at the end of the name and
  // ".hidden" through the leading dot. "example.com" has a dot too, but not at the start, and
  // ".com" is not among the listed endings, so that log is kept.
  EXPECT_TRUE(RE2::PartialMatch("site.com-bytes_log", *c.access_logs.ExcludeRe));
  EXPECT_TRUE(RE2::PartialMatch(".hidden", *c.access_logs.ExcludeRe));
  EXPECT_FALSE(RE2::PartialMatch("example.com", *c.access_logs.ExcludeRe));
  ASSERT_NE(c.BotUARe, nullptr);
  // The capital G matches because the expression begins with (?i). The next line goes through the
  // group yandex(bot|images), again regardless of case.
  EXPECT_TRUE(RE2::PartialMatch("Mozilla/5.0 (compatible; Googlebot/2.1)", *c.BotUARe));
  EXPECT_TRUE(RE2::PartialMatch("YandexImages/3.0", *c.BotUARe));
  EXPECT_FALSE(RE2::PartialMatch("curl/8.0", *c.BotUARe));
  // Compiled here by hand because WAF has no member holding the compiled form. The WAF is also off
  // by default, so the Validate call above did not look at this expression.
  RE2 skip(c.waf.skip_hosts);
  EXPECT_TRUE(RE2::PartialMatch("webmail.example.com", skip));
  EXPECT_FALSE(RE2::PartialMatch("www.example.com", skip));
}

// The writer and the decoder share the one member list: what one writes
// the other reads back to the same record.
TEST(Default, WritesAndReadsBack) {
  // Fills the lists that are empty by default, so that the nested records pass through the writer
  // and the decoder too. The feed's explicit false and the rule's absent `enabled` are there to
  // tell the two states apart at the end.
  Config d = Default();
  d.feeds = {GoodFeed("f")};
  d.feeds[0].enabled = false;
  d.http_rules = {GoodHTTPRule("h")};
  d.http_rules[0].methods = {"GET"};
  d.http_rules[0].status = {404};
  d.log_rules = {GoodLogRule("l")};
  d.waf.exclusions = {WAFExclusion{"example.com", "/x", {942100}, "ARGS:q", false, true, "c"}};
  // The indented form puts a space after the colon, and the searches below depend on it:
  // "\"auto\": false" would not be found in compact text.
  Result<std::string> text = jsonw::Encode(d, {.indent = true, .escape_html = false});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The member auto_ must appear under the key auto, with the underscore gone. The two searches
  // belong together: the first proves that the key is there, the second that the member's C++
  // spelling did not leak into the file.
  EXPECT_NE(text->find("\"auto\": false"), std::string::npos);
  EXPECT_EQ(text->find("auto_"), std::string::npos);
  EXPECT_NE(text->find("\"session_ttl\": \"12h\""), std::string::npos);
  // A duration of whole days is written in days: the 168h default comes out as "7d", while the 12h
  // session above stays in hours.
  EXPECT_NE(text->find("\"max_duration\": \"7d\""), std::string::npos);
  // Derived members are left out of the described list, so they must not reach the file.
  EXPECT_EQ(text->find("AllowPrefixes"), std::string::npos);

  // The target starts with values that differ from the text on purpose. A decoder that skipped a
  // key, or appended to a list instead of replacing it, would leave "enforce", an empty listen
  // address or surplus rules behind, and the comparison below would show it.
  Config back;
  back.mode = "enforce";
  back.nginx_users.clear();
  back.web.listen = "";
  back.http_rules.resize(3);
  Result<void> r = DecodeStrict(*text, back);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Config has no comparison operator, so equality is tested on the encoded text. Both sides use
  // the same default options; the indented `text` could not serve for this.
  EXPECT_EQ(jsonw::Encode(back).value(), jsonw::Encode(d).value());
  ASSERT_EQ(back.feeds.size(), 1u);
  // An explicit false has to survive as false, and an absent flag has to stay absent instead of
  // turning into true. Both would pass isOn differently or lose what the user wrote.
  EXPECT_EQ(back.feeds[0].enabled, std::optional<bool>(false));
  EXPECT_FALSE(back.http_rules[0].enabled.has_value());
}

// Validation sets the kinds that other packages act on from the texts,
// again on every validation of a changed record.
TEST(Validate, KindsFollowTheTexts) {
  struct Row {
    const char* mode;
    const char* backend;
    Mode want_mode;
    Backend want_backend;
  };
  const Row rows[] = {
      {"log", "nft", Mode::kLog, Backend::kNft},
      {"enforce", "nft", Mode::kEnforce, Backend::kNft},
      {"enforce", "dry", Mode::kEnforce, Backend::kDry},
      {"log", "dry", Mode::kLog, Backend::kDry},
  };
  // One record is reused for all rows, so a kind left over from the previous row would be noticed.
  // The last row goes back from "enforce" to "log", which fails if validation sets ModeKind for
  // "enforce" but does not reset it.
  Config c = Default();
  for (const Row& r : rows) {
    c.mode = r.mode;
    c.firewall.backend = r.backend;
    Result<void> v = c.Validate();
    ASSERT_TRUE(v.has_value()) << r.mode << "/" << r.backend << ": " << v.error().message();
    EXPECT_EQ(c.ModeKind, r.want_mode) << r.mode;
    EXPECT_EQ(c.firewall.BackendKind, r.want_backend) << r.backend;
  }
}

TEST(ValidRate, Forms) {
  // 9999999, seven digits, is the largest number accepted; 10000000 in the next list is the first
  // one refused. 1 is the smallest, with "0/second" as its counterpart.
  for (const char* ok : {"150/second", "20/minute", "1/hour", "9999999/second"}) EXPECT_TRUE(ValidRate(ok)) << ok;
  // The unit must be spelled exactly, so both "sec" and "seconds" fail. The entry ending in a
  // newline guards against a match that stops before the line end and would let the newline
  // through to nft.
  for (const char* bad : {"0/second", "010/second", "10000000/second", "150/sec", "150/seconds", "150 /second",
                          "150/second\n", "/second", "150", ""}) {
    EXPECT_FALSE(ValidRate(bad)) << bad;
  }
}

TEST(Validate, Messages) {
  // The changes are held as std::function because each lambda has a type of its own, and a vector
  // needs one common type. `want` is a std::string since some rows build their text at run time,
  // such as the table name of 32 letters.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // all lines, or "" for a valid record
  };
  // The rows follow the order of Place, from mode down to the rules, so a new row belongs beside
  // its section. Limits are tested from both sides where it matters: conn_limit 4294967295 passes
  // and 4294967296 does not. An expected "" means that the changed value must be accepted, which
  // is as much a part of the contract as the messages.
  const std::vector<Case> cases = {
      {"mode", [](Config& c) { c.mode = "Enforce"; }, "mode mora biti \"log\" ili \"enforce\", a ne \"Enforce\""},
      {"mode enforce", [](Config& c) { c.mode = "enforce"; }, ""},
      {"backend", [](Config& c) { c.firewall.backend = "iptables"; }, "firewall.backend mora biti \"nft\" ili \"dry\""},
      {"backend dry", [](Config& c) { c.firewall.backend = "dry"; }, ""},
      {"access_logs.mode", [](Config& c) { c.access_logs.mode = "yes"; },
       "access_logs.mode mora biti \"auto\", \"on\" ili \"off\""},
      {"access_logs.exclude", [](Config& c) { c.access_logs.exclude = "(x"; }, "access_logs.exclude: missing ): (x"},
      {"access_logs.exclude empty", [](Config& c) { c.access_logs.exclude = ""; }, ""},

      {"challenge port zero", [](Config& c) { c.challenge.http_port = 0; },
       "challenge: http_port i https_port moraju biti različiti portovi"},
      {"challenge port too big", [](Config& c) { c.challenge.https_port = 65536; },
       "challenge: http_port i https_port moraju biti različiti portovi"},
      {"challenge same ports", [](Config& c) { c.challenge.https_port = c.challenge.http_port; },
       "challenge: http_port i https_port moraju biti različiti portovi"},
      {"challenge difficulty low", [](Config& c) { c.challenge.difficulty = 7; },
       "challenge.difficulty mora biti između 8 i 26"},
      {"challenge difficulty high", [](Config& c) { c.challenge.difficulty = 27; },
       "challenge.difficulty mora biti između 8 i 26"},
      {"challenge difficulty bounds", [](Config& c) { c.challenge.difficulty = 26; }, ""},
      {"challenge flood action", [](Config& c) { c.challenge.flood.action = "drop"; },
       "challenge.flood.action mora biti \"grey\" ili \"block\""},
      {"challenge on: two messages",
       [](Config& c) {
         // Two zero ports break the range rule and the must-differ rule at once, yet give one
         // shared line. The difficulty is still checked after that, so validation does not stop at
         // the first problem of a section.
         c.challenge.http_port = 0;
         c.challenge.https_port = 0;
         c.challenge.difficulty = 40;
       },
       "challenge: http_port i https_port moraju biti različiti portovi\n"
       "challenge.difficulty mora biti između 8 i 26"},
      {"challenge off: not checked",
       [](Config& c) {
         // The values refused in the row above, plus an empty flood action, pass without a word
         // once the section is off. An unused section cannot keep the service from starting.
         c.challenge.enabled = false;
         c.challenge.http_port = 0;
         c.challenge.https_port = 0;
         c.challenge.difficulty = 40;
         c.challenge.flood.action = "";
       },
       ""},

      {"syn_rate", [](Config& c) { c.network.syn_rate = "150/sec"; },
       "network: syn_rate i scan_rate u obliku \"150/second\" ili \"20/minute\""},
      {"both rates: one message",
       [](Config& c) {
         // The first rate fails on its number, which must be at least 1, and the second has no
         // unit. Both rates share one message, so two bad rates still give one line.
         c.network.syn_rate = "0/second";
         c.network.scan_rate = "20";
       },
       "network: syn_rate i scan_rate u obliku \"150/second\" ili \"20/minute\""},
      {"syn_burst", [](Config& c) { c.network.syn_burst = 0; },
       "network: syn_burst i scan_burst >= 1, conn_limit >= 10"},
      {"scan_burst", [](Config& c) { c.network.scan_burst = -1; },
       "network: syn_burst i scan_burst >= 1, conn_limit >= 10"},
      {"conn_limit low", [](Config& c) { c.network.conn_limit = 9; },
       "network: syn_burst i scan_burst >= 1, conn_limit >= 10"},
      {"conn_limit at 32 bits", [](Config& c) { c.network.conn_limit = 4294967295; }, ""},
      {"conn_limit beyond 32 bits", [](Config& c) { c.network.conn_limit = 4294967296; },
       "network.conn_limit najviše 4294967295"},
      {"scan_ports forms",
       [](Config& c) { c.network.scan_ports = {"22", "80,443", "1-", "123456", "x", " 22", "1-2-3"}; },
       "network.scan_ports: \"80,443\" nije port ni opseg\n"
       "network.scan_ports: \"1-\" nije port ni opseg\n"
       "network.scan_ports: \"123456\" nije port ni opseg\n"
       "network.scan_ports: \"x\" nije port ni opseg\n"
       "network.scan_ports: \" 22\" nije port ni opseg\n"
       "network.scan_ports: \"1-2-3\" nije port ni opseg"},
      {"scan_ports numbers",
       [](Config& c) { c.network.scan_ports = {"0", "65536", "99999", "1-65535", "0-10", "100-10", "22-22", "00022"}; },
       "network.scan_ports: \"0\": port mora biti između 1 i 65535\n"
       "network.scan_ports: \"65536\": port mora biti između 1 i 65535\n"
       "network.scan_ports: \"99999\": port mora biti između 1 i 65535\n"
       "network.scan_ports: \"0-10\": port mora biti između 1 i 65535\n"
       "network.scan_ports: \"100-10\": početak opsega je veći od kraja\n"
       "network.scan_ports: \"22-22\" se preklapa sa \"1-65535\"\n"
       "network.scan_ports: \"00022\" se preklapa sa \"1-65535\""},
      {"scan_ports empty", [](Config& c) { c.network.scan_ports.clear(); }, ""},
      {"scan_ports overlapping",
       [](Config& c) { c.network.scan_ports = {"20-25", "22", "24-30", "25", "26"}; },
       "network.scan_ports: \"22\" se preklapa sa \"20-25\"\n"
       "network.scan_ports: \"24-30\" se preklapa sa \"20-25\"\n"
       "network.scan_ports: \"25\" se preklapa sa \"20-25\""},
      {"scan_ports port at the end of a range",
       [](Config& c) { c.network.scan_ports = {"1-1023", "1023", "1024"}; },
       "network.scan_ports: \"1023\" se preklapa sa \"1-1023\""},
      {"scan_ports range around an earlier port",
       [](Config& c) { c.network.scan_ports = {"22", "8080", "20-30", "8000-9000"}; },
       "network.scan_ports: \"20-30\" se preklapa sa \"22\"\n"
       "network.scan_ports: \"8000-9000\" se preklapa sa \"8080\""},
      {"scan_ports given twice, adjacent or in other spellings",
       [](Config& c) { c.network.scan_ports = {"22", "22", "22-22", "022", "20-21", "23-25", "20-21", "65535"}; }, ""},
      {"syn_burst at 32 bits", [](Config& c) { c.network.syn_burst = 4294967295; }, ""},
      {"syn_burst beyond 32 bits", [](Config& c) { c.network.syn_burst = 4294967296; },
       "network.syn_burst najviše 4294967295"},
      {"scan_burst beyond 32 bits", [](Config& c) { c.network.scan_burst = 99999999999; },
       "network.scan_burst najviše 4294967295"},
      {"burst beyond 32 bits with a bad rate",
       [](Config& c) {
         // 4294967296 is one more than 32 bits can hold. That limit does not depend on the rate,
         // so it is reported even though the rate cannot be read; the lower limit for slow rates
         // needs a valid rate.
         c.network.syn_rate = "fast";
         c.network.syn_burst = 4294967296;
       },
       "network: syn_rate i scan_rate u obliku \"150/second\" ili \"20/minute\"\n"
       "network.syn_burst najviše 4294967295"},
      {"burst too large for a slow rate",
       [](Config& c) {
         // With slow rates the burst has a lower limit than 32 bits, and it depends on the unit.
         // An hour is 3600000000000 ns, and 5124096 times that no longer fits in an unsigned
         // 64-bit number; for a minute the product first overflows at 307445735. Each message
         // therefore names the rate beside the limit.
         c.network.syn_rate = "1/hour";
         c.network.syn_burst = 5124096;
         c.network.scan_rate = "1/minute";
         c.network.scan_burst = 307445735;
       },
       "network.syn_burst najviše 5124095 uz syn_rate \"1/hour\"\n"
       "network.scan_burst najviše 307445734 uz scan_rate \"1/minute\""},
      {"burst the largest for a slow rate",
       [](Config& c) {
         // One less than in the row above in both cases: 5124095 hours and 307445734 minutes,
         // counted in nanoseconds, still fit in 64 bits. Together the rows fix the exact border.
         c.network.syn_rate = "1/hour";
         c.network.syn_burst = 5124095;
         c.network.scan_rate = "1/minute";
         c.network.scan_burst = 307445734;
       },
       ""},
      {"network actions",
       [](Config& c) {
         // Three ways to be wrong: a capital letter, nothing at all and a word outside the pair.
         // The comparison is exact, so "Grey" is not taken for "grey". The lines come in the order
         // syn, conn, scan.
         c.network.syn.action = "Grey";
         c.network.conn.action = "";
         c.network.scan.action = "reject";
       },
       "network.syn.action mora biti \"grey\" ili \"block\"\n"
       "network.conn.action mora biti \"grey\" ili \"block\"\n"
       "network.scan.action mora biti \"grey\" ili \"block\""},
      {"network off: not checked",
       [](Config& c) {
         // Each of these would be refused with the section on; 1LL << 40 is far beyond the 32-bit
         // limit.
         c.network.enabled = false;
         c.network.syn_rate = "fast";
         c.network.conn_limit = 1LL << 40;
         c.network.scan_ports = {"0"};
         c.network.scan.action = "";
       },
       ""},

      {"feed fine",
       [](Config& c) {
         // Both feeds carry the same URL from GoodFeed. Names must differ, but a repeated URL is
         // accepted.
         c.feeds = {GoodFeed("a"), GoodFeed("b")};
       },
       ""},
      {"feed names",
       [](Config& c) {
         // The first "a" takes the name and the second is refused. An empty name is refused each
         // time, so four feeds give three lines, and a feed gets one line whether its name is
         // empty, repeated or both.
         c.feeds = {GoodFeed("a"), GoodFeed("a"), GoodFeed(""), GoodFeed("")};
       },
       "feeds: ime \"a\" prazno ili ponovljeno\n"
       "feeds: ime \"\" prazno ili ponovljeno\n"
       "feeds: ime \"\" prazno ili ponovljeno"},
      {"feed disabled takes no name",
       [](Config& c) {
         // The disabled feed stands first on purpose: if it claimed its name, the enabled "a"
         // after it would be reported as repeated. Its ftp URL and 1m refresh would each be
         // refused too, if it were checked.
         Feed off = GoodFeed("a");
         off.enabled = false;
         off.url = "ftp://x";
         off.refresh = minutes(1);
         c.feeds = {off, GoodFeed("a")};
       },
       ""},
      {"feed url and action",
       [](Config& c) {
         // Both problems of one feed are reported, the URL before the action.
         Feed f = GoodFeed("f");
         f.url = "ftp://example.net/x";
         f.action = "allow";
         c.feeds = {f};
       },
       "feeds \"f\": url mora biti http(s):// ili file://\n"
       "feeds \"f\": action mora biti \"block\" ili \"grey\""},
      {"feed urls",
       [](Config& c) {
         // Covers http and file beside the https of GoodFeed, and the type spelled out as "list"
         // where the helper leaves it empty.
         c.feeds = {GoodFeed("a"), GoodFeed("b"), GoodFeed("c")};
         c.feeds[0].url = "http://x";
         c.feeds[1].url = "file:///etc/x";
         c.feeds[2].type = "list";
       },
       ""},
      {"feed types",
       [](Config& c) {
         // Feed "b" differs from "a" by its api_key alone and must yield no line. The type
         // abuseipdb asks for a key; an unknown type is refused by name.
         c.feeds = {GoodFeed("a"), GoodFeed("b"), GoodFeed("c")};
         c.feeds[0].type = "abuseipdb";
         c.feeds[1].type = "abuseipdb";
         c.feeds[1].api_key = "k";
         c.feeds[2].type = "csv";
       },
       "feeds \"a\": abuseipdb traži api_key\n"
       "feeds \"c\": type mora biti \"list\" ili \"abuseipdb\""},
      {"feed refresh short",
       [](Config& c) {
         // 10m is below the 30m minimum. Zero is a separate case: it is not refused but replaced
         // by 12h, as CompletesTheRecord shows.
         c.feeds = {GoodFeed("f")};
         c.feeds[0].refresh = minutes(10);
       },
       "feeds \"f\": refresh najmanje 30m (izvori ne vole česta preuzimanja)"},

      {"check_interval", [](Config& c) { c.firewall.check_interval = milliseconds(999); },
       "firewall.check_interval najmanje 1s"},
      {"check_interval with firewall off",
       [](Config& c) {
         // Unlike challenge and network, the firewall's settings are checked even when it is off.
         // The same holds for the priority further down.
         c.firewall.enabled = false;
         c.firewall.check_interval = Duration();
       },
       "firewall.check_interval najmanje 1s"},

      {"waf all",
       [](Config& c) {
         // The section is off by default, so it has to be switched on before its values are looked
         // at. One bad threshold is enough for the shared message; the inbound one keeps its valid
         // 5. The ban fields are checked because `blocked` keeps its default of 5, which leaves
         // bans on.
         c.waf.enabled = true;
         c.waf.engine = "on";
         c.waf.paranoia = 5;
         c.waf.outbound_threshold = 0;
         c.waf.server = "iis";
         c.waf.skip_hosts = "[";
         c.waf.config_file = "kelbo.conf";
         c.waf.ban.action = "ban";
         c.waf.ban.window = Duration();
       },
       "waf.engine mora biti \"detect\" (samo beleži) ili \"block\"\n"
       "waf.paranoia mora biti 1-4\n"
       "waf: inbound_threshold i outbound_threshold >= 1\n"
       "waf.server mora biti auto, apache, nginx ili litespeed\n"
       "waf.skip_hosts: missing ]: [\n"
       "waf.config_file mora biti apsolutna putanja\n"
       "waf.ban.action mora biti \"grey\" ili \"block\"\n"
       "waf.ban.window mora biti > 0"},
      {"waf paranoia low and empty config file",
       [](Config& c) {
         // An empty skip_hosts is accepted, while an empty config_file is not, since it is no
         // absolute path. That is why four bad-looking values give three lines.
         c.waf.enabled = true;
         c.waf.paranoia = 0;
         c.waf.inbound_threshold = 0;
         c.waf.config_file = "";
         c.waf.skip_hosts = "";
       },
       "waf.paranoia mora biti 1-4\n"
       "waf: inbound_threshold i outbound_threshold >= 1\n"
       "waf.config_file mora biti apsolutna putanja"},
      {"waf ban off",
       [](Config& c) {
         // Zero for `blocked` switches bans off, so the empty action and the zero window no longer
         // matter, although the rest of the section is still checked.
         c.waf.enabled = true;
         c.waf.ban.blocked = 0;
         c.waf.ban.action = "";
         c.waf.ban.window = Duration();
       },
       ""},
      {"waf off: not checked",
       [](Config& c) {
         // `enabled` is not touched, because false is the default.
         c.waf.engine = "on";
         c.waf.skip_hosts = "(";
       },
       ""},

      {"update.url http", [](Config& c) { c.update.url = "http://example.net/"; },
       "update.url mora biti https:// (ili file://); \"\" isključuje proveru"},
      {"update.url file and empty", [](Config& c) { c.update.url = "file:///srv/rel"; }, ""},
      {"update.url empty", [](Config& c) { c.update.url = ""; }, ""},
      {"update.interval", [](Config& c) { c.update.interval = minutes(9); }, "update.interval najmanje 10m"},
      {"update.public_keys: 32 bytes",
       [](Config& c) { c.update.public_keys = {"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="}; },
       "update.public_keys: \"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\" nije javni Ed25519 "
       "ključ (base64 od 32 bajta)"},
      {"update.public_keys raw key",
       [](Config& c) { c.update.public_keys = {"gBfg/B3GwN3CAn0uNLfqIHNOAYr7G839h8q0qvngN7c="}; }, ""},
      // The all-zero placeholder is of small order: no refusal of the
      // configuration, but updates go off (UnusableUpdateKeySwitchesUpdatesOff).
      {"update.public_keys zero key",
       [](Config& c) {
         c.update.public_keys = {"gBfg/B3GwN3CAn0uNLfqIHNOAYr7G839h8q0qvngN7c=", std::string(43, 'A') + "="};
       },
       ""},
      {"update.public_keys not base64", [](Config& c) { c.update.public_keys = {"ključ"}; },
       "update.public_keys: \"ključ\" nije javni Ed25519 ključ (base64 od 32 bajta)"},
      {"update.interval without url",
       [](Config& c) {
         // An empty URL switches the update check off but not the validation of its interval. The
         // master section behaves differently: without a URL its interval is not looked at.
         c.update.url = "";
         c.update.interval = Duration();
       },
       "update.interval najmanje 10m"},

      {"master",
       [](Config& c) {
         // Only the key is missing here, and the message names node and key together. 4s lies just
         // under the 5s minimum.
         c.master.url = "http://master:8443";
         c.master.node = "n1";
         c.master.interval = seconds(4);
       },
       "master.url mora biti https://\n"
       "master: node i key su obavezni (kelbo master-node add na master serveru)\n"
       "master.interval najmanje 5s"},
      {"master fine",
       [](Config& c) {
         c.master.url = "https://master:8443";
         c.master.node = "n1";
         c.master.key = "k";
       },
       ""},
      {"master off: not checked", [](Config& c) { c.master.interval = Duration(); }, ""},

      {"web.allow",
       [](Config& c) {
         // A bare address such as "::1" is accepted beside the CIDR form, so one line is expected,
         // for the entry that is neither.
         c.web.allow = {"10.0.0.0/8", "nope", "::1"};
       },
       "web.allow: \"nope\" nije IP ili CIDR"},
      {"web.listen", [](Config& c) { c.web.listen = "8540"; },
       "web.listen: \"8540\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      {"web.listen bare IPv6", [](Config& c) { c.web.listen = "::1:8540"; },
       "web.listen: \"::1:8540\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      {"web.listen brackets", [](Config& c) { c.web.listen = "[::1]x:8540"; },
       "web.listen: \"[::1]x:8540\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      // The port as every server reads it: a panel on 99999 never starts.
      {"web.listen port above range", [](Config& c) { c.web.listen = "127.0.0.1:99999"; },
       "web.listen: \"127.0.0.1:99999\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      {"web.listen port 0", [](Config& c) { c.web.listen = ":0"; },
       "web.listen: \":0\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      {"web.listen host name", [](Config& c) { c.web.listen = "panel.primer.rs:8540"; },
       "web.listen: \"panel.primer.rs:8540\" (očekujem npr. \":8540\" ili \"10.0.0.5:8540\")"},
      {"web.listen forms", [](Config& c) { c.web.listen = "[::1]:8540"; }, ""},
      {"web.listen last port", [](Config& c) { c.web.listen = "0.0.0.0:65535"; }, ""},
      {"web.listen host", [](Config& c) { c.web.listen = "10.0.0.5:8540"; }, ""},
      {"web.listen empty", [](Config& c) { c.web.listen = ""; }, ""},
      {"web.tls_key", [](Config& c) { c.web.tls_key = "/k.pem"; }, "web.tls_key bez web.tls_cert"},
      {"sockets", [](Config& c) { c.nginx_socket = c.http_socket; },
       "nginx_socket i http_socket moraju biti različiti"},
      {"control socket shared",
       [](Config& c) {
         // Paths are compared after tidying, not letter by letter: "//./" collapses and "x/.."
         // cancels out, so both become /run/kelbo/http.sock, the default of http_socket. With
         // three equal paths all three pairs are reported.
         c.control_socket = "/run/kelbo//./http.sock";
         c.nginx_socket = "/run/kelbo/x/../http.sock";
       },
       "control_socket i http_socket moraju biti različiti\n"
       "control_socket i nginx_socket moraju biti različiti\n"
       "nginx_socket i http_socket moraju biti različiti"},
      {"control socket with nginx socket",
       [](Config& c) { c.control_socket = "/run/kelbo/nginx.sock/"; },
       "control_socket i nginx_socket moraju biti različiti"},
      {"relative sockets",
       [](Config& c) {
         // The leading "./" is dropped before comparing, so these two relative paths count as one
         // socket.
         c.control_socket = "./run/c.sock";
         c.http_socket = "run/c.sock";
       },
       "control_socket i http_socket moraju biti različiti"},
      {"sockets that only look alike",
       [](Config& c) {
         // After tidying, the first path is /run/control.sock, outside the kelbo directory. The
         // third lacks the leading slash and stays relative, so it differs from the second
         // although the rest is the same.
         c.control_socket = "/run/kelbo/../control.sock";
         c.http_socket = "/run/kelbo/control.sock";
         c.nginx_socket = "run/kelbo/control.sock";
       },
       ""},
      {"sockets empty",
       [](Config& c) {
         // Two empty paths are equal as text but do not count as a shared socket.
         c.nginx_socket = "";
         c.http_socket = "";
       },
       ""},
      {"ipv6_prefix 47", [](Config& c) { c.ipv6_prefix = 47; }, "ipv6_prefix mora biti između 48 i 128"},
      {"ipv6_prefix 129", [](Config& c) { c.ipv6_prefix = 129; }, "ipv6_prefix mora biti između 48 i 128"},
      {"ipv6_prefix 48", [](Config& c) { c.ipv6_prefix = 48; }, ""},
      {"ipv6_prefix 128", [](Config& c) { c.ipv6_prefix = 128; }, ""},
      {"priority bounds", [](Config& c) { c.firewall.priority = -2147483648; }, ""},
      {"priority top", [](Config& c) { c.firewall.priority = 2147483647; }, ""},
      {"priority beyond 32 bits", [](Config& c) { c.firewall.priority = 99999999999; },
       "firewall.priority mora biti između -2147483648 i 2147483647"},
      {"priority just above", [](Config& c) { c.firewall.priority = 2147483648; },
       "firewall.priority mora biti između -2147483648 i 2147483647"},
      {"priority just below", [](Config& c) { c.firewall.priority = -2147483649; },
       "firewall.priority mora biti između -2147483648 i 2147483647"},
      {"priority with the firewall off",
       [](Config& c) {
         // 4294967296 is 2 to the 32nd and would become a valid 0 if it were cut to 32 bits before
         // the check. The row therefore needs the full 64-bit value to be compared.
         c.firewall.enabled = false;
         c.firewall.priority = 4294967296;
       },
       "firewall.priority mora biti između -2147483648 i 2147483647"},
      {"table kelbo_2", [](Config& c) { c.firewall.table = "kelbo_2"; }, ""},
      {"table 31 characters", [](Config& c) { c.firewall.table = "k" + std::string(30, 'x'); }, ""},
      {"table 2kelbo", [](Config& c) { c.firewall.table = "2kelbo"; },
       "firewall.table: neispravno ime tabele \"2kelbo\""},
      {"table kelbo-x", [](Config& c) { c.firewall.table = "kelbo-x"; },
       "firewall.table: neispravno ime tabele \"kelbo-x\""},
      {"table 32 characters", [](Config& c) { c.firewall.table = std::string(32, 'k'); },
       "firewall.table: neispravno ime tabele \"" + std::string(32, 'k') + "\""},
      {"table empty", [](Config& c) { c.firewall.table = ""; }, "firewall.table: neispravno ime tabele \"\""},
      {"grey_ports",
       [](Config& c) {
         // Every bad port gets its own line, in list order, and the valid 80 between them gets
         // none.
         c.firewall.grey_ports = {0, 80, 65536};
       },
       "firewall.grey_ports: neispravan port 0\nfirewall.grey_ports: neispravan port 65536"},
      {"grey_ports empty", [](Config& c) { c.firewall.grey_ports.clear(); }, ""},
      {"allow",
       [](Config& c) {
         c.allow = {"192.0.2.1", "10.0.0.300"};
       },
       "allow: \"10.0.0.300\" nije IP ili CIDR"},
      {"allow_files missing", [](Config& c) { c.allow_files = {"/nonexistent/allow.txt"}; },
       "allow_files: open /nonexistent/allow.txt: No such file or directory"},
      {"proxy_files missing", [](Config& c) { c.proxy_files = {"/nonexistent/cf.txt"}; },
       "proxy_files: open /nonexistent/cf.txt: No such file or directory"},
      {"bot_verify.user_agent", [](Config& c) { c.bot_verify.user_agent = "(?i)bot("; },
       "bot_verify.user_agent: missing ): (?i)bot("},
      {"bot_verify off",
       [](Config& c) {
         // The broken expression of the row above is not compiled while the section is off.
         c.bot_verify.enabled = false;
         c.bot_verify.user_agent = "(?i)bot(";
       },
       ""},

      {"http rules",
       [](Config& c) {
         // A bare HTTPRule has a limit of 0, a zero window and empty action and key, which makes
         // four problems before the two broken expressions are counted. The second "a" adds the
         // line about the repeated name, so seven lines come from three rules.
         HTTPRule bad;
         bad.name = "bad";
         bad.path = "(";
         bad.exclude_path = "[";
         c.http_rules = {GoodHTTPRule("a"), GoodHTTPRule("a"), bad};
       },
       "http_rules: ime \"a\" se ponavlja\n"
       "http_rules \"bad\": limit mora biti >= 1\n"
       "http_rules \"bad\": window mora biti bar 1s\n"
       "http_rules \"bad\": action mora biti \"grey\" ili \"block\"\n"
       "http_rules \"bad\": key mora biti ip, ip_vhost ili ip_uri\n"
       "http_rules \"bad\": path: missing ): (\n"
       "http_rules \"bad\": exclude_path: missing ]: ["},
      {"http rule names empty twice",
       [](Config& c) {
         // An empty name is reported and still entered among the names, so the second rule gets
         // two lines: nameless and repeated. Feeds report the same situation with one line per
         // feed.
         c.http_rules = {GoodHTTPRule(""), GoodHTTPRule("")};
       },
       "http_rules: pravilo bez imena\n"
       "http_rules: pravilo bez imena\n"
       "http_rules: ime \"\" se ponavlja"},
      {"http rule keys",
       [](Config& c) {
         // The first rule keeps "ip" from the helper, so the three rules cover the three accepted
         // keys.
         c.http_rules = {GoodHTTPRule("a"), GoodHTTPRule("b"), GoodHTTPRule("c")};
         c.http_rules[1].key = "ip_vhost";
         c.http_rules[2].key = "ip_uri";
       },
       ""},
      {"http rule window",
       [](Config& c) {
         c.http_rules = {GoodHTTPRule("a")};
         c.http_rules[0].window = milliseconds(999);
       },
       "http_rules \"a\": window mora biti bar 1s"},
      {"disabled http rule not checked",
       [](Config& c) {
         // As with feeds, the disabled rule comes first to show that it does not claim its name.
         // Its unclosed parenthesis is not compiled either.
         HTTPRule off = GoodHTTPRule("a");
         off.enabled = false;
         off.path = "(";
         c.http_rules = {off, GoodHTTPRule("a")};
       },
       ""},
      {"log rules",
       [](Config& c) {
         // Each pattern fails differently. "(" does not compile, so its group is not asked about;
         // the other two compile but have no group named ip, the empty one included.
         LogRule bad;
         bad.name = "bad";
         bad.pattern = "(";
         LogRule noip = GoodLogRule("noip");
         noip.pattern = "from (?P<addr>[0-9.]+)";
         LogRule empty = GoodLogRule("empty");
         empty.pattern = "";
         c.log_rules = {bad, noip, empty};
       },
       "log_rules \"bad\": limit mora biti >= 1\n"
       "log_rules \"bad\": window mora biti bar 1s\n"
       "log_rules \"bad\": action mora biti \"grey\" ili \"block\"\n"
       "log_rules \"bad\": nedostaje file\n"
       "log_rules \"bad\": pattern: missing ): (\n"
       "log_rules \"noip\": pattern mora imati grupu (?P<ip>...)\n"
       "log_rules \"empty\": pattern mora imati grupu (?P<ip>...)"},
      {"log rule named like an HTTP rule",
       [](Config& c) {
         // HTTP rules are validated first and share one set of names with the log rules, so the
         // log rule is the one reported as the repetition.
         c.http_rules = {GoodHTTPRule("ssh")};
         c.log_rules = {GoodLogRule("ssh"), GoodLogRule("")};
       },
       "log_rules: ime \"ssh\" se ponavlja\nlog_rules: pravilo bez imena"},
      {"log rule sources and senders",
       [](Config& c) {
         // The uid range is tested at both ends: 4294967294 passes in rule "b" and 4294967295 does
         // not in "a". The 0 between the two bad numbers is valid and gets no line. The rules also
         // try all accepted sources, with "auto" left to the helper's default in other rows.
         c.log_rules = {GoodLogRule("a"), GoodLogRule("b"), GoodLogRule("c")};
         c.log_rules[0].source = "syslog";
         c.log_rules[0].uids = {-1, 0, 4294967295};
         c.log_rules[1].source = "journal";
         c.log_rules[1].uids = {0, 97, 4294967294};
         c.log_rules[2].source = "file";
       },
       "log_rules \"a\": source mora biti \"auto\", \"journal\" ili \"file\"\n"
       "log_rules \"a\": uids: -1 nije broj korisnika\n"
       "log_rules \"a\": uids: 4294967295 nije broj korisnika"},
      {"log rule group ipv6 is not ip",
       [](Config& c) {
         // The name must be exactly ip. A search of the pattern text for "(?P<ip" would wrongly
         // accept this one.
         c.log_rules = {GoodLogRule("a")};
         c.log_rules[0].pattern = "(?P<ipv6>x)";
       },
       "log_rules \"a\": pattern mora imati grupu (?P<ip>...)"},

      {"several problems in check order",
       [](Config& c) {
         // The members are spoiled in nearly the reverse of the order reported, which shows that
         // the message follows the sections and not the way the record was filled.
         c.log_rules = {GoodLogRule("l")};
         c.log_rules[0].file = "";
         c.ipv6_prefix = 0;
         c.mode = "x";
         c.firewall.backend = "";
       },
       "mode mora biti \"log\" ili \"enforce\", a ne \"x\"\n"
       "firewall.backend mora biti \"nft\" ili \"dry\"\n"
       "ipv6_prefix mora biti između 48 i 128\n"
       "log_rules \"l\": nedostaje file"},
  };
  // A fresh record for every row keeps one change from reaching the next, and the trace puts the
  // row's name into a failure report. EXPECT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Default();
    c.change(cfg);
    EXPECT_EQ(Problems(cfg), c.want);
  }
}

// One problem in every section: the message keeps the order the sections
// are reported in, where the firewall's and the top-level keys' problems
// stand in more than one place.
TEST(Validate, EverySectionInItsPlace) {
  Config c = Default();
  // One problem for each of the 16 places, and two for the rules, HTTP before log: 17 lines. The
  // firewall's stand 2nd, 7th and 13th; the top-level keys' stand 1st, 12th and 14th. Moving a
  // check to another Place changes the message and fails here.
  c.mode = "x";
  c.firewall.backend = "";
  c.access_logs.mode = "x";
  c.challenge.difficulty = 0;
  c.network.conn_limit = 5;
  c.feeds = {GoodFeed("f")};
  c.feeds[0].action = "x";
  c.firewall.check_interval = Duration();
  c.waf.enabled = true;
  c.waf.paranoia = 9;
  c.update.interval = minutes(1);
  // A valid URL, node and key are needed so that the section is checked and yields the interval's
  // line alone.
  c.master.url = "https://master.example";
  c.master.node = "n1";
  c.master.key = std::string("k");  // g++ 12 -O3 warns falsely (-Wrestrict) on = "k"
  c.master.interval = seconds(1);
  c.web.tls_key = "/etc/k.pem";
  c.ipv6_prefix = 0;
  c.firewall.table = "1";
  c.allow = {"x"};
  c.bot_verify.user_agent = "(";
  c.http_rules = {GoodHTTPRule("h")};
  c.http_rules[0].limit = 0;
  c.log_rules = {GoodLogRule("l")};
  c.log_rules[0].file = "";
  EXPECT_EQ(Problems(c),
            "mode mora biti \"log\" ili \"enforce\", a ne \"x\"\n"
            "firewall.backend mora biti \"nft\" ili \"dry\"\n"
            "access_logs.mode mora biti \"auto\", \"on\" ili \"off\"\n"
            "challenge.difficulty mora biti između 8 i 26\n"
            "network: syn_burst i scan_burst >= 1, conn_limit >= 10\n"
            "feeds \"f\": action mora biti \"block\" ili \"grey\"\n"
            "firewall.check_interval najmanje 1s\n"
            "waf.paranoia mora biti 1-4\n"
            "update.interval najmanje 10m\n"
            "master.interval najmanje 5s\n"
            "web.tls_key bez web.tls_cert\n"
            "ipv6_prefix mora biti između 48 i 128\n"
            "firewall.table: neispravno ime tabele \"1\"\n"
            "allow: \"x\" nije IP ili CIDR\n"
            "bot_verify.user_agent: missing ): (\n"
            "http_rules \"h\": limit mora biti >= 1\n"
            "log_rules \"l\": nedostaje file");
}

// Each URL in each of the three places that take one: a feed (http, https
// or file), update (https or file) and master (https only).
TEST(Validate, URLs) {
  struct Case {
    std::string url;
    bool feed, update, master;
  };
  const Case cases[] = {
      {"https://example.net/list.txt", true, true, true},
      {"https://master:8443", true, true, true},
      {"https://[2001:db8::1]:8443/p?q=1", true, true, true},
      {"http://x", true, false, false},
      {"file:///etc/x", true, true, false},
      {"file://host/etc/x", true, true, false},
      {"ftp://example.net/x", false, false, false},
      {"https://", false, false, false},  // no host
      {"http://:80/x", false, false, false},
      {"https:example.net", false, false, false},  // no "//"
      {"file:/etc/x", false, false, false},
      {"https//example.net", false, false, false},
      {"HTTPS://example.net", false, false, false},
      {"httpsx://example.net", false, false, false},
      {"https://exa mple.net/", false, false, false},  // does not parse
      {" https://example.net", false, false, false},
      {"https://example.net/%zz", false, false, false},
  };
  // Each place has one message, whether the scheme is wrong, the host is missing or the URL does
  // not parse.
  const std::string feed_err = "feeds \"f\": url mora biti http(s):// ili file://";
  const std::string update_err = "update.url mora biti https:// (ili file://); \"\" isključuje proveru";
  const std::string master_err = "master.url mora biti https://";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A record of its own for each place, so that a URL refused in one section adds no line to
    // another section's expected text.
    Config feed = Default();
    feed.feeds = {GoodFeed("f")};
    feed.feeds[0].url = c.url;
    EXPECT_EQ(Problems(feed), c.feed ? "" : feed_err);

    Config update = Default();
    update.update.url = c.url;
    EXPECT_EQ(Problems(update), c.update ? "" : update_err);

    Config master = Default();
    master.master.url = c.url;
    // Node and key are filled in so that the URL is the one thing left to refuse.
    master.master.node = "n1";
    master.master.key = std::string("k");  // g++ 12 -O3 warns falsely (-Wrestrict) on = "k"
    EXPECT_EQ(Problems(master), c.master ? "" : master_err);
  }
}

TEST(Validate, CompletesTheRecord) {
  Config c = Default();
  c.escalation.multiplier = 0.5;
  c.allow = {"10.1.2.3/8", "2001:db8::1"};
  c.web.allow = {"192.0.2.7"};
  Feed zero = GoodFeed("zero");
  zero.refresh = Duration();
  Feed off = GoodFeed("off");
  off.enabled = false;
  off.refresh = Duration();
  c.feeds = {zero, off};
  HTTPRule r = GoodHTTPRule("r");
  // The three spellings must fold to two entries in upper case, GET and POST. The repeated 404 in
  // the next line likewise leaves two statuses.
  r.methods = {"post", "Get", "POST"};
  r.status = {404, 401, 404};
  r.path = "/wp-login\\.php$";
  HTTPRule disabled = GoodHTTPRule("disabled");
  disabled.enabled = false;
  HTTPRule on = GoodHTTPRule("on");
  on.enabled = true;
  // The dropped rule stands first, so the survivors move up: "r" is expected at index 0 and "on"
  // at index 1. Feeds differ: a disabled one keeps its place in the list.
  c.http_rules = {disabled, r, on};
  LogRule l = GoodLogRule("l");
  LogRule loff = GoodLogRule("loff");
  loff.enabled = false;
  // Would be refused in an enabled rule; here it shows that the rule is dropped before its pattern
  // is compiled.
  loff.pattern = "(";
  c.log_rules = {loff, l};

  // The checks below index into the lists and follow the pointers, so the test must stop here if
  // validation failed.
  ASSERT_EQ(Problems(c), "");
  EXPECT_EQ(c.escalation.multiplier, 1);
  EXPECT_EQ(c.feeds[0].refresh, Duration(hours(12)));
  EXPECT_EQ(c.feeds[1].refresh, Duration()) << "a disabled feed stays as it was";
  ASSERT_EQ(c.AllowPrefixes.size(), 2u);
  EXPECT_EQ(c.AllowPrefixes[0].String(), "10.0.0.0/8");
  EXPECT_EQ(c.AllowPrefixes[1].String(), "2001:db8::1/128");
  ASSERT_EQ(c.web.AllowPrefixes.size(), 1u);
  EXPECT_EQ(c.web.AllowPrefixes[0].String(), "192.0.2.7/32");

  ASSERT_EQ(c.http_rules.size(), 2u);
  EXPECT_EQ(c.http_rules[0].name, "r");
  EXPECT_EQ(c.http_rules[0].MethodSet, (std::set<std::string>{"GET", "POST"}));
  EXPECT_EQ(c.http_rules[0].StatusSet, (std::set<int64_t>{401, 404}));
  ASSERT_NE(c.http_rules[0].PathRe, nullptr);
  // The expression is anchored at its end and not at its start, so it also finds the login page
  // under /blog.
  EXPECT_TRUE(RE2::PartialMatch("/blog/wp-login.php", *c.http_rules[0].PathRe));
  EXPECT_EQ(c.http_rules[0].ExcludeRe, nullptr);
  EXPECT_EQ(c.http_rules[1].name, "on");
  EXPECT_TRUE(c.http_rules[1].MethodSet.empty());
  EXPECT_EQ(c.http_rules[1].PathRe, nullptr);

  ASSERT_EQ(c.log_rules.size(), 1u);
  ASSERT_NE(c.log_rules[0].Re, nullptr);
  std::string ip;
  // The group ip is the only one in the helper's pattern, so it fills the first argument.
  EXPECT_TRUE(RE2::PartialMatch("x from 192.0.2.9 y", *c.log_rules[0].Re, &ip));
  EXPECT_EQ(ip, "192.0.2.9");

  // Copies share the compiled expressions.
  Config copy = c;
  // Comparing the addresses proves that the copy took a reference and did not compile again, which
  // keeps a copy per reload cheap.
  EXPECT_EQ(copy.log_rules[0].Re.get(), c.log_rules[0].Re.get());
}

TEST(Validate, MultiplierAboveOneStays) {
  Config c = Default();
  // The value must come back exactly; 1 is a lower bound, not a replacement for fractions.
  c.escalation.multiplier = 1.5;
  ASSERT_EQ(Problems(c), "");
  EXPECT_EQ(c.escalation.multiplier, 1.5);
}

TEST(Validate, InvalidRecordStillGetsWhatCanBeBuilt) {
  Config c = Default();
  c.allow = {"bad", "192.0.2.1"};
  c.bot_verify.user_agent = "(";
  HTTPRule r = GoodHTTPRule("r");
  r.path = "(";
  r.exclude_path = "\\.css$";
  c.http_rules = {r};
  // Validate is called directly because the test counts the parts of the error, which the
  // flattened text of Problems() does not give. Three are expected: the bad allow entry, the user
  // agent and the rule's path.
  Result<void> v = c.Validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().parts().size(), 3u);
  // The bad entry is skipped and the good one after it is still read. In the same way the rule
  // below stays in the list, with its valid exclude_path compiled although its path was not.
  ASSERT_EQ(c.AllowPrefixes.size(), 1u);
  EXPECT_EQ(c.BotUARe, nullptr);
  ASSERT_EQ(c.http_rules.size(), 1u);
  EXPECT_EQ(c.http_rules[0].PathRe, nullptr);
  EXPECT_NE(c.http_rules[0].ExcludeRe, nullptr);
  EXPECT_NE(c.access_logs.ExcludeRe, nullptr);
}

TEST(Validate, BotVerifyOffLeavesNoExpression) {
  Config c = Default();
  c.bot_verify.enabled = false;
  ASSERT_EQ(Problems(c), "");
  EXPECT_EQ(c.BotUARe, nullptr);
}

// The all-zero placeholder earlier releases took: the configuration
// stands (the protection starts), updates are off with the reason.
TEST(Validate, UnusableUpdateKeySwitchesUpdatesOff) {
  Config c = Default();
  c.update.public_keys = {"gBfg/B3GwN3CAn0uNLfqIHNOAYr7G839h8q0qvngN7c=", std::string(43, 'A') + "="};
  // The key problem is not part of the returned error, so validation succeeds; the reason is found
  // in KeyProblem alone.
  ASSERT_EQ(Problems(c), "");
  // The message names the key by its position, counted from 1, and by its text, so the second
  // entry of the list is "2.".
  EXPECT_EQ(c.update.KeyProblem,
            "update.public_keys: 2. ključ (\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\") nije upotrebljiv javni Ed25519 "
            "ključ: nije tačka krive u kanonskom zapisu ili je malog reda; ažuriranja su isključena dok se ključ ne "
            "popravi");
  // The same record is validated again without the second key. The reason from the first run must
  // be cleared, or updates would stay off after the setting was corrected.
  c.update.public_keys = {"gBfg/B3GwN3CAn0uNLfqIHNOAYr7G839h8q0qvngN7c="};
  ASSERT_EQ(Problems(c), "");
  EXPECT_EQ(c.update.KeyProblem, "");
}

TEST(Validate, RunsTwice) {
  // Reload validates a fresh record, but a second run over the same one
  // must not pile up derived values.
  Config c = Default();
  c.allow = {"192.0.2.1"};
  ASSERT_EQ(Problems(c), "");
  // A second run that appended instead of starting afresh would leave two prefixes for the one
  // address.
  ASSERT_EQ(Problems(c), "");
  EXPECT_EQ(c.AllowPrefixes.size(), 1u);
}

}  // namespace
}  // namespace kelbo::config
