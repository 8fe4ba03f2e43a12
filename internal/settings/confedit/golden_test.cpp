// Edits of the shipped default text, as the settings, module and migration
// changes make them. Each expectation is the whole file: the default text
// with exactly the stated bytes changed, so any other byte that moves fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "confedit/edit.h"
#include "confedit/path.h"
#include "defconf/defconf.h"

namespace kelbo::confedit {
namespace {

// A decision given to an Edit as a C++ struct instead of JSON; the network.syn case sets it and
// expects a one-line record in the text.
struct Action {
  std::string action;
  std::string duration;
};
// Boost.Describe hands generic code the member names in this order, and the expected text has
// action before duration too.
BOOST_DESCRIBE_STRUCT(Action, (), (action, duration))

// What the edits change: each `from` stands exactly once in the text.
struct Change {
  std::string from;
  std::string to;
};

// One case told twice: edits is what Apply() receives, changes spells out the same effect as plain
// text replacements, without the editor's help.
struct Golden {
  const char* name;
  std::vector<Edit> edits;
  std::vector<Change> changes;
};

// The quotes and doubled backslashes belong to the value: this is JSON source, not the bare
// pattern. It is parsed to give the edit its value and also stands unparsed as the expected bytes,
// so writing it back must reproduce the same escapes.
const std::string kOldSSH =
    R"("sshd(?:-session)?\\[\\d+\\]: (?:Failed \\S+ for .* from |Connection closed by (?:authenticating|invalid) user .* )(?P<ip>[0-9a-fA-F:.]+) port \\d+(?: ssh2(?:: \\S+ \\S+)?| \\[preauth\\])?$")";

// Cases must stay disjoint, since AllEditsAtOnce joins them: two that change the same bytes, or
// one whose result creates or destroys another's `from`, would pass alone and fail together.
std::vector<Golden> Goldens() {
  // A `from` carries enough neighbouring text to be unique: "enabled": false alone also stands in
  // the abuseipdb feed, so the waf case adds the comment line after it. The insert cases fix the
  // layout: a member missing from a one-line object joins that line, while in an object spread
  // over lines it gets its own line, and the former last member gains a comma. In the exclusions
  // case "off" is given first, yet "host" is written first.
  return {
      {"mode", {{P("mode"), "enforce"}}, {{"  \"mode\": \"log\",\n", "  \"mode\": \"enforce\",\n"}}},
      {"waf on, stricter",
       {{P("waf", "enabled"), true}, {P("waf", "engine"), "block"}, {P("waf", "paranoia"), 2}},
       {{"    \"enabled\": false,\n    # \"detect\"", "    \"enabled\": true,\n    # \"detect\""},
        {"\"engine\": \"detect\",", "\"engine\": \"block\","},
        {"\"paranoia\": 1,", "\"paranoia\": 2,"}}},
      {"panel allow list",
       {{P("web", "allow"), std::vector<std::string>{"10.0.0.1", "192.168.1.0/24"}}},
       {{"    \"allow\": [\n    ],\n", "    \"allow\": [\"10.0.0.1\", \"192.168.1.0/24\"],\n"}}},
      {"top allow list",
       {{P("allow"), std::vector<std::string>{"203.0.113.7"}}},
       {{"  \"allow\": [\n  ],\n", "  \"allow\": [\"203.0.113.7\"],\n"}}},
      {"abuseipdb on",
       {{Path{K("feeds"), Where("name", "abuseipdb"), K("enabled")}, true},
        {Path{K("feeds"), Where("name", "abuseipdb"), K("api_key")}, "k3y&<x>"}},
       {{"\"name\": \"abuseipdb\", \"enabled\": false,", "\"name\": \"abuseipdb\", \"enabled\": true,"},
        {"\"api_key\": \"\",", "\"api_key\": \"k3y&<x>\","}}},
      {"feed off: inserted into a one-line object",
       {{Path{K("feeds"), Where("name", "spamhaus-dropv6"), K("enabled")}, false}},
       {{"drop_v6.json\", \"action\": \"block\", \"refresh\": \"24h\" },",
         "drop_v6.json\", \"action\": \"block\", \"refresh\": \"24h\", \"enabled\": false },"}}},
      {"rule off: inserted on its own line",
       {{Path{K("http_rules"), Where("name", "wp_login"), K("enabled")}, false}},
       {{"\"/wp-login\\\\.php$\",\n      \"key\": \"ip\",\n      \"limit\": 10, \"window\": \"5m\",\n"
         "      \"action\": \"block\", \"duration\": \"1h\"\n",
         "\"/wp-login\\\\.php$\",\n      \"key\": \"ip\",\n      \"limit\": 10, \"window\": \"5m\",\n"
         "      \"action\": \"block\", \"duration\": \"1h\",\n      \"enabled\": false\n"}}},
      {"log rule off and limit",
       {{Path{K("log_rules"), Where("name", "ftp"), K("enabled")}, false},
        {Path{K("log_rules"), Where("name", "ftp"), K("limit")}, 12}},
       {{"      \"limit\": 8, \"window\": \"10m\",\n      \"action\": \"block\", \"duration\": \"1h\"\n    },\n"
         "    # Prijave na cPanel",
         "      \"limit\": 12, \"window\": \"10m\",\n      \"action\": \"block\", \"duration\": \"1h\",\n"
         "      \"enabled\": false\n    },\n    # Prijave na cPanel"}}},
      {"member missing from the text",
       {{P("bot_verify", "domains"), std::vector<std::string>{"googlebot.com", "google.com"}}},
       {{"    \"cache_ttl\": \"6h\"\n  },",
         "    \"cache_ttl\": \"6h\",\n    \"domains\": [\"googlebot.com\", \"google.com\"]\n  },"}}},
      {"sharing",
       {{P("master", "url"), "https://master.example.rs:8543"},
        {P("master", "node"), "server1"},
        {P("master", "key"), "tajna"}},
       {{"    \"url\": \"\",\n    \"node\": \"\",\n    \"key\": \"\",",
         "    \"url\": \"https://master.example.rs:8543\",\n    \"node\": \"server1\",\n    \"key\": \"tajna\","}}},
      {"update address off",
       {{P("update", "url"), ""}},
       {{"\"url\": \"https://kelbo.rs/releases/\",", "\"url\": \"\","}}},
      {"network decision as a record",
       {{P("network", "syn"), Action{"block", "1h"}}, {P("network", "conn_limit"), 500}},
       {{"\"syn\":  { \"action\": \"grey\",  \"duration\": \"15m\" },",
         "\"syn\":  { \"action\": \"block\", \"duration\": \"1h\" },"},
        {"\"conn_limit\": 1000,", "\"conn_limit\": 500,"}}},
      {"waf exclusions from parsed JSON, a member after them",
       {{P("waf", "exclusions"), boost::json::parse(R"([{"off": true, "host": "a.example.rs"}])")},
        {P("waf", "include_file"), "/etc/apache2/conf.d/modsec/kelbo.conf"}},
       {{"    \"exclusions\": []\n  },",
         "    \"exclusions\": [{ \"host\": \"a.example.rs\", \"off\": true }],\n"
         "    \"include_file\": \"/etc/apache2/conf.d/modsec/kelbo.conf\"\n  },"}}},
      {"nested member missing",
       {{P("access_logs", "exclude"), "^\\."}},
       {{"    \"dirs\": [\"/usr/local/apache/domlogs\"]\n  },",
         "    \"dirs\": [\"/usr/local/apache/domlogs\"],\n    \"exclude\": \"^\\\\.\"\n  },"}}},
      {"nginx input off, challenge contact",
       {{P("nginx_socket"), ""}, {P("challenge", "contact"), "podrska@example.rs"}},
       {{"\"nginx_socket\": \"/run/kelbo/nginx.sock\",", "\"nginx_socket\": \"\","},
        {"    \"contact\": \"\",", "    \"contact\": \"podrska@example.rs\","}}},
      {"an older ssh pattern",
       {{Path{K("log_rules"), Where("name", "ssh"), K("pattern")}, boost::json::parse(kOldSSH)}},
       {{R"("^(?:\\S+ +\\d+ [\\d:]+|\\d{4}-\\S+) \\S+ sshd(?:-session)?\\[\\d+\\]: (?:Failed (?:password|keyboard-interactive/pam|none) for .* from |Connection closed by invalid user .* )(?P<ip>[0-9a-fA-F:.]+) port \\d+(?: ssh2(?:: \\S+ \\S+)?| \\[preauth\\])?$")",
         kOldSSH}}},
      {"new top-level member after the last one",
       {{P("extra", "x"), 1}},
       {{"    }\n  ]\n}\n", "    }\n  ],\n  \"extra\": { \"x\": 1 }\n}\n"}}},
  };
}

// Expects plain line feeds: "a\n" becomes "a\r\n", but a text already in CRLF would end up with
// "\r\r\n".
std::string CRLF(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text with each change made at its one place.
std::string Changed(std::string text, const std::vector<Change>& changes, bool crlf) {
  // Changes work on the running text, so a later `from` is looked for and counted in what the
  // earlier ones left.
  for (const Change& c : changes) {
    const std::string from = crlf ? CRLF(c.from) : c.from;
    const std::string to = crlf ? CRLF(c.to) : c.to;
    const std::size_t at = text.find(from);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a string.
    EXPECT_NE(at, std::string::npos) << "not in the text: " << from;
    // replace() would throw on npos; the remaining changes are still made and checked.
    if (at == std::string::npos) continue;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the text: " << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whole-text comparison that names the first differing line instead of
// printing two copies of the file.
void ExpectSameText(const std::string& got, const std::string& want) {
  if (got == want) return;
  // Ends at the first unequal byte, or at the shorter length when one text is the beginning of the
  // other.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const std::size_t line = std::count(want.begin(), want.begin() + at, '\n') + 1;
  // Shows up to 60 bytes ahead of the difference; the condition keeps the unsigned subtraction
  // from wrapping. With at = 200 the output covers bytes 140 to 259. `from` is never past the end
  // of either text, so substr() cannot throw.
  const std::size_t from = at < 60 ? 0 : at - 60;
  ADD_FAILURE() << "texts differ on line " << line << " (byte " << at << ")\n got: " << got.substr(from, 120)
                << "\nwant: " << want.substr(from, 120);
}

// One encoding of the default text. The prefix goes in front of both input and expectation, so a
// byte-order mark must survive the edit.
struct Copy {
  const char* name;
  std::string prefix;  // a byte-order mark or nothing
  bool crlf;
};

const std::vector<Copy> kCopies = {
    {"LF", "", false},
    {"CRLF", "", true},
    {"BOM + LF", "\xEF\xBB\xBF", false},
    {"BOM + CRLF", "\xEF\xBB\xBF", true},
};

TEST(Golden, EachEdit) {
  for (const Copy& copy : kCopies) {
    const std::string base = copy.crlf ? CRLF(defconf::Text()) : std::string(defconf::Text());
    for (const Golden& g : Goldens()) {
      SCOPED_TRACE(std::string(copy.name) + ": " + g.name);
      auto got = Apply(copy.prefix + base, g.edits);
      // Needed before *got is read. It ends the whole test at the first refused edit, while a text
      // mismatch is only recorded and the next case runs.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ExpectSameText(*got, copy.prefix + Changed(base, g.changes, copy.crlf));
    }
  }
}

TEST(Golden, AllEditsAtOnce) {
  // The changes of different cases touch different bytes, so together they
  // give the file with all of them.
  std::vector<Edit> edits;
  std::vector<Change> changes;
  for (const Golden& g : Goldens()) {
    edits.insert(edits.end(), g.edits.begin(), g.edits.end());
    changes.insert(changes.end(), g.changes.begin(), g.changes.end());
  }
  for (const Copy& copy : kCopies) {
    SCOPED_TRACE(copy.name);
    const std::string base = copy.crlf ? CRLF(defconf::Text()) : std::string(defconf::Text());
    // One call takes the joined list, so each path must still be found while other edits change
    // lengths and insert members around it.
    auto got = Apply(copy.prefix + base, edits);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ExpectSameText(*got, copy.prefix + Changed(base, changes, copy.crlf));
  }
}

// Two edits whose targets exist stand before one whose selector matches no feed; the result must
// be the error alone, with no partly edited text.
TEST(Golden, FailedApplyReturnsNothing) {
  const std::string text(defconf::Text());
  auto got = Apply(text, {{P("mode"), "enforce"},
                          {Path{K("feeds"), Where("name", "abuseipdb"), K("enabled")}, true},
                          {Path{K("feeds"), Where("name", "nosuch"), K("enabled")}, true}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "feeds[name=nosuch].enabled: nema stavke name=\"nosuch\"");
  EXPECT_EQ(text, defconf::Text());
}

TEST(Golden, GetOfTheDefaultText) {
  struct Case {
    Path path;
    std::string want;
  };
  // The delimiter x is needed because the pattern itself holds )", which would end a plain raw
  // string. Values are expected as source bytes, quotes and escapes included.
  const std::vector<Case> cases = {
      {Path{K("http_rules"), Where("name", "probe_sensitive"), K("path")},
       R"x("(?i)(/\\.env$|/\\.env\\.|/\\.git/|/\\.svn/|/\\.aws/|/\\.ssh/|/\\.htpasswd$|/\\.DS_Store$|/wp-config\\.php\\.(bak|old|orig|save|swp|txt)$)")x"},
      {Path{K("http_rules"), Where("name", "page_hammer"), K("methods")}, R"(["GET", "HEAD"])"},
      {P("network", "conn_limit"), "1000"},
      {P("challenge", "flood"), R"({ "action": "block", "duration": "1h" })"},
      // Comment lines inside a value come back as blanks.
      {P("waf", "ban"), R"({ "blocked": 5, "window": "10m", "action": "grey", "duration": "30m" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.path));
    auto got = Get(defconf::Text(), c.path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Two layers: the outer result fails when the text cannot be read, the inner optional is empty
    // when the path leads nowhere.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
  auto feeds = Get(defconf::Text(), P("feeds"));
  ASSERT_TRUE(feeds.has_value() && feeds->has_value());
  EXPECT_EQ((*feeds)->find('#'), std::string::npos);
  // Parsing with default options refuses comments, so this also shows that the blanked value is
  // plain JSON.
  EXPECT_EQ(boost::json::parse(**feeds).as_array().size(), 4u);
}

}  // namespace
}  // namespace kelbo::confedit
