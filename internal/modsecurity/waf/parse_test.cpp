/*
 * Feeds ParseLine error log lines in Apache, nginx and LiteSpeed form and compares the LogLine it
 * fills with the expected values; a refused line must return false and leave an empty LogLine. The
 * sample lines at the top are shared and joined with other prefixes and endings in the tests, so
 * changing one sample moves several expectations at once. Other tests call addrWithPort,
 * userTarget and nextTag directly, and nextTag runs in step with an RE2 pattern that defines what
 * a field is. The last test pins the exact JSON of a Hit.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "jsonw/encode.h"
#include "waf/internal.h"
#include "waf/logline.h"

namespace kelbo::waf {
namespace {

// Lines as the three web servers write them.
const std::string kApacheDate = "[Wed Dec 16 05:20:50.123456 2026] ";
// Ends in a space so that a body starting with "ModSecurity:" can follow directly. The port after
// the client address matters: the same bracket without one is refused in the Refused test.
const std::string kApache29 = kApacheDate + "[security2:error] [pid 1234:tid 140234567] [client 198.51.100.7:51234] ";
// The body names neither a status nor a phase, so both stay 0 and Blocked stays false. The target
// comes from "at ARGS:comment", and the mixed-case hostname must come out as shop.test.
const std::string kWarning942 =
    "ModSecurity: Warning. detected SQLi using libinjection with fingerprint 's&sos' at ARGS:comment. "
    "[file \"/usr/local/kelbo/waf/crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"46\"] "
    "[id \"942100\"] [msg \"SQL Injection Attack Detected via libinjection\"] "
    "[data \"Matched Data: s&sos found within ARGS:comment: 1' or '1'='1\"] [severity \"CRITICAL\"] "
    "[ver \"OWASP_CRS/4.7.0\"] [tag \"application-multi\"] [tag \"language-multi\"] [tag \"attack-sqli\"] "
    "[hostname \"Shop.Test\"] [uri \"/index.php\"] [unique_id \"Z2HpQn8AAQEAAAbSfyQAAAAB\"]";
// A refusal: code 403 and phase 2 are read from the body and the score is 5. The variable named
// after "at" is a TX one, which the client does not control, so the expected target is empty.
const std::string kDenied949 =
    "ModSecurity: Access denied with code 403 (phase 2). Operator GE matched 5 at TX:blocking_inbound_anomaly_score. "
    "[file \"/usr/local/kelbo/waf/crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"222\"] "
    "[id \"949110\"] [msg \"Inbound Anomaly Score Exceeded (Total Score: 5)\"] [ver \"OWASP_CRS/4.7.0\"] "
    "[tag \"anomaly-evaluation\"] [hostname \"shop.test\"] [uri \"/index.php\"] [unique_id \"Z2HpQn8AAQEAAAbSfyQAAAAB\"]";
// Here the message holds no score, so the 7 has to come from the body's "(Value: `7' )". The host
// member at the end of the line beats the hostname tag: the result is shophost.test, not 10.0.0.1.
// The method comes from the request member.
const std::string kNginx3 =
    "2026/12/16 05:20:50 [error] 4242#4242: *17 [client 203.0.113.9] ModSecurity: Access denied with code 403 "
    "(phase 2). Matched \"Operator `Ge' with parameter `5' against variable `TX:BLOCKING_INBOUND_ANOMALY_SCORE' "
    "(Value: `7' ) [file \"/usr/local/kelbo/waf/crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf\"] [line \"222\"] "
    "[id \"949110\"] [rev \"\"] [msg \"Inbound Anomaly Score Exceeded\"] [data \"\"] [severity \"0\"] "
    "[ver \"OWASP_CRS/4.7.0\"] [maturity \"0\"] [accuracy \"0\"] [tag \"anomaly-evaluation\"] "
    "[hostname \"10.0.0.1\"] [uri \"/\"] [unique_id \"176586245012.345678\"] [ref \"\"], client: 203.0.113.9, "
    "server: shop.test, request: \"POST /?q=1 HTTP/1.1\", host: \"ShopHost.TEST\", referrer: \"https://x.test/\"";
// What the nginx connector of libmodsecurity 3.0.9 really writes for a rule
// match: no client bracket, the client in nginx's own members after it, the
// request's quotes raw.
const std::string kNginxInfo =
    "2026/12/17 03:10:11 [info] 69#69: *1 ModSecurity: Warning. detected SQLi using libinjection. "
    "[file \"/usr/local/kelbo/waf/crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf\"] [line \"46\"] "
    "[id \"942100\"] [rev \"\"] [msg \"SQL Injection Attack Detected via libinjection\"] "
    "[data \"Matched Data: s&sos found within ARGS:id: 1' or '{\"name\":\"asd\"}' \"] [severity \"2\"] "
    "[ver \"OWASP_CRS/4.28.0\"] [maturity \"0\"] [accuracy \"0\"] [tag \"attack-sqli\"] "
    "[hostname \"10.123.0.1\"] [uri \"/get/OR '{\"name\":\"asd\"}' \"] [unique_id \"176594101132.862919\"] "
    "[ref \"v8,12\"], client: 10.123.255.250, server: _, request: \"GET /?id=1%27 HTTP/1.1\", host: \"localhost\"";
// The body has no "ModSecurity:" word; [MODSEC] stands in its place. The client bracket holds an
// IPv6 address in brackets of its own, and more text follows the port. Without a unique_id tag,
// UniqueID stays empty.
const std::string kLiteSpeed =
    "2026-12-16 05:20:50.123456 [NOTICE] [31337] [[2001:db8::5]:443-5#APVH_shop.test:443] [MODSEC] Warning. "
    "Matched \"Operator `Rx'\" [file \"/x/rules/REQUEST-941-APPLICATION-ATTACK-XSS.conf\"] [id \"941100\"] "
    "[msg \"XSS Attack Detected via libinjection\"] [hostname \"shop.test\"] [uri \"/c\"]";

// The rows below fill this by position, so the order of the members is part of every row. The
// client is kept as text to compare with Client.String(), and tags is only a count.
struct Want {
  std::string engine, client, unique_id, host, uri, method;
  bool blocked = false;
  int status = 0, phase = 0;
  int64_t score = 0, id = 0;
  std::string target;
  size_t tags = 0;
};

TEST(ParseLine, Dialects) {
  struct Row {
    std::string name, line;
    Want want;
  };
  const std::vector<Row> rows = {
      {"mod_security2 2.9 with tid, one client bracket", kApache29 + kWarning942,
       {"apache", "198.51.100.7", "Z2HpQn8AAQEAAAbSfyQAAAAB", "shop.test", "/index.php", "", false, 0, 0, 0, 942100,
        "ARGS:comment", 3}},
      {"second client bracket wins",
       kApacheDate + "[security2:error] [pid 1234:tid 7] [client 10.0.0.2:443] [client 198.51.100.8] " + kDenied949,
       {"apache", "198.51.100.8", "Z2HpQn8AAQEAAAbSfyQAAAAB", "shop.test", "/index.php", "", true, 403, 2, 5, 949110,
        "", 1}},
      {"empty module name, no tid, remote IPv6 split at the last colon",
       kApacheDate + "[:error] [pid 99] [remote 2001:db8::1:443] " + kDenied949,
       {"apache", "2001:db8::1", "Z2HpQn8AAQEAAAbSfyQAAAAB", "shop.test", "/index.php", "", true, 403, 2, 5, 949110,
        "", 1}},
      {"mapped second bracket",
       kApacheDate + "[security2:error] [pid 1] [client 10.0.0.2:1] [client ::ffff:192.0.2.1] " + kWarning942,
       {"apache", "192.0.2.1", "Z2HpQn8AAQEAAAbSfyQAAAAB", "shop.test", "/index.php", "", false, 0, 0, 0, 942100,
        "ARGS:comment", 3}},
      {"libmodsecurity 3.0.9 under nginx", kNginx3,
       {"nginx", "203.0.113.9", "176586245012.345678", "shophost.test", "/", "POST", true, 403, 2, 7, 949110, "", 1}},
      {"libmodsecurity 3.0.9's connector at level info, raw quotes", kNginxInfo,
       {"nginx", "10.123.255.250", "176594101132.862919", "localhost", "/get/OR '{\"name\":\"asd\"}' ", "GET", false,
        0, 0, 0, 942100, "ARGS:id", 1}},
      {"a referrer naming another client in the connector's form: counted, without an address",
       kNginxInfo + ", referrer: \"x\"], client: 192.0.2.66, server: _\"",
       {"nginx", "invalid IP", "176594101132.862919", "10.123.0.1", "/get/OR '{\"name\":\"asd\"}' ", "GET", false,
        0, 0, 0, 942100, "ARGS:id", 1}},
      {"the connector's IPv6 client",
       "2026/12/17 03:10:11 [error] 69#69: *3 ModSecurity: Access denied with code 403 (phase 2). [id \"949110\"] "
       "[msg \"Inbound Anomaly Score Exceeded (Total Score: 10)\"] [ref \"\"], client: 2001:db8::7, server: _, "
       "request: \"GET / HTTP/1.1\", host: \"a.test\"",
       {"nginx", "2001:db8::7", "", "a.test", "", "GET", true, 403, 2, 10, 949110, "", 0}},
      {"Apache doubles mod_security2's backslash before a quote",
       kApache29 + "ModSecurity: Warning. Pattern match at ARGS:x. [file \"f\"] [id \"942100\"] "
                   "[hostname \"shop.test\"] [uri \"/get/x\\\\\"y\"] [unique_id \"aBc\"]",
       {"apache", "198.51.100.7", "aBc", "shop.test", "/get/x\"y", "", false, 0, 0, 0, 942100, "ARGS:x", 0}},
      {"LiteSpeed with bracketed IPv6", kLiteSpeed,
       {"litespeed", "2001:db8::5", "", "shop.test", "/c", "", false, 0, 0, 0, 941100, "", 0}},
      {"LiteSpeed [ModSecurity] and IPv4",
       "2026-12-16 05:20:50.5 [INFO] [7] [198.51.100.9:55555] [ModSecurity] Warning. [id \"920350\"] "
       "[msg \"Host header is a numeric IP address\"] [data \"x found within REQUEST_HEADERS:Host: 1.2.3.4\"]",
       {"litespeed", "198.51.100.9", "", "", "", "", false, 0, 0, 0, 920350, "REQUEST_HEADERS:Host", 0}},
  };
  for (const Row& row : rows) {
    LogLine l;
    // An ASSERT leaves the whole test, so the rows after a refused line are not run; the checks
    // below would only compare empty fields anyway.
    ASSERT_TRUE(ParseLine(row.line, &l)) << row.name;
    const Want& w = row.want;
    EXPECT_EQ(l.Engine, w.engine) << row.name;
    EXPECT_EQ(l.Client.String(), w.client) << row.name;
    EXPECT_EQ(l.UniqueID, w.unique_id) << row.name;
    EXPECT_EQ(l.Host, w.host) << row.name;
    EXPECT_EQ(l.URI, w.uri) << row.name;
    EXPECT_EQ(l.Method, w.method) << row.name;
    EXPECT_EQ(l.Blocked, w.blocked) << row.name;
    EXPECT_EQ(l.Status, w.status) << row.name;
    EXPECT_EQ(l.Phase, w.phase) << row.name;
    EXPECT_EQ(l.Score, w.score) << row.name;
    EXPECT_EQ(l.Hit.ID, w.id) << row.name;
    EXPECT_EQ(l.Hit.Target, w.target) << row.name;
    EXPECT_EQ(l.Hit.Tags.size(), w.tags) << row.name;
  }
  // nginx's connection number, which a request's lines share.
  for (const auto& [line, conn] : std::vector<std::pair<std::string, int64_t>>{
           {kNginx3, 17}, {kNginxInfo, 1}, {kApache29 + kWarning942, 0}, {kLiteSpeed, 0}}) {
    // The number after the asterisk, so "*17" gives 17. Apache and LiteSpeed lines have none and
    // must leave 0.
    LogLine l;
    ASSERT_TRUE(ParseLine(line, &l)) << line;
    EXPECT_EQ(l.Conn, conn) << line;
  }
}

TEST(ParseLine, Refused) {
  // Several rows differ from an accepted line in one point, so that the refusal can be pinned on
  // it. 65536 is the first port out of range. The last row has a numeric id and a full set of tags
  // and must still be refused, because its body reports an execution error.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"only a client without port",
       kApacheDate + "[security2:error] [pid 1] [client 198.51.100.7] " + kWarning942},
      {"port above 65535", kApacheDate + "[security2:error] [pid 1] [client 198.51.100.7:65536] " + kWarning942},
      {"Apache mark but no Apache prefix, although nginx's words are there",
       "2026/12/16 05:20:50 [error] 1#1: *1 [client 203.0.113.9] ] [security2: ModSecurity: x [id \"942100\"]"},
      {"no id", kApache29 + "ModSecurity: Warning. [msg \"x\"] [hostname \"a.test\"]"},
      {"id not a number", kApache29 + "ModSecurity: Warning. [id \"x12\"]"},
      {"no dialect", "[Wed Dec 16 05:20:50 2026] [core:error] ModSecurity for Apache/2.9.7 configured."},
      {"bad nginx client", "2026/12/16 05:20:50 [error] 1#1: *1 [client 1.2.3] ModSecurity: x [id \"1\"]"},
      {"connector line without its client member",
       "2026/12/16 05:20:50 [info] 1#1: *1 ModSecurity: Warning. [id \"942100\"] [ref \"\"], server: _"},
      {"a rule that failed to run is no match (mod_security2's PCRE limit)",
       kApache29 + "ModSecurity: Rule 55d0c9a8e0 [id \"942100\"][file \"/crs/REQUEST-942.conf\"][line \"100\"] - "
                   "Execution error - PCRE limits exceeded (-8): (null). [hostname \"shop.test\"] [uri \"/\"] "
                   "[unique_id \"aBc\"]"},
  };
  for (const auto& [name, line] : rows) {
    LogLine l;
    // A value from an earlier parse: the comparison with LogLine{} below fails unless a refused
    // line clears what the caller's object held before.
    l.Engine = "stale";
    EXPECT_FALSE(ParseLine(line, &l)) << name;
    EXPECT_EQ(l, LogLine{}) << name;
  }
}

TEST(ParseLine, Fields) {
  // First numeric id wins, a bad one gives way; the last msg wins.
  LogLine l;
  // The two fields follow opposite rules: 949110 comes before 1 and is kept, while "b" replaces
  // "a".
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"949110\"] [id \"1\"] [msg \"a\"] [msg \"b\"]", &l));
  EXPECT_EQ(l.Hit.ID, 949110);
  EXPECT_EQ(l.Hit.Msg, "b");
  // An empty id does not count as the first one, so the search goes on to 942100.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"\"] [id \"942100\"]", &l));
  EXPECT_EQ(l.Hit.ID, 942100);

  // Caps, tags and escaped quotes.
  std::string tags;
  // Fifteen tags, t0 to t14. The cap of twelve keeps the first ones, so the last tag kept is t11.
  for (int i = 0; i < 15; ++i) tags += " [tag \"t" + std::to_string(i) + "\"]";
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"942100\"] [msg \"" + std::string(250, 'm') + "\"]" +
                            tags + " [data \"say \\\"hi\\\" now\"]",
                        &l));
  // The cap counts bytes before the ellipsis is added: 250 bytes become 200 plus the three bytes
  // of "…" in UTF-8, so a stored message can be 203 bytes long.
  EXPECT_EQ(l.Hit.Msg, std::string(200, 'm') + "…");
  ASSERT_EQ(l.Hit.Tags.size(), 12u);
  EXPECT_EQ(l.Hit.Tags.back(), "t11");
  EXPECT_EQ(l.Hit.Data, "say \"hi\" now");

  // The request's own `"]` stays in the value: only one followed by the
  // next field, nginx's client member, Apache's referer or the end ends it.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"942100\"] [data \"Matched Data: a\"] b found within "
                                    "ARGS:q: a\"] b\"] [severity \"CRITICAL\"] [uri \"/x\"], referer: http://a/\"]",
                        &l));
  // The data value holds `"]` twice followed by " b", which ends no field. The third `"]` is
  // followed by " [severity" and ends it. The uri value ends at "], referer: ", so the `"]` at the
  // end of the referer does not become part of it.
  EXPECT_EQ(l.Hit.Data, "Matched Data: a\"] b found within ARGS:q: a\"] b");
  EXPECT_EQ(l.Hit.Severity, "CRITICAL");
  EXPECT_EQ(l.URI, "/x");

  // A cap never cuts a character in two.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"942100\"] [msg \"" + std::string(199, 'm') + "č\"]",
                        &l));
  // "č" takes two bytes in UTF-8, so the message is 201 bytes long and a cut at 200 would keep
  // only the first of the two. The cut moves back to 199.
  EXPECT_EQ(l.Hit.Msg, std::string(199, 'm') + "…");

  // Targets: only what the client controls; the data field second.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. x at TX:anomaly_score. [file \"f\"] [id \"942100\"] "
                                    "[data \"Matched Data: x found within REQUEST_COOKIES:sid: 1\"]",
                        &l));
  // TX:anomaly_score in the body is passed over, then the data field is tried. The target stops
  // before the ": 1" that holds the matched value.
  EXPECT_EQ(l.Hit.Target, "REQUEST_COOKIES:sid");
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. x at TX:anomaly_score. [file \"f\"] [id \"942100\"] "
                                    "[data \"found within TX:x: 1\"]",
                        &l));
  // The object still held REQUEST_COOKIES:sid from the parse before, so this also shows that an
  // accepted line does not keep old fields.
  EXPECT_EQ(l.Hit.Target, "");

  // Score from "blocking=" in the message, and from the body's variable.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. [id \"980170\"] [msg \"Anomaly Scores: (Inbound Scores: "
                                    "blocking=12, detection=12)\"]",
                        &l));
  EXPECT_EQ(l.Score, 12);
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. Operator `Ge' against variable "
                                    "`TX:BLOCKING_INBOUND_ANOMALY_SCORE' (Value: `9' ) [file \"f\"] [id \"949110\"]",
                        &l));
  // There is no msg tag here, so the body's "(Value: `9' )" is the only source of the score.
  EXPECT_EQ(l.Score, 9);

  // A warning body leaves the refusal fields unset.
  ASSERT_TRUE(ParseLine(kApache29 + "ModSecurity: Warning. with code 403 (phase 2). [id \"942100\"]", &l));
  // The text does contain "with code 403 (phase 2)", but after "Warning." rather than a denial, so
  // it must not count as a refusal.
  EXPECT_FALSE(l.Blocked);
  EXPECT_EQ(l.Status, 0);
  EXPECT_EQ(l.Phase, 0);
}

TEST(ParseLine, Helpers) {
  // Port 0 is accepted, and so are leading zeros as in 00080: the limit applies to the value, not
  // to the number of digits.
  EXPECT_EQ(addrWithPort("198.51.100.7:0")->String(), "198.51.100.7");
  EXPECT_EQ(addrWithPort("::ffff:192.0.2.1:80")->String(), "192.0.2.1");
  EXPECT_EQ(addrWithPort("198.51.100.7:00080")->String(), "198.51.100.7");
  // The port of twenty digits does not fit in 64 bits; it must be refused, not wrapped round into
  // the valid range. "1.2.3:80" has a good port but no full address.
  for (const char* bad : {":80", "198.51.100.7", "198.51.100.7:", "198.51.100.7:x", "198.51.100.7:99999", "198.51.100.7:99999999999999999999",
                          "1.2.3:80"}) {
    EXPECT_FALSE(addrWithPort(bad).has_value()) << bad;
  }
  EXPECT_TRUE(userTarget("ARGS:comment"));
  // A name without a colon and a key is accepted too.
  EXPECT_TRUE(userTarget("REQUEST_URI_RAW"));
  EXPECT_FALSE(userTarget("TX:score"));
  // Names are compared with their case, and "ARGS_" below shows that beginning with a known name
  // is not enough.
  EXPECT_FALSE(userTarget("args:comment"));
  EXPECT_FALSE(userTarget("ARGS_"));
}

// The scanner finds what the tag pattern finds, also where a field is cut,
// escaped or not UTF-8.
TEST(ParseLine, TagScannerIsThePattern) {
  // A value runs to the first `"]` followed by what ends a field; the
  // pattern consumes that ending, so each search starts after the `"]`.
  const RE2 tag(R"re(\[([a-z_]+) "((?:[^"\\]|\\.|")*?)"\](?: \[|, client: |, referer: |$))re");
  // The third text puts broken byte sequences into values and after backslashes; the scanner has
  // to decide each as RE2 does. A newline alone and one after a backslash are separate cases,
  // since RE2's dot does not match a newline by default but the negated class does.
  const std::vector<std::string> texts = {
      kApache29 + kWarning942, kNginx3, kNginxInfo, kLiteSpeed, R"([uri "/get/x\\"y"] [a "x""] [b "x"\"] [c """]"])",
      R"([id "1"] [msg "a \"b\" c"] [x "unterminated] [y "z"])",
      "[a \"\\\n\"] [b \"\n\"] [c \"\xC3\"] [d \"\xED\xA0\x80\"] [e \"\xF4\x90\x80\x80\"] [f \"\\\xC3\xA9\"]"
      " [g \"\xC0\x80\"] [h \"\xE0\x80\x80\"] [i \"\xF5\x80\x80\x80\"] [j \"\xE1\x80\"] [k \"\\\xFF\"] [l \"ok\"]",
      "[[[id \"1\"]]] [ \"x\"] [A \"x\"] [a\"x\"] [a \"x\"x\"] [a \"x\"]",
      R"([data "a"] b"] [c "d"], client: 1.2.3.4, [e "f"]x"], referer: y [g "h"]"] [i "j"])",
  };
  for (const std::string& text : texts) {
    // The whole match, the name and the value, in this order.
    re2::StringPiece m[3];
    // The two searches keep separate positions: start is moved by hand below, pos by nextTag
    // itself.
    size_t start = 0, pos = 0;
    std::string_view n, v;
    for (int k = 0;; ++k) {
      const bool a = start <= text.size() && tag.Match(text, start, text.size(), RE2::UNANCHORED, m, 3);
      const bool b = nextTag(text, &pos, &n, &v);
      // Both must also run out of fields in the same round. Stopping here keeps the checks below
      // from reading a name or value that one side did not find.
      ASSERT_EQ(a, b) << text << " #" << k;
      if (!a) break;
      EXPECT_EQ(n, std::string_view(m[1].data(), m[1].size())) << text;
      EXPECT_EQ(v, std::string_view(m[2].data(), m[2].size())) << text;
      // Equal text is not enough, because a value can occur twice in a line. The pointers prove
      // that both found the same place and that nextTag returns a view into the text.
      EXPECT_EQ(v.data(), m[2].data()) << text;
      // In `[a "x"] [b "y"]` the value x is at offset 4, so the next search starts at 4 + 1 + 2 =
      // 7, the space before `[b`. The end of the match is 9, past that bracket, and starting there
      // would lose field b.
      start = static_cast<size_t>(m[2].data() - text.data()) + m[2].size() + 2;
    }
  }
}

TEST(Hit, JSON) {
  // Members left unset do not appear in the JSON at all. The comparison is on the exact text, so
  // it fixes the names and the order of the keys as well.
  EXPECT_EQ(*jsonw::Encode(Hit{.ID = 942100}), R"({"id":942100})");
  EXPECT_EQ(*jsonw::Encode(Hit{.ID = 1, .Msg = "m", .Target = "ARGS:a", .Tags = {"x"}}),
            R"({"id":1,"msg":"m","target":"ARGS:a","tags":["x"]})");
}

}  // namespace
}  // namespace kelbo::waf
