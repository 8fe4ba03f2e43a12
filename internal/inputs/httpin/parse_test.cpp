/*
 * Pins down what the httpin parsers accept, what they refuse and what they leave behind after a
 * refusal. Most tests walk a table of named inputs and compare the whole Request with an expected
 * one, so a stray value in any field fails the row, not just the field the row is about. An
 * expected value of nullopt stands for a refused input, and the output must then be empty. The
 * path tests compare strings only, and one further test chains StripSyslog and Parse as a datagram
 * reader would.
 */
#include "httpin/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quote/quote.h"

namespace kelbo::httpin {
namespace {

// Meant for literals that parse, since the result is unwrapped without looking for an error.
ipx::Addr A(std::string_view text) { return ipx::ParseAddr(text).value(); }

// The initialiser is positional, so it must follow the field order of Request: swapping two
// neighbouring strings there would still compile and quietly mix up the expectations. Both
// addresses go through ParseAddr, so rows compare parsed addresses, not their spelling.
Request R(std::string_view peer, std::string_view client, std::string vhost, std::string method,
          std::string uri, std::string query, int status, std::string ua) {
  return Request{A(peer),        A(client),        std::move(vhost), std::move(method),
                 std::move(uri), std::move(query), status,           std::move(ua)};
}

// Labels every field for failure messages. A field added to Request has to be added here by hand,
// or a mismatch in it would fail a test without showing why.
std::string Show(const Request& r) {
  return "peer=" + r.Peer.String() + " client=" + r.Client.String() +
         " vhost=" + quote::Quote(r.Vhost) + " method=" + quote::Quote(r.Method) +
         " uri=" + quote::Quote(r.URI) + " query=" + quote::Quote(r.Query) +
         " status=" + std::to_string(r.Status) + " ua=" + quote::Quote(r.UA);
}

TEST(Parse, NativeRecords) {
  struct Row {
    std::string name;
    std::string line;
    std::optional<Request> want;  // nullopt: a bad line
  };
  // The line is split at its first eight tabs, so in "?a=1\tb" the later tab belongs to the query,
  // which loses its "?" and becomes "a=1\tb". A client that does not parse falls back to the peer,
  // while a peer that does not parse refuses the line. A status must be a number from end to end:
  // " 404" gives 0 because from_chars skips no blanks, and 99999999999 gives 0 because it does not
  // fit an int.
  const std::vector<Row> rows = {
      {"apache, nine fields",
       "1765785600\t203.0.113.7\t198.51.100.2\texample.com\tGET\t/wp-login.php\t200\t"
       "Mozilla/5.0 (X11; Linux)\t?log=admin",
       R("203.0.113.7", "198.51.100.2", "example.com", "GET", "/wp-login.php", "log=admin", 200,
         "Mozilla/5.0 (X11; Linux)")},
      {"nginx, eight fields: the target stays whole",
       "1765785600.123\t127.0.0.1\t203.0.113.9\tshop.example\tPOST\t/a/../xmlrpc.php?x=1\t403\t"
       "curl/8.0",
       R("127.0.0.1", "203.0.113.9", "shop.example", "POST", "/a/../xmlrpc.php?x=1", "", 403,
         "curl/8.0")},
      {"seven fields", "t\t192.0.2.1\t192.0.2.1\th\tGET\t/\t200",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "")},
      {"six fields", "t\t192.0.2.1\t192.0.2.1\th\tGET\t/", std::nullopt},
      {"empty line", "", std::nullopt},
      {"ninth field keeps further tabs", "t\t192.0.2.1\t-\th\tGET\t/\t200\tua\t?a=1\tb",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "a=1\tb", 200, "ua")},
      {"only one leading question mark goes", "t\t192.0.2.1\t-\th\tGET\t/\t200\tua\t??a",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "?a", 200, "ua")},
      {"empty query field", "t\t192.0.2.1\t-\th\tGET\t/\t200\tua\t",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "ua")},
      {"CR LF leave the last of nine fields", "t\t192.0.2.1\t-\th\tGET\t/\t200\tua\t?x=1\r\n",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "x=1", 200, "ua")},
      {"CR LF leave the last of seven fields", "t\t192.0.2.1\t-\th\tGET\t/\t404\r\n",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 404, "")},
      {"CR inside an earlier field stays", "t\t192.0.2.1\t-\th\r\tGET\t/\t200\tcurl\n",
       R("192.0.2.1", "192.0.2.1", "h\r", "GET", "/", "", 200, "curl")},
      {"client dash is the peer", "t\t192.0.2.1\t-\th\tGET\t/\t200\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "ua")},
      {"empty client is the peer", "t\t192.0.2.1\t\th\tGET\t/\t200\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "ua")},
      {"garbage client is the peer", "t\t192.0.2.1\tunknown\th\tGET\t/\t200\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "ua")},
      {"connection dash is bad", "t\t-\t192.0.2.1\th\tGET\t/\t200\tua", std::nullopt},
      {"IPv6 with brackets, zone and a mapped client",
       "t\t[2001:db8::1]\t::ffff:192.0.2.7\th\tGET\t/\t200\tua",
       R("2001:db8::1", "192.0.2.7", "h", "GET", "/", "", 200, "ua")},
      {"IPv6 zone dropped", "t\tfe80::1%eth0\t2001:db8::9\th\tGET\t/\t200\tua",
       R("fe80::1", "2001:db8::9", "h", "GET", "/", "", 200, "ua")},
      {"status abc", "t\t192.0.2.1\t-\th\tGET\t/\tabc\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 0, "ua")},
      {"status with a blank", "t\t192.0.2.1\t-\th\tGET\t/\t 404\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 0, "ua")},
      {"status out of range", "t\t192.0.2.1\t-\th\tGET\t/\t99999999999\tua",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 0, "ua")},
      {"user agent dash", "t\t192.0.2.1\t-\th\tGET\t/\t200\t-",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "", 200, "")},
      {"empty user agent", "t\t192.0.2.1\t-\th\tGET\t/\t200\t\t?q",
       R("192.0.2.1", "192.0.2.1", "h", "GET", "/", "q", 200, "")},
      {"bytes kept as written",
       "t\t192.0.2.1\t-\tH\xc3\xa9\tget\t/a/%2e%2e/\xff\t200\tx \\x22y\\x22 \xfe",
       R("192.0.2.1", "192.0.2.1", "H\xc3\xa9", "get", "/a/%2e%2e/\xff", "", 200,
         "x \\x22y\\x22 \xfe")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Request for each row keeps one row's result out of the next; reuse has its own test
    // below.
    Request got;
    const bool ok = Parse(row.line, &got);
    // This has to be an ASSERT: if Parse took a line that should be refused, the code below would
    // dereference an empty optional. It also ends the test at that row.
    ASSERT_EQ(ok, row.want.has_value());
    if (ok) {
      EXPECT_EQ(got, *row.want) << Show(got);
    } else {
      EXPECT_EQ(got, Request{}) << Show(got);
    }
  }
}

// The second line has only seven fields, so nothing in it overwrites the first line's user agent
// and query; they go only because Parse clears the Request up front. Its "-" client must also
// resolve to the new peer, not to the client left from the line before.
TEST(Parse, ReusedRequestKeepsNothingOfTheLineBefore) {
  Request req;
  ASSERT_TRUE(Parse("t\t192.0.2.1\t192.0.2.2\th\tGET\t/a\t200\tua\t?q", &req));
  ASSERT_TRUE(Parse("t\t192.0.2.3\t-\tg\tPUT\t/b\t201", &req));
  EXPECT_EQ(req, R("192.0.2.3", "192.0.2.3", "g", "PUT", "/b", "", 201, "")) << Show(req);
  // Here the Request is full when the peer fails to parse, so the clearing has to come before that
  // early return.
  EXPECT_FALSE(Parse("t\tnope\t-\tg\tPUT\t/b\t201\tua", &req));
  EXPECT_EQ(req, Request{}) << Show(req);
}

TEST(StripSyslog, Framing) {
  struct Row {
    std::string name;
    std::string in;
    std::optional<std::string> want;
  };
  // The tag is the eight bytes " kelbo: ", blanks included, which is why "<190>kelbo: rec" is
  // refused. A tag at the very end yields an empty payload, which is a value and not nullopt. Text
  // without a leading "<" is never searched for the tag.
  const std::vector<Row> rows = {
      {"nginx message", "<190>Dec 15 08:32:06 kelbo: 1765\t192.0.2.1", "1765\t192.0.2.1"},
      {"day padded with a blank", "<190>Dec  5 08:32:06 kelbo: rec", "rec"},
      {"first tag counts", "<13>Dec 15 08:32:06 kelbo: a kelbo: b", "a kelbo: b"},
      {"empty payload", "<13>Dec 15 08:32:06 kelbo: ", ""},
      {"another tag", "<190>Dec 15 08:32:06 nginx: rec", std::nullopt},
      {"tag without the blank before it", "<190>kelbo: rec", std::nullopt},
      {"lone angle bracket", "<", std::nullopt},
      {"not framed passes whole", "1765\t192.0.2.1\t-", "1765\t192.0.2.1\t-"},
      {"empty passes", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::string_view> got = StripSyslog(row.in);
    // Presence is compared first, so that an empty payload and a refused message cannot pass for
    // each other.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    }
  }
}

TEST(StripSyslog, NginxDatagramParses) {
  // As nginx sends it with tag=kelbo,nohostname and the kelbo log format
  // (escape=default writes a quote in the user agent as \x22).
  const std::string datagram =
      "<190>Dec 15 08:32:06 kelbo: 1765783926.517\t127.0.0.1\t2001:db8::5\tshop.example\tGET\t"
      "/wp-login.php?redirect_to=%2Fwp-admin%2F\t200\tMozilla/5.0 \\x22evil\\x22";
  // The payload is a view into datagram, which therefore has to outlive it.
  const std::optional<std::string_view> payload = StripSyslog(datagram);
  ASSERT_TRUE(payload.has_value());
  Request req;
  ASSERT_TRUE(Parse(*payload, &req));
  // Eight fields carry no separate query, so the target keeps its "?" part and its %2F escapes,
  // and Query stays empty. Splitting and normalising are left to the caller.
  EXPECT_EQ(req,
            R("127.0.0.1", "2001:db8::5", "shop.example", "GET",
              "/wp-login.php?redirect_to=%2Fwp-admin%2F", "", 200, "Mozilla/5.0 \\x22evil\\x22"))
      << Show(req);
}

TEST(ParseCombined, Lines) {
  struct Row {
    std::string name;
    std::string line;
    std::optional<Request> want;  // nullopt: a bad line
    std::string time;             // UTC, when good
    int offset = 0;
  };
  const std::string t = "[15/Dec/2026:08:32:06 +0100]";
  const std::string tail = " 200 5 \"-\" \"curl\"";
  // The instant of t: 08:32:06 less the 3600 seconds of its +0100 offset.
  const std::string utc = "2026-12-15T07:32:06Z";
  // A first token that is no address is taken as the vhost and cut at its last colon, so
  // "a:b:8080" gives "a:b"; in ":443" the colon is at index 0 and the token stays whole.
  // "cafe.be:443" holds only bytes that MaybeAddr lets through, so there ParseAddr has to do the
  // refusing. For 8:32:06 -0530 the offset is -(5 * 3600 + 30 * 60) = -19800, and subtracting it
  // gives 14:02:06 UTC. The user agent lies between the last two quotes whether escaped or not,
  // hence the " y".
  const std::vector<Row> rows = {
      {"combined", "1.2.3.4 - - " + t + " \"GET /a/../b?x=1 HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/b", "x=1", 200, "curl"), utc, 3600},
      {"vhost_combined with a port",
       "shop:443 1.2.3.4 - - " + t + " \"GET /a/../b?x=1 HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "shop", "GET", "/b", "x=1", 200, "curl"), utc, 3600},
      {"vhost that is only a colon and a port",
       ":443 1.2.3.4 - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", ":443", "GET", "/", "", 200, "curl"), utc, 3600},
      {"vhost without a port", "shop.example 1.2.3.4 - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "shop.example", "GET", "/", "", 200, "curl"), utc, 3600},
      {"vhost of hex letters", "cafe.be:443 1.2.3.4 - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "cafe.be", "GET", "/", "", 200, "curl"), utc, 3600},
      {"bracketed IPv6 client with a zone",
       "[fe80::1%eth0] - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("fe80::1", "fe80::1", "", "GET", "/", "", 200, "curl"), utc, 3600},
      {"vhost cut at its last colon", "a:b:8080 1.2.3.4 - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "a:b", "GET", "/", "", 200, "curl"), utc, 3600},
      {"IPv6 client", "2001:db8::7 - bob " + t + " \"POST /xmlrpc.php HTTP/2.0\" 403 0 \"-\" \"-\"",
       R("2001:db8::7", "2001:db8::7", "", "POST", "/xmlrpc.php", "", 403, ""), utc, 3600},
      {"IPv6 client behind a vhost",
       "www.example.com:80 2001:db8::7 - - " + t + " \"GET / HTTP/1.1\"" + tail,
       R("2001:db8::7", "2001:db8::7", "www.example.com", "GET", "/", "", 200, "curl"), utc, 3600},
      {"neither token an address", "shop:443 host - - " + t + " \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"no blank at all", "1.2.3.4", std::nullopt},
      {"vhost and nothing else", "shop:443 1.2.3.4", std::nullopt},
      {"empty line", "", std::nullopt},
      {"lower-case month", "1.2.3.4 - - [15/dec/2026:08:32:06 +0100] \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, "curl"), utc, 3600},
      {"one-digit hour", "1.2.3.4 - - [15/Dec/2026:8:32:06 -0530] \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, "curl"), "2026-12-15T14:02:06Z", -19800},
      {"leap day", "1.2.3.4 - - [29/Feb/2028:23:59:59 +0000] \"GET / HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, "curl"), "2028-02-29T23:59:59Z", 0},
      {"one-digit day", "1.2.3.4 - - [5/Dec/2026:08:32:06 +0100] \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"no offset", "1.2.3.4 - - [15/Dec/2026:08:32:06] \"GET / HTTP/1.1\"" + tail, std::nullopt},
      {"unknown month", "1.2.3.4 - - [15/Dez/2026:08:32:06 +0100] \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"day not in the month", "1.2.3.4 - - [29/Feb/2026:08:32:06 +0100] \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"hour 24", "1.2.3.4 - - [15/Dec/2026:24:00:00 +0100] \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"text after the offset",
       "1.2.3.4 - - [15/Dec/2026:08:32:06 +0100x] \"GET / HTTP/1.1\"" + tail, std::nullopt},
      {"fraction of a second",
       "1.2.3.4 - - [15/Dec/2026:08:32:06.5 +0100] \"GET / HTTP/1.1\"" + tail, std::nullopt},
      {"no time", "1.2.3.4 - - \"GET / HTTP/1.1\"" + tail, std::nullopt},
      {"bracket closes before it opens", "1.2.3.4 - ] " + t + " \"GET / HTTP/1.1\"" + tail,
       std::nullopt},
      {"no request", "1.2.3.4 - - " + t + " 200 5", std::nullopt},
      {"request never closes", "1.2.3.4 - - " + t + " \"GET / HTTP/1.1 200 5", std::nullopt},
      {"request dash", "1.2.3.4 - - " + t + " \"-\" 400 0 \"-\" \"-\"",
       R("1.2.3.4", "1.2.3.4", "", "-", "", "", 400, ""), utc, 3600},
      {"request without protocol", "1.2.3.4 - - " + t + " \"GET /x?\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/x", "", 200, "curl"), utc, 3600},
      {"escaped quote inside the request",
       "1.2.3.4 - - " + t + " \"GET /a\\\"b?c=\\\"1 HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/a\\\"b", "c=\\\"1", 200, "curl"), utc, 3600},
      {"absolute target", "1.2.3.4 - - " + t + " \"GET http://evil/a//b?q HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/a/b", "q", 200, "curl"), utc, 3600},
      {"encoded dot segments",
       "1.2.3.4 - - " + t + " \"GET /x/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\"" + tail,
       R("1.2.3.4", "1.2.3.4", "", "GET", "/etc/passwd", "", 200, "curl"), utc, 3600},
      {"user agent with blanks and parentheses",
       "1.2.3.4 - - " + t +
           " \"GET / HTTP/1.1\" 200 5 \"https://ref/\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, "Mozilla/5.0 (X11; Linux x86_64)"), utc,
       3600},
      {"escaped quote in the user agent cuts it",
       "1.2.3.4 - - " + t + " \"GET / HTTP/1.1\" 200 5 \"-\" \"Mozilla \\\"x\\\" y\"",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, " y"), utc, 3600},
      {"further unquoted fields ignored",
       "1.2.3.4 - - " + t + " \"GET / HTTP/1.1\" 200 5 \"-\" \"curl\" 0.012 shop",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 200, "curl"), utc, 3600},
      {"common log format has no user agent", "1.2.3.4 - - " + t + " \"GET / HTTP/1.0\" 304 -",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 304, ""), utc, 3600},
      {"status dash", "1.2.3.4 - - " + t + " \"GET / HTTP/1.0\" - - \"-\" \"curl\"",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 0, "curl"), utc, 3600},
      {"tab before the status", "1.2.3.4 - - " + t + " \"GET / HTTP/1.0\"\t301 - \"-\" \"curl\"",
       R("1.2.3.4", "1.2.3.4", "", "GET", "/", "", 301, "curl"), utc, 3600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.line);
    Request got;
    LogTime at;
    const bool ok = ParseCombined(row.line, &got, &at);
    ASSERT_EQ(ok, row.want.has_value()) << Show(got);
    if (ok) {
      EXPECT_EQ(got, *row.want) << Show(got);
      // The instant alone does not tell how the line was written, as different offsets can name
      // the same moment, so the offset is checked separately.
      EXPECT_EQ(timex::FormatRFC3339UTC(at.time), row.time);
      EXPECT_EQ(at.offset_seconds, row.offset);
    } else {
      // Rows such as "no request" fail after the peer and the time have been stored, so they pass
      // only if both are wiped on the way out.
      EXPECT_EQ(got, Request{}) << Show(got);
      EXPECT_TRUE(at.time.IsZero());
    }
  }
}

TEST(NormalizePath, Table) {
  struct Row {
    std::string in;
    std::string want;
  };
  // The order of steps shows in these rows. The query is cut before decoding, so the "?" from
  // "/a%3fb" stays in the path, and before the host is dropped, so a slash inside a query is not
  // taken for the start of the path. Decoding precedes cleaning, so "/a%2F%2Fb" ends as "/a/b" and
  // "%2Fa//b" counts as rooted. One bad escape leaves the others alone too, as in "/a%41%zz". The
  // row with a NUL byte gives its length, since a plain literal would end there.
  const std::vector<Row> rows = {
      {"/", "/"},
      {"/index.php", "/index.php"},
      {"/a/b?x=1", "/a/b"},
      {"?x=1", ""},
      {"", ""},
      {"http://h", "/"},
      {"https://h?x=/y", "/"},
      {"https://h/a//b/", "/a/b/"},
      {"https://h//a", "/a"},
      {"http://user@h:8080/wp-login.php?x", "/wp-login.php"},
      {"HTTP://h/a", "HTTP://h/a"},
      {"/%2e%2e/etc", "/etc"},
      {"/a/%2E%2E/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/a%2F%2Fb", "/a/b"},
      {"%2Fa//b", "/a/b"},
      {"/a%3fb", "/a?b"},
      {"/a%zz", "/a%zz"},
      {"/a%41%zz", "/a%41%zz"},
      {"/a%4", "/a%4"},
      {"/a%", "/a%"},
      {"/a%41", "/aA"},
      {"/a%00b", std::string("/a\0b", 4)},
      {"/a+b", "/a+b"},
      {"/a/./", "/a/"},
      {"//", "/"},
      {"///", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/a//b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/a/.../b", "/a/.../b"},
      {"/.htaccess", "/.htaccess"},
      {"/wp-admin/", "/wp-admin/"},
      {"/a/b/", "/a/b/"},
      {"/\xff/./x", "/\xff/x"},
      {"*", "*"},
      {"example.com:443", "example.com:443"},
      {"a/../b", "a/../b"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NormalizePath(row.in), row.want) << "in " << quote::Quote(row.in);
  }
}

// The path a WAF denial and a request record are compared by: never
// decoded again (a record's path is decoded once already), cleaned as
// NormalizePath cleans, cut where the servers' escaping differs.
TEST(DeniedPath, Table) {
  struct Case {
    std::string in, want;
  };
  // A byte written as a backslash escape and the same byte written raw both cut the path to "/x",
  // so the two spellings compare equal. "/%41" stays as it is because nothing is decoded here, and
  // a blank, 0x20, is the lowest byte kept. In the long case the slash and 199 letters make up the
  // 200-byte limit.
  const Case cases[] = {
      {"/login.php", "/login.php"},
      {"/a?b=1", "/a"},
      {"/%41", "/%41"},
      {"/a//./b/../c/", "/a/c/"},
      {"/a b", "/a b"},
      {"/x\\xffy", "/x"},
      {"/x\xffy", "/x"},
      {"/x\"y", "/x"},
      {"/x\ty", "/x"},
      {"/" + std::string(250, 'a'), "/" + std::string(199, 'a')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DeniedPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelbo::httpin
